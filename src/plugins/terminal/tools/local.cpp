// Local mode of terminal_execute: start, collect, time-out kill, report and audit.
#include "plugins/terminal/tools/local.h"

#include <atomic>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "async/bounded_channel.h"
#include "async/bounded_channel_asio.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "spawn.h"
#include "text.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// What reaches the call from the pipe readers and the exit waiter.
struct LocalMessage {
    std::string chunk{};
    /// Set by the exit waiter: the exit code, or none when the wait itself failed.
    bool exited = false;
    std::optional<int> exit_code{};
};

using Sender = async::ChannelSender<LocalMessage>;
using Receiver = async::ChannelReceiver<LocalMessage>;

// Reads one pipe of the child into the channel until the pipe ends, a read fails, or the call
// has stopped listening. Runs on a thread of its own; the timed read lets it notice the call's
// end while a process left behind keeps the pipe open.
void pump_child_pipe(platform::Pipe pipe, Sender tx) {
    std::string buffer(LOCAL_PIPE_READ_BYTES, '\0');
    while (!tx.is_closed()) {
        auto n = pipe.read_within(buffer, LOCAL_PIPE_STOP_CHECK);
        if (!n || (*n && **n == 0)) return;
        if (!*n) continue;
        if (!tx.send(LocalMessage{.chunk = buffer.substr(0, **n)})) return;
    }
}

// Waits on a thread of its own for the child to end and reports its exit code. The child is
// used by this wait alone; the call only signals its process tree by id, which stays valid
// while the child is not reaped (it is, when the last owner lets it go).
void wait_for_exit(std::shared_ptr<platform::Child> child, Sender tx) {
    auto code = child->wait();
    tx.send(
        LocalMessage{.exited = true, .exit_code = code ? std::optional<int>(*code) : std::nullopt});
}

enum class Received { Message, Closed, TimedOut };

// The next message, or Closed, or TimedOut once `until` has passed.
boost::asio::awaitable<Received> receive_until(Receiver& rx, LocalMessage& out,
                                               Clock::time_point until) {
    using namespace boost::asio::experimental::awaitable_operators;
    LocalMessage ready;
    switch (rx.try_recv(ready)) {
        case async::ChannelStatus::Value:
            out = std::move(ready);
            co_return Received::Message;
        case async::ChannelStatus::Closed:
            co_return Received::Closed;
        case async::ChannelStatus::Empty:
            break;
    }
    if (Clock::now() >= until) co_return Received::TimedOut;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, until);
    auto first = co_await (async::async_recv(rx) || timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 1) co_return Received::TimedOut;
    auto& message = std::get<0>(first);
    if (!message) co_return Received::Closed;
    out = std::move(*message);
    co_return Received::Message;
}

// The collected output and what the exit waiter reported.
struct Collected {
    std::string output;
    bool truncated = false;
    bool exited = false;
    std::optional<int> exit_code;
};

// Takes messages until the child has ended or `until` passes; whether it ended.
boost::asio::awaitable<bool> collect_until_exit(Receiver& rx, Collected& got,
                                                Clock::time_point until) {
    for (;;) {
        LocalMessage message;
        const auto received = co_await receive_until(rx, message, until);
        if (received == Received::TimedOut) co_return false;
        // Only the end of every sender closes the channel, and the exit waiter sends first.
        if (received == Received::Closed) co_return true;
        if (message.exited) {
            got.exited = true;
            got.exit_code = message.exit_code;
            co_return true;
        }
        push_capped_bytes(got.output, got.truncated, message.chunk, LOCAL_OUTPUT_CAP);
    }
}

// After the end: the output still in the pipes, until both are at their end or a short wait
// is over (a process left behind may hold them open).
boost::asio::awaitable<void> collect_late_output(Receiver& rx, Collected& got) {
    const auto until = Clock::now() + LOCAL_LATE_OUTPUT_WAIT;
    for (;;) {
        LocalMessage message;
        if (co_await receive_until(rx, message, until) != Received::Message) co_return;
        push_capped_bytes(got.output, got.truncated, message.chunk, LOCAL_OUTPUT_CAP);
    }
}

boost::asio::awaitable<void> kill_tree(std::uint32_t pid, bool force) {
    co_await run_blocking([pid, force] { (void)kill_process_tree(pid, force); });
}

// Kills the command's process tree when the call is dropped (its caller cancelled it or went
// away) before the command was seen to end; the kill runs on the blocking pool, as bounded work.
class KillTreeOnDrop {
  public:
    explicit KillTreeOnDrop(std::uint32_t pid) : pid_(pid) {}
    KillTreeOnDrop(const KillTreeOnDrop&) = delete;
    KillTreeOnDrop& operator=(const KillTreeOnDrop&) = delete;
    ~KillTreeOnDrop() {
        if (armed_) {
            boost::asio::post(blocking_pool(),
                              [pid = pid_] { (void)kill_process_tree(pid, true); });
        }
    }
    void disarm() { armed_ = false; }

