// Win32 tunnel platform: the Windows release asset and the service profiles' cloudflared
// folders under the system's Windows folder.
#include "platform/cloudflared.h"

#include <windows.h>

#include <string>

namespace tarnwick::platform {

const std::string_view CLOUDFLARED_RELEASE_ASSET = "cloudflared-windows-amd64.exe";

namespace {

std::filesystem::path windows_dir() {
    wchar_t buffer[MAX_PATH + 1] = {};
    UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows");
    return std::filesystem::path(std::wstring(buffer, n));
}

}  // namespace

std::vector<std::filesystem::path> origin_certificate_source_folders() {
    const auto windows = windows_dir();
    return {
        windows / L"ServiceProfiles" / L"LocalService" / L".cloudflared",
        windows / L"ServiceProfiles" / L"NetworkService" / L".cloudflared",
        windows / L"System32" / L"config" / L"systemprofile" / L".cloudflared",
    };
}

const bool RUNS_FIX_TUNNEL_SCRIPT = true;

}  // namespace tarnwick::platform
