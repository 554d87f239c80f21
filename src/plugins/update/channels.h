// The two release channels and the update check: the release site's version document, the
// npm registry's dist-tags and version document, the merge of both into one check outcome,
// and the reply of the update status route with its 30-second reuse of the last outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "files/filelog.h"
#include "plugins/update/markers.h"

namespace tarnwick::update {

/// The package name of the agent's releases on the npm registry.
inline constexpr std::string_view NPM_PACKAGE = "tarnwick-agent";
/// The public npm registry's API host.
inline constexpr std::string_view NPM_REGISTRY_HOST = "registry.npmjs.org";
/// Whole-request time-out of every channel request.
inline constexpr std::chrono::seconds CHANNEL_TIMEOUT{15};
/// How long a completed check is served again.
inline constexpr std::uint64_t CHECK_REUSE_SECONDS = 30;
/// Largest JSON document read from a channel.
inline constexpr std::uint64_t MAX_DOCUMENT_BYTES = 1024 * 1024;

/// "https://registry.npmjs.org"; in builds with test hooks TARNWICK_TEST_NPM_REGISTRY (a base
/// URL) replaces it.
std::string npm_registry_base();

/// The configured release site with every trailing "/" removed, then "/api/version".
std::string version_document_url(std::string_view download_url);

/// The refusal of a release site that is neither https nor plain http to a loopback host:
/// "refusing non-https release site: {download_url}"; nothing for an acceptable site or a
/// text that is no URL at all (its request fails on its own).
std::optional<std::string> insecure_site_refusal(std::string_view download_url);

/// True for https URLs and for plain http to "127.0.0.1", "localhost" or "::1".
bool secure_or_loopback(std::string_view url);

/// The registry tarball of `version`: "{base}/{package}/-/{package}-{version}.tgz".
std::string npm_tarball_url(std::string_view registry_base, std::string_view version);

/// The member `key` of a JSON object when it is a string, else the empty text.
std::string string_member(const nlohmann::json& object, std::string_view key);

/// Why a JSON document could not be had.
struct FetchError {
    enum class Stage { Build, Send, Body } stage;
    /// The HTTP client's or the JSON reader's text.
    std::string message;
};

/// GETs `url` (CHANNEL_TIMEOUT) and reads the body as JSON whatever the status. Blocking.
std::expected<nlohmann::json, FetchError> fetch_json(const std::string& url);

/// A release the registry offers beyond the version to beat.
struct RegistryRelease {
    std::string version;
    /// The whole `dist.integrity` text.
    std::string integrity;
};

/// The registry's answer: an error, a newer release with a SHA-512 integrity entry, or (both
/// empty) nothing newer.
struct RegistryCheck {
    std::optional<std::string> error;
    std::optional<RegistryRelease> newer;
};

/// Asks the registry at `registry_base` for a release newer than `to_beat`. Blocking.
RegistryCheck check_registry(std::string_view registry_base, std::string_view to_beat);

/// One check outcome from the site's outcome and the registry's answer, at `now` seconds.
UpdateCheckCache merge_channel_outcomes(const UpdateCheckCache& site, const RegistryCheck& registry,
                                        std::uint64_t now);

/// Where the update check reads its state and whom it asks.
struct UpdateCheckEnv {
    std::filesystem::path etc;
    std::filesystem::path logs;
    std::filesystem::path busy_marker;
    std::string registry_base;
    UpdateCheckSlot* slot = nullptr;
    UnixClock clock = system_unix_seconds;
};

/// The agent's own folders, marker, registry and the process-wide slot.
UpdateCheckEnv default_update_check_env();

/// The reply of the update status route for the configured `download_url` (never fails;
/// problems are reported in `error`).
boost::asio::awaitable<nlohmann::json> update_check(std::optional<std::string> download_url,
                                                    UpdateCheckEnv env);

/// update_check with default_update_check_env(): what the web route calls with the
/// `platform.download_url` of its configuration snapshot.
boost::asio::awaitable<nlohmann::json> update_check(std::optional<std::string> download_url);

}  // namespace tarnwick::update
