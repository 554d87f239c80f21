// The run tools: their definitions and handlers.
#include "plugins/runs/mod.h"

#include <fmt/format.h>

#include "plugins/results.h"
#include "plugins/runs/log.h"

namespace tarnwick {

namespace {

using nlohmann::json;

// The failure of a call whose record could not be written to the runs log.
CommandError not_recorded(std::string_view what, const Error& error) {
    return CommandError::Internal{fmt::format("{} was NOT recorded: {}", what, error.text())};
}

// Builds the JSON Schema entry of one text argument. Both routes describe their arguments through
// it, so each of them is declared to the client as a plain string.
json string_property(std::string_view description) {
    json property = json::object();
    property["description"] = description;
    property["type"] = "string";
    return property;
}

// Takes the folder by value and moves it into the handler, so the finished route carries its own
// copy and refers to nothing of the caller.
ToolRoute run_begin_route(std::filesystem::path folder) {
    json properties = json::object();
    properties["label"] = string_property(
        "Optional: a short human-readable name for this run, e.g. \"provision the ONU on VLAN "
        "100\". Shown to the operator, so keep it to a phrase. A blank label is recorded as "
        "absent, not as an empty string.");
    properties["goal"] = string_property(
        "Optional: the objective this run is pursuing, when you know it. Distinct from the "
        "session goal the OPERATOR sets — one goal can span several runs (a retry after a "
        "failure), and a run can have no goal at all.");
    // There is no "required" list here: label and goal may both be left out, and a call with no
    // arguments still begins a run.
    json schema = json::object();
    schema["properties"] = std::move(properties);
    schema["type"] = "object";

    // The captured folder lives in the handler object, not in the coroutine frame, so the handler
    // has to stay alive until its awaitable has finished. The arguments are taken by value and do
    // live in the frame.
    ToolHandler handler = [folder = std::move(folder)](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto id = append_run_begin(folder, str_arg(args, "label"), str_arg(args, "goal"));
        // On a failed append the client gets the error and no id, so it cannot go on to use a run
        // that the log does not hold.
        if (!id) co_return std::unexpected(not_recorded("the run", id.error()));
        co_return json{{"ok", true}, {"run_id", std::move(*id)}};
    };
    return ToolRoute{
        "run_begin",
        "Declare the start of ONE run — one execution of your work on this device — and get "
        "back the `run_id` that names it. Call it when you begin a piece of work that spans "
        "more than a single command, then pass the id to run_end when you stop. The device "
        "cannot tell two AIs apart (the token identifies the device, not the caller), so this "
        "declared boundary is what lets an operator see that a set of commands and browser "
        "actions belonged to one execution rather than to the day's whole traffic. The id is "
        "minted here and embeds its start time; store it and pass it back verbatim.",
        std::move(schema), std::move(handler)};
}

// Built like run_begin_route, but run_id is mandatory, and the handler reads the log before it
// appends to it.
ToolRoute run_end_route(std::filesystem::path folder) {
    json properties = json::object();
    properties["run_id"] = string_property("The id returned by run_begin.");
    properties["outcome"] = string_property(
        "Optional: how it ended, in a word or a short phrase (\"done\", \"failed: ONU did not "
        "register\"). Omit it rather than guessing — an absent outcome is rendered as nothing, "
        "never as a failure.");
    json schema = json::object();
    schema["properties"] = std::move(properties);
    // The explicit json::array keeps the single name a list, the form JSON Schema expects for
    // "required".
    schema["required"] = json::array({"run_id"});
    schema["type"] = "object";

    ToolHandler handler = [folder = std::move(folder)](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        // A call without a usable run_id ends here, before the log is read or written.
        auto run_id = required_str_arg(args, "run_id");
        if (!run_id) co_return std::unexpected(std::move(run_id.error()));
        // Asked before the end is written, about the id exactly as the client gave it.
        const bool known = run_id_known(folder, *run_id);
        // The end is appended whatever the lookup said; an unknown id is recorded too. The append
        // trims and cuts the id while the lookup took it as given, so an id sent with a leading
        // space can be answered as not known although its record carries the trimmed form.
        if (auto ended = append_run_end(folder, *run_id, str_arg(args, "outcome")); !ended)
            co_return std::unexpected(not_recorded("the end of the run", ended.error()));
        // "ok" says that the end record was written, and "known" is reported beside it. An id
        // without a begin record therefore gives ok true and known false, not an error.
        co_return json{{"known", known}, {"ok", true}};
    };
    return ToolRoute{
        "run_end",
        "Declare that a run started with run_begin is finished, so an operator sees a closed "
        "interval instead of work that never stopped. Pass back the `run_id` run_begin gave "
        "you. A run left unclosed is NOT an error — the device renders it as open with the "
        "extent of the events it actually carries, because a client may still be working, may "
        "have stopped, or the agent may have restarted. `known` in the reply says whether this "
        "id was ever minted here; it is information for you, never a permission.",
        std::move(schema), std::move(handler)};
}

}  // namespace

// Builds new routes at each call. Their handlers hold copies of the folder, so they do not depend
// on this plugin object staying alive.
std::vector<ToolRoute> RunsPlugin::tool_router() const {
    return runs_tool_router(runs_folder_);
}

std::vector<ToolRoute> runs_tool_router(const std::filesystem::path& runs_folder) {
    std::vector<ToolRoute> routes;
    routes.push_back(run_begin_route(runs_folder));
    routes.push_back(run_end_route(runs_folder));
    return routes;
}

}  // namespace tarnwick
