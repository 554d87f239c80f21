// Whether a program runs: the comm names of /proc.
#include <dirent.h>

#include <fstream>
#include <string>

#include "platform/process_list.h"

namespace tarnwick::platform {

bool program_running(std::string_view name) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return false;
    bool found = false;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string pid = entry->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream comm("/proc/" + pid + "/comm");
        std::string line;
        // The kernel keeps the first 15 bytes of the name.
        if (std::getline(comm, line) && line == name.substr(0, 15)) {
            found = true;
            break;
        }
    }
    ::closedir(dir);
    return found;
}

}  // namespace tarnwick::platform
