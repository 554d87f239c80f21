// What the Cloudflare tunnel needs of its platform: the name of the cloudflared release asset
// that runs here, the system profiles whose origin certificate the agent may adopt, and whether
// the optional tunnel repair script (a PowerShell script) can run here.
#pragma once

#include <filesystem>
#include <string_view>
#include <vector>

namespace tarnwick::platform {

/// File name of the pinned cloudflared release asset for this platform
/// ("cloudflared-windows-amd64.exe" on Windows, "cloudflared-linux-amd64" on Linux).
extern const std::string_view CLOUDFLARED_RELEASE_ASSET;

/// The `.cloudflared` folders of the system's own service profiles, in the order they are
/// searched for an origin certificate. Other users' profiles are never searched.
std::vector<std::filesystem::path> origin_certificate_source_folders();

/// Whether `scripts/fix-tunnel.ps1` is started at a console start (Windows only; elsewhere
/// the step is skipped with a log line).
extern const bool RUNS_FIX_TUNNEL_SCRIPT;

}  // namespace tarnwick::platform
