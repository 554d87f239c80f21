// POSIX child keeper. The death signal each child gets covers that child only; what it starts
// in turn survives the agent. The keeper is a process forked from the agent that learns the
// process group or session of every child (each child reports its own before it runs
// anything, over a socket whose sending end only the agent holds) and every process descended
// from the agent: where the system reports each new process as it starts (to root, in the
// system's own pid and network namespaces), from those reports; elsewhere from a look at the
// process table every few moments, which adopts the groups and sessions the descendants made
// of their own (a detached process starts a session nobody reported). Where the reports do not
// arrive and a control group of the agent's own can be made, the agent moves into one and
// everything it starts is born there and stays there, however it detaches itself. Once the
// socket reaches its end because the agent is gone, the keeper kills every process still in
// one of those groups and sessions, in the agent's control group, and every descendant it
// knows of.
//
// After the fork the keeper makes plain system calls on fixed-size storage only: it never
// allocates or takes a lock that another thread of the agent might have held at the fork.
#include "platform/posix/child_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/cn_proc.h>
#include <linux/connector.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>
#include <fstream>
#include <initializer_list>
#include <mutex>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

/// Groups and sessions the keeper can watch at once; ids of ended ones are dropped, so this
/// bounds the live ones only.
constexpr std::size_t MAX_WATCHED = 4096;
/// How often the keeper drops the ids of groups and sessions that have ended. A process group
/// or session id stays unique while any process is in it; once empty, the number may be
/// reused by an unrelated process much later (after the pid space wrapped). Dropping ended ids
/// promptly keeps the keeper from killing such a stranger.
constexpr int PRUNE_INTERVAL_MS = 2000;
/// Without the system's reports of new processes: how often the keeper looks for groups and
/// sessions of the agent's descendants that it was not told of. A detached process that the
/// agent's end catches before this look is missed.
constexpr int ADOPT_INTERVAL_MS = 500;
/// Released sessions the keeper remembers (the newest ones).
constexpr std::size_t MAX_RELEASED = 64;
/// Processes one look takes in; pids the kernel can hand out (its largest pid_max).
constexpr std::size_t MAX_SCAN = 32768;
constexpr std::size_t PID_LIMIT = 4194304;
/// How long the keeper goes on killing after the agent is gone (processes that are forking
/// or in uninterruptible sleep may take several rounds).
constexpr long KILL_WINDOW_MS = 3000;
/// Pause between two killing rounds.
constexpr long KILL_PAUSE_MS = 10;
/// Longest wait of a starting child for room in the socket to the keeper.
constexpr long REPORT_WAIT_MS = 200;
/// Upper bound of the descriptor sweep when close_range is unavailable.
constexpr int MAX_FD_SWEEP = 65536;
/// The keeper's process name, as ps shows it (at most 15 characters).
constexpr char KEEPER_NAME[] = "tarnwick-keeper";
/// Room for the system's process reports that the keeper has not read yet: a burst of
/// process starts elsewhere on the machine must not overflow it.
constexpr int EVENT_BUFFER_BYTES = 8 << 20;
/// How long the agent waits for the report of its own test process before it concludes that
/// the system's reports do not reach its keeper.
constexpr int EVENT_PROBE_MS = 1000;
/// The link /proc/self/ns/pid of a process in the system's own pid namespace.
constexpr char INITIAL_PID_NAMESPACE[] = "pid:[4026531836]";
/// Pause after taking in the system's reports, so that a burst of them is taken in a few
/// batches; far below what fills the buffer.
constexpr long EVENT_PAUSE_MS = 20;
/// Reports taken in one receive, and the room for each.
constexpr unsigned EVENT_BATCH = 64;
constexpr std::size_t EVENT_BYTES = 256;
/// Room for a path into the control group file system.
constexpr std::size_t GROUP_PATH_BYTES = 1024;
/// The start of the name of the agent's own control group (its pid and a random tag follow).
constexpr char OWN_GROUP_PREFIX[] = "tarnwick-agent-";
/// How many levels of nested control groups (those of agents the agent started) the keeper
/// removes with its own.
constexpr int GROUP_NESTING = 8;
/// How long the keeper tries to remove the agent's control group once its members are killed
/// (they leave it as they finish exiting).
constexpr long GROUP_REMOVAL_MS = 2000;

/// One report on the socket.
struct KeeperRecord {
    std::int32_t id;
    std::int32_t scope;
};

