// terminal_open and the session control tools.
#include "plugins/terminal/tools/sessions.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "files/logging.h"
#include "platform/serial.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/tool_call.h"
#include "text/base64.h"
#include "tools/terminal/idle.h"
#include "tools/terminal/pty.h"
#include "tools/terminal/serial.h"
#include "tools/terminal/targets.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;

std::shared_ptr<spdlog::logger> log() {
    return component_logger("terminal");
}

// The refusals below for out-of-range sizes, undecodable base64 and approval-bound sessions all go
// through here, so a client sees them as faults of its parameters and not as Internal errors.
CommandError invalid(std::string text) {
    return CommandError(CommandError::InvalidParams{std::move(text)});
}

// A size or line setting: a JSON integer of 0 or more, else none; refused when it does not fit
// its field (rather than narrowed to its low bits).
template <class T>
std::expected<std::optional<T>, CommandError> sized_arg(const json& args, std::string_view key) {
    // There are two layers in the result: the outer one is the refusal, the inner one is absence.
    // Callers test the outer layer first and only then apply a default or keep the empty optional.
    const auto value = non_negative_int_arg(args, key);
    if (!value) return std::optional<T>{};
    // With std::uint8_t, 264 would otherwise narrow to 8 and pass for an ordinary data_bits value;
    // with std::uint16_t, 65536 would become 0, which terminal_open treats as "backend default".
    // The check covers only the width of the field, so 255 data bits still passes here.
    if (*value > std::numeric_limits<T>::max())
        return std::unexpected(invalid(
            fmt::format("{} must be 0..={} (got {})", key, std::numeric_limits<T>::max(), *value)));
    return std::optional<T>(static_cast<T>(*value));
}

// Turns the tool's JSON arguments into a request, stopping at the first argument that is refused.
// Nothing has been opened at that point, so an early return leaves nothing to undo. Only kind is
// mandatory; it is copied as given, without a comparison against the known kinds.
std::expected<OpenSessionRequest, CommandError> read_open_request(const json& args) {
    auto kind = required_str_arg(args, "kind");
    if (!kind) return std::unexpected(kind.error());
    OpenSessionRequest request;
    request.kind = std::move(*kind);
    // The target (a shell program, a serial port or an SSH host) and the key file reach the
    // system as C strings, which a NUL byte would cut short: both are read as paths.
    auto target = path_arg(args, "target");
    if (!target) return std::unexpected(target.error());
    // A missing target becomes the empty string, which for a pty means the default shell and which
    // open_event_for reports as "shell".
    request.target = target->value_or("");
    request.password = str_arg(args, "password").value_or("");
    auto key_path = path_arg(args, "key_path");
    if (!key_path) return std::unexpected(key_path.error());
    request.key_path = key_path->value_or("");
    auto rows = sized_arg<std::uint16_t>(args, "rows");
    if (!rows) return std::unexpected(rows.error());
    auto cols = sized_arg<std::uint16_t>(args, "cols");
    if (!cols) return std::unexpected(cols.error());
    // Zero stands for "backend default", so leaving rows or cols out and sending 0 give the same
    // request.
    request.rows = rows->value_or(0);
    request.cols = cols->value_or(0);
    // On unless the client sends false, the opposite of auto_reconnect below, which has to be
    // asked for.
    request.inject_marker = bool_arg(args, "inject_marker").value_or(true);
    auto data_bits = sized_arg<std::uint8_t>(args, "data_bits");
    if (!data_bits) return std::unexpected(data_bits.error());
    // Kept as an optional, unlike rows and cols: a given value overrides the one in the serial
    // target string, so "not given" must stay distinct from every number. The same holds for
    // parity and stop_bits.
    request.data_bits = *data_bits;
    request.parity = str_arg(args, "parity");
    auto stop_bits = sized_arg<std::uint8_t>(args, "stop_bits");
    if (!stop_bits) return std::unexpected(stop_bits.error());
    request.stop_bits = *stop_bits;
    request.auto_reconnect = bool_arg(args, "auto_reconnect").value_or(false);
    return request;
}

