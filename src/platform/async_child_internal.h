// Internals of the asynchronous child shared by its neutral part and its POSIX and Win32
// forms: the child's shared state, what each platform adds to it, and the stream helpers of
// the pipes. Included by the platform layer's own sources only.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "platform/async_child.h"

namespace tarnwick::platform {

/// What a platform keeps beside a child to end its tree and to notice its exit.
struct TreeWatch;

struct AsyncChild::State {
    State(const boost::asio::any_io_executor& ex, Child root);
    ~State();

    boost::asio::any_io_executor executor;
    std::atomic<bool> end_on_drop{false};
    std::mutex mu;
    /// Not reaped while this state lives (POSIX), so its pid and group stay its own. Under `mu`.
    Child child;
    std::unique_ptr<TreeWatch> watch;

    Result<std::optional<int>> try_wait() {
        std::lock_guard lock(mu);
        return child.try_wait();
    }
};

// Each platform provides these.

/// The state of a child just started, with the platform's part.
std::shared_ptr<AsyncChild::State> make_child_state(const boost::asio::any_io_executor& executor,
                                                    Child child);
/// AsyncChild::end_tree.
void end_tree_of(AsyncChild::State& state, bool force);
/// Returns once the child may have ended, or at `until`, holding no thread.
boost::asio::awaitable<void> await_exit(AsyncChild::State& state,
                                        std::chrono::steady_clock::time_point until);
/// The agent's end of a pipe as an AsyncPipe on `executor` (a closed one when it is closed).
AsyncPipe async_pipe(const boost::asio::any_io_executor& executor, Pipe pipe);

// The pipe streams' reads and writes, the same for every stream type.

/// One read; 0 when `at_end` says the error means the end of the stream. A cancelled read
/// throws operation_aborted.
template <class Stream, class AtEnd>
boost::asio::awaitable<Result<std::size_t>> read_stream(Stream& stream, std::span<char> buffer,
                                                        AtEnd at_end) {
    boost::system::error_code ec;
    const std::size_t n = co_await stream.async_read_some(
        boost::asio::buffer(buffer.data(), buffer.size()),
        boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec && at_end(ec)) co_return std::size_t{0};
    if (ec) co_return fail(Error(ec.message()));
    co_return n;
}

/// Writes every byte; a cancelled write throws operation_aborted.
template <class Stream>
boost::asio::awaitable<Result<void>> write_stream(Stream& stream, std::string_view bytes) {
    boost::system::error_code ec;
    co_await boost::asio::async_write(stream, boost::asio::buffer(bytes.data(), bytes.size()),
                                      boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
    if (ec) co_return fail(Error(ec.message()));
    co_return Result<void>{};
}

}  // namespace tarnwick::platform
