// Sessions, their running requests, and the store that holds them.
#include "mcp/protocol/session_store.h"

#include <array>
#include <random>
#include <utility>
#include <vector>

#include "mcp/protocol/jsonrpc.h"
#include "platform/random.h"

namespace tarnwick::mcp::protocol {

namespace {

/// Map key of a JSON-RPC id: its JSON text, so that 1 and "1" stay apart.
std::string id_key(const nlohmann::json& id) {
    return id.dump();
}

}  // namespace

// The answer is stored before finished_ fires, so whoever wakes on that token already finds it.
// The lock is released first because cancelling can run callbacks, and one that takes the answer
// needs the same non-recursive mutex.
void PendingCall::complete(nlohmann::json answer) {
    {
        std::lock_guard lock(mutex_);
        answer_ = std::move(answer);
    }
    finished_.cancel();
}

void PendingCall::complete_text(std::string answer_text) {
    {
        std::lock_guard lock(mutex_);
        answer_text_ = std::move(answer_text);
    }
    finished_.cancel();
}

nlohmann::json PendingCall::take_answer() {
    std::lock_guard lock(mutex_);
    // Stored text wins over a stored JSON value. The exchange empties the slot, so the text is
    // handed out once; a later call falls through to answer_, which is null if only complete_text
    // ran. Text that is not valid JSON makes the parse throw.
    if (answer_text_) return nlohmann::json::parse(*std::exchange(answer_text_, std::nullopt));
    return std::move(answer_);
}

std::string PendingCall::take_answer_text() {
    std::lock_guard lock(mutex_);
    if (answer_text_) return *std::exchange(answer_text_, std::nullopt);
    // Unlike take_answer, this leaves answer_ in place, so a JSON answer can be rendered again.
    return wire_text(answer_);
}

Session::Session(std::string id, std::shared_ptr<McpHandler> handler, nlohmann::json peer_info,
                 std::string protocol_version, CancellationToken token)
    : id_(std::move(id)),
      handler_(std::move(handler)),
      peer_info_(std::make_shared<const nlohmann::json>(std::move(peer_info))),
      protocol_version_(std::move(protocol_version)),
      token_(std::move(token)) {}

std::shared_ptr<PendingCall> Session::begin_call(const nlohmann::json& request_id) {
    // As a child of the session's token, the call's token is cancelled when the session ends,
    // while cancelling one call leaves its siblings running.
    auto call = std::make_shared<PendingCall>(token_.child());
    std::lock_guard lock(mutex_);
    // Assignment replaces any entry with the same id, so cancel_call then reaches only the newer
    // call.
    calls_[id_key(request_id)] = call;
    return call;
}

void Session::end_call(const nlohmann::json& request_id, const std::shared_ptr<PendingCall>& call) {
    std::lock_guard lock(mutex_);
    // A later request may have reused the id; only this call's entry goes.
    if (auto it = calls_.find(id_key(request_id)); it != calls_.end() && it->second == call) {
        calls_.erase(it);
    }
}

bool Session::cancel_call(const nlohmann::json& request_id) {
    std::shared_ptr<PendingCall> call;
    {
        std::lock_guard lock(mutex_);
        auto it = calls_.find(id_key(request_id));
        if (it == calls_.end()) return false;
        // The copied pointer keeps the call alive after unlocking, even if end_call erases the
        // entry meanwhile. Cancelling waits until then because a callback that reaches end_call
        // would lock mutex_ again.
        call = it->second;
    }
    call->cancel_by_client();
    return true;
}

// A limit of 0 becomes 1. This guarantees that create evicts only from a non-empty map, where
// begin() can be dereferenced.
SessionStore::SessionStore(std::size_t max_sessions)
    : max_sessions_(max_sessions == 0 ? 1 : max_sessions) {}

std::shared_ptr<Session> SessionStore::create(std::shared_ptr<McpHandler> handler,
                                              nlohmann::json peer_info,
                                              std::string protocol_version,
                                              const CancellationToken& parent) {
    auto session =
        std::make_shared<Session>(new_session_id(), std::move(handler), std::move(peer_info),
                                  std::move(protocol_version), parent.child());
    // Stamped before it enters the map: with the initial 0 it would look like the oldest session
    // to a concurrent create.
    session->touch(++clock_);
    std::shared_ptr<Session> evicted;
    {
        std::lock_guard lock(mutex_);
        if (sessions_.size() >= max_sessions_) {
            auto oldest = sessions_.begin();
            // Linear scan for the smallest stamp: with stamps 5, 3 and 9, the session stamped 3
            // goes.
            for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
                if (it->second->last_used() < oldest->second->last_used()) oldest = it;
            }
            evicted = std::move(oldest->second);
            sessions_.erase(oldest);
        }
        sessions_.emplace(session->id(), session);
    }
    // Outside the lock: ending a session runs its requests' cancellation callbacks.
    if (evicted) evicted->token().cancel();
    return session;
}

std::shared_ptr<Session> SessionStore::find(const std::string& id) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return nullptr;
        session = it->second;
    }
    // Needs no lock, since both the clock and the stamp are atomic.
    session->touch(++clock_);
    return session;
}

bool SessionStore::remove(const std::string& id) {
    std::shared_ptr<Session> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(id);
        if (it == sessions_.end()) return false;
        // Taken out of the map under the lock, so of two concurrent removals of one id only one
        // returns true.
        session = std::move(it->second);
        sessions_.erase(it);
    }
    session->token().cancel();
    return true;
}

void SessionStore::clear() {
    std::unordered_map<std::string, std::shared_ptr<Session>> ended;
    {
        std::lock_guard lock(mutex_);
        // The swap empties the store in one step, and the sessions are then cancelled without
        // holding the lock.
        ended.swap(sessions_);
    }
    for (auto& [id, session] : ended) session->token().cancel_for_stop();
}

std::size_t SessionStore::size() const {
    std::lock_guard lock(mutex_);
    return sessions_.size();
}

std::string new_session_id() {
    std::array<unsigned char, 16> bytes{};
    if (!platform::random_bytes(bytes)) {
        // Next to impossible; the standard library's source is the stand-in.
        std::random_device device;
        for (auto& b : bytes) b = static_cast<unsigned char>(device());
    }
    static constexpr char HEX[] = "0123456789abcdef";
    std::string id;
    id.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High half first, always two digits per byte: 0xa7 gives "a7" and 0x05 gives "05", which
        // keeps the id at 32 characters.
        id.push_back(HEX[b >> 4]);
        id.push_back(HEX[b & 0x0f]);
    }
    return id;
}

}  // namespace tarnwick::mcp::protocol
