// What the browser server's processes listen on, read from /proc as root: the process tree
// below a pid, the TCP ports and the Unix socket paths its processes listen on (their sockets'
// inodes looked up among the listening rows of the kernel's tables), and the resident memory of
// a process.
#pragma once

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "support/browser_install.h"
#include "support/temp_dir.h"

namespace tarnwick::test {

/// The parent of a process, from its stat line; 0 when it is gone.
inline int parent_of(int pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    int parent = 0;
    rest >> state >> parent;
    return parent;
}

/// `root` and every process below it.
inline std::set<int> tree_of(int root) {
    std::set<int> tree{root};
    for (bool grew = true; grew;) {
        grew = false;
        for (const auto& [pid, line] : processes_with("")) {
            if (!tree.contains(pid) && tree.contains(parent_of(pid)))
                grew = tree.insert(pid).second;
        }
    }
    return tree;
}

/// The inodes of the sockets the processes hold.
inline std::set<std::string> socket_inodes_of(const std::set<int>& pids) {
    std::set<std::string> inodes;
    for (const int pid : pids) {
        std::error_code ec;
        for (const auto& fd :
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
            const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
            if (target.starts_with("socket:[")) inodes.insert(target.substr(8, target.size() - 9));
        }
    }
    return inodes;
}

/// The TCP ports the processes listen on, on any address of either family.
inline std::set<unsigned short> listening_ports(const std::set<int>& pids) {
    const std::set<std::string> inodes = socket_inodes_of(pids);
    std::set<unsigned short> ports;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::istringstream rows(read_file(table));
        std::string line;
        while (std::getline(rows, line)) {
            std::istringstream row(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            row >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
                timeout >> inode;
            if (state == "0A" && inodes.contains(inode))
                ports.insert(static_cast<unsigned short>(
                    std::stoul(local.substr(local.find(':') + 1), nullptr, 16)));
        }
    }
    return ports;
}

/// The Unix stream sockets the processes listen on: their paths ("@name" for an abstract one,
/// "" for one without a name).
inline std::set<std::string> listening_unix_paths(const std::set<int>& pids) {
    const std::set<std::string> inodes = socket_inodes_of(pids);
    std::set<std::string> paths;
    std::istringstream rows(read_file("/proc/net/unix"));
    std::string line;
    std::getline(rows, line);
    while (std::getline(rows, line)) {
        std::istringstream row(line);
        std::string slot, references, protocol, flags, type, state, inode, path;
        row >> slot >> references >> protocol >> flags >> type >> state >> inode >> path;
        // __SO_ACCEPTCON in the flags: a listener.
        if (inodes.contains(inode) && (std::stoul(flags, nullptr, 16) & 0x10000u) != 0)
            paths.insert(path);
    }
    return paths;
}

/// The resident memory of process `pid` in kB; 0 when it is gone.
inline long resident_kb_of(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return 0;
}

}  // namespace tarnwick::test
