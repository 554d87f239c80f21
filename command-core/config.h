// The agent's configuration record: its six sections with their defaults, the typed read of
// config.yaml, the saved form written back, and the one shared instance that the running
// agent reads by snapshot and replaces whole.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "command-core/result.h"

namespace tarnwick {

struct ServerConfig {
    std::string host = "127.0.0.1";
    std::uint16_t port = 18080;
    std::string name = "tarnwick-agent";
    /// The bearer token of MCP clients, the web API and panel, and the console. The file may
    /// spell it `auth_token` (an older name); only `device_token` is written.
    std::optional<std::string> device_token;
    std::optional<std::string> relay_url;
    std::optional<std::string> relay_token;
    std::optional<std::string> proxy_secret;

    bool operator==(const ServerConfig&) const = default;
};

struct SerialConfig {
    std::uint32_t default_baud_rate = 115200;
    std::uint64_t default_timeout_ms = 1000;

    bool operator==(const SerialConfig&) const = default;
};

struct TerminalConfig {
    std::uint32_t buffer_mb = 8;

    bool operator==(const TerminalConfig&) const = default;
};

struct PlatformConfig {
    std::optional<std::string> console_url;
    std::optional<std::string> download_url;

    bool operator==(const PlatformConfig&) const = default;
};

struct MemoryConfig {
    std::optional<std::uint64_t> max_entries;
    std::optional<std::uint64_t> max_bytes;
    std::optional<std::uint64_t> retention_days;

    bool operator==(const MemoryConfig&) const = default;
};

inline constexpr std::uint64_t DEFAULT_EVIDENCE_DAYS = 30;
inline constexpr std::uint64_t DEFAULT_RUNS_DAYS = 90;

struct RetentionConfig {
    std::optional<std::uint64_t> evidence_days;
    std::optional<std::uint64_t> runs_days;

    /// (evidence_days, runs_days): each as configured when set and not 0, else 30 and 90.
    std::pair<std::uint64_t, std::uint64_t> effective() const;

    bool operator==(const RetentionConfig&) const = default;
};

/// The whole configuration. Default-constructs to the built-in defaults (which, unlike the
/// file template, leave the platform URLs unset).
struct Config {
    ServerConfig server;
    SerialConfig serial;
    TerminalConfig terminal;
    PlatformConfig platform;
    MemoryConfig memory;
    RetentionConfig retention;

    bool operator==(const Config&) const = default;
};

/// One section's accepted keys, for the unknown-key warnings.
struct KnownConfigSection {
    std::string_view section;
    std::span<const std::string_view> keys;
};

namespace config_keys {
inline constexpr std::array<std::string_view, 8> SERVER = {
    "host",       "port",      "name",        "device_token",
    "auth_token", "relay_url", "relay_token", "proxy_secret"};
inline constexpr std::array<std::string_view, 2> SERIAL = {"default_baud_rate",
                                                           "default_timeout_ms"};
inline constexpr std::array<std::string_view, 1> TERMINAL = {"buffer_mb"};
inline constexpr std::array<std::string_view, 2> PLATFORM = {"console_url", "download_url"};
inline constexpr std::array<std::string_view, 3> MEMORY = {"max_entries", "max_bytes",
                                                           "retention_days"};
inline constexpr std::array<std::string_view, 2> RETENTION = {"evidence_days", "runs_days"};
}  // namespace config_keys

/// The six sections in file order, each with its accepted keys.
inline constexpr std::array<KnownConfigSection, 6> KNOWN_CONFIG_KEYS = {{
    {"server", config_keys::SERVER},
    {"serial", config_keys::SERIAL},
    {"terminal", config_keys::TERMINAL},
    {"platform", config_keys::PLATFORM},
    {"memory", config_keys::MEMORY},
    {"retention", config_keys::RETENTION},
}};

/// The accepted keys of a section, or nothing when `section` is not one of the six.
std::optional<std::span<const std::string_view>> known_config_keys(std::string_view section);

/// Reads a whole file as text.
Result<std::string> read_text_file(const std::filesystem::path& path);

/// The typed read of configuration text: exactly one YAML document holding a mapping of
/// sections; unknown keys are ignored, duplicates, wrong types and out-of-range numbers are
/// errors. Checks no values.
Result<Config> parse_config(std::string_view text);

/// parse_config, then the one value check: server.port must not be 0.
Result<Config> load_config_text(std::string_view text);

/// Reads the file and runs load_config_text on it; I/O and reader errors are returned as is.
Result<Config> load_config_file(const std::filesystem::path& path);

/// The saved form: all six sections in order, unset server credentials and relay settings
/// left out, every other unset value written as null. No comments.
Result<std::string> serialize_config(const Config& config);

class SharedConfig;

/// A copy of the whole current record, taken under the read lock.
Config server_config_snapshot(const SharedConfig& shared);

/// Replaces the shared record with `config`. When `save` is set and a config path is known,
/// the record is first written there in the saved form; if that fails the shared record stays
/// as it was and the error is "failed to serialize config: {cause}" or "failed to persist
/// config to {path}: {cause}". The write lock is held through the save, so a save and its
/// replacement are one step for readers.
Result<void> persist_config(SharedConfig& shared, Config config, bool save = true);

/// The running agent's configuration and the path it is saved to.
class SharedConfig {
  public:
    SharedConfig() = default;
    explicit SharedConfig(Config config) : config_(std::move(config)) {}
    SharedConfig(const SharedConfig&) = delete;
    SharedConfig& operator=(const SharedConfig&) = delete;

    /// Sets the file that persist_config saves to.
    void set_config_path(std::filesystem::path path);
    /// A copy of the save path; unset until set_config_path.
    std::optional<std::filesystem::path> config_path() const;
    /// What `read` returns for the current record, called under the read lock: for a reader
    /// that needs a few values rather than a copy of the whole record.
    template <class Read>
    auto read(Read&& read) const {
        std::shared_lock lock(mutex_);
        return std::forward<Read>(read)(static_cast<const Config&>(config_));
    }

  private:
    friend Config server_config_snapshot(const SharedConfig& shared);
    friend Result<void> persist_config(SharedConfig& shared, Config config, bool save);

    // Lock order: mutex_ (write) before path_mutex_; path_mutex_ only while copying the path.
    mutable std::shared_mutex mutex_;
    Config config_;
    mutable std::mutex path_mutex_;
    std::optional<std::filesystem::path> config_path_;
};

}  // namespace tarnwick
