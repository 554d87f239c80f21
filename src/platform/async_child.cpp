// The parts of asynchronous children that are the same on every platform: the child's handle
// over the platform's state and its wait loop, and the pipe drain, a coroutine on a strand of
// its own that reads the pipe until its end or a stop and wakes whoever waits for that end.
#include "platform/async_child.h"

#include <atomic>
#include <mutex>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async_child_internal.h"
#include "platform/process_internal.h"

namespace tarnwick::platform {

namespace asio = boost::asio;

namespace {

/// Bytes one read of a drain takes at most.
constexpr std::size_t DRAIN_READ_BYTES = 8192;

using Signal = asio::experimental::concurrent_channel<void(boost::system::error_code)>;

}  // namespace

AsyncPipe::AsyncPipe() = default;
AsyncPipe::AsyncPipe(Impl* impl) : impl_(impl) {}
AsyncPipe::AsyncPipe(AsyncPipe&& other) noexcept = default;
AsyncPipe& AsyncPipe::operator=(AsyncPipe&& other) noexcept = default;
AsyncPipe::~AsyncPipe() = default;

void AsyncPipe::close() {
    impl_.reset();
}

bool AsyncPipe::is_open() const {
    return impl_ != nullptr;
}

AsyncChild::AsyncChild(std::shared_ptr<State> state) : state_(std::move(state)) {}
AsyncChild::AsyncChild(AsyncChild&& other) noexcept = default;

AsyncChild& AsyncChild::operator=(AsyncChild&& other) noexcept {
    if (this != &other) {
        if (state_ && state_->end_on_drop) end_tree_of(*state_, true);
        state_ = std::move(other.state_);
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

AsyncChild::~AsyncChild() {
    if (state_ && state_->end_on_drop) end_tree_of(*state_, true);
}

Result<AsyncChild> AsyncChild::spawn(const asio::any_io_executor& executor,
                                     const SpawnOptions& options) {
    auto started = spawn_tree_root(options);
    if (!started) return fail(started.error());
    Pipe in = started->take_stdin();
    Pipe out = started->take_stdout();
    Pipe err = started->take_stderr();
    AsyncChild child(make_child_state(executor, std::move(*started)));
    child.stdin_ = async_pipe(executor, std::move(in));
    child.stdout_ = async_pipe(executor, std::move(out));
    child.stderr_ = async_pipe(executor, std::move(err));
    return child;
}

int AsyncChild::id() const {
    return state_ ? state_->child.id() : -1;
}

const asio::any_io_executor& AsyncChild::executor() const {
    return state_->executor;
}

AsyncPipe AsyncChild::take_stdin() {
    return std::move(stdin_);
}

AsyncPipe AsyncChild::take_stdout() {
    return std::move(stdout_);
}

AsyncPipe AsyncChild::take_stderr() {
    return std::move(stderr_);
}

Result<std::optional<int>> AsyncChild::try_wait() {
    if (!state_) return fail("no child");
    return state_->try_wait();
}

asio::awaitable<Result<std::optional<int>>> AsyncChild::wait_for(
    std::chrono::steady_clock::duration limit) {
    // The state outlives this wait even when the handle goes meanwhile.
    auto state = state_;
    if (!state) co_return fail("no child");
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto ended = state->try_wait();
        if (!ended || *ended) co_return ended;
        if (std::chrono::steady_clock::now() >= deadline) co_return std::optional<int>{};
        co_await await_exit(*state, deadline);
    }
}

void AsyncChild::end_tree(bool force) {
    if (state_) end_tree_of(*state_, force);
}

void AsyncChild::set_end_tree_on_drop(bool on) {
    if (state_) state_->end_on_drop = on;
}

std::function<void(bool)> AsyncChild::tree_ender() const {
    return [state = state_](bool force) {
        if (state) end_tree_of(*state, force);
    };
}

struct PipeDrain::State {
    explicit State(const asio::any_io_executor& executor) : strand(asio::make_strand(executor)) {}

    asio::strand<asio::any_io_executor> strand;
    /// Emitted on the strand only: cancels the pending read.
    asio::cancellation_signal stop_signal;
    std::atomic<bool> stop_requested{false};

    std::mutex mu;
    bool ended = false;
    std::vector<std::weak_ptr<Signal>> waiters;

    /// Registers a waiter; false when the reading has ended already.
    bool add_waiter(const std::shared_ptr<Signal>& signal) {
        std::lock_guard lock(mu);
        if (ended) return false;
        std::erase_if(waiters, [](const auto& w) { return w.expired(); });
        waiters.push_back(signal);
        return true;
    }

    void finish() {
        std::vector<std::weak_ptr<Signal>> woken;
        {
            std::lock_guard lock(mu);
            ended = true;
            woken.swap(waiters);
        }
        for (auto& weak : woken)
            if (auto signal = weak.lock()) signal->try_send(boost::system::error_code{});
    }

    bool is_ended() {
        std::lock_guard lock(mu);
        return ended;
    }
};

namespace {

asio::awaitable<void> drain_pipe(std::shared_ptr<PipeDrain::State> state, AsyncPipe pipe,
                                 PipeDrain::Sink sink, std::function<void()> on_end) {
    std::vector<char> buffer(DRAIN_READ_BYTES);
    try {
        // Checked on the strand before each read, so a stop posted before the read began is
        // not lost.
        while (!state->stop_requested.load()) {
            auto n = co_await pipe.read_some(buffer);
            if (!n || *n == 0) break;
            if (!sink(std::string_view(buffer.data(), *n))) break;
        }
    } catch (const boost::system::system_error&) {
        // Stopped.
    }
    pipe.close();
    if (on_end) on_end();
    state->finish();
}

}  // namespace

PipeDrain::PipeDrain() = default;
PipeDrain::PipeDrain(PipeDrain&& other) noexcept = default;

PipeDrain& PipeDrain::operator=(PipeDrain&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

PipeDrain::~PipeDrain() {
    stop();
}

PipeDrain PipeDrain::start(const asio::any_io_executor& executor, AsyncPipe pipe, Sink sink,
                           std::function<void()> on_end) {
    PipeDrain drain;
    drain.state_ = std::make_shared<State>(executor);
    auto& state = drain.state_;
    asio::co_spawn(
        state->strand, drain_pipe(state, std::move(pipe), std::move(sink), std::move(on_end)),
        asio::bind_cancellation_slot(state->stop_signal.slot(), [state](std::exception_ptr) {}));
    return drain;
}

void PipeDrain::stop() const {
    if (!state_ || state_->stop_requested.exchange(true)) return;
    asio::post(state_->strand,
               [state = state_] { state->stop_signal.emit(asio::cancellation_type::terminal); });
}

bool PipeDrain::ended() const {
    return !state_ || state_->is_ended();
}

asio::awaitable<bool> PipeDrain::wait_ended_for(std::chrono::steady_clock::duration limit) const {
    using namespace asio::experimental::awaitable_operators;
    if (!state_) co_return true;
    auto state = state_;
    const auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<Signal>(executor, 1);
    if (!state->add_waiter(signal)) co_return true;
    asio::steady_timer timer(executor, limit);
    co_await (signal->async_receive(asio::use_awaitable) || timer.async_wait(asio::use_awaitable));
    co_return state->is_ended();
}

}  // namespace tarnwick::platform
