// The platform-neutral part of the serial-port layer: reading a /sys/class/tty-like folder.
#include "platform/serial.h"

#include <algorithm>
#include <system_error>

namespace tarnwick::platform {

std::vector<std::string> tty_ports_in(const std::filesystem::path& class_tty,
                                      const std::filesystem::path& dev_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(class_tty, ec);
    // A folder that cannot be opened skips the loop; an error midway ends it, keeping the names
    // found so far.
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code exists_ec;
        // The separate error code lets a failed check skip just this entry.
        if (std::filesystem::exists(it->path() / "device", exists_ec))
            names.push_back(it->path().filename().string());
    }
    // Directory order is unspecified; this order is by character, so ttyS10 comes before ttyS2.
    std::sort(names.begin(), names.end());
    std::vector<std::string> ports;
    ports.reserve(names.size());
    for (const auto& name : names) ports.push_back((dev_dir / name).generic_string());
    return ports;
}

}  // namespace tarnwick::platform
