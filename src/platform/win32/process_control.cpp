// Windows: `ping -n 1 -w`; tree and name kills go through taskkill (spawn.h).
#include "platform/process_control.h"

namespace tarnwick::platform {

std::vector<std::string> ping_args(std::string_view host, std::uint32_t timeout_secs) {
    return ping_args_windows(host, timeout_secs);
}

Result<void> signal_process_tree(std::uint32_t, bool) {
    return fail("process signals are not a Windows facility: use taskkill /T");
}

Result<NameKillReport> signal_processes_named(std::string_view, bool) {
    return fail("process signals are not a Windows facility: use taskkill /IM");
}

}  // namespace tarnwick::platform
