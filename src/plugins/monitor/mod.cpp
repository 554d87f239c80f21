// The monitor tools: their definitions and handlers.
#include "plugins/monitor/mod.h"

#include <fmt/format.h>

#include "async/blocking.h"
#include "plugins/results.h"
#include "plugins/tool_call.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// Defines four tools that let a caller list, add, remove and probe watched host:port targets, and
// turns each outcome into a JSON answer or a typed error. A route pairs a name, a description and
// an argument schema with a coroutine handler; the handler checks its arguments, calls the monitor
// functions on a shared table and builds the answer. Handlers hold a plain pointer to that table,
// so the table must outlive the routes. Add and remove also write the watch list to disk and go
// through run_blocking, while list and probe leave the file untouched.
constexpr std::string_view LIST_DESCRIPTION =
    "List the host:port targets this device watches over TCP, with each one's summary and its most "
    "recent probes. The summary carries what an operator asks first: `up_now`, `since_ms` (when "
    "the CURRENT state began — the number that turns a state into a story), `up_pct`, the latency "
    "range, `drops` (how many times it fell from up to down inside the window — a target that is "
    "down now contributes the drop that started it), `last_status` (the HTTP status code, for a "
    "target watched with a path) and `last_expect_ok` (whether the body contained the expected "
    "text, when one was given). The series is oldest-first; a probe with `ok: false` carries NO "
    "latency (nothing was measured) and a GAP in time is a probe that failed. `transitions` is the "
    "LOG of state changes — when it went down or came back, and how long the state it ended had "
    "lasted (for a recovery, the OUTAGE), which is the form a person writes into a report. The "
    "device probes every 15 s on its own timer, so this is what happened while you were doing "
    "something else — including whether something you did took a host down.";
// These rules are carried out elsewhere, by validate_monitor_target, add_monitor, tcp_probe and
// http_probe, so a change of behaviour there needs a matching change of this text.
constexpr std::string_view ADD_DESCRIPTION =
    "Start watching a host:port on this device and leave the watch in place. The list is "
    "PERSISTED, so a watch you add survives an agent restart and is still there for the operator "
    "afterwards — add one when something you are about to touch must be seen coming back. The "
    "probe is a TCP connect: a REFUSED connection counts as down (the service is not there), which "
    "is the question this instrument answers. Adding the same host:port (and path) twice is "
    "idempotent — it is the same watch, not a second one. A port is required: name the SERVICE (22 "
    "for SSH, 80 for a web UI), because guessing it would probe the wrong thing and report it as "
    "fact.          `path` turns the check into a real HTTP GET of that path (\"/\" for a UI's "
    "front page, \"/api/health\" for a health endpoint): the probe then records the STATUS CODE, "
    "and `ok` means a response arrived with a status below 500 — so a UI answering 500 is DOWN "
    "while one answering 401 is UP (it wants credentials, and it is serving). Without a path the "
    "probe is a bare TCP connect, which cannot tell those apart. HTTP only: a TLS check needs a "
    "certificate story this instrument does not have.";
constexpr std::string_view REMOVE_DESCRIPTION =
    "Stop watching a target. `removed` says whether anything was being watched under that id — "
    "removing one that is not there is reported as a no-op, never as a success. Removing a watch "
    "DISCARDS its series: the record is gone, not hidden.";
// The 15 s is plain text here and in LIST_DESCRIPTION, whereas monitor_list reports its interval
// from MONITOR_INTERVAL; changing that constant does not change the wording.
constexpr std::string_view PROBE_DESCRIPTION =
    "Probe one watched target RIGHT NOW and return the result plus the refreshed summary — the "
    "synchronous half of the instrument, against the 15 s timer that runs on its own. Use it as a "
    "BEFORE and AFTER around anything that could take a host down or bring it back: probe, act, "
    "probe. It is recorded in the series like any other probe, so the pair also becomes part of "
    "what the operator sees.";
constexpr std::string_view HOST_PROPERTY = "IP address or name, e.g. \"192.168.1.1\".";
// The range is stated in words only, because property() writes no minimum or maximum;
// validate_monitor_target is what enforces it.
constexpr std::string_view PORT_PROPERTY = "TCP port to connect to, 1-65535.";
constexpr std::string_view PATH_PROPERTY =
    "Optional HTTP path to GET, e.g. \"/\" or \"/api/health\". Omit for a plain TCP connect check.";
