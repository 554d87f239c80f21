// POSIX forms of the agent process's platform needs.
#include "platform/agent_process.h"

#include <cstdlib>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>

#include "platform/posix/child_keeper.h"
#include "platform/posix/child_spawn.h"

namespace tarnwick::platform {

const bool LISTENER_REUSE_ADDRESS = true;

namespace {

// How far the keeper's guarantee goes, for the start-up log.
std::string_view keeper_coverage_text(KeeperCoverage coverage) {
    switch (coverage) {
        case KeeperCoverage::Reports:
            return "what children start dies with the agent too (the system reports each new "
                   "process)";
        case KeeperCoverage::ControlGroup:
            return "what children start dies with the agent too (it stays in a control group of "
                   "the agent's own)";
        case KeeperCoverage::Look:
            break;
    }
    return "what children start dies with the agent too, but a process detached just before a "
           "kill of the agent may outlive it (no reports of new processes and no control group "
           "of the agent's own here)";
}

}  // namespace

// The dynamic loader reads only the paths the system and the program were built with.
void limit_library_search() {}

std::vector<std::string> create_child_reaper_job() {
    // The keeper is forked first, while the main thread is still the only one: becoming the
    // subreaper starts the reaper thread.
    auto keeper = start_child_keeper();
    std::vector<std::string> lines;
    if (auto r = become_child_subreaper(); !r) {
        lines.push_back("child-reaper job: subreaper unavailable — orphans possible: " +
                        r.error().message);
    } else {
        lines.emplace_back("child-reaper job: active — children die with the agent");
    }
    if (keeper) {
        lines.push_back(fmt::format("child keeper: active (pid {}) — {}", child_keeper_pid(),
                                    keeper_coverage_text(child_keeper_coverage())));
    } else {
        lines.push_back("child keeper: unavailable — what children start may outlive the agent: " +
                        keeper.error().message);
    }
    return lines;
}

void end_child_processes() {
    kill_all_descendants(child_keeper_pid());
}

bool run_service_dispatcher(std::string_view, std::function<void(std::vector<std::string>)>) {
    // No service control manager here: the call fails at once, as it does on Windows for a
    // process that was not started as a service.
    return false;
}

void set_process_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::uint32_t current_process_id() {
    return static_cast<std::uint32_t>(::getpid());
}

}  // namespace tarnwick::platform