// Sent after an open and after a close. It carries just the event name, so a receiver learns
// neither which session changed nor how.
json sessions_changed() {
    return json{{"ev", "sessions-changed"}};
}

// The first step of every tool that names a session: its id, and the not-found help when it
// is not open.
std::expected<std::string, CommandError> existing_session(const SessionManager& sessions,
                                                          PreRestartRegistry& pre_restart,
                                                          const json& args) {
    auto id = required_str_arg(args, "session_id");
    if (!id) return id;
    // This is a check at one moment. The session may still end before the caller acts on the id,
    // which is why the handlers also test the result of their own later call on the session
    // manager.
    if (auto missing = session_not_found_error(sessions, pre_restart, *id))
        return std::unexpected(*missing);
    return id;
}

// The defaults and override rules told to clients here are carried out in read_open_request, so
// the two have to change together.
json open_schema() {
    json kind = schema_property("string");
    // A kind added here also needs a branch in open_event_for, which treats whatever is neither
    // "serial" nor "ssh" as a local shell.
    kind["enum"] = json::array({"pty", "ssh", "serial"});
    return object_schema(
        {
            {"kind", std::move(kind)},
            {"target", schema_property("string",
                                       "pty: optional (blank = default shell); ssh: "
                                       "user@host:port; serial: port_name (optional "
                                       "?baud=N&parity=E&data=8&stop=1)")},
            {"password", schema_property("string")},
            {"key_path", schema_property("string",
                                         "(ssh) Path to a private key file. When set, public-key "
                                         "auth is used; password (if any) is the key passphrase.")},
            {"rows",
             schema_property("integer", "Initial terminal rows. Default 0 (backend default).")},
            {"cols",
             schema_property("integer", "Initial terminal columns. Default 0 (backend default).")},
            {"data_bits",
             schema_property("integer", "(serial) Data bits 5-8. Overrides the target string.")},
            {"parity", schema_property("string",
                                       "(serial) Parity: none|odd|even. Overrides the "
                                       "target string.")},
            {"stop_bits",
             schema_property("integer", "(serial) Stop bits 1 or 2. Overrides the target string.")},
            {"auto_reconnect",
             schema_property("boolean",
                             "(serial) Auto-reconnect when the port disappears (unplug / device "
                             "reboot): the session stays open and re-opens the SAME port with the "
                             "SAME framing when it reappears (P4b). Default false.")},
        },
        {"kind"});
}

}  // namespace

AgentEvent open_event_for(std::string_view kind, std::string_view target,
                          const std::string& session_id, std::uint32_t serial_baud) {
    // The target is parsed for its port alone. Its baud part is left unused in favour of
    // serial_baud, because the target may name no rate while the port was still opened with one.
    if (kind == "serial")
        return AgentEvent::SerialOpen{serial_target_port_baud(target).first, serial_baud,
                                      session_id};
    if (kind == "ssh") {
        // Parsing fills in what the target leaves out, such as the user, so the event names the
        // effective user and host. The SSH port is not part of the event.
        SshTarget parsed = parse_ssh_target(target);
        return AgentEvent::SshConnect{std::move(parsed.host), std::move(parsed.user), session_id};
    }
    if (target.empty()) return AgentEvent::ShellExec{"shell"};
    // The event carries the program's file name instead of its path; when no file name can be
    // taken from the target, the whole target is used.
    return AgentEvent::ShellExec{windows_file_name(target).value_or(std::string(target))};
}