// Serialises start and restart; the forked keeper never touches it.
std::mutex keeper_mutex;
// The sending end (its descriptor number never changes once set) and the running keeper.
std::atomic<int> keeper_send_fd{-1};
std::atomic<pid_t> keeper_process{-1};
std::atomic<KeeperCoverage> keeper_coverage{KeeperCoverage::Look};

/// The agent's control group of its own (cgroup v2): every process the agent starts is born
/// into it and stays there whatever it does (a session of its own, a parent that ended), so
/// that the keeper finds all of them once the agent is gone. Written by the agent, under
/// keeper_mutex, before own_group_made is set; never changed after.
struct OwnGroup {
    char dir[GROUP_PATH_BYTES] = {};
    /// Its member list and its kill switch.
    char procs[GROUP_PATH_BYTES] = {};
    char kill[GROUP_PATH_BYTES] = {};
    /// The member list of the group the agent started in.
    char outer_procs[GROUP_PATH_BYTES] = {};
};
OwnGroup own_group;
std::atomic<bool> own_group_made{false};

long now_ms() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

void pause_ms(long ms) {
    timespec ts{ms / 1000, (ms % 1000) * 1'000'000};
    while (::nanosleep(&ts, &ts) < 0 && errno == EINTR) {
    }
}

/// Writes `text` into the existing file at `path`. Async-signal-safe.
bool write_text(const char* path, const char* text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const auto len = static_cast<ssize_t>(__builtin_strlen(text));
    ssize_t n;
    do {
        n = ::write(fd, text, static_cast<std::size_t>(len));
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    return n == len;
}

/// Moves the calling process into the control group whose member list is `procs`.
/// Async-signal-safe.
bool join_group(const char* procs) {
    return write_text(procs, "0");
}

/// The fields of /proc/<pid>/stat the keeper needs.
struct ProcEntry {
    pid_t pid = 0;
    char state = 0;
    pid_t ppid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

// Reads a decimal number at `p` (after blanks); advances `p`.
bool parse_number(const char*& p, const char* end, long& out) {
    while (p < end && *p == ' ') ++p;
    bool negative = p < end && *p == '-';
    if (negative) ++p;
    if (p >= end || *p < '0' || *p > '9') return false;
    long value = 0;
    while (p < end && *p >= '0' && *p <= '9') value = value * 10 + (*p++ - '0');
    out = negative ? -value : value;
    return true;
}

bool read_entry(int proc_fd, const char* name, pid_t pid, ProcEntry& entry) {
    char path[32];
    std::size_t len = 0;
    while (name[len] != '\0' && len < sizeof path - 6) {
        path[len] = name[len];
        ++len;
    }
    for (const char* s = "/stat"; *s != '\0'; ++s) path[len++] = *s;
    path[len] = '\0';
    int fd = ::openat(proc_fd, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // The fields needed come right after the command name, which is at most 15 bytes.
    char buf[256];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return false;
    const char* end = buf + n;
    // The command name is in parentheses and may itself hold spaces and parentheses; nothing
    // after it does.
    const char* close = nullptr;
    for (const char* p = buf; p < end; ++p)
        if (*p == ')') close = p;
    if (close == nullptr || end - close < 4) return false;
    const char* p = close + 2;
    entry.pid = pid;
    entry.state = *p++;
    long ppid, pgrp, session;
    if (!parse_number(p, end, ppid) || !parse_number(p, end, pgrp) ||
        !parse_number(p, end, session))
        return false;
    entry.ppid = static_cast<pid_t>(ppid);
    entry.pgrp = static_cast<pid_t>(pgrp);
    entry.session = static_cast<pid_t>(session);
    return true;
}

// Calls fn(entry) for every process in /proc.
template <class Fn>
void for_each_process(Fn&& fn) {
    int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc_fd < 0) return;
    alignas(dirent64) char buf[4096];
    for (;;) {
        ssize_t n = ::getdents64(proc_fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + off);
            off += d->d_reclen;
            long pid = 0;
            const char* p = d->d_name;
            while (*p >= '0' && *p <= '9') pid = pid * 10 + (*p++ - '0');
            if (p == d->d_name || *p != '\0' || pid <= 0) continue;
            ProcEntry entry;
            if (read_entry(proc_fd, d->d_name, static_cast<pid_t>(pid), entry)) fn(entry);
        }
    }
    ::close(proc_fd);
}

/// A mark per pid: the agent's descendants as the keeper knows them.
class PidMarks {
  public:
    bool marked(pid_t pid) const {
        const auto p = static_cast<std::size_t>(pid);
        return pid > 0 && p < PID_LIMIT && (bits_[p / 64] >> (p % 64) & 1U) != 0;
    }

    void set(pid_t pid, bool on) {
        const auto p = static_cast<std::size_t>(pid);
        if (pid <= 0 || p >= PID_LIMIT) return;
        if (on)
            bits_[p / 64] |= std::uint64_t{1} << (p % 64);
        else
            bits_[p / 64] &= ~(std::uint64_t{1} << (p % 64));
    }

    void clear() { __builtin_memset(bits_, 0, sizeof bits_); }

  private:
    std::uint64_t bits_[PID_LIMIT / 64] = {};
};

/// The groups and sessions the keeper was told about.
class Watchlist {
  public:
    void add(pid_t id, std::int32_t scope) {
        if (id <= 0 || (scope != static_cast<std::int32_t>(KeeperScope::Group) &&
                        scope != static_cast<std::int32_t>(KeeperScope::Session)))
            return;
        for (std::size_t i = 0; i < count_; ++i)
            if (items_[i].id == id && items_[i].scope == scope) return;
        if (count_ == MAX_WATCHED) prune();
        // Still full: every one of them is alive; this one cannot be kept.
        if (count_ == MAX_WATCHED) return;
        items_[count_++] = {id, scope, true};
    }

    /// Forgets session `id` and never adopts it again.
    void release(pid_t id) {
        if (id <= 0) return;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i)
            if (items_[i].id != id) items_[kept++] = items_[i];
        count_ = kept;
        released_[released_next_++ % MAX_RELEASED] = id;
    }

    bool released(pid_t session) const {
        for (pid_t id : released_)
            if (id == session) return true;
        return false;
    }

    /// Drops the groups and sessions no process is in any more.
    void prune() {
        bool scan = false;
        for (std::size_t i = 0; i < count_; ++i) {
            Item& item = items_[i];
            // A session can outlive the group of its leader (a job left behind by a shell).
            item.alive = ::kill(-item.id, 0) == 0 || errno == EPERM;
            if (!item.alive && is_session(item)) scan = true;
        }
        if (scan) {
            for_each_process([&](const ProcEntry& e) {
                for (std::size_t i = 0; i < count_; ++i) {
                    Item& item = items_[i];
                    if (!item.alive && is_session(item) && e.session == item.id) item.alive = true;
                }
            });
        }
        std::size_t kept = 0;
        for (std::size_t i = 0; i < count_; ++i)
            if (items_[i].alive) items_[kept++] = items_[i];
        count_ = kept;
    }

    /// Sends SIGKILL to every process in a watched group or session, and to every process
    /// `descendants` marks outside the released sessions, except `self`; returns how many
    /// were still running (not yet zombies).
    int kill_round(pid_t self, const PidMarks* descendants) {
        for (std::size_t i = 0; i < count_; ++i) ::kill(-items_[i].id, SIGKILL);
        int running = 0;
        for_each_process([&](const ProcEntry& e) {
            if (e.pid == self || e.state == 'Z' || e.state == 'X') return;
            const bool descendant =
                descendants != nullptr && descendants->marked(e.pid) && !released(e.session);
            if (!descendant && !watched(e)) return;
            ::kill(e.pid, SIGKILL);
            ++running;
        });
        return running;
    }

  private:
    struct Item {
        pid_t id;
        std::int32_t scope;
        bool alive;
    };

    static bool is_session(const Item& item) {
        return item.scope == static_cast<std::int32_t>(KeeperScope::Session);
    }

    bool watched(const ProcEntry& e) const {
        for (std::size_t i = 0; i < count_; ++i) {
            const Item& item = items_[i];
            if (is_session(item) ? e.session == item.id : e.pgrp == item.id) return true;
        }
        return false;
    }

    Item items_[MAX_WATCHED];
    std::size_t count_ = 0;
    pid_t released_[MAX_RELEASED] = {};
    std::size_t released_next_ = 0;
};