constexpr std::string_view EXPECT_PROPERTY =
    "Optional text the response body MUST contain (needs a path). A page that answers 200 without "
    "it counts as down — the difference between a working UI and a login page or an error stub.";
constexpr std::string_view ID_PROPERTY = "The target id from monitor_list (\"host:port\").";

constexpr std::string_view PORT_REQUIRED = "a port is required (22 for SSH, 80 for a web UI, …)";
constexpr std::string_view ADD_NOTE =
    "watching; the first reading appears within one probe interval (or call monitor_probe now)";

// Marks a failure as the caller's to correct, such as a bad argument, an unknown id or a full
// watch list; not_saved is the counterpart for a failed write.
CommandError invalid(std::string text) {
    return CommandError(CommandError::InvalidParams{std::move(text)});
}

json property(std::string_view type, std::string_view description) {
    json value = json::object();
    value["description"] = description;
    value["type"] = type;
    return value;
}

// Leaves out "required" when nothing is required, so monitor_list, which takes no arguments, gets
// just an empty "properties" object and the type.
json schema(json properties, std::vector<std::string> required = {}) {
    json value = json::object();
    value["properties"] = std::move(properties);
    if (!required.empty()) value["required"] = std::move(required);
    value["type"] = "object";
    return value;
}

json id_schema() {
    json properties = json::object();
    properties["id"] = property("string", ID_PROPERTY);
    return schema(std::move(properties), {"id"});
}

// The failure of a change that monitors.json could not record: nothing changed.
CommandError not_saved(std::string text) {
    return CommandError::Internal{std::move(text)};
}

// Reads the table directly in the coroutine, without run_blocking, since the answer comes from
// memory under short locks and no file is touched.
ToolRoute list_route(MonitorTable* table) {
    ToolHandler handler = [table](json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        co_return monitor_list_json(*table);
    };
    return ToolRoute{"monitor_list", std::string(LIST_DESCRIPTION), schema(json::object()),
                     std::move(handler)};
}

// The handler runs in a fixed order: read the arguments, validate them, then change the file and
// the table. A refused argument therefore ends the call before anything is locked or written.
ToolRoute add_route(std::filesystem::path data_dir, MonitorTable* table) {
    json properties = json::object();
    properties["host"] = property("string", HOST_PROPERTY);
    properties["port"] = property("integer", PORT_PROPERTY);
    properties["path"] = property("string", PATH_PROPERTY);
    properties["expect"] = property("string", EXPECT_PROPERTY);

    // The closure owns its copy of the folder path, because the handler is called long after the
    // reference given to monitor_tool_router may have gone.
    ToolHandler handler = [data_dir = std::move(data_dir), table](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto host = required_str_arg(args, "host");
        if (!host) co_return std::unexpected(std::move(host.error()));
        const auto port = non_negative_int_arg(args, "port");
        if (!port) co_return std::unexpected(invalid(std::string(PORT_REQUIRED)));
        // An absent path or expected text becomes an empty string, which the validators read as
        // "none", so leaving an argument out and sending "" mean the same.
        const MonitorAddRequest request{.host = std::move(*host),
                                        .port = *port,
                                        .path = str_arg(args, "path").value_or(""),
                                        .expect = str_arg(args, "expect").value_or("")};
        auto validated = validate_monitor_target(request);
        if (!validated) co_return std::unexpected(invalid(std::move(validated.error())));
        // Capturing by reference works because the coroutine stays suspended at the co_await below
        // until the work is done, which keeps `validated` alive in its frame.
        const auto add = [&data_dir, &validated, table] {
            return add_monitor(data_dir, *validated, *table);
        };
        // add_monitor waits for a mutex and writes a file, so it is handed to run_blocking instead
        // of being called in the coroutine.
        auto added = co_await run_blocking(add);
        if (!added) {
            MonitorRefusal& refusal = added.error();
            // A refusal is either a write that failed, which is an internal error, or a full watch
            // list, which the caller can resolve by removing a target.
            co_return std::unexpected(refusal.not_saved ? not_saved(std::move(refusal.text))
                                                        : invalid(std::move(refusal.text)));
        }
        json answer = json::object();
        answer["ok"] = true;
        // Returns the target as stored, with its derived id. Host " NAS ", port 80 and path
        // "status" give the id "nas:80/status", and that is the text monitor_remove and
        // monitor_probe expect.
        answer["target"] = monitor_target_json(*added);
        answer["note"] = ADD_NOTE;
        co_return answer;
    };
    // Add and remove, the two tools that rewrite the watch list, are wrapped in changing_handler;
    // list and probe are registered bare.
    return ToolRoute{"monitor_add", std::string(ADD_DESCRIPTION),
                     schema(std::move(properties), {"host", "port"}),
                     changing_handler(std::move(handler))};
}

