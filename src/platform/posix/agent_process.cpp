// POSIX forms of the agent process's platform needs.
#include "platform/agent_process.h"

#include <cstdlib>

#include "platform/child_keeper.h"
#include "platform/process.h"

namespace tarnwick::platform {

const bool LISTENER_REUSE_ADDRESS = true;

std::vector<std::string> create_child_reaper_job() {
    if (auto r = become_child_subreaper(); !r) {
        return {"child-reaper job: subreaper unavailable — orphans possible: " + r.error().message};
    }
    return {"child-reaper job: active — children die with the agent"};
}

bool run_service_dispatcher(std::string_view, std::function<void(std::vector<std::string>)>) {
    // No service control manager here: the call fails at once, as it does on Windows for a
    // process that was not started as a service.
    return false;
}

void set_process_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

}  // namespace tarnwick::platform