// Static storage: the keeper may be forked from a thread with a small stack.
Watchlist watchlist;
PidMarks descendants;
/// One look at the process table.
ProcEntry scan[MAX_SCAN];

/// The agent as the keeper saw it at the fork: the root of the descendants it adopts, and the
/// group and session that are never its to kill (in tests they are the test runner's).
struct AgentIds {
    pid_t pid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

// Marks the agent's running descendants (but those in released sessions and what they
// started) and watches their groups and sessions, other than the agent's own and the
// keeper's. With `keep`, the marks stay: the system's reports keep them up to date from here
// on; otherwise they are dropped again.
void adopt_descendants(const AgentIds& agent, pid_t self, bool keep) {
    std::size_t count = 0;
    for_each_process([&](const ProcEntry& e) {
        if (count < MAX_SCAN) scan[count++] = e;
    });
    if (keep) descendants.clear();
    descendants.set(agent.pid, true);
    // Parents usually come before their children in /proc; a few passes settle the rest.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            const ProcEntry& e = scan[i];
            if (descendants.marked(e.pid) || !descendants.marked(e.ppid)) continue;
            if (e.state == 'Z' || e.state == 'X' || watchlist.released(e.session)) continue;
            descendants.set(e.pid, true);
            changed = true;
        }
    }
    descendants.set(self, false);
    for (std::size_t i = 0; i < count; ++i) {
        const ProcEntry& e = scan[i];
        if (e.pid == agent.pid || !descendants.marked(e.pid)) continue;
        if (e.session != agent.session && e.session != self)
            watchlist.add(e.session, static_cast<std::int32_t>(KeeperScope::Session));
        if (e.pgrp != agent.pgrp && e.pgrp != self)
            watchlist.add(e.pgrp, static_cast<std::int32_t>(KeeperScope::Group));
    }
    if (!keep) {
        for (std::size_t i = 0; i < count; ++i) descendants.set(scan[i].pid, false);
        descendants.set(agent.pid, false);
    }
}

