// The saved-connection tools and the stored-secret tools. The tools that change a store are
// changing handlers: a call cancelled before its change leaves the store alone, and one whose
// change has begun answers what it did.
#include "plugins/terminal/tools/saved.h"

#include <utility>

#include <fmt/format.h>

#include "plugins/results.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/secrets.h"
#include "plugins/terminal/tools/sessions.h"
#include "plugins/tool_call.h"

namespace tarnwick::terminal {

using nlohmann::json;

namespace {

/// The id prefix of an SSH connection, whose target names a stored secret.
constexpr std::string_view SSH_ID_PREFIX = "ssh:";

// Shared by secret_get and secret_delete, which both take a target and nothing else, so their
// schemas cannot drift apart.
json target_only_schema() {
    return object_schema({{"target", schema_property("string")}}, {"target"});
}

// Builds the route by hand instead of through catalog_route, because one secret tool is offered
// under two names with the same definition. The name is copied into the route, so the view passed
// in need not outlive the call.
ToolRoute route(std::string_view name, ToolDefinition definition, ToolHandler handler) {
    return ToolRoute{std::string(name), std::move(definition.description),
                     std::move(definition.input_schema), std::move(handler)};
}

}  // namespace

// Only reads the list, so the handler is passed on without changing_handler, unlike the forget
// tool below.
ToolRoute terminal_saved_connections_route(const TerminalToolContext& context) {
    ToolHandler handler = [connections = context.connections](
                              json, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        // An initializer list made of name and value pairs becomes a JSON object, here with the
        // single member "connections".
        co_return json{{"connections", connections->list_saved_connections()}};
    };
    return catalog_route("terminal_saved_connections", std::move(handler));
}

// Replays a saved connection in three steps: find the entry by id, copy its parameters with the
// caller's terminal size laid over them, and hand them to the handler of terminal_open. Opening
// rules and failures are therefore those of terminal_open itself.
ToolRoute terminal_connect_saved_route(const TerminalToolContext& context) {
    ToolHandler handler =
        [context](json args, CancellationToken cancel) -> boost::asio::awaitable<ToolOutcome> {
        auto id = required_str_arg(args, "id");
        if (!id) co_return std::unexpected(id.error());

        // `entry` below points into this list, so the list must stay alive and unchanged until the
        // parameters have been copied out.
        const auto listed = context.connections->list_saved_connections();
        const json* entry = nullptr;
        std::string known;
        for (const auto& value : listed) {
            // Entries that are not objects or have no text id are skipped. They can be neither
            // chosen nor named in the error text, and one malformed entry does not hide the
            // others.
            if (!value.is_object()) continue;
            const auto entry_id = value.find("id");
            if (entry_id == value.end() || !entry_id->is_string()) continue;
            // The first entry with the id wins if there are duplicates. The loop still runs to its
            // end, because `known` collects the ids for the error text.
            if (!entry && entry_id->get_ref<const std::string&>() == *id) entry = &value;
            if (!known.empty()) known += ", ";
            known += entry_id->get_ref<const std::string&>();
        }
        // The text lists the ids that would work, for example "a, b", so the caller can correct
        // the call at once. With no usable id it shows NO_SAVED_CONNECTIONS instead.
        if (!entry) {
            co_return std::unexpected(CommandError(CommandError::InvalidParams{
                fmt::format("unknown saved connection: {}. Saved connections: [{}].", *id,
                            known.empty() ? std::string(NO_SAVED_CONNECTIONS) : known)}));
        }

        // Missing or non-object parameters become an empty object, which leaves it to
        // terminal_open to judge what is lacking. The copy keeps the size change below out of the
        // listed entry.
        const auto saved_params = entry->find("params");
        json params = saved_params != entry->end() && saved_params->is_object() ? *saved_params
                                                                                : json::object();
        // Only the terminal size may differ from what was saved. With saved rows of 24 and a call
        // giving rows 50, the session opens with 50; other arguments are ignored, so a call cannot
        // redirect a saved connection. The values are passed on unchecked for terminal_open to
        // handle.
        for (const char* member : {"rows", "cols"})
            if (args.is_object() && args.contains(member)) params[member] = args[member];

        // Invoked directly, not through the dispatcher: the replay is this call's own open.
        const ToolRoute open = terminal_open_route(context);
        // A coroutine lambda reaches its captures through the lambda object, so `open` has to stay
        // a named local until this co_await ends. A temporary route could be destroyed while the
        // open is still running.
        co_return co_await open.handler(std::move(params), std::move(cancel));
    };
    return catalog_route("terminal_connect_saved", std::move(handler));
}

ToolRoute terminal_forget_saved_route(const TerminalToolContext& context) {
    ToolHandler handler = [connections = context.connections, secrets = context.secrets](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        const auto id = str_arg(args, "id");
        // A missing and an empty id get the same answer, before any store is touched.
        if (!id || id->empty()) co_return tool_error("id is required");

        // Two outcomes are kept apart here: an error means the store could not make the change and
        // ends the call, while a false value means nothing was removed and is reported as "ok":
        // false.
        auto removed = connections->forget_connection(*id);
        if (!removed) co_return std::unexpected(removed.error());

        bool secret_removed = false;
        // The password goes only after the connection was really removed. For "ssh:bob@host:22"
        // the prefix of four characters is cut and delete_secret gets "bob@host:22", to which it
        // adds its own prefix. A failure there does not fail the call, since the connection is
        // already forgotten; it shows as "secret_removed": false.
        if (*removed && id->size() >= SSH_ID_PREFIX.size() && id->starts_with(SSH_ID_PREFIX))
            secret_removed =
                secrets->delete_secret(std::string_view(*id).substr(SSH_ID_PREFIX.size()))
                    .has_value();

        co_return json{{"id", *id}, {"ok", *removed}, {"secret_removed", secret_removed}};
    };
    return catalog_route("terminal_forget_saved", changing_handler(std::move(handler)));
}

// Both members are listed as required, matching the two required_str_arg checks in
// secret_set_route. Change the schema and the handler together.
ToolDefinition secret_set_definition() {
    return ToolDefinition{
        "Store a secret (an SSH password) for a target host, so later sessions to that host do "
        "not need it inline. The device is a SERVICE, not a desktop app: it tries the OS "
        "keychain first and falls back to a file store, so this works headless. PREFER THIS "
        "over putting a password in a command \u2014 the audit trail records full command "
        "text, and a password in it is a password in the record.",
        object_schema(
            {
                {"target", schema_property("string", "SSH target (user@host:port)")},
                {"password", schema_property("string")},
            },
            {"target", "password"})};
}

// The promise of null in the text is kept by secret_get_route, which answers a missing secret with
// a null password and not with an error.
ToolDefinition secret_get_definition() {
    return ToolDefinition{
        "Retrieve a stored secret for a target host. Returns the password or null.",
        target_only_schema()};
}

ToolDefinition secret_delete_definition() {
    return ToolDefinition{"Delete a stored secret for a target host.", target_only_schema()};
}

ToolRoute secret_set_route(const TerminalToolContext& context, std::string_view name) {
    ToolHandler handler = [secrets = context.secrets](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        // The target is checked before the password, so a call lacking both is told about the
        // target first. Nothing is stored until both are present.
        auto target = required_str_arg(args, "target");
        if (!target) co_return std::unexpected(target.error());
        auto password = required_str_arg(args, "password");
        if (!password) co_return std::unexpected(password.error());
        if (auto stored = secrets->store_secret(*target, *password); !stored)
            co_return std::unexpected(stored.error());
        // Parentheses give a plain JSON string. Braces around a single value may be taken as an
        // initializer list and give an array.
        co_return json("stored");
    };
    return route(name, secret_set_definition(), changing_handler(std::move(handler)));
}

// Not wrapped as a changing handler, because a lookup alters no store.
ToolRoute secret_get_route(const TerminalToolContext& context, std::string_view name) {
    ToolHandler handler = [secrets = context.secrets](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto target = required_str_arg(args, "target");
        if (!target) co_return std::unexpected(target.error());
        auto password = secrets->lookup_secret(*target);
        // lookup_secret returns an empty optional when no store yields a password, and that
        // becomes null. Both branches are made json so the conditional has one type.
        co_return json{{"password", password ? json(std::move(*password)) : json(nullptr)}};
    };
    return route(name, secret_get_definition(), std::move(handler));
}

ToolRoute secret_delete_route(const TerminalToolContext& context, std::string_view name) {
    ToolHandler handler = [secrets = context.secrets](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        auto target = required_str_arg(args, "target");
        if (!target) co_return std::unexpected(target.error());
        // A target without a stored secret is no failure in itself: delete_secret counts "no
        // entry" as done. An error here means a store could not carry out the deletion.
        if (auto deleted = secrets->delete_secret(*target); !deleted)
            co_return std::unexpected(deleted.error());
        co_return json("deleted");
    };
    return route(name, secret_delete_definition(), changing_handler(std::move(handler)));
}

}  // namespace tarnwick::terminal
