// The settings routes: the terminal output buffer size, the console URL and the memory
// store's limits, read and changed at run time and saved to config.yaml.
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "async/blocking.h"
#include "command-core/config.h"
#include "files/logging.h"
#include "platform/process_list.h"
#include "plugins/memory/store.h"
#include "plugins/mod.h"
#include "text/text.h"
#include "web/api.h"

namespace tarnwick::web {

using nlohmann::json;

namespace {

// Values outside these bounds are moved to the nearer one, not refused: 0 becomes 1 and 100
// becomes 64.
constexpr std::uint64_t BUFFER_MB_MIN = 1;
constexpr std::uint64_t BUFFER_MB_MAX = 64;
/// The largest memory_max_bytes_mb whose byte count still fits in 64 bits.
constexpr std::uint64_t MEMORY_MAX_BYTES_MB_LIMIT = (std::uint64_t{1} << 44) - 1;

// A non-negative JSON integer (not a float such as 8.0, not a string).
std::optional<std::uint64_t> unsigned_field(const json& body, std::string_view key) {
    if (!body.is_object()) return std::nullopt;
    const auto it = body.find(key);
    if (it == body.end()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    // The JSON parser stores a non-negative integer as unsigned, so the test above catches those.
    // This one takes a value held as signed; a negative one falls through to none.
    if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        return static_cast<std::uint64_t>(it->get<std::int64_t>());
    return std::nullopt;
}

// The retention window a present memory_retention_days asks for; none removes the window.
std::optional<std::uint64_t> retention_days_value(const json& value) {
    // Stays empty for null, negative numbers, fractions and text that is not a decimal number.
    // Text is trimmed first, so " 30 " gives 30.
    std::optional<std::uint64_t> days;
    if (value.is_number_unsigned()) {
        days = value.get<std::uint64_t>();
    } else if (value.is_number_integer() && value.get<std::int64_t>() > 0) {
        days = static_cast<std::uint64_t>(value.get<std::int64_t>());
    } else if (value.is_string()) {
        days = parse_u64_decimal(trim_unicode(value.get_ref<const std::string&>()));
    }
    // True only for a held 0, as an empty optional does not equal 0. The number 0 and the text "0"
    // therefore mean the same as no window.
    if (days == 0) return std::nullopt;
    return days;
}

// Without a memory store the default limits stand in, so replies carry the same keys either way.
MemoryLimits current_limits(const WebState& state) {
    return state.memory_store ? state.memory_store->limits() : MemoryLimits{};
}

// The byte limit is divided down to whole units, so a limit that is not a multiple of MIB reads
// slightly low.
json limits_json(const MemoryLimits& limits) {
    return json{{"memory_max_bytes_mb", limits.max_bytes / MIB},
                {"memory_max_entries", limits.max_entries},
                {"memory_retention_days",
                 limits.retention_days ? json(*limits.retention_days) : json(nullptr)}};
}

}  // namespace

bool cloudflared_running() {
    return platform::program_running("cloudflared");
}

boost::asio::awaitable<ApiReply> api_settings_get(const WebState& state) {
    const Config config = server_config_snapshot(state.shared_config);
    std::error_code ec;
    // The error code form does not throw: a file that is missing or cannot be looked at counts as
    // not configured. The exists call only inspects this result and does not go to the disk again.
    const auto tunnel = std::filesystem::status(state.install_dir / "etc" / "tunnel.yml", ec);
    const bool tunnel_configured = !ec && std::filesystem::exists(tunnel);
    bool tunnel_running = false;
    try {
        // A look at the process list runs a program on Windows (tasklist), which may take
        // long: on a thread of its own, never on the blocking pool.
        tunnel_running = co_await run_on_own_thread([] { return cloudflared_running(); });
    } catch (const std::exception&) {
        // A failed look is reported as not running, so the other settings are still returned.
        tunnel_running = false;
    }
    json out = limits_json(current_limits(state));
    out["memory_entries"] = state.memory_store ? memory_live_count(*state.memory_store) : 0;
    out["memory_bytes"] = state.memory_store ? memory_live_bytes(*state.memory_store) : 0;
    // Taken from the value in use, not from the configuration snapshot.
    out["buffer_mb"] = state.output_buffer_cap->load() / MIB;
    out["console_url"] =
        config.platform.console_url ? json(*config.platform.console_url) : json(nullptr);
    out["ok"] = true;
    out["tunnel_configured"] = tunnel_configured;
    out["tunnel_running"] = tunnel_running;
    co_return out;
}

// Works on copies, saves them, and only then changes what is running. A numeric field that is
// absent or of the wrong type is ignored: buffer_mb as "8" leaves the buffer alone.
ApiReply api_settings_put(const WebState& state, std::string_view body) {
    auto read = parse_json_body(body);
    if (!read) return invalid_params_reply("invalid JSON: " + read.error());
    json parsed = std::move(*read);
    const auto buffer_mb = unsigned_field(parsed, "buffer_mb").transform([](std::uint64_t mb) {
        return std::clamp(mb, BUFFER_MB_MIN, BUFFER_MB_MAX);
    });
    // Presence is kept apart from the value: an absent console_url leaves the setting as it is,
    // while null clears it.
    const bool console_given = parsed.is_object() && parsed.contains("console_url");
    const auto console_url = json_str_field(parsed, "console_url");
    const auto max_entries = unsigned_field(parsed, "memory_max_entries");
    const auto max_bytes_mb = unsigned_field(parsed, "memory_max_bytes_mb");
    const bool retention_given = parsed.is_object() && parsed.contains("memory_retention_days");
    const auto retention =
        retention_given ? retention_days_value(parsed["memory_retention_days"]) : std::nullopt;
    // Without a memory store, memory limits in the body are neither applied nor written into the
    // configuration.
    const bool limits_given =
        (max_entries || max_bytes_mb || retention_given) && state.memory_store != nullptr;

    // A body with none of the known fields skips the save and simply gets the current values back.
    if (buffer_mb || console_given || max_entries || max_bytes_mb || retention_given) {
        Config config = server_config_snapshot(state.shared_config);
        if (buffer_mb) config.terminal.buffer_mb = static_cast<std::uint32_t>(*buffer_mb);
        if (console_given) config.platform.console_url = console_url;
        // Starts from the limits in use, so those not given keep their value when the whole set is
        // saved below.
        MemoryLimits limits = current_limits(state);
        if (limits_given) {
            if (max_entries) limits.max_entries = std::max<std::uint64_t>(*max_entries, 1);
            if (max_bytes_mb) {
                // The upper bound keeps the multiplication below from overflowing: (2^44 - 1) *
                // 2^20 is 2^64 - 2^20, which still fits.
                const std::uint64_t mb =
                    std::clamp<std::uint64_t>(*max_bytes_mb, 1, MEMORY_MAX_BYTES_MB_LIMIT);
                limits.max_bytes = mb * MIB;
            }
            if (retention_given) limits.retention_days = retention;
            config.memory.max_entries = limits.max_entries;
            config.memory.max_bytes = limits.max_bytes;
            config.memory.retention_days = limits.retention_days;
        }
        // Saved first: settings that config.yaml could not record do not take effect, so
        // that what runs is what the next start reads.
        if (auto saved = persist_config(state.shared_config, std::move(config)); !saved) {
            const std::string text =
                fmt::format("the settings were NOT changed: {}", saved.error().message);
            component_logger("web")->error("[tarnwick-agent] {}", text);
            // Returns before anything running has been touched, so the old settings stay in force.
            return coded_error_reply(500, "internal", text);
        }
        if (buffer_mb) state.output_buffer_cap->store(*buffer_mb * MIB);
        if (limits_given) {
            state.memory_store->set_limits(limits);
            // Must follow set_limits, so that the store is brought within the new limits and not
            // the old ones.
            enforce_memory_limits(*state.memory_store);
        }
    }
    json out = limits_json(current_limits(state));
    // The clamped value is reported, so a request for 100 is answered with 64.
    out["buffer_mb"] = buffer_mb.value_or(state.output_buffer_cap->load() / MIB);
    out["ok"] = true;
    return out;
}

}  // namespace tarnwick::web