/// The system's reports of process starts and ends (the process events connector), when
/// they reach the keeper.
class ProcessEvents {
  public:
    /// Listens, and proves with a process of its own that the reports arrive and name pids as
    /// this process sees them: they do neither inside a pid namespace of its own, and they
    /// never arrive outside the system's own network namespace.
    void open(pid_t self) {
        if (in_inner_pid_namespace()) return;
        fd_ = ::socket(PF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_CONNECTOR);
        if (fd_ < 0) return;
        int size = EVENT_BUFFER_BYTES;
        if (::setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) < 0)
            ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        sockaddr_nl addr{};
        addr.nl_family = AF_NETLINK;
        addr.nl_groups = CN_IDX_PROC;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0 || !listen() ||
            !probe(self))
            close();
    }

    bool active() const { return fd_ >= 0; }
    int fd() const { return fd_; }

    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

    /// Takes in the reports that have arrived, without waiting; how many (at most
    /// EVENT_BATCH), or -1 when some were lost because the buffer overflowed.
    int receive() {
        for (unsigned i = 0; i < EVENT_BATCH; ++i) {
            iov_[i] = {buf_[i], EVENT_BYTES};
            msgs_[i] = {};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        int n;
        do {
            n = ::recvmmsg(fd_, msgs_, EVENT_BATCH, MSG_DONTWAIT, nullptr);
        } while (n < 0 && errno == EINTR);
        if (n < 0) return errno == ENOBUFS ? -1 : 0;
        return n;
    }

    /// Applies report `i` of the last receive to `marks`: a process started by a marked one
    /// is marked, unless it leads a session `watched` released, and an ended one unmarked.
    void apply(int i, PidMarks& marks, const Watchlist& watched) const {
        proc_event ev;
        if (!event_of(i, ev)) return;
        if (ev.what == proc_event::PROC_EVENT_FORK) {
            const auto& fork = ev.event_data.fork;
            // A new thread shares its creator's id. The release of a session may be read
            // before the report of its leader's start.
            if (fork.child_tgid != fork.parent_tgid && marks.marked(fork.parent_tgid) &&
                !watched.released(fork.child_tgid))
                marks.set(fork.child_tgid, true);
        } else if (ev.what == proc_event::PROC_EVENT_EXIT) {
            const auto& exit = ev.event_data.exit;
            if (exit.process_pid == exit.process_tgid) marks.set(exit.process_tgid, false);
        }
    }

  private:
    // Whether this process is in a pid namespace other than the system's (whose link reads
    // with the fixed number the kernel gives it). The reports never reach such a process.
    static bool in_inner_pid_namespace() {
        char link[64];
        const ssize_t n = ::readlink("/proc/self/ns/pid", link, sizeof link - 1);
        if (n <= 0) return false;
        link[n] = '\0';
        return __builtin_strcmp(link, INITIAL_PID_NAMESPACE) != 0;
    }

    bool listen() {
        // A netlink header, the connector's header and the operation, packed.
        alignas(nlmsghdr) char msg[NLMSG_LENGTH(sizeof(cn_msg) + sizeof(proc_cn_mcast_op))] = {};
        auto* header = reinterpret_cast<nlmsghdr*>(msg);
        header->nlmsg_len = sizeof msg;
        header->nlmsg_type = NLMSG_DONE;
        header->nlmsg_pid = static_cast<__u32>(::getpid());
        cn_msg connector{};
        connector.id.idx = CN_IDX_PROC;
        connector.id.val = CN_VAL_PROC;
        connector.len = sizeof(proc_cn_mcast_op);
        const proc_cn_mcast_op op = PROC_CN_MCAST_LISTEN;
        __builtin_memcpy(NLMSG_DATA(header), &connector, sizeof connector);
        __builtin_memcpy(static_cast<char*>(NLMSG_DATA(header)) + sizeof connector, &op, sizeof op);
        return ::send(fd_, msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg);
    }

    bool probe(pid_t self) {
        const pid_t child = ::vfork();
        if (child == 0) ::_exit(0);
        if (child < 0) return false;
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        const long deadline = now_ms() + EVENT_PROBE_MS;
        for (long now = now_ms(); now < deadline; now = now_ms()) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(deadline - now)) <= 0) continue;
            const int n = receive();
            for (int i = 0; i < n; ++i) {
                proc_event ev;
                if (event_of(i, ev) && ev.what == proc_event::PROC_EVENT_FORK &&
                    ev.event_data.fork.parent_tgid == self &&
                    ev.event_data.fork.child_tgid == child)
                    return true;
            }
        }
        return false;
    }

    // The process report in message `i` of the last receive.
    bool event_of(int i, proc_event& ev) const {
        const auto len = static_cast<std::size_t>(msgs_[i].msg_len);
        const auto* header = reinterpret_cast<const nlmsghdr*>(buf_[i]);
        if (len < NLMSG_LENGTH(sizeof(cn_msg)) || header->nlmsg_len > len) return false;
        cn_msg connector;
        __builtin_memcpy(&connector, NLMSG_DATA(header), sizeof connector);
        if (connector.id.idx != CN_IDX_PROC || connector.id.val != CN_VAL_PROC) return false;
        const std::size_t available = header->nlmsg_len - NLMSG_LENGTH(sizeof(cn_msg));
        if (connector.len > available) return false;
        ev = {};
        __builtin_memcpy(&ev, static_cast<const char*>(NLMSG_DATA(header)) + sizeof connector,
                         connector.len < sizeof ev ? connector.len : sizeof ev);
        return true;
    }

    int fd_ = -1;
    alignas(nlmsghdr) char buf_[EVENT_BATCH][EVENT_BYTES] = {};
    iovec iov_[EVENT_BATCH] = {};
    mmsghdr msgs_[EVENT_BATCH] = {};
};

