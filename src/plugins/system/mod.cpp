// The system plugin's catalogue: each tool's name, description and input schema as clients
// see them, in the plugin's order, bound to its handler.
#include "plugins/system/mod.h"

#include <fmt/format.h>

#include "async/blocking.h"
#include "plugins/system/download.h"
#include "plugins/system/files.h"
#include "plugins/system/net_test.h"
#include "plugins/system/processes.h"
#include "plugins/system/upload.h"
#include "plugins/tool_call.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// The routine that reads a whole file into memory before an upload, named in that tool's
// description.
constexpr std::string_view READ_WHOLE_FILE_NAME = "read_whole_file";

json property(std::string_view type, std::string_view description) {
    json value = json::object();
    value["type"] = type;
    value["description"] = description;
    return value;
}

json schema(json properties, std::vector<std::string> required) {
    json value = json::object();
    value["type"] = "object";
    value["properties"] = std::move(properties);
    if (!required.empty()) value["required"] = std::move(required);
    return value;
}

// A handler that runs the tool's blocking body on the blocking pool; the cancellation token
// is let go at once (the dispatcher stops waiting on cancellation).
template <class Body>
ToolHandler on_blocking_pool(Body body) {
    return [body](json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto work = [body, args = std::move(args)]() -> ToolOutcome { return body(args); };
        co_return co_await run_blocking(std::move(work));
    };
}

// A handler that runs the tool's body on a thread of its own: for a body that runs a program
// to its end (ps, tasklist, taskkill), a wait on an outside party that must not hold the
// blocking pool. Like the pool's work, it is not cut short once started.
template <class Body>
ToolHandler on_own_thread(Body body) {
    return [body](json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto work = [body, args = std::move(args)]() -> ToolOutcome { return body(args); };
        co_return co_await run_on_own_thread(std::move(work));
    };
}

ToolOutcome list_processes(const json& args) {
    return system_tools::process_list(args);
}

ToolOutcome kill_processes(const json& args) {
    return system_tools::process_kill(args);
}

// The network test waits on the runtime with deadlines of its own; a stop or a client's
// cancel ends its coroutine, and with it the connect and the ping.
boost::asio::awaitable<ToolOutcome> test_network(json args, CancellationToken) {
    co_return co_await system_tools::net_test(std::move(args));
}

ToolRoute file_list_route() {
    json properties = json::object();
    properties["path"] = property(
        "string",
        "Directory to list (absolute path recommended, e.g. C:\\Users\\me\\Documents or /tmp).");
    properties["recursive"] =
        property("boolean", "Also list one level of subdirectory contents. Default false.");
    return ToolRoute{"system_file_list",
                     "List a directory on THIS device (the agent host). Returns entries with name, "
                     "kind (file/dir/symlink), size, and modified time. Absolute or relative paths "
                     "(relative = agent working dir). Capped at 500 entries.",
                     schema(std::move(properties), {"path"}),
                     on_blocking_pool(system_tools::file_list)};
}

ToolRoute file_stat_route() {
    json properties = json::object();
    properties["path"] = property("string", "File path (absolute recommended).");
    return ToolRoute{"system_file_stat",
                     "Stat a file or directory on THIS device: size, modified time, kind. Use it "
                     "BEFORE a transfer to plan paging (system_file_read offset/limit + "
                     "system_file_write append), or to check a path exists.",
                     schema(std::move(properties), {"path"}),
                     on_blocking_pool(system_tools::file_stat)};
}

ToolRoute file_read_route() {
    json properties = json::object();
    properties["path"] = property("string", "File path (absolute recommended).");
    properties["offset"] = property("integer", "Byte offset to start from (default 0).");
    properties["limit"] = property("integer", "Max bytes to read (default 65536, cap 1048576).");
    properties["raw"] = property(
        "boolean", "Return base64-encoded raw bytes (for binary files). Default false (text).");
    return ToolRoute{
        "system_file_read",
        "Read a file on THIS device (the agent host). Returns the content as UTF-8 text (binary "
        "files return an error — use a terminal session for binary inspection), capped at 1 MiB. "
        "`raw: true` returns base64 for binary-safe reads. Content passes through the AI context "
        "(costs tokens) — to move a large file from this device outward WITHOUT context cost, use "
        "system_file_upload and read the returned R2 URL instead.",
        schema(std::move(properties), {"path"}), on_blocking_pool(system_tools::file_read)};
}

