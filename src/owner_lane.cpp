// The owner-check lane: a bounded queue and one thread that drains it, answering each check on
// the executor of the coroutine that asked.
#include "owner_lane.h"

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

#include "connection_budget.h"
#include "logging.h"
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

class Lane {
  public:
    Lane() : thread_([this] { run(); }) { thread_.detach(); }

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

    /// Takes a peer check back out before the lane has taken it up: it no longer counts, and
    /// its answer is Gone. Nothing when the lane has it already.
    void withdraw(PeerAnswer& answer) {
        if (!answer.claim()) return;
        leave();
        answer.done(OwnerVerdict::Gone);
    }

    std::size_t bound() const { return bound_; }

    std::size_t pending() {
        std::lock_guard lock(mutex_);
        return pending_;
    }

  private:
    // Takes everything queued at once: the peer checks among it share one call.
    void run() {
        for (;;) {
            std::deque<Check> batch;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return !queue_.empty(); });
                batch.swap(queue_);
            }
            // A withdrawn check has left the count already: it is passed over.
            std::vector<platform::TcpConnection> connections;
            for (Check& check : batch) {
                auto* peer = std::get_if<PeerCheck>(&check);
                if (!peer) continue;
                if (peer->answer->claim())
                    connections.push_back(peer->connection);
                else
                    peer->answer.reset();
            }
            const std::vector<platform::PeerAccount> accounts =
                connections.empty() ? std::vector<platform::PeerAccount>{}
                                    : platform::peer_accounts(connections);
            // A check leaves the count before its answer goes out, so that whoever hears the
            // answer finds the lane without it.
            std::size_t next = 0;
            for (Check& check : batch) {
                if (auto* peer = std::get_if<PeerCheck>(&check)) {
                    if (!peer->answer) continue;
                    const auto account =
                        next < accounts.size() ? accounts[next] : platform::PeerAccount::Unknown;
                    ++next;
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

    // Read once: the budget's size is fixed for the process's life.
    const std::size_t bound_ = connection_budget().capacity() + OWNER_CHECKS_BEYOND_BUDGET;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Check> queue_;
    std::size_t pending_ = 0;
    std::thread thread_;
};

// Never destroyed: its thread waits for work for as long as the process lives, and no check
// is ever left behind by a lane that went away first.
Lane& lane() {
    static Lane* const instance = new Lane;
    return *instance;
}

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

asio::awaitable<OwnerVerdict> check_peer_owner(const platform::TcpConnection& connection,
                                               std::optional<std::intptr_t> socket,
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
                if (!lane().submit(check, true)) {
                    answer->claim();
                    log()->warn(
                        "an owner check was refused: {} are pending; the connection from port "
                        "{} is answered as busy",
                        lane().bound(), connection.remote.port);
                    answer->done(OwnerVerdict::Busy);
                    return;
                }
                if (withdrawn)
                    on_withdrawal = withdrawn->on_cancel([answer] { lane().withdraw(*answer); });
            },
            asio::use_awaitable);
    if (withdrawn) withdrawn->remove_callback(on_withdrawal);
    co_return verdict;
}

asio::awaitable<platform::ListenerOwner> check_listener_owner(std::uint16_t port,
                                                              const asio::ip::address& address,
                                                              platform::ListenerRule rule) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable),
                                            void(platform::ListenerOwner)>(
        [&](auto handler) {
            Check check = ListenerCheck{port, address, rule,
                                        answer_to<platform::ListenerOwner>(std::move(handler))};
            lane().submit(check, false);
        },
        asio::use_awaitable);
}

std::size_t owner_checks_pending_max() {
    return lane().bound();
}

std::size_t owner_checks_pending() {
    return lane().pending();
}

}  // namespace tarnwick