ProcessEvents process_events;

// The folder of the cgroup v2 group this process is in, as its mount shows it; empty where
// there is none (only the older hierarchies, or no mount of it).
std::string current_group_dir() {
    std::ifstream groups("/proc/self/cgroup");
    std::string path;
    for (std::string line; std::getline(groups, line);)
        if (line.starts_with("0::/")) path = line.substr(3);
    if (path.empty()) return {};
    std::ifstream mounts("/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        const auto dash = line.find(" - ");
        if (dash == std::string::npos || !line.substr(dash + 3).starts_with("cgroup2 ")) continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, device, root, mount_point;
        if (!(fields >> id >> parent >> device >> root >> mount_point)) continue;
        // Names with blanks come escaped; no agent's group needs one.
        if (root.find('\\') != std::string::npos || mount_point.find('\\') != std::string::npos)
            continue;
        if (root == "/") return mount_point + (path == "/" ? "" : path);
        if (path == root) return mount_point;
        if (path.starts_with(root + "/")) return mount_point + path.substr(root.size());
    }
    return {};
}

// Makes a control group of the agent's own inside the one it is in and moves the agent into
// it; false where the system has none that the agent may make and join.
bool make_own_group() {
    const std::string outer = current_group_dir();
    if (outer.empty()) return false;
    std::uint64_t tag = 0;
    if (::getrandom(&tag, sizeof tag, 0) != static_cast<ssize_t>(sizeof tag))
        tag = static_cast<std::uint64_t>(now_ms());
    const std::string dir =
        fmt::format("{}/{}{}-{:016x}", outer, OWN_GROUP_PREFIX, ::getpid(), tag);
    const std::string paths[] = {dir, dir + "/cgroup.procs", dir + "/cgroup.kill",
                                 outer + "/cgroup.procs"};
    for (const auto& path : paths)
        if (path.size() >= GROUP_PATH_BYTES) return false;
    if (::mkdir(dir.c_str(), 0755) < 0) return false;
    char* const fields[] = {own_group.dir, own_group.procs, own_group.kill, own_group.outer_procs};
    for (std::size_t i = 0; i < std::size(paths); ++i)
        __builtin_memcpy(fields[i], paths[i].c_str(), paths[i].size() + 1);
    if (!join_group(own_group.procs)) {
        ::rmdir(own_group.dir);
        return false;
    }
    return true;
}

