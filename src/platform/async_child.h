// Child processes that are waited for on the async runtime, never on a thread: the agent's
// ends of their pipes are asynchronous streams, their exit is watched by the runtime, and the
// whole tree a child started, detached descendants included, can be ended at once from any
// thread. Local commands, browser scripts, the Playwright MCP server and stdio MCP servers run
// through here. The drain reads a pipe to its end in the background.
//
// Only Asio's awaitable header is pulled in; the streams live in the platform sources.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick::platform {

/// The agent's end of one pipe of an AsyncChild. One read or write at a time; close() and the
/// destructor only while none is pending. A closed pipe reads as ended.
class AsyncPipe {
  public:
    AsyncPipe();
    AsyncPipe(AsyncPipe&& other) noexcept;
    AsyncPipe& operator=(AsyncPipe&& other) noexcept;
    AsyncPipe(const AsyncPipe&) = delete;
    AsyncPipe& operator=(const AsyncPipe&) = delete;
    ~AsyncPipe();

    /// Reads what is there, waiting for at least one byte without holding a thread; 0 at the
    /// end of the stream. A cancelled wait throws operation_aborted, as Asio waits do.
    boost::asio::awaitable<Result<std::size_t>> read_some(std::span<char> buffer);
    /// Writes every byte, waiting (without holding a thread) while the pipe is full.
    boost::asio::awaitable<Result<void>> write_all(std::string_view bytes);
    void close();
    bool is_open() const;

    /// The platform's stream; deleted by the platform.
    struct Impl;
    struct ImplDeleter {
        void operator()(Impl* impl) const;
    };
    /// Takes ownership of `impl`.
    explicit AsyncPipe(Impl* impl);

  private:
    std::unique_ptr<Impl, ImplDeleter> impl_;
};

/// A started child whose descendants stay reachable: on POSIX the child is the subreaper of
/// what it starts and every descendant seen by a kill is remembered, so that a tree whose
/// root ended early is still ended whole; on Windows the child has a job of its own.
///
/// Dropping an AsyncChild lets the process run on (it is reaped in the background) unless
/// set_end_tree_on_drop(true) was called. wait_for() from one coroutine at a time; the other
/// members are safe from any thread.
class AsyncChild {
  public:
    AsyncChild(AsyncChild&& other) noexcept;
    AsyncChild& operator=(AsyncChild&& other) noexcept;
    AsyncChild(const AsyncChild&) = delete;
    AsyncChild& operator=(const AsyncChild&) = delete;
    ~AsyncChild();

    /// Starts a child as spawn() does; its StdioMode::Pipe streams become AsyncPipes served
    /// by `executor`. Blocks only until the program has been started.
    static Result<AsyncChild> spawn(const boost::asio::any_io_executor& executor,
                                    const SpawnOptions& options);

    /// The process id.
    int id() const;
    const boost::asio::any_io_executor& executor() const;

    /// The agent's ends of the streams started as StdioMode::Pipe (closed pipes otherwise);
    /// each can be taken once.
    AsyncPipe take_stdin();
    AsyncPipe take_stdout();
    AsyncPipe take_stderr();

    /// The exit code when the child has ended, none while it runs. Never waits.
    Result<std::optional<int>> try_wait();
    /// Waits at most `limit` for the child to end: its exit code, or none when it still runs
    /// then. Holds no thread; a cancelled wait throws operation_aborted.
    boost::asio::awaitable<Result<std::optional<int>>> wait_for(
        std::chrono::steady_clock::duration limit);

    /// Asks the child and every descendant to end (SIGTERM on POSIX, `taskkill /T` on
    /// Windows), or with `force` ends them outright (SIGKILL, the job terminated). Returns at
    /// once: nothing here waits for the ends.
    void end_tree(bool force);
    /// Whether dropping this object ends the tree by force (off at start).
    void set_end_tree_on_drop(bool on);
    /// end_tree() as a function that stays safe to call from any thread after this object is
    /// gone (for a cancellation callback that may race the object's end).
    std::function<void(bool force)> tree_ender() const;

    struct State;

  private:
    explicit AsyncChild(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
    AsyncPipe stdin_;
    AsyncPipe stdout_;
    AsyncPipe stderr_;
};

/// Reads one pipe to its end in the background, on a strand of the runtime, handing each
/// piece to a sink. Dropping the drain stops it.
class PipeDrain {
  public:
    /// Takes one piece read; false stops the reading. Runs on the drain's strand.
    using Sink = std::function<bool(std::string_view)>;

    PipeDrain();
    PipeDrain(PipeDrain&& other) noexcept;
    PipeDrain& operator=(PipeDrain&& other) noexcept;
    PipeDrain(const PipeDrain&) = delete;
    PipeDrain& operator=(const PipeDrain&) = delete;
    ~PipeDrain();

    /// Reads `pipe` until its end, a read error, a false from `sink` or stop(); then closes
    /// it and runs `on_end` once.
    static PipeDrain start(const boost::asio::any_io_executor& executor, AsyncPipe pipe, Sink sink,
                           std::function<void()> on_end = {});

    /// Stops the reading soon (a pending read is cancelled on the drain's strand). Safe from
    /// any thread; the sink may still take a piece that was being handed over.
    void stop() const;
    /// Whether the reading has ended.
    bool ended() const;
    /// Waits at most `limit` for the reading to end; true when it has.
    boost::asio::awaitable<bool> wait_ended_for(std::chrono::steady_clock::duration limit) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

}  // namespace tarnwick::platform