ToolRoute terminal_open_route(const TerminalToolContext& context) {
    // The context is captured by value because the handler is kept in the route and runs after
    // this function, and the reference it was given, are gone.
    ToolHandler handler = [context](json args,
                                    CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto request = read_open_request(args);
        if (!request) co_return std::unexpected(request.error());
        // Copied before the request is moved into open_session; the registry, the event and the
        // saved connection below still need the target as the client wrote it.
        const std::string target = request->target;

        auto opened = co_await context.sessions.open_session(std::move(*request));
        if (!opened) co_return std::unexpected(opened.error());
        const std::string id = opened->id;
        const std::string& kind = opened->kind;
        const std::string& label = opened->label;

        // The bookkeeping comes before the drainer is spawned, so the session is known to the
        // registry and its "opened" entry is in the log before the drainer can add anything of its
        // own.
        context.pre_restart->remember_opened_session(id, kind, target);
        remember_session_meta(context.session_log, id, kind, label);
        session_log_append(context.session_log, id, session_status_entry(0, "opened"));
        context.events->publish_event(open_event_for(kind, target, id, opened->serial_baud));
        (void)context.connections->save_connection(kind, target, label,
                                                   args.is_object() ? args : json::object());

        // Detached, so the call can answer with the id while the session's output is still being
        // drained. The output source is moved in, leaving the drainer as its reader. No one waits
        // for the drainer's end, and an exception leaving it would be dropped.
        boost::asio::co_spawn(co_await boost::asio::this_coro::executor,
                              session_output_drainer(id, context.session_log, context.sessions,
                                                     std::move(opened->output), context.output,
                                                     context.buffer_cap, context.events),
                              boost::asio::detached);

        // The level is tested first because the arguments of a log call are evaluated even when
        // the line is discarded, and here that means listing the sessions just to count them.
        if (log()->should_log(spdlog::level::debug))
            log()->debug("[tarnwick-agent] terminal_open: {} open_sessions={}", id,
                         context.sessions.list_sessions().size());
        for (const auto& r : take_closed_sessions())
            log()->warn(
                "[tarnwick-agent] terminal_open evicted {} ({}, idle {}ms) to make room "
                "for {}: {}",
                r.label, r.kind, r.idle_ms, id, r.reason);
        context.events->publish_notification(sessions_changed());
        // The answer is the bare id as a JSON string, in the form the other tools expect as
        // session_id.
        co_return json(id);
    };
    return ToolRoute{
        "terminal_open",
        "Open a terminal connection. Kind: 'pty' (local shell; target optional — blank = default "
        "shell), 'ssh' (target=user@host:port), or 'serial' (target=port_name, optional "
        "?baud=N&parity=E&data=8&stop=1 e.g. /dev/ttyUSB0?baud=9600&parity=even&data=8&stop=1, "
        "default 115200 8N1). THE DEVICE HAS A SESSION CAP: opening one when it is reached "
        "EVICTS the idle-longest session, so a session you opened earlier can disappear — expect "
        "a later call on it to fail, and check terminal_list before assuming it is still there. "
        "Returns session ID.",
        open_schema(), std::move(handler)};
}

ToolRoute terminal_list_route(const TerminalToolContext& context) {
    return catalog_route("terminal_list",
                         [sessions = context.sessions](
                             json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
                             co_return to_json_or_empty(sessions.list_sessions());
                         });
}

ToolRoute terminal_list_ports_route() {
    return catalog_route(
        "terminal_list_ports", [](json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
            // Result needs a value before the try block; this placeholder is replaced on both
            // paths, by the listing or by the exception's text.
            Result<std::vector<std::string>> ports = fail("serial port listing did not run");
            try {
                // Enumerating ports is a blocking system call, so it runs away from the
                // coroutine's thread. An exception is folded into the same failure as a returned
                // error, and one check below handles both.
                ports = co_await run_blocking([] { return platform::list_serial_ports(); });
            } catch (const std::exception& e) {
                ports = fail(e.what());
            }
            if (!ports)
                co_return std::unexpected(
                    CommandError(CommandError::Internal{ports.error().text()}));
            // Made an array explicitly: a default json value is null, and a machine without serial
            // ports has to answer with [].
            json list = json::array();
            for (const auto& name : *ports)
                list.push_back(json{{"description", nullptr}, {"port_name", name}});
            co_return list;
        });
}

