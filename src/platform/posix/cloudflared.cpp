// POSIX tunnel platform: the Linux release asset and the system-wide cloudflared folders.
#include "platform/cloudflared.h"

namespace tarnwick::platform {

const std::string_view CLOUDFLARED_RELEASE_ASSET = "cloudflared-linux-amd64";

std::vector<std::filesystem::path> origin_certificate_source_folders() {
    return {"/etc/cloudflared", "/usr/local/etc/cloudflared"};
}

const bool RUNS_FIX_TUNNEL_SCRIPT = false;

}  // namespace tarnwick::platform
