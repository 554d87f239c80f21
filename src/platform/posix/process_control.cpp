// POSIX: `ping -c 1 -W`, the tree kill through the group the pid leads and its descendants
// in /proc, and the kill by executable name through /proc.
#include "platform/process_control.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/child_spawn.h"

namespace tarnwick::platform {

namespace {

// Most ancestors `agent_lineage` walks through.
constexpr int LINEAGE_MAX_DEPTH = 4096;

// What the kernel appends to the link of an executable whose file was removed.
constexpr std::string_view DELETED_SUFFIX = " (deleted)";

// Every process descended from `root`, parents before their children.
std::vector<pid_t> descendants_of(pid_t root) {
    std::unordered_map<pid_t, std::vector<pid_t>> children;
    for_each_process([&](const ProcStat& st) { children[st.ppid].push_back(st.pid); });
    std::vector<pid_t> found;
    std::unordered_set<pid_t> seen{root};
    std::vector<pid_t> parents{root};
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const auto it = children.find(parents[i]);
        if (it == children.end()) continue;
        for (pid_t child : it->second) {
            if (!seen.insert(child).second) continue;
            found.push_back(child);
            parents.push_back(child);
        }
    }
    return found;
}

// Whether the file name of `pid`'s executable is `name`. When the link cannot be read for
// lack of rights, the kernel's command name stands in for it.
bool executable_named(pid_t pid, std::string_view name) {
    const std::string dir = "/proc/" + std::to_string(pid);
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (!ec) {
        std::string file = exe.filename().string();
        if (file.ends_with(DELETED_SUFFIX)) file.resize(file.size() - DELETED_SUFFIX.size());
        return file == name;
    }
    if (ec != std::errc::permission_denied && ec != std::errc::operation_not_permitted)
        return false;
    std::ifstream comm(dir + "/comm");
    std::string command;
    return std::getline(comm, command) && command == name;
}

// Whether `pid` is the first process of the system or one of `lineage`.
bool untouchable(pid_t pid, const std::vector<std::uint32_t>& lineage) {
    return pid == 1 || std::find(lineage.begin(), lineage.end(), static_cast<std::uint32_t>(pid)) !=
                           lineage.end();
}

}  // namespace

std::vector<std::uint32_t> agent_lineage() {
    std::vector<std::uint32_t> lineage;
    pid_t pid = ::getpid();
    // Each step goes to a parent, so ids never repeat; the bound only guards a /proc that lies.
    for (int depth = 0; pid > 0 && depth < LINEAGE_MAX_DEPTH; ++depth) {
        lineage.push_back(static_cast<std::uint32_t>(pid));
        if (pid == 1) break;
        const auto st = read_proc_stat(pid);
        if (!st) break;
        pid = st->ppid;
    }
    return lineage;
}

std::vector<std::string> ping_args(std::string_view host, std::uint32_t timeout_secs) {
    return ping_args_posix(host, timeout_secs);
}

Result<void> signal_process_tree(std::uint32_t pid, bool force) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return fail(Error::from_errno(ESRCH));
    const auto root = static_cast<pid_t>(pid);
    const int sig = force ? SIGKILL : SIGTERM;
    // Gathered before anything is signalled: an ended parent's children move elsewhere.
    const auto lineage = agent_lineage();
    if (untouchable(root, lineage)) return fail(Error::from_errno(EPERM));
    const auto descendants = descendants_of(root);
    // kill(-1) would reach every process; the agent's own group would take the agent along.
    const bool leads_group = root > 1 && ::getpgid(root) == root && ::getpgrp() != root;
    if (::kill(leads_group ? -root : root, sig) < 0) return fail(Error::from_errno(errno));
    for (pid_t d : descendants) {
        if (!untouchable(d, lineage)) (void)::kill(d, sig);
    }
    return {};
}

Result<NameKillReport> signal_processes_named(std::string_view name, bool force) {
    std::vector<pid_t> matches;
    const bool listed = for_each_process([&](const ProcStat& st) {
        if (executable_named(st.pid, name)) matches.push_back(st.pid);
    });
    if (!listed)
        return fail(
            Error("cannot read /proc: " + Error::from_errno(errno).message, ErrorKind::NotFound));
    NameKillReport report;
    const int sig = force ? SIGKILL : SIGTERM;
    const auto lineage = agent_lineage();
    for (pid_t pid : matches) {
        if (untouchable(pid, lineage)) {
            report.refused.push_back(static_cast<std::uint32_t>(pid));
            report.refusal = "the system's first process and the agent's own line are never ended";
        } else if (::kill(pid, sig) == 0) {
            report.signalled.push_back(static_cast<std::uint32_t>(pid));
        } else if (errno == EPERM) {
            report.refused.push_back(static_cast<std::uint32_t>(pid));
            report.refusal = Error::from_errno(EPERM).message;
        }
    }
    return report;
}

}  // namespace tarnwick::platform
