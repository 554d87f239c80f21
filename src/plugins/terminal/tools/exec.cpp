// terminal_execute in a session: claim, prompt wait, settle, write, audit, completion wait.
#include "plugins/terminal/tools/exec.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/cancellation.h"
#include "platform/shell.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "plugins/terminal/tools/approval.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/jobs.h"
#include "plugins/terminal/tools/local.h"
#include "plugins/tool_call.h"
#include "text/text.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

std::atomic<std::uint64_t> g_next_claim{1};

std::uint64_t live_end_offset(OutputStore& output, std::string_view session_id) {
    std::lock_guard lock(output.mutex);
    const auto it = output.state.live.find(session_id);
    return it == output.state.live.end() ? 0 : it->second.end();
}

// The arguments of one call, read as the tool's rules say.
struct ExecRequest {
    std::string command;
    std::optional<std::string> session_id;
    std::uint64_t timeout_secs = EXEC_DEFAULT_TIMEOUT_SECS;
    std::uint64_t quiet_ms = EXEC_DEFAULT_QUIET_MS;
    std::optional<std::string> intent;
    std::optional<std::uint32_t> plan_step;
    std::vector<std::string> considered;
    std::optional<std::string> run_id;
    std::optional<std::string> approval_id;
    bool run_in_background = false;
};

// Where `command` holds a control character other than TAB, CR and LF: a C0 character or DEL.
std::optional<std::size_t> control_character_at(std::string_view command) {
    for (std::size_t i = 0; i < command.size(); ++i) {
        const auto c = static_cast<unsigned char>(command[i]);
        if ((c < 0x20 && c != '\t' && c != '\r' && c != '\n') || c == 0x7f) return i;
    }
    return std::nullopt;
}

// A control character's code point and the name or key it is known by.
std::string control_character_name(unsigned char c) {
    if (c == 0x00) return "U+0000 (NUL)";
    if (c == 0x1b) return "U+001B (ESC)";
    if (c == 0x7f) return "U+007F (DEL)";
    return fmt::format("U+{:04X} (Ctrl+{})", c, static_cast<char>(c + 0x40));
}

std::expected<ExecRequest, CommandError> read_request(const json& args) {
    auto command = required_str_arg(args, "command");
    if (!command) return std::unexpected(command.error());
    // A shell reads these as keys: NUL or Ctrl+A would edit or wreck the line instead of
    // being part of it.
    if (auto at = control_character_at(*command))
        return std::unexpected(CommandError(CommandError::InvalidParams{fmt::format(
            "command holds the control character {} at byte {}; control characters are "
            "keystrokes, not command text: send them with terminal_write",
            control_character_name(static_cast<unsigned char>((*command)[*at])), *at)}));
    ExecRequest request;
    request.command = std::move(*command);
    if (auto t = non_negative_int_arg(args, "timeout_secs"))
        request.timeout_secs = std::min(*t, EXEC_MAX_TIMEOUT_SECS);
    if (auto q = non_negative_int_arg(args, "quiet_ms")) request.quiet_ms = *q;
    request.intent = str_arg(args, "intent");
    if (auto step = non_negative_int_arg(args, "plan_step"); step && *step <= UINT32_MAX)
        request.plan_step = static_cast<std::uint32_t>(*step);
    if (args.is_object() && args.contains("considered"))
        request.considered = json_string_items(args["considered"]);
    request.run_id = str_arg(args, "run_id");
    request.session_id = str_arg(args, "session_id");
    request.approval_id = str_arg(args, "approval_id");
    request.run_in_background = bool_arg(args, "run_in_background").value_or(false);
    return request;
}

// Releases the claim `token` when it still holds the session; whether it did. With `cut`, the
// next command waits for the session to go quiet first (noted before another call can take
// the claim).
bool release_claim(const SessionManager& sessions, std::string_view id, std::uint64_t token,
                   bool cut = false) {
    bool released = false;
    sessions.with_entry(id, [&](SessionEntry& entry) {
        if (entry.command_running && entry.claim_token == token) {
            entry.command_running = false;
            entry.claim_token = 0;
            if (cut) entry.quiet_after_cut = true;
            released = true;
        }
    });
    return released;
}

