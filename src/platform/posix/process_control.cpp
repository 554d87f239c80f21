// POSIX: `ping -c 1 -W`, the tree kill through the group the pid leads (or, where that group
// holds a process the agent never ends, one by one) and its descendants in /proc, and the kill
// by name through /proc.
#include "platform/process_control.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "platform/posix/child_keeper.h"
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

// Why a kill by name never ends the agent's line.
constexpr std::string_view LINEAGE_REFUSAL =
    "the system's first process and the agent's own line are never ended";
// Why a kill never ends the agent or its helpers; the same words as the refusal of its pid.
constexpr std::string_view AGENT_REFUSAL = "that is the agent itself";

std::string first_line_of(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// Whether `pid` goes by `name`: its command name, which the process list shows (for a program
// started through a link, the link's name), or its executable's file name.
bool process_named(pid_t pid, std::string_view name) {
    const std::string dir = "/proc/" + std::to_string(pid);
    if (first_line_of(dir + "/comm") == name) return true;
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink(dir + "/exe", ec);
    if (ec) return false;
    std::string file = exe.filename().string();
    if (file.ends_with(DELETED_SUFFIX)) file.resize(file.size() - DELETED_SUFFIX.size());
    return file == name;
}

bool contains(const std::vector<std::uint32_t>& pids, pid_t pid) {
    return std::find(pids.begin(), pids.end(), static_cast<std::uint32_t>(pid)) != pids.end();
}

/// The processes no kill ends: the system's first one, the agent's line and its helpers.
struct Untouchable {
    std::vector<std::uint32_t> lineage = agent_lineage();
    std::vector<std::uint32_t> helpers = agent_helpers();

    /// Why `pid` is never ended; none when it may be.
    std::optional<std::string_view> refusal(pid_t pid) const {
        if (contains(helpers, pid) ||
            (!lineage.empty() && lineage.front() == static_cast<std::uint32_t>(pid)))
            return AGENT_REFUSAL;
        if (pid == 1 || contains(lineage, pid)) return LINEAGE_REFUSAL;
        return std::nullopt;
    }

    /// Whether process group `pgid` holds one of them.
    bool in_group(pid_t pgid) const {
        for (const auto* pids : {&lineage, &helpers}) {
            for (std::uint32_t pid : *pids) {
                const auto st = read_proc_stat(static_cast<pid_t>(pid));
                if (st && st->pgrp == pgid) return true;
            }
        }
        return false;
    }
};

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

std::vector<std::uint32_t> agent_helpers() {
    const pid_t keeper = child_keeper_pid();
    if (keeper <= 0) return {};
    return {static_cast<std::uint32_t>(keeper)};
}

Result<void> signal_process_tree(std::uint32_t pid, bool force) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX))
        return fail(Error::from_errno(ESRCH));
    const auto root = static_cast<pid_t>(pid);
    const int sig = force ? SIGKILL : SIGTERM;
    // Gathered before anything is signalled: an ended parent's children move elsewhere.
    const Untouchable untouchable;
    if (untouchable.refusal(root)) return fail(Error::from_errno(EPERM));
    const auto descendants = descendants_of(root);
    // kill(-1) would reach every process; a group that holds the agent, a helper or an
    // ancestor would take them along.
    const bool whole_group = root > 1 && ::getpgid(root) == root && !untouchable.in_group(root);
    if (::kill(whole_group ? -root : root, sig) < 0) return fail(Error::from_errno(errno));
    for (pid_t d : descendants) {
        if (!untouchable.refusal(d)) (void)::kill(d, sig);
    }
    return {};
}

Result<NameKillReport> signal_processes_named(std::string_view name, bool force) {
    std::vector<pid_t> matches;
    const bool listed = for_each_process([&](const ProcStat& st) {
        // A process that has ended already (a zombie keeps its name) or a kernel thread,
        // which ignores signals: "killed" would be untrue.
        if (st.state == 'Z' || st.state == 'X' || (st.flags & PROC_KERNEL_THREAD) != 0) return;
        if (process_named(st.pid, name)) matches.push_back(st.pid);
    });
    if (!listed)
        return fail(
            Error("cannot read /proc: " + Error::from_errno(errno).message, ErrorKind::NotFound));
    NameKillReport report;
    const int sig = force ? SIGKILL : SIGTERM;
    const Untouchable untouchable;
    for (pid_t pid : matches) {
        const auto id = static_cast<std::uint32_t>(pid);
        if (const auto refusal = untouchable.refusal(pid)) {
            report.refused.push_back({id, std::string(*refusal)});
        } else if (::kill(pid, sig) == 0) {
            report.signalled.push_back(id);
        } else if (errno == EPERM) {
            report.refused.push_back({id, Error::from_errno(EPERM).message});
        }
    }
    return report;
}

}  // namespace tarnwick::platform
