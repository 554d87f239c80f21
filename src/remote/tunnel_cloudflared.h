// The cloudflared program as the tunnel uses it: the pinned, digest-checked download that
// places it in the components folder, the digest check of a copy already there (a build
// without a pin never downloads and uses an installed copy unverified), the commands
// provisioning runs (login, list, create, route), the readers of their output, and the copy of
// the origin certificate from a system profile into the agent's own profile.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick {

/// The pinned cloudflared release.
inline constexpr std::string_view CLOUDFLARED_VERSION = "2026.8.3";
/// The SHA-256 of that release's asset for this build's platform, as the build was configured
/// (TARNWICK_CLOUDFLARED_SHA256, lower case); empty when the build pins nothing.
extern const std::string_view CLOUDFLARED_PINNED_SHA256;
/// A payload of this many bytes or fewer is refused.
inline constexpr std::uint64_t CLOUDFLARED_SIZE_FLOOR = 1'000'000;
/// Bound of one download request.
inline constexpr std::chrono::seconds CLOUDFLARED_DOWNLOAD_TIMEOUT{300};
/// Host and path prefix of the public release download.
inline constexpr std::string_view CLOUDFLARED_RELEASE_BASE =
    "https://github.com/cloudflare/cloudflared/releases/download/";
/// Appended to the configured release site for the mirror candidate (with the platform's
/// executable suffix).
inline constexpr std::string_view CLOUDFLARED_MIRROR_PATH = "/tarnwick-agent/cloudflared";
/// Wait for one provisioning command. The commands have no time-out of their own; the bound
/// only keeps the deadline arithmetic finite.
inline constexpr std::chrono::hours CLOUDFLARED_COMMAND_WAIT{24};
/// Byte limit of each stream in the create diagnostics.
inline constexpr std::size_t CREATE_DIAGNOSTICS_MAX_BYTES = 300;

/// Where cloudflared comes from and what it must hash to.
struct CloudflaredSource {
    /// The public release candidate.
    std::string release_url;
    /// The pinned SHA-256, 64 hexadecimal characters; empty when there is no pin.
    std::string pinned_sha256;

    /// A pin is set: downloads are allowed and every copy is checked against it.
    bool pinned() const { return !pinned_sha256.empty(); }
};

/// The built-in source: the public release of CLOUDFLARED_VERSION for this platform and the
/// build's pin. Builds with test hooks take TARNWICK_TEST_CLOUDFLARED_URL and
/// TARNWICK_TEST_CLOUDFLARED_SHA256 from the environment instead.
CloudflaredSource default_cloudflared_source();

/// The public release URL of CLOUDFLARED_VERSION for this platform's asset.
std::string public_cloudflared_url();

/// `download_url` without its trailing '/' characters, followed by the mirror path.
std::string cloudflared_mirror_url(std::string_view download_url);

/// The candidates in the order they are tried: the release URL, then the mirror when
/// `download_url` is set and not blank.
std::vector<std::string> cloudflared_candidates(const CloudflaredSource& source,
                                                const std::optional<std::string>& download_url);

/// Lower-case hexadecimal text of `bytes`, two digits per byte.
std::string hex_lower(std::string_view bytes);

/// hex_lower of the SHA-256 digest of `bytes`.
std::string sha256_hex(std::string_view bytes);

/// hex_lower of the SHA-256 digest of a file's content, read in pieces.
Result<std::string> file_sha256_hex(const std::filesystem::path& path);

/// True when `pinned` is 64 hexadecimal characters and equals `computed` ignoring ASCII case.
bool digest_matches(std::string_view computed, std::string_view pinned);

/// Writes `payload` to `target` (creating its folders) only when its digest matches `pinned`;
/// the error texts of the guarded write otherwise.
Result<void> verify_and_write_cloudflared(const std::filesystem::path& target,
                                          std::string_view payload, std::string_view pinned);

/// Checks a present cloudflared against the pinned digest: nothing when it matches, else the
/// reason ("want {pinned}, got {digest}" or "unreadable: {error}").
Result<void> check_cloudflared_digest(const std::filesystem::path& target, std::string_view pinned);

/// Makes sure `target` holds the pinned cloudflared: a present file whose digest matches is
/// kept; a missing one, or one that does not match (logged), is replaced by the first
/// candidate that passes every check. Without a pin nothing is downloaded: a present file is
/// used as it is (one warning per process that it is unverified) and a missing one is an
/// error (its notice logged once per process). Blocking. The error texts end provisioning.
Result<void> ensure_cloudflared(const std::filesystem::path& target,
                                const std::optional<std::string>& download_url,
                                const CloudflaredSource& source);

/// Arguments of the provisioning commands.
std::vector<std::string> cloudflared_login_args(const std::string& api_token);
std::vector<std::string> cloudflared_list_args();
std::vector<std::string> cloudflared_create_args(const std::string& tunnel_name);
std::vector<std::string> cloudflared_route_args(const std::string& tunnel_name,
                                                const std::string& hostname);
/// Arguments the supervisor runs the tunnel with; the run token stays in the tunnel file.
std::vector<std::string> cloudflared_run_args(const std::filesystem::path& tunnel_file);

/// What one command left: whether it started, its exit code and its two streams (decoded
/// as UTF-8 with invalid sequences replaced).
struct CloudflaredRun {
    bool started = false;
    int exit_code = -1;
    std::string out;
    std::string err;

    /// Started and exited with code 0.
    bool success() const { return started && exit_code == 0; }
};

/// Runs `program` with `args` to its end with both streams captured. Blocking.
CloudflaredRun run_cloudflared(const std::filesystem::path& program,
                               const std::vector<std::string>& args);

/// The first 36 bytes of `text` that read as a UUID (8-4-4-4-12 hexadecimal digits), unchanged.
std::optional<std::string> find_uuid(std::string_view text);

/// The id of the `tunnel list` row whose second column is `tunnel_name`: the first such row
/// whose first column holds a UUID.
std::optional<std::string> tunnel_id_from_list(std::string_view list_output,
                                               std::string_view tunnel_name);

/// "create_out={} create_err={}" with each stream cut to 300 bytes.
std::string create_diagnostics(const CloudflaredRun& create);

/// Where the origin certificate is looked for and where it goes.
struct CertificateFolders {
    /// The agent's own `.cloudflared` folder (the empty path when the profile is unknown).
    std::filesystem::path destination;
    /// System profiles' `.cloudflared` folders, in search order.
    std::vector<std::filesystem::path> sources;
};

/// The profile folder (USERPROFILE on Windows, HOME on POSIX) when set and valid text.
std::optional<std::string> user_profile_dir();

/// The agent's profile's `.cloudflared` and the platform's system profiles. Builds with test
/// hooks take TARNWICK_TEST_CLOUDFLARED_CERT_DEST and TARNWICK_TEST_CLOUDFLARED_CERT_SOURCES
/// (folders separated by the PATH separator) from the environment instead.
CertificateFolders default_certificate_folders();

/// Copies cert.pem and the source's ".json" files from the first source whose cert.pem the
/// agent may adopt (platform::read_certificate_source_file: no link followed, a regular file of
/// the system or the profile's account), unless the destination already has one; each into a
/// private file of a fresh name put in place. Logs the outcome and each file refused.
void copy_origin_certificate(const CertificateFolders& folders);

}  // namespace tarnwick
