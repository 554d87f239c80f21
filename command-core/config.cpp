// Configuration record: typed read of config.yaml, the saved form, and the shared instance.
#include "command-core/config.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <limits>
#include <vector>

#include "files/atomic.h"
#include "platform/file.h"
#include "yaml/yaml.h"

namespace tarnwick {

namespace {

using yaml::Node;
using yaml::ScalarType;

// Used by load_config_text() alone; parse_config() itself accepts port 0.
constexpr std::string_view PORT_ZERO_ERROR =
    "server.port must not be 0 (binds an ephemeral port — the tunnel ingress 18080 would 502)";

// Upper bound of the read size in read_text_file(), which doubles from FIRST_READ_CHUNK: 4, 8, 16,
// 32, then 64 KB for each further read.
constexpr std::size_t READ_CHUNK = 64 * 1024;
constexpr std::size_t FIRST_READ_CHUNK = 4 * 1024;

// The bare std::unexpected converts to a Result of whatever type the caller returns, so one helper
// serves all the readers below.
std::unexpected<Error> invalid(std::string text) {
    return fail(std::move(text), ErrorKind::InvalidInput);
}

// Ends an error message with what was met and where, so a wrong value can be found in the file.
std::string found(const Node& value) {
    return yaml::describe(value) + yaml::at(value.mark);
}

// Takes any scalar by its text without resolving its type, so an unquoted 8080 given as a name is
// read as the text "8080". Only sequences, mappings and other non-scalars are refused.
Result<std::string> read_string(const Node& value, std::string_view field) {
    if (!value.is_scalar())
        return invalid(fmt::format("{}: expected a text, found {}", field, found(value)));
    return value.text;
}

// Unlike read_string(), this resolves the scalar first: a null becomes an empty optional, which
// store() then writes over the field, so an explicit null unsets it.
Result<std::optional<std::string>> read_optional_string(const Node& value, std::string_view field) {
    if (!value.is_scalar()) {
        return invalid(fmt::format("{}: expected a text or null, found {}", field, found(value)));
    }
    if (value.resolve() == ScalarType::Null) return std::optional<std::string>();
    return std::optional<std::string>(value.text);
}

// The magnitude of a YAML integer (decimal, 0x hex or 0o octal, optional sign); nothing when
// the text is not one or does not fit 64 bits.
std::optional<std::uint64_t> integer_magnitude(std::string_view text, bool& negative) {
    // Set before any return, so the caller's flag is defined even when parsing fails.
    negative = false;
    // Takes off at most one sign. The unsigned from_chars accepts none itself, so "--5" fails
    // there.
    if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    int base = 10;
    // from_chars does not know these prefixes, so they are cut off and turned into a base: "0x1F"
    // is read as "1F" in base 16, giving 31, and "0o17" as "17" in base 8, giving 15.
    if (text.starts_with("0x")) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.starts_with("0o")) {
        base = 8;
        text.remove_prefix(2);
    }
    // A lone sign or a bare prefix, such as "-" or "0x", leaves no digits.
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    // from_chars stops quietly at the first character that is no digit, so "12ab" would pass as 12
    // without the end check. Values beyond 64 bits are reported through ec.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The limits come from T, and the error message quotes them: a 16-bit field takes 0 to 65535. The
// value must resolve to a YAML integer before its text is parsed.
template <class T>
Result<T> read_unsigned(const Node& value, std::string_view field) {
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    auto bad = [&] {
        return invalid(fmt::format("{}: expected an integer from 0 to {}, found {}", field, max,
                                   found(value)));
    };
    if (!value.is_scalar() || value.resolve() != ScalarType::Int) return bad();
    bool negative = false;
    auto magnitude = integer_magnitude(value.text, negative);
    // The range is checked on the 64-bit magnitude before the cast, which would otherwise wrap:
    // 65616 would turn into port 80. A minus sign is allowed only on zero, so "-0" reads as 0 and
    // "-1" is refused.
    if (!magnitude || *magnitude > max || (negative && *magnitude != 0)) return bad();
    return static_cast<T>(*magnitude);
}

// Null has to be tested first, because read_unsigned() refuses whatever is not an integer. A
// written 0 is kept as 0 and stays distinct from null.
Result<std::optional<std::uint64_t>> read_optional_unsigned(const Node& value,
                                                            std::string_view field) {
    if (value.is_scalar() && value.resolve() == ScalarType::Null) {
        return std::optional<std::uint64_t>();
    }
    auto number = read_unsigned<std::uint64_t>(value, field);
    if (!number) return std::unexpected(number.error());
    return std::optional<std::uint64_t>(*number);
}

// Assigns a read value to its field, or passes the read error on.
template <class T>
Result<void> store(Result<T> read, T& field) {
    // On an error the field keeps the value it had.
    if (!read) return std::unexpected(read.error());
    field = std::move(*read);
    return {};
}

// Walks one section: an empty value gives the defaults, anything else must be a mapping.
// Known keys go to `apply(key, value, field_name)`; unknown ones are skipped; a known key
// given twice (device_token and auth_token counting as one) is an error.
template <class Apply>
Result<void> read_section(const Node& value, std::string_view section, Apply&& apply) {
    if (value.is_empty_plain()) return {};
    if (!value.is_mapping()) {
        return invalid(
            fmt::format("section '{}' must be a mapping, found {}", section, found(value)));
    }
    // The section must be listed in KNOWN_CONFIG_KEYS, as the lookup is dereferenced without a
    // check. Only the span is copied; the key names stay in the table.
    const auto keys = *known_config_keys(section);
    // A linear search is enough for a handful of keys. The views point into the key table or at a
    // literal, so they do not depend on the parsed nodes.
    std::vector<std::pair<std::string_view, std::string_view>> seen;  // (field, name used)
    for (const auto& entry : value.entries) {
        // A sequence or mapping used as a key cannot match a known name, so it is passed over like
        // an unknown key.
        if (!entry.key.is_scalar()) continue;
        const std::string& key = entry.key.text;
        auto known = std::find(keys.begin(), keys.end(), key);
        if (known == keys.end()) continue;
        // Both token names are folded into one field here, so that the duplicate test below
        // catches the pair as well as a plain repeat.
        const std::string_view field = *known == "auth_token" ? "device_token" : *known;
        auto earlier =
            std::find_if(seen.begin(), seen.end(), [&](const auto& s) { return s.first == field; });
        if (earlier != seen.end()) {
            // The names can differ only for the token pair: after device_token, an auth_token
            // finds the entry (device_token, device_token) and gets this message. auth_token given
            // twice has equal names and falls through to the duplicate error.
            if (earlier->second != *known) {
                return invalid(fmt::format(
                    "{}: both device_token and auth_token are given (auth_token is the older "
                    "name of device_token){}",
                    section, yaml::at(entry.key.mark)));
            }
            return invalid(
                fmt::format("duplicate key '{}.{}'{}", section, key, yaml::at(entry.key.mark)));
        }
        seen.emplace_back(field, *known);
        const std::string name = fmt::format("{}.{}", section, key);
        // The first value that fails ends the section. The name, such as "server.port", is a local
        // string, so apply may use the view only during the call.
        if (auto r = apply(std::string_view(*known), entry.value, std::string_view(name)); !r) {
            return r;
        }
    }
    return {};
}

// Host and name must be texts, while tokens, URLs and the proxy secret may also be null. The last
// return takes whatever key was not tested before it, so a key newly added to the known list needs
// its own branch above, or its value lands in proxy_secret.
Result<void> read_server(const Node& value, ServerConfig& out) {
    return read_section(
        value, "server",
        [&](std::string_view key, const Node& v, std::string_view name) -> Result<void> {
            if (key == "host") return store(read_string(v, name), out.host);
            if (key == "port") return store(read_unsigned<std::uint16_t>(v, name), out.port);
            if (key == "name") return store(read_string(v, name), out.name);
            // read_section() passes the name as it was written, so the older one has to be
            // accepted here too.
            if (key == "device_token" || key == "auth_token") {
                return store(read_optional_string(v, name), out.device_token);
            }
            if (key == "relay_url") return store(read_optional_string(v, name), out.relay_url);
            if (key == "relay_token") return store(read_optional_string(v, name), out.relay_token);
            return store(read_optional_string(v, name), out.proxy_secret);
        });
}

Result<void> read_serial(const Node& value, SerialConfig& out) {
    return read_section(
        value, "serial",
        [&](std::string_view key, const Node& v, std::string_view name) -> Result<void> {
            if (key == "default_baud_rate") {
                return store(read_unsigned<std::uint32_t>(v, name), out.default_baud_rate);
            }
            // Reached for each known key other than default_baud_rate; the timeout is 64 bits
            // wide, the baud rate 32.
            return store(read_unsigned<std::uint64_t>(v, name), out.default_timeout_ms);
        });
}

// The key is ignored, which is right only while buffer_mb is the section's single known key; a
// second one would overwrite it.
Result<void> read_terminal(const Node& value, TerminalConfig& out) {
    return read_section(value, "terminal",
                        [&](std::string_view, const Node& v, std::string_view name) {
                            return store(read_unsigned<std::uint32_t>(v, name), out.buffer_mb);
                        });
}

Result<void> read_platform(const Node& value, PlatformConfig& out) {
    return read_section(
        value, "platform",
        [&](std::string_view key, const Node& v, std::string_view name) -> Result<void> {
            if (key == "console_url") return store(read_optional_string(v, name), out.console_url);
            return store(read_optional_string(v, name), out.download_url);
        });
}

// Each limit may be null, which leaves it unset, or a 64-bit number. Zero is stored as it stands.
Result<void> read_memory(const Node& value, MemoryConfig& out) {
    return read_section(
        value, "memory",
        [&](std::string_view key, const Node& v, std::string_view name) -> Result<void> {
            if (key == "max_entries")
                return store(read_optional_unsigned(v, name), out.max_entries);
            if (key == "max_bytes") return store(read_optional_unsigned(v, name), out.max_bytes);
            return store(read_optional_unsigned(v, name), out.retention_days);
        });
}

// A 0 is stored as read and not replaced here; effective() swaps in the default later, so saving
// the configuration writes back the 0 that was given.
Result<void> read_retention(const Node& value, RetentionConfig& out) {
    return read_section(
        value, "retention",
        [&](std::string_view key, const Node& v, std::string_view name) -> Result<void> {
            if (key == "evidence_days")
                return store(read_optional_unsigned(v, name), out.evidence_days);
            return store(read_optional_unsigned(v, name), out.runs_days);
        });
}

// Writes an unset value as an explicit null, so the key still shows up in the saved file; reading
// that null back gives an unset value again.
Node optional_string(const std::optional<std::string>& value) {
    return value ? Node::string(*value) : Node::null();
}

Node optional_integer(const std::optional<std::uint64_t>& value) {
    return value ? Node::integer(*value) : Node::null();
}

}  // namespace

// Unset and 0 both mean the default. The evidence days come first in the pair: with evidence_days
// 0 and runs_days 30 the result is DEFAULT_EVIDENCE_DAYS and 30.
std::pair<std::uint64_t, std::uint64_t> RetentionConfig::effective() const {
    auto pick = [](const std::optional<std::uint64_t>& v, std::uint64_t fallback) {
        return v && *v != 0 ? *v : fallback;
    };
    return {pick(evidence_days, DEFAULT_EVIDENCE_DAYS), pick(runs_days, DEFAULT_RUNS_DAYS)};
}

// An unlisted section gives nullopt, which differs from a section with an empty key list. The span
// refers to the table itself and copies no names.
std::optional<std::span<const std::string_view>> known_config_keys(std::string_view section) {
    for (const auto& known : KNOWN_CONFIG_KEYS) {
        if (known.section == section) return known.keys;
    }
    return std::nullopt;
}

// Reads until a read returns no bytes instead of asking for the size first, so the loop does not
// depend on a size that could change meanwhile. A failed read discards what was gathered.
Result<std::string> read_text_file(const std::filesystem::path& path) {
    auto file = platform::File::open_regular_read(path);
    if (!file) return std::unexpected(file.error());
    std::string text;
    // Small files are the common case: the buffer grows from a small first read, so that
    // reading one does not take (and clear) a large block each time.
    std::size_t chunk = FIRST_READ_CHUNK;
    // A 10 KB file typically takes three reads: 4 KB, then the remaining 6 KB into an 8 KB space,
    // then 0 bytes, which ends the loop.
    for (;;) {
        const std::size_t old = text.size();
        text.resize(old + chunk);
        auto n = file->read_at(old, text.data() + old, chunk);
        if (!n) return std::unexpected(n.error());
        // Cuts off the unused part of the chunk. Without it a short read would leave zero bytes in
        // the text and the next read would start at the wrong offset.
        text.resize(old + *n);
        if (*n == 0) break;
        chunk = std::min(chunk * 2, READ_CHUNK);
    }
    return text;
}

// Starts from a default Config and overwrites only the keys that are present, so missing sections
// and keys keep their defaults. The first error ends the parse and no partial result is returned.
Result<Config> parse_config(std::string_view text) {
    auto root = yaml::parse_document(text);
    if (!root) return std::unexpected(root.error());
    Config config;
    if (root->is_empty_plain()) return config;  // a lone "---"
    if (!root->is_mapping()) {
        return invalid("the configuration must be a mapping of sections, found " + found(*root));
    }
    std::array<bool, KNOWN_CONFIG_KEYS.size()> seen{};
    for (const auto& entry : root->entries) {
        if (!entry.key.is_scalar()) continue;
        auto known = std::find_if(KNOWN_CONFIG_KEYS.begin(), KNOWN_CONFIG_KEYS.end(),
                                  [&](const auto& k) { return k.section == entry.key.text; });
        // Unknown sections are ignored before the duplicate test, so repeating one is no error.
        if (known == KNOWN_CONFIG_KEYS.end()) continue;
        // The position in KNOWN_CONFIG_KEYS selects the reader in the switch, so the order of that
        // table and the case numbers must change together. A section appended to the table without
        // its own case would be read as retention.
        const auto index = static_cast<std::size_t>(known - KNOWN_CONFIG_KEYS.begin());
        if (seen[index]) {
            return invalid(
                fmt::format("duplicate section '{}'{}", entry.key.text, yaml::at(entry.key.mark)));
        }
        seen[index] = true;
        Result<void> r;
        switch (index) {
            case 0:
                r = read_server(entry.value, config.server);
                break;
            case 1:
                r = read_serial(entry.value, config.serial);
                break;
            case 2:
                r = read_terminal(entry.value, config.terminal);
                break;
            case 3:
                r = read_platform(entry.value, config.platform);
                break;
            case 4:
                r = read_memory(entry.value, config.memory);
                break;
            default:
                r = read_retention(entry.value, config.retention);
                break;
        }
        if (!r) return std::unexpected(r.error());
    }
    return config;
}

// Adds the check on the value that parsing leaves out: "port: 0" is a valid 16-bit number and
// passes parse_config(), but is refused here.
Result<Config> load_config_text(std::string_view text) {
    auto config = parse_config(text);
    if (!config) return config;
    if (config->server.port == 0) return invalid(std::string(PORT_ZERO_ERROR));
    return config;
}

Result<Config> load_config_file(const std::filesystem::path& path) {
    auto text = read_text_file(path);
    if (!text) return std::unexpected(text.error());
    return load_config_text(*text);
}

// Sections and keys come out in a fixed order under the names parse_config() reads. A token that
// was read as auth_token is saved as device_token, since both share one field.
Result<std::string> serialize_config(const Config& c) {
    Node server = Node::mapping();
    server.add("host", Node::string(c.server.host))
        .add("port", Node::integer(c.server.port))
        .add("name", Node::string(c.server.name));
    // Unset credentials and relay settings are left out rather than written as null.
    if (c.server.device_token) server.add("device_token", Node::string(*c.server.device_token));
    if (c.server.relay_url) server.add("relay_url", Node::string(*c.server.relay_url));
    if (c.server.relay_token) server.add("relay_token", Node::string(*c.server.relay_token));
    if (c.server.proxy_secret) server.add("proxy_secret", Node::string(*c.server.proxy_secret));

    Node serial = Node::mapping();
    serial.add("default_baud_rate", Node::integer(c.serial.default_baud_rate))
        .add("default_timeout_ms", Node::integer(c.serial.default_timeout_ms));

    Node terminal = Node::mapping();
    terminal.add("buffer_mb", Node::integer(c.terminal.buffer_mb));

    // From here on unset values are written as null, unlike the credentials above.
    Node platform = Node::mapping();
    platform.add("console_url", optional_string(c.platform.console_url))
        .add("download_url", optional_string(c.platform.download_url));

    Node memory = Node::mapping();
    memory.add("max_entries", optional_integer(c.memory.max_entries))
        .add("max_bytes", optional_integer(c.memory.max_bytes))
        .add("retention_days", optional_integer(c.memory.retention_days));

    Node retention = Node::mapping();
    retention.add("evidence_days", optional_integer(c.retention.evidence_days))
        .add("runs_days", optional_integer(c.retention.runs_days));

    Node root = Node::mapping();
    // The section nodes are moved into the root and must not be used after this.
    root.add("server", std::move(server))
        .add("serial", std::move(serial))
        .add("terminal", std::move(terminal))
        .add("platform", std::move(platform))
        .add("memory", std::move(memory))
        .add("retention", std::move(retention));
    return yaml::emit(root);
}

// The path has its own mutex, so persist_config() can ask for it while holding the configuration
// lock. The order there is mutex_ first, then path_mutex_; code that takes both must keep it, or
// two threads could block each other.
void SharedConfig::set_config_path(std::filesystem::path path) {
    std::lock_guard lock(path_mutex_);
    config_path_ = std::move(path);
}

// Returns a copy, which the caller can use after the lock is released.
std::optional<std::filesystem::path> SharedConfig::config_path() const {
    std::lock_guard lock(path_mutex_);
    return config_path_;
}

// The copy is made while the shared lock is held, so it never mixes two configurations, and
// readers do not block one another. Later changes do not show up in it.
Config server_config_snapshot(const SharedConfig& shared) {
    std::shared_lock lock(shared.mutex_);
    return shared.config_;
}

// Writes the file first and replaces the shared copy only afterwards, so a failed save leaves the
// old configuration in force. The exclusive lock is held throughout, which keeps concurrent calls
// from leaving one configuration on disk and another in memory; snapshots wait until the write is
// done.
Result<void> persist_config(SharedConfig& shared, Config config, bool save) {
    std::unique_lock lock(shared.mutex_);
    std::optional<std::filesystem::path> path;
    // With save false, or when no path was set, the new configuration takes effect in memory only
    // and the call still succeeds.
    if (save) path = shared.config_path();
    if (path) {
        auto text = serialize_config(config);
        if (!text) {
            const Error& cause = text.error();
            return fail(cause.with_text("failed to serialize config: " + cause.text()));
        }
        if (auto written = atomic_write_private(*path, *text); !written) {
            const Error& cause = written.error();
            return fail(cause.with_text(
                fmt::format("failed to persist config to {}: {}", path->string(), cause.text())));
        }
    }
    // Reached only when the write succeeded or none was wanted.
    shared.config_ = std::move(config);
    return {};
}

}  // namespace tarnwick
