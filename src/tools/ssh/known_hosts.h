// The SSH host-key trust store: tarnwick-known-hosts.json in the data directory maps a host
// identity (user@host:port) to the SHA-256 fingerprint of that server's host key. A server
// seen for the first time is pinned; a server that later offers another key is refused.
#pragma once

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "command-core/result.h"

namespace tarnwick::ssh {

/// Name of the store file in the data directory.
inline constexpr std::string_view KNOWN_HOSTS_FILE = "tarnwick-known-hosts.json";

/// The store's path: the data directory joined with KNOWN_HOSTS_FILE. Touches no file.
std::filesystem::path known_hosts_path();

/// The whole store: an empty object when the file does not exist; an error when it cannot be
/// read or is not exactly one JSON object (a leading byte-order mark included).
Result<nlohmann::json> load_known_hosts(const std::filesystem::path& path);

/// "SHA256:" and the unpadded Base64 of the SHA-256 digest of a public-key blob in SSH wire
/// encoding.
std::string host_key_fingerprint(std::string_view key_blob);

/// What the check decided.
struct HostKeyAccepted {};
/// The store exists but cannot be read or is not a JSON object.
struct HostKeyStoreUnreadable {};
/// The identity is pinned to another fingerprint.
struct HostKeyChanged {
    std::string pinned;
    std::string offered;
};
using HostKeyVerdict = std::variant<HostKeyAccepted, HostKeyStoreUnreadable, HostKeyChanged>;

/// Checks the server key `key_blob` of `identity` against the store at `path`: the pinned
/// fingerprint accepts silently, an identity without a (text) pin is pinned and logged, an
/// identity pinned to another key is refused and logged. Read, decision and write happen
/// under one process-wide lock; a pin that cannot be written is logged and still accepted.
HostKeyVerdict check_host_key(const std::filesystem::path& path, const std::string& identity,
                              std::string_view key_blob);

}  // namespace tarnwick::ssh