/// Sends SIGKILL to every member of the agent's control group but `self`; how many there
/// were (its list holds no ended ones).
int kill_group_members(pid_t self) {
    const int fd = ::open(own_group.procs, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    int members = 0;
    long pid = -1;
    char buf[1024];
    for (;;) {
        ssize_t n;
        do {
            n = ::read(fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break;
        // A number may run on into the next read.
        for (ssize_t i = 0; i < n; ++i) {
            if (buf[i] >= '0' && buf[i] <= '9') {
                pid = (pid < 0 ? 0 : pid * 10) + (buf[i] - '0');
                continue;
            }
            if (pid > 0 && pid != self) {
                ::kill(static_cast<pid_t>(pid), SIGKILL);
                ++members;
            }
            pid = -1;
        }
    }
    if (pid > 0 && pid != self) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        ++members;
    }
    ::close(fd);
    return members;
}

// Removes the control group folder `path` (held in a buffer of GROUP_PATH_BYTES, of which
// `len` are used) with the groups nested in it, up to `depth` levels; true once it is gone.
bool remove_group(char* path, std::size_t len, int depth) {
    if (::rmdir(path) == 0 || errno == ENOENT) return true;
    if (errno != EBUSY && errno != ENOTEMPTY) return false;
    if (depth == 0) return false;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    alignas(dirent64) char buf[1024];
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t off = 0; off < n;) {
            const auto* d = reinterpret_cast<const dirent64*>(buf + off);
            off += d->d_reclen;
            const std::size_t name_len = __builtin_strlen(d->d_name);
            if (d->d_type != DT_DIR || __builtin_strcmp(d->d_name, ".") == 0 ||
                __builtin_strcmp(d->d_name, "..") == 0 || len + 1 + name_len >= GROUP_PATH_BYTES)
                continue;
            path[len] = '/';
            __builtin_memcpy(path + len + 1, d->d_name, name_len + 1);
            remove_group(path, len + 1 + name_len, depth - 1);
            path[len] = '\0';
        }
    }
    ::close(fd);
    return ::rmdir(path) == 0 || errno == ENOENT;
}

/// A copy of the group's folder for remove_group to extend.
char removal_path[GROUP_PATH_BYTES];

// Removes the agent's control group once its members have finished exiting.
void remove_own_group() {
    const std::size_t len = __builtin_strlen(own_group.dir);
    const long deadline = now_ms() + GROUP_REMOVAL_MS;
    for (;;) {
        __builtin_memcpy(removal_path, own_group.dir, len + 1);
        if (remove_group(removal_path, len, GROUP_NESTING) || now_ms() >= deadline) return;
        pause_ms(KILL_PAUSE_MS);
    }
}

// Closes every descriptor but those in `keep` (ascending; -1 entries are skipped).
void close_all_but(std::initializer_list<int> keep) {
#ifdef SYS_close_range
    bool done = true;
    unsigned from = 0;
    for (int fd : keep) {
        if (fd < 0) continue;
        if (static_cast<unsigned>(fd) > from)
            done = ::syscall(SYS_close_range, from, fd - 1U, 0U) == 0 && done;
        from = fd + 1U;
    }
    done = ::syscall(SYS_close_range, from, ~0U, 0U) == 0 && done;
    if (done) return;
#endif
    for (int fd = 0; fd < MAX_FD_SWEEP; ++fd)
        if (std::find(keep.begin(), keep.end(), fd) == keep.end()) ::close(fd);
}

// Detaches the keeper from everything of the agent that could end it early or that it could
// hold on to: the terminal's signals, inherited handlers, descriptors (but its socket from the
// agent and that of the system's reports), the working directory.
void detach_keeper(int read_fd, int events_fd) {
    // A session of its own: Ctrl+C and a hang-up of the agent's terminal do not reach it.
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction act {};
    act.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &act, nullptr);
    // Stopping the agent by signal (a service manager's SIGTERM to all its processes) must
    // leave the keeper to see the agent go.
    act.sa_handler = SIG_IGN;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU})
        ::sigaction(sig, &act, nullptr);
    ::prctl(PR_SET_PDEATHSIG, 0);
    ::prctl(PR_SET_NAME, KEEPER_NAME);
    if (::chdir("/") < 0) {
        // Staying in the agent's folder only keeps it busy a little longer.
    }
    close_all_but({std::min(read_fd, events_fd), std::max(read_fd, events_fd)});
}