// Notes that the session's running command was cut, for the next command to wait for quiet.
void note_cut(const SessionManager& sessions, std::string_view id) {
    sessions.with_entry(id, [](SessionEntry& entry) { entry.quiet_after_cut = true; });
}

// The command claim of one call: taken once, released by its cancellation (which also
// interrupts the command) or else when the call ends. Only the claim this call took is ever
// released.
class Claim {
  public:
    Claim(SessionManager sessions, std::string session_id)
        : sessions_(std::move(sessions)),
          session_id_(std::move(session_id)),
          token_(g_next_claim.fetch_add(1)) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
        if (cancel_) cancel_->remove_callback(watch_);
        if (!handed_over_) release_claim(sessions_, session_id_, token_);
    }

    /// Passes the claim on to whoever releases it later (a background job); a cancellation
    /// no longer releases it. Its token.
    std::uint64_t hand_over() {
        if (cancel_) cancel_->remove_callback(watch_);
        cancel_.reset();
        handed_over_ = true;
        return token_;
    }

    enum class Attempt { Taken, Busy, Gone, HeldByHuman };

    Attempt try_take() {
        Attempt result = Attempt::Gone;
        sessions_.with_entry(session_id_, [&](SessionEntry& entry) {
            if (entry.held_by_human) {
                result = Attempt::HeldByHuman;
            } else if (entry.command_running) {
                result = Attempt::Busy;
            } else {
                entry.command_running = true;
                entry.claim_token = token_;
                result = Attempt::Taken;
            }
        });
        return result;
    }

    std::uint64_t token() const { return token_; }

    // A cancelled call stops its own command and gives the session back; with `note_cut`
    // the next command waits for the session to go quiet first. The callback holds its own
    // copies: it may run on another thread while this call unwinds.
    void release_on_cancel(const CancellationToken& cancel, bool note_cut) {
        cancel_ = cancel;
        watch_ =
            cancel.on_cancel([sessions = sessions_, id = session_id_, token = token_, note_cut] {
                if (release_claim(sessions, id, token, note_cut)) interrupt_session(sessions, id);
            });
    }

  private:
    SessionManager sessions_;
    std::string session_id_;
    std::uint64_t token_;
    std::optional<CancellationToken> cancel_;
    std::uint64_t watch_ = 0;
    bool handed_over_ = false;
};

struct ExecParts {
    SessionLog session_log;
    SessionManager sessions;
    std::shared_ptr<EventHub> events;
    SharedOutput output;
    WaitClock clock;
    std::shared_ptr<PreRestartRegistry> pre_restart;
    SharedJobs jobs;
};

// Bytes of the newest output in which wait_for_prompt looks for a prompt drawn before the
// call: a copy this size is all it takes under the output lock.
constexpr std::size_t PROMPT_TAIL_BYTES = 4096;

// Waits until the shell of a marker-mode session has drawn its prompt, at most PROMPT_WAIT
// and not past the call's deadline; at once when it has been seen ready before.
boost::asio::awaitable<void> wait_for_prompt(const ExecParts& parts, const std::string& id,
                                             Clock::time_point call_deadline) {
    std::uint64_t position = 0;
    std::string tail;
    {
        std::lock_guard lock(parts.output->mutex);
        const auto it = parts.output->state.live.find(id);
        if (it != parts.output->state.live.end()) {
            if (it->second.prompt_ready) co_return;
            const std::string& bytes = it->second.bytes;
            tail = bytes.substr(bytes.size() - std::min(bytes.size(), PROMPT_TAIL_BYTES));
            position = it->second.end();
        }
    }
    // A prompt drawn before this call counts too: the shell is past its start-up.
    if (has_prompt_marker(tail)) {
        set_prompt_ready(*parts.output, id);
        co_return;
    }
    const auto deadline = std::min(parts.clock.now() + PROMPT_WAIT, call_deadline);
    OutputWatch watch(parts.output, id, co_await boost::asio::this_coro::executor);
    std::string window;
    bool arrived = false;
    for (;;) {
        co_await sleep_or_output(parts.clock, watch, position, COMPLETION_POLL_INTERVAL);
        if (!parts.sessions.has_session(id)) break;
        const std::string fresh = read_output_since(*parts.output, id, position, nullptr);
        position += fresh.size();
        if (!fresh.empty()) {
            arrived = true;
            // Looked at before trimming, so a prompt longer than the window is still seen.
            window += fresh;
            if (window.size() >= 2 && has_prompt_marker(window)) {
                set_prompt_ready(*parts.output, id);
                co_return;
            }
            if (window.size() > PROMPT_WINDOW_BYTES)
                window.erase(0, window.size() - PROMPT_WINDOW_BYTES);
        }
        if (parts.clock.now() >= deadline) break;
    }
    if (!arrived) set_prompt_ready(*parts.output, id);
}

