// What the Cloudflare tunnel needs of its platform: the name of the cloudflared release asset
// that runs here, the system profiles whose origin certificate the agent may adopt and the
// reading of a file it adopts from them, and whether the optional tunnel repair script (a
// PowerShell script) can run here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

/// File name of the pinned cloudflared release asset for this platform
/// ("cloudflared-windows-amd64.exe" on Windows, "cloudflared-linux-amd64" on Linux).
extern const std::string_view CLOUDFLARED_RELEASE_ASSET;

/// The `.cloudflared` folders of the system's own service profiles, in the order they are
/// searched for an origin certificate. Other users' profiles are never searched.
std::vector<std::filesystem::path> origin_certificate_source_folders();

/// Most bytes of one file adopted from a certificate source folder.
inline constexpr std::uint64_t CERTIFICATE_FILE_MAX_BYTES = 1024 * 1024;

/// The content of `file`, in a certificate source folder, when the agent may adopt it: a regular
/// file with no second name (hard link), opened without following a link at its name (on
/// Windows any reparse point), that belongs to the system (root; SYSTEM, the administrators,
/// TrustedInstaller), to the agent's own account or, in one of the service profiles of
/// origin_certificate_source_folders(), to the account whose profile that is; of at most
/// `max_bytes`. Otherwise an Error whose text names the file and why. Blocking file work.
Result<std::string> read_certificate_source_file(
    const std::filesystem::path& file, std::uint64_t max_bytes = CERTIFICATE_FILE_MAX_BYTES);

/// Whether `scripts/fix-tunnel.ps1` is started at a console start (Windows only; elsewhere
/// the step is skipped with a log line).
extern const bool RUNS_FIX_TUNNEL_SCRIPT;

}  // namespace tarnwick::platform