ToolRoute remove_route(std::filesystem::path data_dir, MonitorTable* table) {
    ToolHandler handler = [data_dir = std::move(data_dir), table](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = required_str_arg(args, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        const auto remove = [&data_dir, &id, table] {
            return remove_monitor(data_dir, *id, *table);
        };
        auto removed = co_await run_blocking(remove);
        // A failed write is the one error remove_monitor returns, so it can be reported as
        // not_saved without a further test; an unknown id arrives as the value false.
        if (!removed) co_return std::unexpected(not_saved(std::move(removed.error().message)));
        json answer = json::object();
        // "ok" says that the call was carried out. Whether a watch was really taken away is told
        // by "removed", which is false for an unknown id.
        answer["ok"] = true;
        answer["removed"] = *removed;
        co_return answer;
    };
    return ToolRoute{"monitor_remove", std::string(REMOVE_DESCRIPTION), id_schema(),
                     changing_handler(std::move(handler))};
}

ToolRoute probe_route(MonitorTable* table) {
    ToolHandler handler = [table](json args,
                                  CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = required_str_arg(args, "id");
        if (!id) co_return std::unexpected(std::move(id.error()));
        // An empty result means that the id is not in the table. A target that is down still
        // yields a ProbeResult, so "down" is an answer here and not an error.
        const auto probe = co_await probe_target(*id, *table);
        if (!probe) {
            co_return std::unexpected(
                invalid(fmt::format("not watching {} — monitor_list shows what is", *id)));
        }
        // Recording comes before the report so that the summary already counts this probe. If the
        // target was removed while the probe ran, record_probe drops the result and the report
        // carries an empty summary.
        record_probe(*id, *probe, *table);
        co_return probe_report_json(*id, *probe, *table);
    };
    return ToolRoute{"monitor_probe", std::string(PROBE_DESCRIPTION), id_schema(),
                     std::move(handler)};
}

}  // namespace

// table_ is never null, since the constructor takes the table by reference and stores its address.
std::vector<ToolRoute> MonitorPlugin::tool_router() const {
    return monitor_tool_router(data_dir_, *table_);
}

std::vector<ToolRoute> monitor_tool_router(const std::filesystem::path& data_dir,
                                           MonitorTable& table) {
    std::vector<ToolRoute> routes;
    routes.push_back(list_route(&table));
    routes.push_back(add_route(data_dir, &table));
    routes.push_back(remove_route(data_dir, &table));
    routes.push_back(probe_route(&table));
    return routes;
}

// Works on a snapshot of the targets and then locks the table again for each series. A target
// removed in between still appears, with an empty series and a summary of nulls, and a probe
// recorded between the two reads can be in "series" but not in "summary".
json monitor_list_json(MonitorTable& table) {
    json targets = json::array();
    for (const auto& target : monitor_targets_snapshot(table)) {
        json value = json::object();
        value["id"] = target.id;
        value["host"] = target.host;
        value["port"] = target.port;
        value["path"] = target.path ? json(*target.path) : json(nullptr);
        value["summary"] =
            monitor_summary_json(monitor_series_tail(target.id, MONITOR_SERIES_MAX, table));
        // The vector becomes a JSON array through the to_json overload for ProbeResult. It is
        // shorter than the summary's window, so `drops` or `since_ms` may refer to records not
        // listed here.
        value["series"] = monitor_series_tail(target.id, MONITOR_LIST_SERIES, table);
        targets.push_back(std::move(value));
    }
    json answer = json::object();
    answer["ok"] = true;
    answer["interval_secs"] = MONITOR_INTERVAL.count();
    answer["targets"] = std::move(targets);
    return answer;
}

}  // namespace tarnwick
