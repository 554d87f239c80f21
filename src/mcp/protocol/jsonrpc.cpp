// JSON-RPC message classification and answer building.
#include "mcp/protocol/jsonrpc.h"
#include "files/json_text.h"

namespace tarnwick::mcp::protocol {

namespace {

using nlohmann::json;

/// Ids the answer can echo byte for byte. nlohmann keeps integers that fit 64 bits as they
/// are and turns every other number into a double, which would come back rewritten.
bool usable_id(const json& id) {
    return id.is_string() || id.is_number_integer();
}

/// Thrown by the parse callback to stop at the first array or object that is too deep.
struct TooDeep {};

IncomingMessage invalid(std::string problem, json id = nullptr) {
    IncomingMessage m;
    m.kind = MessageKind::Invalid;
    m.problem = std::move(problem);
    if (usable_id(id)) m.id = std::move(id);
    return m;
}

}  // namespace

std::expected<json, JsonRpcError> parse_message(std::string_view text) {
    // The callback sees each array and object as it opens, at its depth (0 for the outermost
    // value); stopping there leaves nothing deeper built.
    const json::parser_callback_t limit = [](int depth, json::parse_event_t event, json&) {
        const bool opens =
            event == json::parse_event_t::object_start || event == json::parse_event_t::array_start;
        if (opens && depth >= MAX_JSON_DEPTH) throw TooDeep{};
        return true;
    };
    json value;
    try {
        value = json::parse(text, limit, false);
    } catch (const TooDeep&) {
        return std::unexpected(JsonRpcError{
            PARSE_ERROR,
            "Parse error: the body nests deeper than " + std::to_string(MAX_JSON_DEPTH) + " levels",
            {}});
    }
    if (value.is_discarded()) {
        return std::unexpected(
            JsonRpcError{PARSE_ERROR, "Parse error: the body is not valid JSON", {}});
    }
    return value;
}

IncomingMessage classify_message(json message) {
    if (!message.is_object()) return invalid("a message must be a JSON object");
    json id = nullptr;
    const bool has_id = message.contains("id");
    if (has_id) id = std::move(message["id"]);
    auto version = message.find("jsonrpc");
    if (version == message.end() || *version != "2.0") {
        return invalid("\"jsonrpc\" must be \"2.0\"", std::move(id));
    }
    if (has_id && !usable_id(id)) {
        return invalid("\"id\" must be a string or an integer of at most 64 bits");
    }

    auto method = message.find("method");
    if (method != message.end()) {
        if (!method->is_string()) return invalid("\"method\" must be a string", std::move(id));
        IncomingMessage m;
        m.kind = has_id ? MessageKind::Request : MessageKind::Notification;
        m.method = method->get<std::string>();
        m.id = std::move(id);
        // A null params member is taken as an absent one.
        if (auto params = message.find("params"); params != message.end() && !params->is_null()) {
            if (!params->is_object() && !params->is_array()) {
                return invalid("\"params\" must be an object or an array", std::move(m.id));
            }
            m.params = std::move(*params);
        }
        return m;
    }
    if (has_id && (message.contains("result") || message.contains("error"))) {
        IncomingMessage m;
        m.kind = MessageKind::Response;
        m.id = std::move(id);
        return m;
    }
    return invalid("a message must carry a \"method\", or an \"id\" with a \"result\" or \"error\"",
                   std::move(id));
}

json response_message(const json& id, const RpcOutcome& outcome) {
    if (!outcome) return error_message(id, outcome.error());
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"result", *outcome}};
}

json error_message(const json& id, const JsonRpcError& error) {
    json body{{"code", error.code}, {"message", error.message}};
    if (error.data) body["data"] = *error.data;
    return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", std::move(body)}};
}

namespace {

void adapt_error(JsonRpcError& error, const json* peer_info) {
    if (error.code != RESOURCE_NOT_FOUND || !peer_info) return;
    if (!peer_info->is_object()) return;
    auto version = peer_info->find("protocolVersion");
    if (version == peer_info->end() || !version->is_string()) return;
    if (version->get_ref<const std::string&>() >= INVALID_PARAMS_FOR_MISSING_FROM) {
        error.code = INVALID_PARAMS;
    }
}

}  // namespace

void adapt_error_code(RpcOutcome& outcome, const json* peer_info) {
    if (!outcome) adapt_error(outcome.error(), peer_info);
}

void adapt_error_code(RpcTextOutcome& outcome, const json* peer_info) {
    if (!outcome) adapt_error(outcome.error(), peer_info);
}

std::string response_text(const json& id, const RpcTextOutcome& outcome) {
    if (!outcome) return wire_text(error_message(id, outcome.error()));
    // The members in the order a JSON object keeps them: id, jsonrpc, result.
    std::string text = R"({"id":)";
    text += wire_text(id);
    text += R"(,"jsonrpc":"2.0","result":)";
    text += *outcome;
    text += '}';
    return text;
}

std::string wire_text(const json& message) {
    return compact_json(message);
}

}  // namespace tarnwick::mcp::protocol