// Waits until the session's output has stopped growing for `quiet`, at most `limit` from now
// and not past the call's deadline. A wait ends early only on new output, so an unchanged end
// offset after it means the whole stretch went by in silence.
boost::asio::awaitable<void> wait_for_quiet(const ExecParts& parts, const std::string& id,
                                            std::chrono::milliseconds quiet,
                                            std::chrono::milliseconds limit,
                                            Clock::time_point call_deadline) {
    const auto deadline = std::min(parts.clock.now() + limit, call_deadline);
    OutputWatch watch(parts.output, id, co_await boost::asio::this_coro::executor);
    std::optional<std::uint64_t> previous;
    for (;;) {
        const std::uint64_t end = live_end_offset(*parts.output, id);
        if (previous && *previous == end) co_return;
        previous = end;
        if (parts.clock.now() >= deadline) co_return;
        co_await sleep_or_output(parts.clock, watch, end, quiet);
    }
}

// The settle step: output unchanged for one poll, at most SETTLE_LIMIT.
boost::asio::awaitable<void> settle(const ExecParts& parts, const std::string& id,
                                    Clock::time_point call_deadline) {
    co_await wait_for_quiet(parts, id, COMPLETION_POLL_INTERVAL, SETTLE_LIMIT, call_deadline);
}

enum class Typing { Done, CutShort, Cancelled };

// Types `bytes` into the session slice by slice until all are in, the call is cancelled, or
// the deadline stops it: the deadline is looked at before every slice but the first, and a
// slice the session does not take within the time left is abandoned. The time left counts as
// at least one poll, so that a call whose deadline passed before it typed (a time-out of 0)
// still types its first slice, as it always has.
boost::asio::awaitable<std::expected<Typing, CommandError>> type_command(
    const ExecParts& parts, const std::string& id, std::string_view bytes,
    Clock::time_point deadline, const CancellationToken& cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    const auto executor = co_await boost::asio::this_coro::executor;
    for (std::size_t at = 0; at < bytes.size();) {
        if (cancel.is_cancelled()) co_return Typing::Cancelled;
        const auto now = parts.clock.now();
        if (at > 0 && now >= deadline) co_return Typing::CutShort;
        const std::string_view slice = bytes.substr(at, TYPING_SLICE_BYTES);
        boost::asio::steady_timer timer(
            executor, std::max<Clock::duration>(deadline - now, COMPLETION_POLL_INTERVAL));
        auto first = co_await (parts.sessions.write_session(id, std::string(slice)) ||
                               timer.async_wait(boost::asio::use_awaitable));
        if (first.index() == 1) co_return Typing::CutShort;
        if (const auto& written = std::get<0>(first); !written)
            co_return std::unexpected(written.error());
        at += slice.size();
    }
    co_return Typing::Done;
}

// Bytes of the newest output in which restore_prompt looks for the shell's fresh prompt.
constexpr std::size_t RESTORE_TAIL_BYTES = 256;
constexpr std::string_view CTRL_C = "\x03";

