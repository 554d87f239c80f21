// The `ping` argument forms of both platforms (pure, tested everywhere).
#include "platform/process_control.h"

namespace tarnwick::platform {

std::vector<std::string> ping_args_windows(std::string_view host, std::uint32_t timeout_secs) {
    return {"-n", "1", "-w", std::to_string(std::uint64_t{timeout_secs} * 1000), std::string(host)};
}

std::vector<std::string> ping_args_posix(std::string_view host, std::uint32_t timeout_secs) {
    return {"-c", "1", "-W", std::to_string(timeout_secs), std::string(host)};
}

}  // namespace tarnwick::platform
