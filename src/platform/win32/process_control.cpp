// Windows: `ping -n 1 -w`, the agent's ancestors from a process snapshot; tree and name
// kills go through taskkill (spawn.h).
#include "platform/process_control.h"

#include <windows.h>

#include <tlhelp32.h>

#include <algorithm>
#include <unordered_map>

namespace tarnwick::platform {

std::vector<std::uint32_t> agent_lineage() {
    std::vector<std::uint32_t> lineage{static_cast<std::uint32_t>(::GetCurrentProcessId())};
    HANDLE snapshot = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return lineage;
    std::unordered_map<std::uint32_t, std::uint32_t> parent_of;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more;
         more = ::Process32NextW(snapshot, &entry))
        parent_of[entry.th32ProcessID] = entry.th32ParentProcessID;
    ::CloseHandle(snapshot);
    // A parent id may have been reused by an unrelated process; keeping it as well only makes
    // the refusal wider. Repeats end the walk.
    for (;;) {
        const auto it = parent_of.find(lineage.back());
        if (it == parent_of.end() || it->second == 0) break;
        if (std::find(lineage.begin(), lineage.end(), it->second) != lineage.end()) break;
        lineage.push_back(it->second);
    }
    return lineage;
}

std::vector<std::uint32_t> agent_helpers() {
    // The kill-on-close job needs no process of its own.
    return {};
}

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
