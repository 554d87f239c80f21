// POSIX stand-in for the agent's registry key: a key file holding `reg query` style lines,
//     HKEY_LOCAL_MACHINE\SOFTWARE\Tarnwick\Agent
//         InstallDir    REG_SZ    /opt/tarnwick
// A query "succeeds" when the file exists and mentions the value's name.
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "platform/registry.h"

namespace tarnwick::platform {

std::optional<std::string> reg_query_agent_value(std::string_view name) {
    const char* env = std::getenv("TARNWICK_REGISTRY_FILE");
    std::string path = env ? env : "/etc/tarnwick/agent.reg";
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    if (out.find(name) == std::string::npos) return std::nullopt;
    return out;
}

}  // namespace tarnwick::platform
