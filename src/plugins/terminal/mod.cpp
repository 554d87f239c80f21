// The terminal plugin's construction, eviction listener and tool router.
#include "plugins/terminal/mod.h"

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"

#include "files/logging.h"
#include "files/paths.h"
#include "mcp/server.h"
#include "plugins/results.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/exec.h"
#include "plugins/terminal/tools/files.h"
#include "plugins/terminal/tools/jobs.h"
#include "plugins/terminal/tools/output.h"
#include "plugins/terminal/tools/plan_env.h"
#include "plugins/terminal/tools/saved.h"
#include "plugins/terminal/tools/secrets.h"
#include "plugins/terminal/tools/sessions.h"
#include "tools/ssh/known_hosts.h"

namespace tarnwick::terminal {

namespace {

// Construction turns the folder settings into one TerminalToolContext, which the plugin then owns
// and every route builder that needs state reads. The steps run in a fixed order: folders are
// resolved, old audit files are handled, the spill folder is settled, and only then is the output
// store made and the eviction listener registered on it. Stopping runs the other way round:
// backends close first, the drainers that react to that finish next, and the audit log is flushed
// last.
std::shared_ptr<spdlog::logger> log() {
    return component_logger("terminal");
}

// ["a", "b"]: each id in double quotes, separated by a comma and a blank.
std::string quoted_id_list(const std::vector<std::string>& ids) {
    // An empty list gives "[]". The ids go in unescaped, since the text is only meant for a log
    // line.
    std::string text = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) text += ", ";
        text += '"';
        text += ids[i];
        text += '"';
    }
    text += ']';
    return text;
}

/// How often a graceful stop looks whether the drainers have finished.
constexpr std::chrono::milliseconds STOP_POLL{10};

// Spill files found at start belong to an earlier process; only the first plugin of a
// process may delete them, later ones would delete live sessions' files.
std::once_flag g_spill_sweep;

}  // namespace

// No handle comes back for taking the listener out again, so it must cope with being called after
// the state it serves is gone.
void add_eviction_listener(EventSink listener) {
    mcp::register_event_publisher(std::move(listener));
}

// Input of an unexpected shape is skipped rather than reported, because the listener receives
// every kind of notification. With {"ev":"session-evicted","sessions":[{"id":"s1"},7]} s1 moves to
// the history as kind "terminal" with an empty label, and the 7 is passed over.
void log_evicted_sessions(OutputStore& output, const nlohmann::json& value) {
    if (!value.is_object()) return;
    const auto ev = value.find("ev");
    if (ev == value.end() || *ev != "session-evicted") return;
    const auto sessions = value.find("sessions");
    if (sessions == value.end() || !sessions->is_array()) return;

    // remember_closed_session takes no lock itself, so the caller must hold this one. One lock
    // covers the whole list, so a drainer cannot append between two moves.
    std::lock_guard lock(output.mutex);
    for (const auto& element : *sessions) {
        if (!element.is_object()) continue;
        const auto id = element.find("id");
        if (id == element.end() || !id->is_string()) continue;
        // An id with no live buffer, or one listed twice, changes nothing, as the call then
        // returns false. The notification's exit status is not read, so none is recorded.
        remember_closed_session(output.state, id->get<std::string>(),
                                str_arg(element, "kind").value_or("terminal"),
                                str_arg(element, "label").value_or(""), std::nullopt);
    }
}

TerminalPluginFolders resolve_plugin_folders(TerminalPluginFolders folders) {
    // The data folder must be settled first, because the default sessions folder is derived from
    // it.
    if (folders.data.empty()) folders.data = data_dir();
    if (folders.sessions.empty()) folders.sessions = sessions_dir(folders.data);
    return folders;
}

