// The known-hosts store and the host-key check.
#include "tools/ssh/known_hosts.h"

#include <system_error>

#include <openssl/sha.h>
#include <spdlog/spdlog.h>

#include "command-core/config.h"
#include "files/atomic.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/paths.h"
#include "text/base64.h"

namespace tarnwick::ssh {

namespace {

/// Serialises every check of the process: read, decision and write are one unit.
std::mutex known_hosts_lock;

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";

}  // namespace

std::filesystem::path known_hosts_path() {
    return data_dir() / KNOWN_HOSTS_FILE;
}

Result<nlohmann::json> load_known_hosts(const std::filesystem::path& path) {
    // Only a regular file is read, and its open never waits: the check reads under the
    // process-wide lock, so a FIFO in the store's place would hold every connect.
    auto read = read_text_file(path);
    if (!read && read.error().kind == ErrorKind::NotFound) return nlohmann::json::object();
    if (!read) return std::unexpected(read.error());
    const std::string& text = *read;
    // The JSON parser skips a byte-order mark; the store must not start with one.
    if (text.starts_with(UTF8_BOM)) return std::unexpected(Error("byte-order mark in store"));
    try {
        auto parsed = nlohmann::json::parse(text);
        if (!parsed.is_object()) return std::unexpected(Error("store is not a JSON object"));
        return parsed;
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(Error(e.what()));
    }
}

std::string host_key_fingerprint(std::string_view key_blob) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(key_blob.data()), key_blob.size(), digest);
    std::string b64 =
        base64_encode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
    while (!b64.empty() && b64.back() == '=') b64.pop_back();
    return "SHA256:" + b64;
}

HostKeyVerdict check_host_key(const std::filesystem::path& path, const std::string& identity,
                              std::string_view key_blob) {
    std::string fp = host_key_fingerprint(key_blob);
    static const auto logger = component_logger("ssh");
    std::lock_guard lock(known_hosts_lock);
    auto store = load_known_hosts(path);
    if (!store) return HostKeyStoreUnreadable{};
    auto it = store->find(identity);
    if (it != store->end() && it->is_string()) {
        const auto& old = it->get_ref<const std::string&>();
        if (old == fp) return HostKeyAccepted{};
        logger->warn("[tarnwick-agent] ssh: host key CHANGED for {} (old={}, new={}) — refused",
                     identity, old, fp);
        return HostKeyChanged{old, fp};
    }
    logger->info("[tarnwick-agent] ssh: TOFU trust {} fp={}", identity, fp);
    (*store)[identity] = fp;
    std::string text;
    try {
        text = compact_json(*store);
    } catch (const nlohmann::json::exception&) {
        text = "{}";
    }
    if (auto written = atomic_write(path, AclHardening::BestEffort, text); !written)
        logger->warn("[tarnwick-agent] ssh: could not pin the host key of {} in {}: {}", identity,
                     path.string(), written.error().text());
    return HostKeyAccepted{};
}

}  // namespace tarnwick::ssh
