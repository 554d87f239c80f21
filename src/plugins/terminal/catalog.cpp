// The definitions of the terminal tools that the router writes itself.
#include "plugins/terminal/catalog.h"

#include <stdexcept>
#include <utility>

namespace tarnwick::terminal {

using nlohmann::json;

// An empty description leaves the key out altogether, so a property that needs no explaining
// carries only its type. Further keywords, such as the "items" of an array, are added by the
// caller to the returned object.
json schema_property(std::string_view type, std::string_view description) {
    json property = json::object();
    property["type"] = type;
    if (!description.empty()) property["description"] = description;
    return property;
}

// Builds the input schema of a tool from its properties. With nothing required the "required" key
// is left out and not written as an empty list. A name listed in `required` is not checked against
// `properties`, so the two must be kept in step by hand.
json object_schema(json properties, std::initializer_list<std::string_view> required) {
    json schema = json::object();
    schema["type"] = "object";
    schema["properties"] = std::move(properties);
    if (required.size() != 0) {
        json names = json::array();
        for (auto name : required) names.push_back(name);
        schema["required"] = std::move(names);
    }
    return schema;
}

namespace {

json no_arguments() {
    // An explicit empty object is passed because a default json value is null, and "properties"
    // has to be an object in JSON Schema.
    return object_schema(json::object());
}

json session_id_only() {
    // The JSON library turns a braced list into an object only when each entry is a pair that
    // starts with a string; otherwise it becomes an array. The double braces here therefore mean
    // one property, and the same holds for the longer lists below.
    return object_schema({{"session_id", schema_property("string")}}, {"session_id"});
}

// Shared by the two tools that take a saved connection's id, so that both describe it in the same
// words.
json saved_id_property() {
    return schema_property("string", "The id (kind:target) from terminal_saved_connections.");
}

}  // namespace

// Matches the name exactly, case included, and builds the definition afresh on each call, so the
// caller owns it and may move its parts out. The limits and defaults in the texts are only told to
// the model reading them; nothing here enforces them, so a change in a handler needs the same
// change here.
std::optional<ToolDefinition> router_tool_definition(std::string_view name) {
    // Neither property is required, because the call without parameters is a use of its own: it
    // lists the jobs.
    if (name == "terminal_jobs")
        return ToolDefinition{
            "Background-job registry. With no params: list recent run_in_background jobs "
            "{job_id, command, done, exit_code}. With {job_id, wait_secs}: block until that job "
            "finishes or the timeout elapses, then return its final state.",
            object_schema({
                {"job_id",
                 schema_property("string",
                                 "Job id returned by terminal_execute(run_in_background:true).")},
                {"wait_secs", schema_property("integer",
                                              "Max seconds to wait for completion when job_id is "
                                              "given. Default 0 (instant snapshot).")},
            })};
    if (name == "terminal_plan") {
        // Built ahead of the definition because schema_property writes only the type and
        // description, and the element type has to be added before the property is moved into the
        // schema.
        json plan = schema_property(
            "array",
            "The steps, in order (max 24, each a short line). An empty array CLEARS the plan. "
            "Omit the key entirely to read the current plan without changing it.");
        plan["items"] = schema_property("string");
        // Only the session is required. Requiring `plan` would rule out the call that reads the
        // current plan, which is told from the clearing call by the missing key: no `plan` reads,
        // an empty array clears.
        return ToolDefinition{
            "Declare, revise, clear or read this session's PLAN — the steps you intend to take, "
            "in order. Call it before starting a multi-step task so the operator can see what "
            "you are about to do and judge it; call it again with a revised list when the plan "
            "changes. Pass an empty array to clear it. With `plan` omitted it just returns the "
            "current plan. Steps are short labels, not explanations — put the reasoning for a "
            "specific command in terminal_execute's `intent`, and name the step a command "
            "advances with terminal_execute's `plan_step`.",
            object_schema(
                {
                    {"session_id", schema_property("string", "The session this plan is for.")},
                    {"plan", std::move(plan)},
                    {"run_id",
                     schema_property(
                         "string",
                         "Optional: the id returned by run_begin, naming the execution this plan "
                         "belongs to. A declared plan belongs to the run that declared it, so "
                         "passing the id lets an operator see what a run said it would do next "
                         "to what it actually did.")},
                },
                {"session_id"})};
    }
    if (name == "terminal_write")
        return ToolDefinition{
            R"(Write data to a terminal session, or assert a line BREAK on a serial one. `data` is UTF-8 text (JSON strings cannot carry arbitrary bytes); use `data_base64` for binary frames (control bytes, non-UTF-8 serial protocols) — it is decoded and written exactly as given. For shell commands on Unix devices (serial/ssh to Linux), the command must end with a newline (\n) — otherwise the shell joins it with whatever is typed next, mangling both. For Windows PowerShell use \r\n. Control characters (e.g. \u0003 for Ctrl+C) are sent verbatim and need no newline. `break_ms` (serial sessions only) asserts a BREAK on the line for that many milliseconds — the signal that interrupts a bootloader's autoboot or drops into a ROM monitor, and the one thing a browser terminal cannot send.)",
            object_schema(
                {
                    {"session_id", schema_property("string")},
                    {"data", schema_property("string",
                                             "UTF-8 text to write. Required unless "
                                             "data_base64 or break_ms is given.")},
                    {"data_base64",
                     schema_property("string",
                                     "Base64-encoded bytes to write (for binary frames that JSON "
                                     "strings cannot carry). Takes precedence over data.")},
                    {"break_ms",
                     schema_property("integer",
                                     "Assert a BREAK on a serial line for this many ms (default "
                                     "250, max 5000). Serial sessions only; a PTY/SSH session "
                                     "refuses by name. Takes precedence over data.")},
                },
                {"session_id"})};
    if (name == "terminal_close")
        return ToolDefinition{"Close a terminal session.", session_id_only()};
    if (name == "terminal_list")
        return ToolDefinition{"List all active terminal sessions (PTY, SSH, and serial).",
                              no_arguments()};
    if (name == "terminal_list_ports")
        return ToolDefinition{"List available serial ports on this machine.", no_arguments()};
    // The sizes are left out of the required list to agree with their stated defaults: a call with
    // just a session id asks for 24 rows and 80 columns.
    if (name == "terminal_resize")
        return ToolDefinition{
            "Resize a terminal session (PTY or SSH). `rows`/`cols` are OPTIONAL and default to "
            "24x80 — the handler has always defaulted them, so declaring them required was a "
            "schema claim the code contradicted, and it forbade a call the device answers.",
            object_schema(
                {
                    {"session_id", schema_property("string")},
                    {"rows", schema_property("integer", "Default 24 when omitted.")},
                    {"cols", schema_property("integer", "Default 80 when omitted.")},
                },
                {"session_id"})};
    if (name == "terminal_select")
        return ToolDefinition{"Set the active terminal session.", session_id_only()};
    if (name == "terminal_saved_connections") {
        // object_schema does not set "additionalProperties", so the key is added to this tool's
        // own copy. It makes the schema reject any argument, where the other tools without
        // arguments merely declare none.
        json schema = no_arguments();
        schema["additionalProperties"] = false;
        return ToolDefinition{
            "List saved terminal connections (successfully-opened sessions). Each entry has id "
            "(kind:target), kind, target, label and the original open params — reconnect with "
            "terminal_connect_saved. Connect-failures are not saved; a reconnect updates the "
            "entry.",
            std::move(schema)};
    }
    // The sizes have no default text here, unlike in terminal_resize, because leaving them out
    // means the saved values apply.
    if (name == "terminal_connect_saved")
        return ToolDefinition{
            "Reconnect to a saved terminal connection (from terminal_saved_connections) by id. "
            "Replays the saved params through terminal_open; returns the new session id. "
            "Optional params override the saved ones.",
            object_schema(
                {
                    {"id", saved_id_property()},
                    {"rows", schema_property("integer")},
                    {"cols", schema_property("integer")},
                },
                {"id"})};
    if (name == "terminal_forget_saved")
        return ToolDefinition{
            "Remove a saved terminal connection by id (from terminal_saved_connections) and "
            "delete its stored password (ssh targets). The live session, if any, is untouched.",
            object_schema({{"id", saved_id_property()}}, {"id"})};
    if (name == "terminal_env")
        return ToolDefinition{
            "Environment info for the AI when driving this device's terminal: default shell, "
            "install dir, bundled node.exe (for one-off node scripts run via terminal_execute), "
            "and usage guidance. Run BEFORE opening sessions/executing commands.",
            no_arguments()};
    // An unknown name is no error at this level; catalog_route decides that it is one.
    return std::nullopt;
}

// Joins a handler to the definition of the same name, so the route's name and its description
// cannot come from different tools. The handler is taken over by the route.
ToolRoute catalog_route(std::string_view name, ToolHandler handler) {
    auto definition = router_tool_definition(name);
    // A name without a definition is a mistake in the program and not in a tool call, so it throws
    // while the route is being made instead of yielding a tool without a schema.
    if (!definition)
        throw std::logic_error("terminal tool without a router definition: " + std::string(name));
    // The name is copied because the view may not outlive the call; the description and schema are
    // moved out of the local definition, which is not used again.
    return ToolRoute{std::string(name), std::move(definition->description),
                     std::move(definition->input_schema), std::move(handler)};
}

}  // namespace tarnwick::terminal
