// The Asio wait on a CancellationToken: one small operation state that the token callback,
// an optional timer and Asio's cancellation slot race to complete, under one mutex.
#include "async/cancellation_asio.h"

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <memory>
#include <mutex>
#include <optional>

namespace tarnwick {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

/// Completion: (error, cancelled) where `cancelled` is true when the token fired and false
/// when the time ran out.
using WaitHandler = asio::any_completion_handler<void(error_code, bool)>;

class WaitOperation : public std::enable_shared_from_this<WaitOperation> {
  public:
    WaitOperation(asio::any_io_executor executor, CancellationToken token, WaitHandler handler)
        : executor_(std::move(executor)), token_(std::move(token)), handler_(std::move(handler)) {}

    void start(std::optional<std::chrono::steady_clock::duration> limit) {
        std::weak_ptr<WaitOperation> weak = weak_from_this();
        auto slot = asio::get_associated_cancellation_slot(*handler_);
        if (slot.is_connected()) {
            slot.assign([weak](asio::cancellation_type type) {
                if (type == asio::cancellation_type::none) return;
                if (auto self = weak.lock()) self->finish(asio::error::operation_aborted, false);
            });
        }
        if (limit && !token_.is_cancelled()) {
            std::lock_guard lock(mutex_);
            if (handler_) {
                timer_.emplace(executor_, *limit);
                timer_->async_wait([self = shared_from_this()](error_code ec) {
                    if (!ec) self->finish({}, false);
                });
            }
        }
        // The token's callback owns the operation until it runs or is removed in finish().
        std::uint64_t id =
            token_.on_cancel([self = shared_from_this()] { self->finish({}, true); });
        bool already_finished = false;
        {
            std::lock_guard lock(mutex_);
            if (handler_) {
                callback_id_ = id;
            } else {
                already_finished = true;
            }
        }
        if (already_finished) token_.remove_callback(id);
    }

  private:
    void finish(error_code ec, bool cancelled) {
        std::optional<WaitHandler> handler;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (!handler_) return;
            handler.swap(handler_);
            id = callback_id_;
            if (timer_) timer_->cancel();
        }
        token_.remove_callback(id);
        auto slot = asio::get_associated_cancellation_slot(*handler);
        auto executor = asio::get_associated_executor(*handler, executor_);
        // Posted, never run inline: the caller may be cancel() on any thread, deep in
        // another component's stack. The slot is cleared on the handler's own executor.
        asio::post(executor_, asio::bind_executor(executor, [slot, ec, cancelled,
                                                             h = std::move(*handler)]() mutable {
                       if (slot.is_connected()) slot.clear();
                       std::move(h)(ec, cancelled);
                   }));
    }

    asio::any_io_executor executor_;
    CancellationToken token_;
    std::mutex mutex_;
    std::optional<WaitHandler> handler_;
    std::optional<asio::steady_timer> timer_;
    std::uint64_t callback_id_ = 0;
};

asio::awaitable<bool> wait_for(CancellationToken token,
                               std::optional<std::chrono::steady_clock::duration> limit) {
    auto executor = co_await asio::this_coro::executor;
    bool cancelled =
        co_await asio::async_initiate<decltype(asio::use_awaitable), void(error_code, bool)>(
            [&](auto handler) {
                auto op = std::make_shared<WaitOperation>(executor, token,
                                                          WaitHandler(std::move(handler)));
                op->start(limit);
            },
            asio::use_awaitable);
    co_return cancelled;
}

}  // namespace

asio::awaitable<void> wait_cancelled(CancellationToken token) {
    co_await wait_for(std::move(token), std::nullopt);
}

asio::awaitable<bool> sleep_or_cancelled(std::chrono::steady_clock::duration duration,
                                         CancellationToken token) {
    bool cancelled = co_await wait_for(std::move(token), duration);
    co_return !cancelled;
}

}  // namespace tarnwick