ToolRoute terminal_select_route(const TerminalToolContext& context) {
    // Selecting sets no "current session" that later calls would fall back on; each tool still
    // names its own session_id. The whole effect is the touch_session call.
    ToolHandler handler = [sessions = context.sessions, pre_restart = context.pre_restart](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = existing_session(sessions, *pre_restart, args);
        if (!id) co_return std::unexpected(id.error());
        if (auto touched = sessions.touch_session(*id); !touched)
            co_return std::unexpected(touched.error());
        co_return json("OK");
    };
    return catalog_route("terminal_select", std::move(handler));
}

ToolRoute terminal_close_route(const TerminalToolContext& context) {
    ToolHandler handler = [sessions = context.sessions, events = context.events,
                           output = context.output, pre_restart = context.pre_restart](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = existing_session(sessions, *pre_restart, args);
        if (!id) co_return std::unexpected(id.error());
        // Taken out, remembered and marked as announced by this call in one hold of the
        // output lock: the session's drainer, which may end at any moment, then finds the
        // mark whenever it finds the session gone through this call.
        std::optional<SessionEntry> removed;
        {
            // The inner block releases this mutex before the co_await further down. A coroutine
            // may resume on another thread, and a std::mutex has to be unlocked by the thread that
            // locked it.
            std::lock_guard lock(output->mutex);
            removed = sessions.remove_session(*id, SessionEnd{SessionEnd::Cause::ClosedByClient});
            if (removed) {
                remember_closed_session(output->state, *id, removed->kind, removed->label,
                                        std::nullopt);
                output->state.closes_announced.insert(*id);
            }
        }
        // The session ended between the first check and the removal. Of two simultaneous closes,
        // one gets the entry and announces the end; the other stops here, so the close is not
        // announced twice.
        if (!removed) co_return std::unexpected(CommandError(CommandError::SessionNotFound{*id}));
        // Named, not a temporary in the co_await: g++ 12 destroys a temporary lambda there
        // twice, which would release the backend twice.
        auto close = [backend = std::move(removed->backend)]() mutable {
            // Closing and dropping the reference both happen in the blocking task, so if this is
            // the last reference, the backend's destruction does not hold up the coroutine's
            // thread either.
            backend->close();
            backend.reset();
        };
        try {
            co_await run_blocking(std::move(close));
        } catch (const std::exception&) {
            // The session is out of the table and is announced all the same.
        }
        // Published once the backend's close has returned or thrown. Only the backend was moved
        // out of the removed entry, so its kind is still valid here.
        events->publish_event(close_event_for_kind(removed->kind, *id));
        events->publish_notification(sessions_changed());
        co_return json(fmt::format("Closed terminal session {}", *id));
    };
    // A cancellation that arrives before the handler starts refuses the call with nothing changed.
    // Once it has begun, the call waits for its end; otherwise a cancellation during the blocking
    // close could stop the handler after the session was removed but before its events were
    // published.
    return catalog_route("terminal_close", changing_handler(std::move(handler)));
}