/// The reports the agent's children send; false once the agent is gone.
bool take_reports(int read_fd) {
    for (;;) {
        KeeperRecord rec;
        const ssize_t n = ::recv(read_fd, &rec, sizeof rec, MSG_DONTWAIT);
        if (n == 0) return false;
        if (n < 0) return errno == EINTR || errno == EAGAIN;
        if (n != static_cast<ssize_t>(sizeof rec)) continue;
        if (rec.scope == static_cast<std::int32_t>(KeeperScope::Released)) {
            watchlist.release(rec.id);
            // What the released process starts from now on is not the agent's.
            descendants.set(rec.id, false);
        } else {
            watchlist.add(rec.id, rec.scope);
        }
    }
}

/// Takes in the system's reports that have arrived; false once the agent is gone.
bool take_events(int read_fd, const AgentIds& agent, pid_t self) {
    bool alive = true;
    for (;;) {
        const int n = process_events.receive();
        // A report of the agent's children sent before a process start must be seen before
        // that start is: a released session's processes are not the agent's.
        alive = take_reports(read_fd) && alive;
        if (n < 0) {
            // Some reports were lost: the marks are rebuilt from the process table, which
            // is whole while the agent lives.
            if (alive) adopt_descendants(agent, self, true);
            continue;
        }
        for (int i = 0; i < n; ++i) process_events.apply(i, descendants, watchlist);
        if (n < static_cast<int>(EVENT_BATCH)) return alive;
    }
}

[[noreturn]] void run_keeper(int read_fd, AgentIds agent) {
    detach_keeper(read_fd, process_events.fd());
    const pid_t self = ::getpid();
    const bool events = process_events.active();
    // Out of the agent's control group, which it empties once the agent is gone; where it
    // cannot leave, the group is not its to kill.
    const bool group = own_group_made.load() && join_group(own_group.outer_procs);
    // Children that started before this keeper (all of them when it replaces another).
    adopt_descendants(agent, self, events);
    long last_prune = now_ms();
    long last_adopt = now_ms();
    for (bool alive = true; alive;) {
        pollfd p[2] = {{read_fd, POLLIN, 0}, {process_events.fd(), POLLIN, 0}};
        const int ready = ::poll(p, events ? 2 : 1, events ? PRUNE_INTERVAL_MS : ADOPT_INTERVAL_MS);
        if (ready < 0 && errno != EINTR) break;
        alive = events ? take_events(read_fd, agent, self) : take_reports(read_fd);
        // The marks count only once the agent is gone, and every report is taken in then:
        // reports that come in bursts from the whole machine are taken in batches, not one
        // wake-up each.
        if (alive && events && (p[1].revents & POLLIN) != 0) pause_ms(EVENT_PAUSE_MS);
        if (now_ms() - last_prune >= PRUNE_INTERVAL_MS) {
            watchlist.prune();
            last_prune = now_ms();
        }
        if (!events && now_ms() - last_adopt >= ADOPT_INTERVAL_MS) {
            adopt_descendants(agent, self, false);
            last_adopt = now_ms();
        }
    }
    // The agent is gone. Ids of groups that ended since the last look go first, so that none
    // of them can name a stranger by now.
    if (events) take_events(read_fd, agent, self);
    watchlist.prune();
    const PidMarks* marked = events ? &descendants : nullptr;
    // The group at once, with what is starting in it (the switch is missing on older
    // systems: the rounds below kill the members one by one there).
    if (group) write_text(own_group.kill, "1");
    long deadline = now_ms() + KILL_WINDOW_MS;
    while (watchlist.kill_round(self, marked) + (group ? kill_group_members(self) : 0) > 0 &&
           now_ms() < deadline) {
        pause_ms(KILL_PAUSE_MS);
        // What a marked process started meanwhile is marked in turn.
        if (events) take_events(read_fd, agent, self);
    }
    if (group) remove_own_group();
    ::_exit(0);
}

// A descriptor number of at least 3, so that the socket never sits where a standard stream
// belongs.
unique_fd lifted(int fd) {
    if (fd < 0 || fd >= 3) return unique_fd(fd);
    int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return unique_fd(up);
}

