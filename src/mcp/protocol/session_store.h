// The in-memory MCP session store: sessions with their handler, the client's initialize
// params, a cancellation token (a child of the service's) and the requests that run in them.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_map>

#include "async/cancellation.h"
#include "mcp/protocol/handler.h"

namespace tarnwick::mcp::protocol {

/// One running request: its cancellation, and its answer once there is one.
class PendingCall {
  public:
    explicit PendingCall(CancellationToken cancel) : cancel_(std::move(cancel)) {}

    /// The request's own token (a child of the session's).
    const CancellationToken& cancel() const { return cancel_; }
    /// Cancelled once the answer is there.
    const CancellationToken& finished() const { return finished_; }
    /// Whether the client cancelled the request (as opposed to the session ending).
    bool cancelled_by_client() const { return cancelled_by_client_.load(); }
    void cancel_by_client() {
        cancelled_by_client_.store(true);
        cancel_.cancel();
    }

    /// Stores the answer and fires `finished`.
    void complete(nlohmann::json answer);
    /// Stores the answer as its wire text and fires `finished`.
    void complete_text(std::string answer_text);
    /// The answer (null before complete; parsed back when it was stored as text).
    nlohmann::json take_answer();
    /// The answer's wire text ("null" before complete).
    std::string take_answer_text();

  private:
    CancellationToken cancel_;
    CancellationToken finished_;
    std::atomic<bool> cancelled_by_client_{false};
    std::mutex mutex_;
    nlohmann::json answer_;
    std::optional<std::string> answer_text_;
};

class Session {
  public:
    Session(std::string id, std::shared_ptr<McpHandler> handler, nlohmann::json peer_info,
            std::string protocol_version, CancellationToken token);

    const std::string& id() const { return id_; }
    const std::shared_ptr<McpHandler>& handler() const { return handler_; }
    /// The client's initialize params, shared with the requests of the session.
    const std::shared_ptr<const nlohmann::json>& peer_info() const { return peer_info_; }
    /// The protocol version the session agreed on (from the initialize result).
    const std::string& protocol_version() const { return protocol_version_; }
    /// Cancelled when the session ends.
    const CancellationToken& token() const { return token_; }

    /// Registers a running request under its JSON-RPC id.
    std::shared_ptr<PendingCall> begin_call(const nlohmann::json& request_id);
    /// Unregisters a request once it is answered.
    void end_call(const nlohmann::json& request_id, const std::shared_ptr<PendingCall>& call);
    /// Cancels the running request `request_id` at the client's wish; false when none runs.
    bool cancel_call(const nlohmann::json& request_id);

    std::uint64_t last_used() const { return last_used_.load(); }
    void touch(std::uint64_t stamp) { last_used_.store(stamp); }

  private:
    std::string id_;
    std::shared_ptr<McpHandler> handler_;
    std::shared_ptr<const nlohmann::json> peer_info_;
    std::string protocol_version_;
    CancellationToken token_;
    std::atomic<std::uint64_t> last_used_{0};
    std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<PendingCall>> calls_;
};

/// Default number of sessions kept; a new one beyond it ends the least recently used.
inline constexpr std::size_t DEFAULT_MAX_SESSIONS = 1024;

class SessionStore {
  public:
    explicit SessionStore(std::size_t max_sessions = DEFAULT_MAX_SESSIONS);

    /// Opens a session with a fresh random id; its token is a child of `parent`. When the
    /// store is full, the least recently used session is ended first.
    std::shared_ptr<Session> create(std::shared_ptr<McpHandler> handler, nlohmann::json peer_info,
                                    std::string protocol_version, const CancellationToken& parent);
    /// The session with this id (marking it used), or null.
    std::shared_ptr<Session> find(const std::string& id);
    /// Ends and forgets the session; false when there is none with this id.
    bool remove(const std::string& id);
    /// Ends and forgets every session: the service stops, and what runs in them is cut off by
    /// the stop (CancellationToken::cancel_for_stop), not by their clients.
    void clear();
    std::size_t size() const;

  private:
    std::size_t max_sessions_;
    mutable std::mutex mutex_;
    std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
    std::atomic<std::uint64_t> clock_{0};
};

/// A new session id: 128 random bits as 32 lowercase hex digits.
std::string new_session_id();

}  // namespace tarnwick::mcp::protocol
