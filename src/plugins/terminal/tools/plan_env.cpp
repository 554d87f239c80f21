// terminal_plan and terminal_env.
#include "plugins/terminal/tools/plan_env.h"

#include <system_error>
#include <utility>

#include "async/blocking.h"
#include "files/paths.h"
#include "files/session_log.h"
#include "files/text_file.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/shell.h"
#include "plugins/playwright/node_confinement.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "plugins/terminal/tools/exec.h"
#include "text/text.h"

namespace tarnwick::terminal {

namespace {

using nlohmann::json;

// Wraps a message as the InvalidParams failure, for the places where terminal_plan rejects its
// arguments. A handler returns it through std::unexpected, so a bad call ends as an error value
// and no exception is thrown.
CommandError invalid(std::string text) {
    return CommandError(CommandError::InvalidParams{std::move(text)});
}

// A path as UTF-8 text, with what does not convert replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path) {
    // The conversion itself can throw, for instance on a Windows path with an unpaired surrogate.
    // The handler below then gives one U+FFFD for the whole path, so a strange folder name cannot
    // make terminal_env fail.
    try {
        const std::u8string text = path.u8string();
        // u8string yields char8_t, while utf8_lossy takes a view of plain char, hence the cast.
        // The pass is still needed where the platform stores paths as raw bytes that may not be
        // valid UTF-8.
        return utf8_lossy(
            std::string_view(reinterpret_cast<const char*>(text.data()), text.size()));
    } catch (const std::exception&) {
        return "\uFFFD";
    }
}

// Shapes the answer for both uses of terminal_plan. The "revised" member is present only after a
// write, so a plain read is told apart by its absence and not by a false value.
json plan_result(const std::vector<std::string>& plan, const std::string& session_id,
                 bool revised) {
    json result = json::object();
    result["plan"] = plan;
    if (revised) result["revised"] = true;
    result["session_id"] = session_id;
    return result;
}

}  // namespace

// Only joins the path and does not look at the disk; node_version does the existence check. With
// an empty EXE_SUFFIX the last part is "node", with ".exe" it is "node.exe".
std::filesystem::path bundled_node_path(const std::filesystem::path& install) {
    return components_dir(install) / "playwright" /
           (std::string("node") + std::string(platform::EXE_SUFFIX));
}

NodeVersion node_version(const std::filesystem::path& node, const std::filesystem::path& components,
                         std::chrono::milliseconds timeout) {
    std::error_code error;
    // The error_code overload keeps a path that cannot be examined from throwing. Such a path
    // counts as missing and gives an empty version with no refusal.
    if (!std::filesystem::exists(node, error)) return {};
    // Judged as the browser tools judge it before they start it: one that another account may
    // change is never started, whatever the road.
    if (auto judged = check_component_node(node, components); !judged)
        return {.version = "", .refused = judged.error().text()};
    platform::SpawnOptions options;
    options.program = node.string();
    options.road = platform::ProgramRoad::Agent;
    options.args = {"--version"};
    // With a null stdin the child cannot sit waiting for input and use up the timeout.
    options.stdin_mode = platform::StdioMode::Null;
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    const auto run = platform::run_capture(std::move(options), timeout);
    // A failed run gives the same empty result as a missing program. Only a refused judgement
    // fills `refused`, so a caller can tell "may not run" from "did not report".
    if (!run) return {};
    // The output comes from another process and goes into JSON, which must be valid UTF-8.
    // Trimming removes the newline after the version, so "v20.1.0\n" becomes "v20.1.0".
    const std::string text = utf8_lossy(run->output);
    return {.version = std::string(trim_unicode(text)), .refused = std::nullopt};
}

ToolRoute terminal_plan_route(const TerminalToolContext& context) {
    // The handler captures its own copies of the session and log members, because it lives on in
    // the returned route after the reference to `context` may have ended.
    ToolHandler handler = [sessions = context.sessions, session_log = context.session_log](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        const auto session_id = str_arg(args, "session_id");
        if (!session_id) co_return std::unexpected(invalid("session_id is required"));

        // Presence of the member, not its value, separates reading from writing. A call without
        // "plan" reads, one with an empty array clears the plan, and one with null is a write that
        // fails the array check below.
        if (!args.contains("plan")) {
            std::vector<std::string> plan;
            // The entry is reachable only inside the callback, so the plan is copied out and the
            // answer is built from that copy. A false return means no such session, and the
            // callback's result must then not be used.
            if (!sessions.with_entry(*session_id, [&](SessionEntry& entry) { plan = entry.plan; }))
                co_return std::unexpected(CommandError(CommandError::SessionNotFound{*session_id}));
            co_return plan_result(plan, *session_id, false);
        }
        const json& given = args.at("plan");
        if (!given.is_array())
            co_return std::unexpected(invalid("plan must be an array of strings"));

        // Limits the stored plan to PLAN_MAX_STEPS. The resulting list, not the raw argument, is
        // what gets stored, recorded and returned, so the three agree.
        auto plan = collect_plan_steps(json_string_items(given), PLAN_MAX_STEPS);
        // The plan is copied into the entry, not moved, because the record and the answer below
        // still need it.
        if (!sessions.with_entry(*session_id, [&](SessionEntry& entry) { entry.plan = plan; }))
            co_return std::unexpected(CommandError(CommandError::SessionNotFound{*session_id}));
        // Recorded only after the session accepted the plan, so a call for an unknown session
        // leaves no entry in the log.
        record_plan(session_log, *session_id, plan, str_arg(args, "run_id"));
        co_return plan_result(plan, *session_id, true);
    };
    return catalog_route("terminal_plan", std::move(handler));
}

// Takes the options by value and moves them into the handler, which reads them again at each call.
// The node version is thus queried afresh every time and not cached.
ToolRoute terminal_env_route(EnvOptions options) {
    ToolHandler handler = [options = std::move(options)](
                              json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        // An empty override selects the agent's own install directory. Both the node path and the
        // components folder derive from this one value, so the judgement concerns the same tree
        // the program is started from.
        const auto install = options.install_dir.empty() ? install_dir() : options.install_dir;
        const auto node = bundled_node_path(install);
        // Named, not a temporary in the co_await: g++ 12 destroys such a lambda twice. A child
        // run to its end waits on a thread of its own, never on the blocking pool.
        auto query = [node, components = components_dir(install), timeout = options.node_timeout] {
            return node_version(node, components, timeout);
        };
        NodeVersion reported = co_await run_on_own_thread(std::move(query));

        json bundled = json::object();
        bundled["path"] = path_text(node);
        // The "refused" member exists only when the judgement turned the program down. "version"
        // is always present and may be empty, so a client can read it without a check.
        if (reported.refused) bundled["refused"] = std::move(*reported.refused);
        bundled["version"] = std::move(reported.version);
        json result = json::object();
        result["ai_usage"] = json::array(
            {"Open a PTY with terminal_open (kind=pty), then terminal_execute commands.",
             "For script-driven work (playwright etc.) prefer browser_pw_info / "
             "browser_run_script instead of the shell."});
        result["bundled_node"] = std::move(bundled);
        result["default_shell"] = platform::INTEGRATED_SHELL_TITLE;
        result["install_dir"] = path_text(install);
        result["router_reachable"] = ROUTER_REACHABLE_HINT;
        result["shell_hint"] = platform::INTEGRATED_SHELL_HINT;
        co_return result;
    };
    return catalog_route("terminal_env", std::move(handler));
}

}  // namespace tarnwick::terminal