Error keeper_error(int err) {
    Error e = Error::from_errno(err);
    return e.with_text(fmt::format("cannot start the child keeper: {}", e.message));
}

// Before a keeper is forked: opens the system's reports for it where they arrive; elsewhere
// makes sure the agent is in a control group of its own where one can be made.
void prepare_coverage() {
    process_events.open(::getpid());
    if (process_events.active()) {
        keeper_coverage.store(KeeperCoverage::Reports);
    } else if (own_group_made.load() || make_own_group()) {
        own_group_made.store(true);
        keeper_coverage.store(KeeperCoverage::ControlGroup);
    } else {
        keeper_coverage.store(KeeperCoverage::Look);
    }
}

// Forks a keeper; its pid, and the sending end of its socket in `send_end`.
Result<pid_t> fork_keeper(unique_fd& send_end) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) < 0)
        return fail(keeper_error(errno));
    unique_fd receive_end = lifted(fds[0]);
    unique_fd sending = lifted(fds[1]);
    if (!receive_end || !sending) return fail(keeper_error(EMFILE));

    prepare_coverage();
    const AgentIds agent{::getpid(), ::getpgrp(), ::getsid(0)};
    // No death signal for the keeper: it must outlive the agent. A fork clears it anyway.
    pid_t pid = ::fork();
    if (pid == 0) run_keeper(receive_end.get(), agent);
    const int fork_errno = errno;
    // The reports are the keeper's to read.
    process_events.close();
    if (pid < 0) return fail(keeper_error(fork_errno));
    send_end = std::move(sending);
    return pid;
}

}  // namespace

Result<void> start_child_keeper() {
    std::lock_guard lock(keeper_mutex);
    if (keeper_send_fd.load() >= 0) return {};
    unique_fd send_end;
    auto pid = fork_keeper(send_end);
    if (!pid) return fail(pid.error());
    keeper_process.store(*pid);
    keeper_send_fd.store(send_end.release());
    return {};
}

Result<std::optional<pid_t>> restart_child_keeper_if_ended() {
    std::lock_guard lock(keeper_mutex);
    const int channel = keeper_send_fd.load();
    if (channel < 0) return std::optional<pid_t>{};
    const pid_t previous = keeper_process.load();
    if (previous > 0) {
        const pid_t r = ::waitpid(previous, nullptr, WNOHANG);
        if (r == 0 || (r < 0 && errno != ECHILD)) return std::optional<pid_t>{};
        keeper_process.store(-1);
    }
    unique_fd send_end;
    auto pid = fork_keeper(send_end);
    if (!pid) return fail(pid.error());
    // The new socket takes the old one's descriptor number in one step, so that a child
    // starting meanwhile reports to one keeper or the other, never to a stranger's descriptor.
    if (::dup3(send_end.get(), channel, O_CLOEXEC) < 0) {
        const int err = errno;
        // No child can report to this keeper: it goes, and the next call tries again.
        ::kill(*pid, SIGKILL);
        while (::waitpid(*pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return fail(keeper_error(err));
    }
    keeper_process.store(*pid);
    return std::optional<pid_t>{*pid};
}

void tell_child_keeper(pid_t id, KeeperScope scope) noexcept {
    int saved_errno = errno;
    // Before it can start anything: what it starts is not the agent's either.
    if (scope == KeeperScope::Released && own_group_made.load(std::memory_order_relaxed))
        join_group(own_group.outer_procs);
    int fd = keeper_send_fd.load(std::memory_order_relaxed);
    if (fd < 0) {
        errno = saved_errno;
        return;
    }
    KeeperRecord rec{static_cast<std::int32_t>(id), static_cast<std::int32_t>(scope)};
    long deadline = -1;
    for (;;) {
        // No SIGPIPE when the keeper has gone: the child would die of it once its signals
        // are unblocked.
        ssize_t n = ::send(fd, &rec, sizeof rec, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        // Anything but a full socket means the keeper is gone.
        if (errno != EAGAIN) break;
        long now = now_ms();
        if (deadline < 0) deadline = now + REPORT_WAIT_MS;
        if (now >= deadline) break;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, static_cast<int>(deadline - now));
    }
    errno = saved_errno;
}

pid_t child_keeper_pid() noexcept {
    return keeper_process.load();
}

KeeperCoverage child_keeper_coverage() noexcept {
    return keeper_coverage.load();
}

}  // namespace tarnwick::platform