ToolRoute terminal_write_route(const TerminalToolContext& context) {
    ToolHandler handler = [sessions = context.sessions, pre_restart = context.pre_restart](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = existing_session(sessions, *pre_restart, args);
        if (!id) co_return std::unexpected(id.error());

        // Raw input would bypass what guards commands: a human holding the session, or the
        // operator's approval of every command.
        bool held = false;
        bool approval = false;
        // Both flags are copied out in one visit to the entry, so they belong to the same moment
        // and no reference to the entry is kept across the waits below.
        sessions.with_entry(*id, [&](SessionEntry& entry) {
            held = entry.held_by_human;
            approval = entry.approval_required;
        });
        // Tested before the approval flag, so a session with both set answers that a human is in
        // control.
        if (held) co_return std::unexpected(CommandError(CommandError::HumanInControl{*id}));
        if (approval)
            co_return std::unexpected(invalid(fmt::format(
                "session {} requires the operator's approval for its commands — run them with "
                "terminal_execute, which asks for it",
                *id)));

        // A break takes the whole call: data and data_base64 are not looked at when break_ms is
        // present. A negative or non-integer break_ms counts as absent, and the call goes on as an
        // ordinary write.
        if (const auto break_ms = non_negative_int_arg(args, "break_ms")) {
            // Both ends are allowed: 1 and 5000 pass, 0 and 5001 are refused. The message spells
            // the range out, so it has to follow any change to the constants.
            if (*break_ms < BREAK_MIN_MS || *break_ms > BREAK_MAX_MS)
                co_return std::unexpected(
                    invalid(fmt::format("break_ms must be 1..=5000 (got {})", *break_ms)));
            auto backend = sessions.session_backend(*id, true);
            if (!backend) co_return std::unexpected(backend.error());
            // Named first: g++ 12 destroys a capturing lambda temporary inside co_await twice.
            auto send_break = [backend = *backend, ms = *break_ms] {
                // The lambda holds its own reference, so the backend outlives the break even if
                // the session is closed meanwhile. As the break may last up to five seconds, it
                // runs as a blocking task.
                return backend->send_break(std::chrono::milliseconds(ms));
            };
            Result<void> sent;
            try {
                sent = co_await run_blocking(std::move(send_break));
            } catch (const std::exception& e) {
                co_return std::unexpected(CommandError(
                    CommandError::Internal{fmt::format("break task failed: {}", e.what())}));
            }
            // The task ran, but the backend reported a failure: its text is passed on unchanged,
            // whereas a thrown exception above gets the "break task failed" prefix.
            if (!sent)
                co_return std::unexpected(
                    CommandError(CommandError::Internal{sent.error().text()}));
            co_return json("OK");
        }

        std::string bytes;
        // Preferred over data when both are given. It can carry bytes that a JSON string, being
        // UTF-8 text, cannot, such as a lone 0xFF; "Aw==" decodes to the single byte 3, which is
        // Ctrl-C. Undecodable input refuses the call before anything is written.
        if (const auto encoded = str_arg(args, "data_base64")) {
            auto decoded = base64_decode(*encoded);
            if (!decoded)
                co_return std::unexpected(
                    invalid(fmt::format("data_base64: {}", decoded.error().text())));
            bytes = std::move(*decoded);
        } else {
            // Required only on this path, so a call with neither form of input is told that data
            // is missing. The text is passed on as given, with no line ending added here.
            auto data = required_str_arg(args, "data");
            if (!data) co_return std::unexpected(data.error());
            bytes = std::move(*data);
        }
        if (auto written = co_await sessions.write_session(*id, std::move(bytes)); !written)
            co_return std::unexpected(written.error());
        co_return json("OK");
    };
    return catalog_route("terminal_write", std::move(handler));
}

ToolRoute terminal_resize_route(const TerminalToolContext& context) {
    ToolHandler handler = [sessions = context.sessions, pre_restart = context.pre_restart](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = existing_session(sessions, *pre_restart, args);
        if (!id) co_return std::unexpected(id.error());
        // Both sizes are read before the backend is fetched, so a refused cols does not leave a
        // new rows value applied.
        auto rows = sized_arg<std::uint16_t>(args, "rows");
        if (!rows) co_return std::unexpected(rows.error());
        auto cols = sized_arg<std::uint16_t>(args, "cols");
        if (!cols) co_return std::unexpected(cols.error());
        // A size left out falls back to its default and not to the session's present size: sending
        // only rows 50 resizes to 50 by DEFAULT_PTY_COLS.
        auto backend = sessions.session_backend(*id, true);
        if (!backend) co_return std::unexpected(backend.error());
        (*backend)->resize(rows->value_or(DEFAULT_PTY_ROWS), cols->value_or(DEFAULT_PTY_COLS));
        co_return json("OK");
    };
    return catalog_route("terminal_resize", std::move(handler));
}

}  // namespace tarnwick::terminal
