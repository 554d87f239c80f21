// Win32 asynchronous children: the agent's ends of the pipes are overlapped named pipes served
// as stream handles, the exit is looked at on a short runtime timer (a process handle's wait
// cannot be cancelled per operation), and the tree is the child's own job: a forced end
// terminates the job, a request runs `taskkill /T` without waiting for it.
#include <windows.h>

#include <algorithm>
#include <string>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/windows/stream_handle.hpp>

#include "platform/async_child_internal.h"
#include "platform/system_program.h"
#include "platform/win32/child_table.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace asio = boost::asio;

namespace {

/// How often a wait looks whether the child has ended.
constexpr auto EXIT_POLL = std::chrono::milliseconds(20);

}  // namespace

struct AsyncPipe::Impl {
    Impl(const asio::any_io_executor& executor, HANDLE handle) : stream(executor, handle) {}
    asio::windows::stream_handle stream;
};

void AsyncPipe::ImplDeleter::operator()(Impl* impl) const {
    delete impl;
}

asio::awaitable<Result<std::size_t>> AsyncPipe::read_some(std::span<char> buffer) {
    if (!impl_) co_return std::size_t{0};
    // A closed writing end reads as the end of the stream.
    co_return co_await read_stream(impl_->stream, buffer, [](const boost::system::error_code& ec) {
        return ec == asio::error::eof || ec == asio::error::broken_pipe;
    });
}

asio::awaitable<Result<void>> AsyncPipe::write_all(std::string_view bytes) {
    if (!impl_) co_return fail(win32::error_from_code(ERROR_BROKEN_PIPE));
    co_return co_await write_stream(impl_->stream, bytes);
}

AsyncPipe async_pipe(const asio::any_io_executor& executor, Pipe pipe) {
    if (!pipe.is_open()) return AsyncPipe();
    HANDLE handle = win32::as_handle(pipe.release());
    try {
        return AsyncPipe(new AsyncPipe::Impl(executor, handle));
    } catch (const boost::system::system_error&) {
        ::CloseHandle(handle);
        return AsyncPipe();
    }
}

namespace {

// Asks the tree to end the way `taskkill` does without /F; not waited for, its outcome is of no
// use to anyone.
void request_tree_end(int pid) {
    auto options = system_program_options("taskkill");
    if (!options) return;
    options->args = {"/T", "/PID", std::to_string(pid)};
    options->stdout_mode = StdioMode::Null;
    options->stderr_mode = StdioMode::Null;
    (void)spawn(*options);
}

}  // namespace

/// Nothing beyond the child table's job is needed here.
struct TreeWatch {};

AsyncChild::State::State(const asio::any_io_executor& ex, Child root)
    : executor(ex), child(std::move(root)) {}
AsyncChild::State::~State() = default;

std::shared_ptr<AsyncChild::State> make_child_state(const asio::any_io_executor& executor,
                                                    Child child) {
    auto state = std::make_shared<AsyncChild::State>(executor, std::move(child));
    state->watch = std::make_unique<TreeWatch>();
    return state;
}

void end_tree_of(AsyncChild::State& state, bool force) {
    if (!force) {
        request_tree_end(state.child.id());
        return;
    }
    std::lock_guard lock(state.mu);
    (void)win32::terminate_child(state.child.id());
}

asio::awaitable<void> await_exit(AsyncChild::State&, std::chrono::steady_clock::time_point until) {
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::min(until, std::chrono::steady_clock::now() + EXIT_POLL));
    co_await pause.async_wait(asio::use_awaitable);
}

}  // namespace tarnwick::platform
