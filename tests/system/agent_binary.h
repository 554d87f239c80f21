// Where the system tests find the built agent.
#pragma once

#include <algorithm>
#include <filesystem>
#include <string>

#ifndef TARNWICK_AGENT_BINARY
#error "TARNWICK_AGENT_BINARY must name the built agent"
#endif

namespace tarnwick::test {

/// The built tarnwick-agent.exe. The build names it by its path on the build machine; under
/// wine a path from / is reached through drive Z:.
inline std::filesystem::path agent_binary() {
    std::string path = TARNWICK_AGENT_BINARY;
    if (path.starts_with("/")) {
        std::replace(path.begin(), path.end(), '/', '\\');
        path = "Z:" + path;
    }
    return path;
}

}  // namespace tarnwick::test
