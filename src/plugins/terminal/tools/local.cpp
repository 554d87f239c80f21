// Local mode of terminal_execute: start, collect, time-out kill, report and audit. Nothing here
// holds a thread while the command runs: the pipes are drained on the runtime and the exit is
// awaited there.
#include "plugins/terminal/tools/local.h"

#include <mutex>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "platform/async_child.h"
#include "platform/shell.h"
#include "plugins/tool_call.h"
#include "text/text.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The output of both pipes, in the order the drains deliver it. Once taken, later pieces
// (from processes the command left behind) are dropped.
class Collected {
  public:
    void push(std::string_view chunk) {
        std::lock_guard lock(mu_);
        if (!taken_) push_capped_bytes(output_, truncated_, chunk, LOCAL_OUTPUT_CAP);
    }
    std::pair<std::string, bool> take() {
        std::lock_guard lock(mu_);
        taken_ = true;
        return {std::move(output_), truncated_};
    }

  private:
    std::mutex mu_;
    std::string output_;
    bool truncated_ = false;
    bool taken_ = false;
};

// The exit code when `waited` saw the end.
std::optional<int> ended_with(const Result<std::optional<int>>& waited) {
    return waited ? *waited : std::nullopt;
}

// The kill sequence of a command that outlived its time-out: ask the tree to end, give it the
// grace, then end what is left of it by force and wait a bounded time for the command. The
// signals go out at once; the waits hold no thread.
boost::asio::awaitable<std::optional<int>> end_timed_out(platform::AsyncChild& child) {
    if (auto now = child.try_wait(); !now || *now) co_return ended_with(now);
    child.end_tree(false);
    auto code = ended_with(co_await child.wait_for(LOCAL_KILL_GRACE));
    // Also when the command itself has ended: whatever of its tree ignored the request goes.
    child.end_tree(true);
    if (!code) code = ended_with(co_await child.wait_for(LOCAL_FORCED_KILL_WAIT));
    co_return code;
}

std::uint64_t elapsed_ms(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Ends the child's tree by force the moment the call is cancelled, from whatever thread
// cancels it, until the call has its answer.
class EndTreeOnCancel {
  public:
    EndTreeOnCancel(CancellationToken cancel, const platform::AsyncChild& child)
        : cancel_(std::move(cancel)),
          watch_(cancel_.on_cancel([end = child.tree_ender()] { end(true); })) {}
    EndTreeOnCancel(const EndTreeOnCancel&) = delete;
    EndTreeOnCancel& operator=(const EndTreeOnCancel&) = delete;
    ~EndTreeOnCancel() { cancel_.remove_callback(watch_); }

  private:
    CancellationToken cancel_;
    std::uint64_t watch_;
};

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
                                                      LocalRequest request,
                                                      CancellationToken cancel) {
    if (cancel.is_cancelled()) co_return std::unexpected(tool_call_cancelled_error(cancel));
    const auto start = Clock::now();
    remember_session_meta(session_log, DEVICE_SESSION_ID, DEVICE_SESSION_KIND,
                          DEVICE_SESSION_LABEL);
    session_log_append(session_log, DEVICE_SESSION_ID,
                       command_start_entry(0, cap_output_text(request.command), request.intent,
                                           request.considered, request.plan_step, request.run_id));

    platform::SpawnOptions options = platform::command_interpreter_options(request.command);
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    const auto executor = co_await boost::asio::this_coro::executor;
    auto spawned = co_await run_blocking(
        [&options, &executor] { return platform::AsyncChild::spawn(executor, options); });
    if (!spawned) {
        record_end(session_log, std::nullopt, "local-error", start);
        co_return std::unexpected(CommandError(
            CommandError::Internal{fmt::format("spawn failed: {}", spawned.error().message)}));
    }
    platform::AsyncChild child = std::move(*spawned);
    // Until the call has its answer: a call abandoned by its client takes the tree with it.
    child.set_end_tree_on_drop(true);
    const EndTreeOnCancel end_on_cancel(cancel, child);
    auto collected = std::make_shared<Collected>();
    auto sink = [collected](std::string_view chunk) {
        collected->push(chunk);
        return true;
    };
    const platform::PipeDrain out = platform::PipeDrain::start(executor, child.take_stdout(), sink);
    const platform::PipeDrain err = platform::PipeDrain::start(executor, child.take_stderr(), sink);

    const auto deadline = Clock::now() + std::chrono::seconds(request.timeout_secs);
    std::optional<int> exit_code;
    bool timed_out = false;
    for (;;) {
        // A cancelled call has ended the tree already: the wait below sees the end soon.
        if (cancel.is_cancelled()) co_return std::unexpected(tool_call_cancelled_error(cancel));
        auto waited = co_await child.wait_for(deadline - Clock::now());
        // A failed look counts as still running, until the deadline.
        if (waited && *waited) {
            exit_code = **waited;
            break;
        }
        if (Clock::now() >= deadline) {
            timed_out = true;
            break;
        }
        if (!waited) {
            boost::asio::steady_timer pause(executor, deadline);
            co_await pause.async_wait(boost::asio::use_awaitable);
        }
    }
    if (cancel.is_cancelled()) co_return std::unexpected(tool_call_cancelled_error(cancel));
    if (timed_out) {
        exit_code = co_await end_timed_out(child);
    } else {
        // Output still in the pipes; a process left behind may hold them open, so not for long.
        const auto until = Clock::now() + LOCAL_LATE_OUTPUT_WAIT;
        const bool out_ended = co_await out.wait_ended_for(until - Clock::now());
        if (out_ended) co_await err.wait_ended_for(until - Clock::now());
        // What the command left running runs on, as it would from a shell.
        child.set_end_tree_on_drop(false);
    }
    out.stop();
    err.stop();
    auto [output, truncated] = collected->take();

    const int code = exit_code.value_or(-1);
    std::string text = local_report_text(code, output, timed_out, request.timeout_secs, truncated);
    events->publish_event(AgentEvent::ShellExec{request.command});
    json result = json::object();
    result["kind"] = "local";
    result["text"] = std::move(text);
    result["truncated"] = truncated;
    record_end(session_log, exit_code, "local", start);
    co_return result;
}

}  // namespace tarnwick::terminal