// Types Ctrl+C into the session behind whatever was typed before it, waiting at most until
// `limit`: the backend's own interrupt may overtake input still on its way, and the rest of
// the command then lands in the shell after it. The backend's interrupt when the session
// refuses the input.
boost::asio::awaitable<void> type_interrupt(const ExecParts& parts, const std::string& id,
                                            Clock::time_point limit) {
    using namespace boost::asio::experimental::awaitable_operators;
    boost::asio::steady_timer timer(
        co_await boost::asio::this_coro::executor,
        std::max<Clock::duration>(limit - parts.clock.now(), COMPLETION_POLL_INTERVAL));
    auto first = co_await (parts.sessions.write_session(id, std::string(CTRL_C)) ||
                           timer.async_wait(boost::asio::use_awaitable));
    if (first.index() == 0 && !std::get<0>(first)) interrupt_session(parts.sessions, id);
}

// Brings a marker-mode shell whose command lost the rest of its typing back to a fresh
// prompt: the cut may have left it inside the command (a here-document, a continuation line,
// a half-typed line). It is interrupted until its output ends in a complete prompt and then
// stays quiet, at most PROMPT_RESTORE_LIMIT: one interrupt may not be enough (a shell still
// taking in or redrawing the line may let it pass), so one after which the shell falls
// silent without a fresh prompt is followed by another. Silence is counted from the
// last interrupt too, so that a prompt the shell drew before it took the interrupt in does
// not count.
boost::asio::awaitable<void> restore_prompt(const ExecParts& parts, const std::string& id) {
    const auto limit = parts.clock.now() + PROMPT_RESTORE_LIMIT;
    OutputWatch watch(parts.output, id, co_await boost::asio::this_coro::executor);
    std::uint64_t position = live_end_offset(*parts.output, id);
    std::string tail;
    bool at_prompt = false;
    std::optional<Clock::time_point> interrupted;
    Clock::time_point last_change;
    for (;;) {
        const auto now = parts.clock.now();
        if (now >= limit) co_return;
        if (!interrupted || (!at_prompt && now - last_change >= PROMPT_RESTORE_QUIET &&
                             now - *interrupted >= PROMPT_RESTORE_RETRY)) {
            co_await type_interrupt(parts, id, limit);
            interrupted = last_change = parts.clock.now();
        }
        co_await sleep_or_output(parts.clock, watch, position, COMPLETION_POLL_INTERVAL);
        if (!parts.sessions.has_session(id)) co_return;
        const std::string fresh = read_output_since(*parts.output, id, position, nullptr);
        position += fresh.size();
        if (!fresh.empty()) {
            tail += fresh;
            at_prompt = ends_in_fresh_prompt(tail);
            if (tail.size() > RESTORE_TAIL_BYTES) tail.erase(0, tail.size() - RESTORE_TAIL_BYTES);
            last_change = parts.clock.now();
        } else if (at_prompt && parts.clock.now() - last_change >= PROMPT_RESTORE_QUIET) {
            co_return;
        }
    }
}

// Whether `bytes` would show nothing on a terminal: white space, control characters and
// escape sequences only (CSI, OSC, two-byte ESC sequences; one the data ends inside counts).
bool shows_nothing(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == '[') {
            i += 2;
            while (i < bytes.size() && !(bytes[i] >= 0x40 && bytes[i] <= 0x7e)) ++i;
            ++i;
        } else if (c == 0x1b && i + 1 < bytes.size() && bytes[i + 1] == ']') {
            const auto bel = bytes.find('\a', i + 2);
            const auto st = bytes.find("\x1b\\", i + 2);
            if (bel == std::string_view::npos && st == std::string_view::npos) return true;
            i = bel < st ? bel + 1 : st + 2;
        } else if (c == 0x1b) {
            i += 2;
        } else if (c <= 0x20 || c == 0x7f) {
            ++i;
        } else {
            return false;
        }
    }
    return true;
}

json exec_result(const WaitOutcome& outcome) {
    json result = json::object();
    result["exit_code"] = outcome.exit_code ? json(*outcome.exit_code) : json(nullptr);
    result["kind"] = "session";
    result["read_from"] = outcome.cursor;
    const bool idle = outcome.wait_reason == "idle";
    result["still_running"] = idle;
    result["state"] = outcome.wait_reason == "marker"    ? "done"
                      : outcome.wait_reason == "timeout" ? "timeout"
                                                         : "partial";
    std::string text = strip_ansi(outcome.text);
    if (idle) text += IDLE_NOTE;
    result["text"] = std::move(text);
    result["timed_out"] = outcome.timed_out;
    result["truncated"] = outcome.truncated;
    result["wait_reason"] = outcome.wait_reason;
    return result;
}