std::shared_ptr<TerminalPlugin> terminal_plugin_new(SessionManager sessions,
                                                    std::shared_ptr<EventHub> events,
                                                    BufferCap buffer_cap,
                                                    TerminalPluginFolders folders) {
    folders = resolve_plugin_folders(std::move(folders));
    std::filesystem::path spill_folder = folders.spill;

    SessionLog session_log = session_log_open(folders.sessions);
    // The count is logged only when something was removed, so an ordinary start stays quiet.
    if (const auto pruned = prune_stale(session_log, AUDIT_RETENTION_DAYS); pruned > 0)
        log()->info("[tarnwick-agent] session log retention: pruned {} stale audit file(s)",
                    pruned);
    if (const auto marked = recover_interrupted_sessions(session_log); !marked.empty())
        log()->info("[tarnwick-agent] session log recovery: {} interrupted session(s) marked: {}",
                    marked.size(), quoted_id_list(marked));

    if (spill_folder.empty()) {
        // The folder is made once per data folder and run; a second plugin on the same data folder
        // gets the same path and the same notes.
        SpillFolderStart start = default_spill_folder(folders.data);
        for (const auto& note : start.notes) log()->info("[tarnwick-agent] terminal {}", note);
        spill_folder = std::move(start.folder);
        if (spill_folder.empty())
            log()->warn(
                "[tarnwick-agent] terminal spill files off, no spill folder could be made; "
                "output that leaves a session's buffer is dropped");
    }
    if (!spill_folder.empty()) {
        // This check covers a configured folder and a default one alike.
        if (auto ready = prepare_spill_folder(spill_folder); !ready) {
            log()->warn(
                "[tarnwick-agent] terminal spill files off, the spill folder is refused: {}; "
                "output that leaves a session's buffer is dropped",
                ready.error().text());
            // An empty path is how the store knows that spill files are off. With a cap of 100 and
            // a window of 120 bytes, the first 70 leave memory; without a spill file both start
            // offsets advance by 70, so later reads show a gap and offsets stay true.
            spill_folder.clear();
        }
    }
    // The sweep has to come before the store exists, while this plugin has no spill files of its
    // own to lose.
    std::call_once(g_spill_sweep, [&] { sweep_spill_files(spill_folder); });
    SharedOutput output = new_output_store(spill_folder);

    // The listener list is process-wide, so a strong pointer in it would keep the store and its
    // buffers alive after the plugin is gone.
    std::weak_ptr<OutputStore> weak_output = output;
    add_eviction_listener([weak_output](const nlohmann::json& value) {
        if (const auto store = weak_output.lock()) log_evicted_sessions(*store, value);
    });

    return std::make_shared<TerminalPlugin>(TerminalToolContext{
        .session_log = std::move(session_log),
        .sessions = std::move(sessions),
        .events = std::move(events),
        .output = std::move(output),
        .diag = std::make_shared<DiagRing>(),
        .buffer_cap = std::move(buffer_cap),
        .pre_restart =
            std::make_shared<PreRestartRegistry>(folders.sessions / PRE_RESTART_FILE_NAME),
        .connections =
            std::make_shared<const SavedConnectionsStore>(folders.data / CONNECTIONS_FILE_NAME),
        .jobs = std::make_shared<JobRegistry>(),
        .secrets = std::make_shared<const SecretsStore>(SecretsStore::in_data_dir(folders.data)),
        .known_hosts = folders.data / std::string(ssh::KNOWN_HOSTS_FILE),
    });
}

boost::asio::awaitable<void> TerminalPlugin::stop(std::chrono::steady_clock::time_point deadline) {
    const TerminalToolContext& context = context_;
    // The predicate returns an end for every entry, so no session is kept.
    auto closing = context.sessions.remove_sessions_if([](const SessionEntry&, SessionInstant) {
        return SessionEnd{SessionEnd::Cause::AgentStopped};
    });
    for (auto& entry : closing) {
        // Named, not a temporary in the co_await: g++ 12 destroys a temporary lambda there
        // twice, which would release the backend twice.
        auto close = [backend = std::move(entry.backend)]() mutable {
            // Both the close and the release of this handle happen on the blocking worker, so
            // neither holds up the executor. The entry has already left the manager, so the
            // drainer finds no backend to close again.
            backend->close();
            backend.reset();
        };
        co_await run_blocking(std::move(close));
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // A drainer lowers this count only when its coroutine ends, after it has closed its audit
    // file. The deadline bounds this wait alone, and is checked between polls: with 25 ms left,
    // the loop gives up after about 30.
    while (context.output->running_drainers.load() > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        // The expiry must be set anew each round; an expired timer would complete at once and make
        // this a busy loop.
        timer.expires_after(STOP_POLL);
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // Flushing before the wait would miss what the drainers still write.
    auto flush = [log = context.session_log] { session_log_flush(log); };
    co_await run_blocking(std::move(flush));
}

std::vector<ToolRoute> TerminalPlugin::tool_router() const {
    return terminal_tool_router(*this);
}

// The order is kept by hand: a new tool needs its line here and its name at the same position in
// TERMINAL_TOOL_ORDER.
std::vector<ToolRoute> terminal_tool_router(const TerminalPlugin& plugin) {
    const TerminalToolContext& context = plugin.context();
    // In catalog order (TERMINAL_TOOL_ORDER).
    std::vector<ToolRoute> routes;
    routes.push_back(terminal_open_route(context));
    routes.push_back(terminal_jobs_route(context));
    routes.push_back(terminal_plan_route(context));
    routes.push_back(terminal_write_route(context));
    routes.push_back(terminal_close_route(context));
    routes.push_back(terminal_list_route(context));
    routes.push_back(terminal_history_route(context));
    routes.push_back(terminal_execute_route(context));
    routes.push_back(terminal_list_ports_route());
    routes.push_back(terminal_resize_route(context));
    routes.push_back(terminal_select_route(context));
    routes.push_back(terminal_read_route(context));
    routes.push_back(terminal_screen_route(context));
    routes.push_back(terminal_diag_write_route(context));
    routes.push_back(terminal_diag_read_route(context));
    routes.push_back(terminal_saved_connections_route(context));
    routes.push_back(terminal_connect_saved_route(context));
    routes.push_back(terminal_forget_saved_route(context));
    routes.push_back(terminal_env_route());
    // An alias is a full route from the same builder under a second name.
    routes.push_back(secret_set_route(context, "terminal_secret_set"));
    routes.push_back(secret_set_route(context, "secret_set"));
    routes.push_back(secret_get_route(context, "terminal_secret_get"));
    routes.push_back(secret_get_route(context, "secret_get"));
    routes.push_back(secret_delete_route(context, "terminal_secret_delete"));
    routes.push_back(secret_delete_route(context, "secret_delete"));
    // The sftp routes get only the path of the pinned host keys, not the shared context.
    routes.push_back(sftp_tool_definition("terminal_sftp", context.known_hosts));
    routes.push_back(sftp_tool_definition("sftp", context.known_hosts));
    return routes;
}

}  // namespace tarnwick::terminal