  private:
    std::uint32_t pid_;
    bool armed_ = true;
};

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

void record_end(const SessionLog& log, std::optional<int> exit_code, std::string status,
                Clock::time_point start) {
    auto end = command_end_entry(0, exit_code, std::nullopt);
    end.status = std::move(status);
    end.duration_ms = elapsed_ms(start);
    session_log_append(log, DEVICE_SESSION_ID, std::move(end));
}

}  // namespace

void push_capped_bytes(std::string& buffer, bool& truncated, std::string_view chunk,
                       std::size_t cap) {
    if (buffer.size() + chunk.size() > cap) {
        truncated = true;
        const std::size_t half = cap / 2;
        if (buffer.size() > half) buffer.erase(0, buffer.size() - half);
    }
    buffer.append(chunk);
    if (buffer.size() > cap) {
        buffer.erase(0, buffer.size() - cap);
        truncated = true;
    }
}

std::string local_report_text(int exit_code, std::string_view output, bool timed_out,
                              std::uint64_t timeout_secs, bool truncated) {
    std::string text = fmt::format("Exit: {}\nOutput:\n", exit_code);
    text += output;
    if (timed_out) text += fmt::format(fmt::runtime(LOCAL_TIMEOUT_LINE), timeout_secs);
    if (truncated) text += LOCAL_TRUNCATED_LINE;
    return strip_ansi(text);
}

boost::asio::awaitable<ToolOutcome> run_local_command(SessionLog session_log,
                                                      std::shared_ptr<EventHub> events,
                                                      LocalRequest request) {
    const auto start = Clock::now();
    remember_session_meta(session_log, DEVICE_SESSION_ID, DEVICE_SESSION_KIND,
                          DEVICE_SESSION_LABEL);
    session_log_append(session_log, DEVICE_SESSION_ID,
                       command_start_entry(0, cap_output_text(request.command), request.intent,
                                           request.considered, request.plan_step, request.run_id));

    platform::SpawnOptions options = platform::command_interpreter_options(request.command);
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    auto spawned = co_await run_blocking([&options] { return platform::spawn(options); });
    if (!spawned) {
        record_end(session_log, std::nullopt, "local-error", start);
        co_return std::unexpected(CommandError(
            CommandError::Internal{fmt::format("spawn failed: {}", spawned.error().message)}));
    }
    auto child = std::make_shared<platform::Child>(std::move(*spawned));
    const auto pid = static_cast<std::uint32_t>(child->id());

    auto [tx, rx] = async::bounded_channel<LocalMessage>(LOCAL_CHUNK_QUEUE);
    // The pipes and the exit are waited for on threads of their own: they last as long as the
    // command, and on the blocking pool a few long commands would hold every thread, with the
    // kill that ends them queued behind.
    std::thread([pipe = child->take_stdout(), tx]() mutable {
        pump_child_pipe(std::move(pipe), tx);
    }).detach();
    std::thread([pipe = child->take_stderr(), tx]() mutable {
        pump_child_pipe(std::move(pipe), tx);
    }).detach();
    std::thread([child, tx] { wait_for_exit(child, tx); }).detach();
    tx.reset();

    KillTreeOnDrop kill_on_drop(pid);
    Collected got;
    const auto deadline = Clock::now() + std::chrono::seconds(request.timeout_secs);
    const bool timed_out = !co_await collect_until_exit(rx, got, deadline);
    if (timed_out) {
        co_await kill_tree(pid, false);
        if (!co_await collect_until_exit(rx, got, Clock::now() + LOCAL_KILL_GRACE)) {
            co_await kill_tree(pid, true);
            co_await collect_until_exit(rx, got, Clock::now() + LOCAL_FORCED_KILL_WAIT);
        }
    }
    kill_on_drop.disarm();
    if (got.exited) co_await collect_late_output(rx, got);
    // Dropping the receiver stops the pipe readers.
    rx = Receiver();

    const int exit_code = got.exit_code.value_or(-1);
    std::string text =
        local_report_text(exit_code, got.output, timed_out, request.timeout_secs, got.truncated);
    events->publish_event(AgentEvent::ShellExec{request.command});
    json result = json::object();
    result["kind"] = "local";
    result["text"] = std::move(text);
    result["truncated"] = got.truncated;
    record_end(session_log, got.exit_code, "local", start);
    co_return result;
}

}  // namespace tarnwick::terminal