boost::asio::awaitable<ToolOutcome> execute_in_session(ExecParts parts, ExecRequest request,
                                                       CancellationToken cancel) {
    const std::string id = *request.session_id;
    const auto info = parts.sessions.session_info(id);
    if (!info)
        co_return std::unexpected(
            session_not_found_message(parts.sessions, *parts.pre_restart, id));

    bool integration = false;
    std::string nonce;
    parts.sessions.with_entry(id, [&](SessionEntry& entry) {
        integration = entry.marker_enabled;
        nonce = entry.marker_nonce;
    });
    const bool marker_mode = integration && info->shell == platform::INTEGRATED_SHELL;
    const std::string bytes = command_bytes(request.command);

    Claim claim(parts.sessions, id);
    const auto claim_deadline = parts.clock.now() + CLAIM_WAIT;
    for (;;) {
        if (cancel.is_cancelled()) co_return std::unexpected(tool_call_cancelled_error(cancel));
        const auto attempt = claim.try_take();
        if (attempt == Claim::Attempt::Taken) break;
        if (attempt == Claim::Attempt::Gone)
            co_return std::unexpected(CommandError(CommandError::SessionNotFound{id}));
        if (attempt == Claim::Attempt::HeldByHuman)
            co_return std::unexpected(CommandError(CommandError::HumanInControl{id}));
        if (parts.clock.now() >= claim_deadline)
            co_return std::unexpected(CommandError(CommandError::SessionBusy{id}));
        co_await parts.clock.sleep(CLAIM_POLL);
    }

    bool approval_required = false;
    parts.sessions.with_entry(
        id, [&](SessionEntry& entry) { approval_required = entry.approval_required; });
    if (approval_required) {
        const ApprovalGateParts gate_parts{parts.session_log, parts.sessions, parts.events,
                                           parts.clock};
        const auto gate = co_await approval_gate(gate_parts, id, request.command,
                                                 request.approval_id, claim.token(), cancel);
        // A call cancelled in the gate has already left its question and its claim.
        if (cancel.is_cancelled()) co_return std::unexpected(tool_call_cancelled_error(cancel));
        if (!gate) co_return std::unexpected(gate.error());
        if (gate->awaiting) co_return awaiting_approval_result(id, *gate->awaiting);
    }
    claim.release_on_cancel(cancel, !marker_mode);
    // A cancellation since the last look has run the callback at once: the claim is gone.
    if (cancel.is_cancelled()) co_return std::unexpected(tool_call_cancelled_error(cancel));

    // The deadline covers all the rest of the call. The claim wait is not counted: it waits
    // for another call's command, which its own deadline ends, and CLAIM_WAIT bounds it.
    std::chrono::milliseconds limit = std::chrono::seconds(request.timeout_secs);
    if (request.run_in_background) limit = std::min(limit, BACKGROUND_START_LIMIT);
    const auto deadline = parts.clock.now() + limit;
    if (marker_mode) co_await wait_for_prompt(parts, id, deadline);
    bool after_cut = false;
    parts.sessions.with_entry(
        id, [&](SessionEntry& entry) { after_cut = std::exchange(entry.quiet_after_cut, false); });
    if (after_cut) co_await wait_for_quiet(parts, id, CUT_QUIET, CUT_QUIET_LIMIT, deadline);
    co_await settle(parts, id, deadline);

    const std::uint64_t read_from = live_end_offset(*parts.output, id);
    const auto typed = co_await type_command(parts, id, bytes, deadline, cancel);
    if (!typed) co_return std::unexpected(typed.error());
    if (*typed == Typing::Cancelled) co_return std::unexpected(tool_call_cancelled_error(cancel));

    session_log_append(
        parts.session_log, id,
        command_start_entry(0, cap_output_text(request.command), request.intent,
                            std::move(request.considered), request.plan_step, request.run_id));
    parts.sessions.set_last_exit_code(id, std::nullopt);

    if (request.run_in_background && *typed == Typing::Done) {
        BackgroundStart start{.session_id = id,
                              .command = std::move(request.command),
                              .read_from = live_end_offset(*parts.output, id),
                              .quiet = std::chrono::milliseconds(request.quiet_ms),
                              .marker_mode = marker_mode,
                              .nonce = std::move(nonce),
                              .claim_token = claim.hand_over()};
        co_return co_await start_background_job(parts.session_log, parts.sessions, parts.output,
                                                parts.jobs, std::move(start), parts.clock);
    }

    const auto started = parts.clock.now();
    WaitRequest wait{
        .session_id = id,
        .cursor = read_from,
        .quiet = std::chrono::milliseconds(request.quiet_ms),
        .deadline = deadline,
        .idle_window = idle_window_for_kind(info->kind),
        .marker_mode = marker_mode,
        .nonce = std::move(nonce),
    };
    WaitOutcome outcome;
    if (*typed == Typing::CutShort) {
        if (marker_mode) {
            co_await restore_prompt(parts, id);
        } else {
            note_cut(parts.sessions, id);
            interrupt_session(parts.sessions, id);
        }
        outcome = typing_cut_outcome(*parts.output, wait);
    } else {
        outcome = co_await wait_for_completion(parts.sessions, parts.output, std::move(wait),
                                               parts.clock);
        // The wait interrupted the command at its deadline.
        if (outcome.timed_out && !marker_mode) note_cut(parts.sessions, id);
    }

    auto end = command_end_entry(0, outcome.exit_code, outcome.wait_reason);
    end.duration_ms = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(parts.clock.now() - started).count());
    session_log_append(parts.session_log, id, std::move(end));
    parts.sessions.set_last_exit_code(id, outcome.exit_code);
    parts.events->publish_event(AgentEvent::ShellExec{request.command});
    json result = exec_result(outcome);
    // A command whose session the cap or the idle sweep took away says so.
    if (outcome.wait_reason == "closed")
        result["text"] =
            result["text"].get<std::string>() + evicted_command_note(parts.sessions, id);
    co_return result;
}

}  // namespace