ToolRoute file_write_route() {
    json properties = json::object();
    properties["path"] = property("string", "File path (absolute recommended).");
    properties["text"] =
        property("string", "Text content to write (use either text or data, not both).");
    properties["data"] = property(
        "string", "Base64-encoded binary content to write (use either text or data, not both).");
    properties["append"] =
        property("boolean", "Append to the file instead of overwriting. Default false.");
    return ToolRoute{
        "system_file_write",
        "Write text or base64 data to a file on THIS device (the agent host). Creates the file if "
        "missing, overwrites by default; set `append: true` to append instead. Capped at 4 MiB per "
        "call. Returns bytes written. Content passes through the AI context (costs tokens) — to "
        "place a large file here WITHOUT context cost, upload it to R2 first and then use "
        "system_file_download with the URL.",
        schema(std::move(properties), {"path"}),
        changing_handler(on_blocking_pool(system_tools::file_write))};
}

ToolRoute file_upload_route() {
    json properties = json::object();
    properties["path"] = property("string", "Absolute path of the local file to upload.");
    return ToolRoute{
        "system_file_upload",
        fmt::format(
            "{}`{}`{}",
            "Send a local file to the Tarnwick relay and return its one-time download URL (the "
            "other half of the file-transfer pair: hand that URL to system_file_download on the "
            "receiving device, or fetch it here on Linux). THE BYTES NEVER PASS THROUGH THE AI "
            "CONTEXT, so a 100 MB image is fine. The agent DOES read the file into memory before "
            "relaying it, so the cost is bounded by the 100 MiB transfer cap and the upload is NOT "
            "streamed from disk — this sentence claimed streaming, which the code has never done (",
            READ_WHOLE_FILE_NAME,
            " + a buffered body); the DOWNLOAD direction really does stream, which is what made "
            "the claim look verified (system_file_write is the ≤4 MiB inline path only). The relay "
            "holds it until first download or 24 h. Returns {ok, url, bytes}."),
        schema(std::move(properties), {"path"}), on_blocking_pool(system_tools::file_upload)};
}

ToolRoute process_list_route() {
    json properties = json::object();
    properties["name"] = property("string",
                                  "Optional case-insensitive substring filter on process name "
                                  "(e.g. 'electron', 'tarnwick').");
    return ToolRoute{"system_process_list",
                     "List running processes on THIS device (the agent host). Returns pid, name, "
                     "and memory (KB). Optional `name` filter (case-insensitive substring).",
                     schema(std::move(properties), {}), on_own_thread(list_processes)};
}

ToolRoute process_kill_route() {
    json properties = json::object();
    properties["pid"] = property("integer", "Process ID to kill (use either pid or name).");
    properties["name"] = property(
        "string",
        "Process name to kill — all matching processes are killed (use either pid or name).");
    return ToolRoute{
        "system_process_kill",
        "Kill a process on THIS device (the agent host) by PID or by name (kills all matching). "
        "Use system_process_list first to find the target. Returns what was killed. A PID kill "
        "takes the TREE: the pid and everything it started, so kill a launcher and its workers go "
        "with it. A name kill reports what it actually signalled (the pids on unix, the name where "
        "the platform reports no ids), and a match the signal could not reach is reported as a "
        "REFUSAL rather than as a kill. Uses taskkill on Windows and kill/pgrep elsewhere; if a "
        "kill cannot be ATTEMPTED at all it says so rather than reporting that nothing matched.",
        schema(std::move(properties), {}), changing_handler(on_own_thread(kill_processes))};
}

ToolRoute net_test_route() {
    json properties = json::object();
    properties["host"] = property("string", "Hostname or IP to test.");
    properties["port"] = property("integer", "TCP port to test (omit for ping-only).");
    properties["timeout_secs"] = property("integer", "Connect timeout in seconds (default 5).");
    return ToolRoute{"system_net_test",
                     "Network diagnostics from THIS device (the agent host): TCP connect test to "
                     "host:port (with timeout), and ICMP ping. Returns {tcp_reachable, ping_ms, "
                     "error?}. Use to verify connectivity before SSH/SFTP/browser operations.",
                     schema(std::move(properties), {"host"}), test_network};
}

}  // namespace

std::vector<ToolRoute> SystemPlugin::tool_router() const {
    return system_tool_router(data_);
}

std::vector<ToolRoute> system_tool_router(const std::filesystem::path& data) {
    std::vector<ToolRoute> routes;
    routes.push_back(file_list_route());
    routes.push_back(file_stat_route());
    routes.push_back(file_read_route());
    routes.push_back(file_write_route());
    routes.push_back(system_file_download_route(data));
    routes.push_back(file_upload_route());
    routes.push_back(process_list_route());
    routes.push_back(process_kill_route());
    routes.push_back(net_test_route());
    return routes;
}

}  // namespace tarnwick
