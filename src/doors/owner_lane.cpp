// The owner-check lane: a bounded queue and one thread that drains it, answering each check on
// the executor of the coroutine that asked.
#include "doors/owner_lane.h"

#include <spdlog/spdlog.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "doors/connection_budget.h"
#include "files/logging.h"
#include "files/rate_limited_log.h"
#include "platform/socket.h"

namespace tarnwick {

namespace asio = boost::asio;

namespace {

// The answer to a peer check, shared by the lane and by the connection that may withdraw the
// check: whoever claims it first answers.
struct PeerAnswer {
    std::atomic<bool> claimed{false};
    std::move_only_function<void(OwnerVerdict)> done;

    bool claim() { return !claimed.exchange(true); }
};

struct PeerCheck {
    platform::TcpConnection connection;
    std::shared_ptr<PeerAnswer> answer;
};

struct ListenerCheck {
    std::uint16_t port = 0;
    asio::ip::address address;
    platform::ListenerRule rule = platform::ListenerRule::DeviceOwner;
    std::move_only_function<void(platform::ListenerOwner)> done;
};

using Check = std::variant<PeerCheck, ListenerCheck>;

spdlog::logger* log() {
    static const auto logger = component_logger("owner");
    return logger.get();
}

// A peer socket that no process holds belongs to a client that closed it: the client has gone.
OwnerVerdict verdict_of(platform::PeerAccount account) {
    switch (account) {
        case platform::PeerAccount::Owner:
            return OwnerVerdict::Owner;
        case platform::PeerAccount::Other:
            return OwnerVerdict::NotOwner;
        case platform::PeerAccount::Unknown:
            break;
    }
    return OwnerVerdict::Gone;
}

}  // namespace

class OwnerCheckLane::Lane {
  public:
    explicit Lane(std::size_t budget_capacity)
        : bound_(budget_capacity + OWNER_CHECKS_BEYOND_BUDGET) {}

    void start(const std::shared_ptr<Lane>& self) {
        thread_ = std::thread([self] { self->run(); });
    }

    /// Lets the thread end once the queue is empty, and waits for it.
    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        if (thread_.joinable()) thread_.join();
    }

    /// Queues `check`; false (and `check` untouched) when the lane is full and `bounded`.
    bool submit(Check& check, bool bounded) {
        {
            std::lock_guard lock(mutex_);
            if (bounded && pending_ >= bound_) return false;
            ++pending_;
            queue_.push_back(std::move(check));
        }
        wake_.notify_one();
        return true;
    }

    /// Takes a peer check back out before it is answered, also while the lane looks its
    /// connection up: it no longer counts, and its answer is Gone. Nothing once answered.
    void withdraw(PeerAnswer& answer) {
        if (!answer.claim()) return;
        leave();
        answer.done(OwnerVerdict::Gone);
    }

    std::size_t bound() const { return bound_; }

    std::size_t pending() const {
        std::lock_guard lock(mutex_);
        return pending_;
    }

  private:
    // Takes everything queued at once: the peer checks among it share one call. A check
    // counts until it is answered or withdrawn, whichever comes first: one withdrawn while the
    // lookup runs has left the count already, so a batch never holds places of connections
    // that are gone.
    void run() {
        for (;;) {
            std::deque<Check> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty() || stopping_; });
                if (queue_.empty()) return;
                batch.swap(queue_);
            }
            // Those withdrawn before the lookup are not looked up.
            std::vector<platform::TcpConnection> connections;
            std::vector<bool> looked_up(batch.size(), false);
            for (std::size_t i = 0; i < batch.size(); ++i) {
                auto* peer = std::get_if<PeerCheck>(&batch[i]);
                if (!peer || peer->answer->claimed.load()) continue;
                connections.push_back(peer->connection);
                looked_up[i] = true;
            }
            const std::vector<platform::PeerAccount> accounts =
                connections.empty() ? std::vector<platform::PeerAccount>{}
                                    : platform::peer_accounts(connections);
            // A check leaves the count before its answer goes out, so that whoever hears the
            // answer finds the lane without it.
            std::size_t next = 0;
            for (std::size_t i = 0; i < batch.size(); ++i) {
                Check& check = batch[i];
                if (auto* peer = std::get_if<PeerCheck>(&check)) {
                    if (!looked_up[i]) continue;
                    const auto account =
                        next < accounts.size() ? accounts[next] : platform::PeerAccount::Unknown;
                    ++next;
                    // Withdrawn during the lookup: answered already.
                    if (!peer->answer->claim()) continue;
                    leave();
                    peer->answer->done(verdict_of(account));
                } else {
                    auto& listener = std::get<ListenerCheck>(check);
                    const auto owner = platform::loopback_listener_owner(
                        listener.port, listener.address, listener.rule);
                    leave();
                    listener.done(owner);
                }
            }
        }
    }

    void leave() {
        std::lock_guard lock(mutex_);
        --pending_;
    }

    const std::size_t bound_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Check> queue_;
    std::size_t pending_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