std::vector<std::string> json_string_items(const json& value) {
    std::vector<std::string> items;
    if (!value.is_array()) return items;
    for (const auto& element : value)
        if (element.is_string()) items.push_back(element.get<std::string>());
    return items;
}

bool ends_in_fresh_prompt(std::string_view output) {
    constexpr std::string_view PROMPT_END = "\x1b]633;B";
    const auto at = output.rfind(PROMPT_END);
    if (at == std::string_view::npos) return false;
    const std::string_view rest = output.substr(at + PROMPT_END.size());
    if (rest.starts_with('\a')) return shows_nothing(rest.substr(1));
    if (rest.starts_with("\x1b\\")) return shows_nothing(rest.substr(2));
    return false;
}

std::string command_bytes(std::string_view command) {
    if (!command.empty() && (command.back() == '\r' || command.back() == '\n'))
        return std::string(command);
    std::string bytes(command);
    bytes += '\r';
    return bytes;
}

std::chrono::milliseconds idle_window_for_kind(std::string_view kind) {
    if (kind == "serial") return std::chrono::milliseconds(4000);
    if (kind == "ssh") return std::chrono::milliseconds(3000);
    return std::chrono::milliseconds(1000);
}

ToolRoute terminal_execute_route(const TerminalToolContext& context, WaitClock clock) {
    json considered = schema_property(
        "array",
        "Optional: the alternatives you passed over for this step (short labels, max 8). "
        "Recorded and shown as the branches NOT taken, which is the part a command log can "
        "never reconstruct. Send it when you made a real choice — not for the only way to do "
        "something.");
    considered["items"] = schema_property("string");
    json schema = object_schema(
        {
            {"command", schema_property("string")},
            {"session_id",
             schema_property("string", "Optional: execute in an existing terminal session.")},
            {"timeout_secs", schema_property("integer", "Max wait time in seconds. Default 30.")},
            {"quiet_ms", schema_property("integer",
                                         "(Session mode) Quiet period in ms before "
                                         "considering output complete. Default 200.")},
            {"run_in_background",
             schema_property("boolean",
                             "(Session mode) Write the command and return immediately "
                             "with a read_from cursor; collect via terminal_read. "
                             "Default false.")},
            {"intent",
             schema_property(
                 "string",
                 "Optional: WHY you are running this, in one sentence. Recorded with the command "
                 "and shown to the operator on the session's path — it is what turns a list of "
                 "commands into a readable account of what you were doing and why. Send it "
                 "whenever the reason is not obvious from the command itself.")},
            {"considered", std::move(considered)},
            {"plan_step",
             schema_property(
                 "integer",
                 "Optional: which step of your declared terminal_plan this command advances "
                 "(1-based). Lets the operator see the plan being followed — or quietly "
                 "abandoned — instead of having to guess which command served which step.")},
            {"run_id",
             schema_property(
                 "string",
                 "Optional: the id returned by run_begin, naming the execution this command "
                 "belongs to. One run spans many commands AND browser actions, so this is what "
                 "lets an operator see a coherent piece of work instead of the day's traffic. "
                 "Pass back the id verbatim.")},
            {"approval_id",
             schema_property(
                 "string",
                 "Optional: the approval id from a result whose state was `awaiting_approval`. "
                 "If the operator has since approved, the command runs without asking again; "
                 "the permit covers exactly this command text, once. Omit it for a normal "
                 "execute.")},
        },
        {"command"});

    ExecParts parts{context.session_log, context.sessions,    context.events, context.output,
                    std::move(clock),    context.pre_restart, context.jobs};
    ToolHandler handler = [parts = std::move(parts)](
                              json args,
                              CancellationToken cancel) -> boost::asio::awaitable<ToolOutcome> {
        auto request = read_request(args);
        if (!request) co_return std::unexpected(request.error());
        if (!request->session_id) {
            // A named value: a temporary aggregate inside a co_await expression is destroyed
            // twice by GCC 12.
            LocalRequest local{.command = std::move(request->command),
                               .timeout_secs = request->timeout_secs,
                               .intent = std::move(request->intent),
                               .considered = std::move(request->considered),
                               .plan_step = request->plan_step,
                               .run_id = std::move(request->run_id)};
            co_return co_await run_local_command(parts.session_log, parts.events, std::move(local),
                                                 std::move(cancel));
        }
        co_return co_await execute_in_session(parts, std::move(*request), std::move(cancel));
    };
    return ToolRoute{
        "terminal_execute",
        "Run a command. If `session_id` is given, writes the command to that session and waits "
        "for output (prompt-marker detection on PTY shells, quiet-period fallback otherwise). "
        "Otherwise spawns a local shell with enforced timeout. Session mode returns {kind, state, "
        "text, read_from, wait_reason, exit_code, truncated, still_running}: state=done means "
        "text is COMPLETE; partial means text is a PREFIX and `still_running=true` — the command "
        "is STILL RUNNING, continue with terminal_read(offset=read_from) until you see the "
        "prompt/exit; timeout means the command was interrupted (Ctrl+C) at the deadline and "
        "`still_running=false` — text is its output up to then. NEVER re-run a command or open a "
        "new session just because a partial "
        "was returned: the output arrives in the SAME session's buffer; opening new sessions "
        "(terminal_open) while old commands run is what causes output to look "
        "interleaved/queued. Long silent SSH commands: prefer run_in_background:true or bigger "
        "timeout_secs (idle window scales: ssh 3s, serial 4s, pty 1s). Local mode returns {kind, "
        "text, truncated}. `run_in_background: true` (session mode) writes the command and "
        "returns immediately with a read_from cursor — collect output via terminal_read; do NOT "
        "busy-poll, the wait loop is the foreground path. Note: a quiet timeout or truncation "
        "does not prove the foreground command exited.",
        std::move(schema), std::move(handler)};
}

}  // namespace tarnwick::terminal