namespace {

// The completion of a check, sent back to the executor of the coroutine that asked. The work
// guard keeps that executor's runtime from ending while the check is on the lane.
template <class Value, class Handler>
std::move_only_function<void(Value)> answer_to(Handler handler) {
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    return [handler = std::move(handler), work = std::move(work)](Value value) mutable {
        auto executor = work.get_executor();
        asio::post(executor,
                   [handler = std::move(handler), value]() mutable { std::move(handler)(value); });
        work.reset();
    };
}

}  // namespace

OwnerCheckLane::OwnerCheckLane(std::size_t budget_capacity)
    : lane_(std::make_shared<Lane>(budget_capacity)) {
    lane_->start(lane_);
}

OwnerCheckLane::~OwnerCheckLane() {
    if (lane_) lane_->stop();
}

asio::awaitable<OwnerVerdict> OwnerCheckLane::check_peer(
    platform::TcpConnection connection, std::optional<std::intptr_t> socket,
    std::optional<CancellationToken> withdrawn) {
    if (socket && platform::peer_has_closed(*socket)) co_return OwnerVerdict::Gone;
    if (withdrawn && withdrawn->is_cancelled()) co_return OwnerVerdict::Gone;
    std::uint64_t on_withdrawal = 0;
    const auto verdict =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(OwnerVerdict)>(
            [&](auto handler) {
                auto answer = std::make_shared<PeerAnswer>();
                answer->done = answer_to<OwnerVerdict>(std::move(handler));
                Check check = PeerCheck{connection, answer};
                if (!lane_->submit(check, true)) {
                    answer->claim();
                    // Any account can fill the lane as often as it likes: a few lines a
                    // minute, then a count.
                    if (refusal_warning_due("owner", "owner checks answered busy"))
                        log()->warn(
                            "an owner check was refused: {} are pending; the connection from "
                            "port {} is answered as busy",
                            lane_->bound(), connection.remote.port);
                    answer->done(OwnerVerdict::Busy);
                    return;
                }
                if (withdrawn)
                    on_withdrawal =
                        withdrawn->on_cancel([lane = lane_, answer] { lane->withdraw(*answer); });
            },
            asio::use_awaitable);
    if (withdrawn) withdrawn->remove_callback(on_withdrawal);
    co_return verdict;
}

asio::awaitable<platform::ListenerOwner> OwnerCheckLane::check_listener(
    std::uint16_t port, asio::ip::address address, platform::ListenerRule rule) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(platform::ListenerOwner)>(
        [&](auto handler) {
            Check check = ListenerCheck{port, address, rule,
                                        answer_to<platform::ListenerOwner>(std::move(handler))};
            lane_->submit(check, false);
        },
        asio::use_awaitable);
}

std::size_t OwnerCheckLane::pending() const {
    return lane_->pending();
}

std::size_t OwnerCheckLane::pending_max() const {
    return lane_->bound();
}

namespace {

// Never destroyed: its thread waits for work for as long as the process lives, and no check
// is ever left behind by a lane that went away first. Sized once: the budget's size is fixed
// for the process's life.
OwnerCheckLane& process_lane() {
    static OwnerCheckLane* const instance = new OwnerCheckLane(connection_budget().capacity());
    return *instance;
}

}  // namespace

asio::awaitable<OwnerVerdict> check_peer_owner(const platform::TcpConnection& connection,
                                               std::optional<std::intptr_t> socket,
                                               std::optional<CancellationToken> withdrawn) {
    return process_lane().check_peer(connection, socket, std::move(withdrawn));
}

asio::awaitable<platform::ListenerOwner> check_listener_owner(std::uint16_t port,
                                                              const asio::ip::address& address,
                                                              platform::ListenerRule rule) {
    return process_lane().check_listener(port, address, rule);
}

std::size_t owner_checks_pending_max() {
    return process_lane().pending_max();
}

std::size_t owner_checks_pending() {
    return process_lane().pending();
}

}  // namespace tarnwick
