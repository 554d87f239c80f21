// POSIX child keeper. The death signal each child gets covers that child only; what it starts
// in turn survives the agent. The keeper is a process forked from the agent at start that
// learns the process group or session of every child (each child reports its own before it
// runs anything, through a pipe whose writing end only the agent holds), adopts every few
// moments the groups and sessions that the agent's descendants made of their own (a detached
// process starts a session nobody reported), and, once the pipe reaches its end because the
// agent is gone, kills every process still in one of them.
//
// After the fork the keeper makes plain system calls on fixed-size storage only: it never
// allocates or takes a lock that another thread of the agent might have held at the fork.
#include "platform/posix/child_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <ctime>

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
/// How often the keeper looks for groups and sessions of the agent's descendants that it was
/// not told of. A detached process that the agent's end catches before this look is missed.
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
/// Longest wait of a starting child for room in the pipe to the keeper.
constexpr long REPORT_WAIT_MS = 200;
/// Upper bound of the descriptor sweep when close_range is unavailable.
constexpr int MAX_FD_SWEEP = 65536;
/// The keeper's process name, as ps shows it (at most 15 characters).
constexpr char KEEPER_NAME[] = "tarnwick-keeper";

/// One report on the pipe; smaller than PIPE_BUF, so each write arrives whole.
struct KeeperRecord {
    std::int32_t id;
    std::int32_t scope;
};

// Written once at start, before any child exists; read in forked children.
std::atomic<int> keeper_write_fd{-1};
std::atomic<pid_t> keeper_process{-1};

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

    bool empty() const { return count_ == 0; }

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

    /// Sends SIGKILL to every process in a watched group or session except `self`; returns how
    /// many were still running (not yet zombies).
    int kill_round(pid_t self) {
        for (std::size_t i = 0; i < count_; ++i) ::kill(-items_[i].id, SIGKILL);
        int running = 0;
        for_each_process([&](const ProcEntry& e) {
            if (e.pid == self || e.state == 'Z' || e.state == 'X') return;
            if (!watched(e)) return;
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

/// The agent as the keeper saw it at the fork: the root of the descendants it adopts, and the
/// group and session that are never its to kill (in tests they are the test runner's).
struct AgentIds {
    pid_t pid = 0;
    pid_t pgrp = 0;
    pid_t session = 0;
};

/// One look at the process table, and a mark per pid for the agent's descendants.
ProcEntry scan[MAX_SCAN];
std::uint64_t marks[PID_LIMIT / 64];

bool marked(pid_t pid) {
    const auto p = static_cast<std::size_t>(pid);
    return pid > 0 && p < PID_LIMIT && (marks[p / 64] >> (p % 64) & 1U) != 0;
}

void set_mark(pid_t pid, bool on) {
    const auto p = static_cast<std::size_t>(pid);
    if (pid <= 0 || p >= PID_LIMIT) return;
    if (on)
        marks[p / 64] |= std::uint64_t{1} << (p % 64);
    else
        marks[p / 64] &= ~(std::uint64_t{1} << (p % 64));
}

// Watches the groups and sessions of the agent's running descendants, other than the agent's
// own and the keeper's.
void adopt_descendants(const AgentIds& agent, pid_t self) {
    std::size_t count = 0;
    for_each_process([&](const ProcEntry& e) {
        if (count < MAX_SCAN) scan[count++] = e;
    });
    set_mark(agent.pid, true);
    // Parents usually come before their children in /proc; a few passes settle the rest.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t i = 0; i < count; ++i) {
            if (marked(scan[i].pid) || !marked(scan[i].ppid)) continue;
            set_mark(scan[i].pid, true);
            changed = true;
        }
    }
    for (std::size_t i = 0; i < count; ++i) {
        const ProcEntry& e = scan[i];
        if (e.pid == agent.pid || e.pid == self || !marked(e.pid)) continue;
        if (e.state == 'Z' || e.state == 'X' || watchlist.released(e.session)) continue;
        if (e.session != agent.session && e.session != self)
            watchlist.add(e.session, static_cast<std::int32_t>(KeeperScope::Session));
        if (e.pgrp != agent.pgrp && e.pgrp != self)
            watchlist.add(e.pgrp, static_cast<std::int32_t>(KeeperScope::Group));
    }
    for (std::size_t i = 0; i < count; ++i) set_mark(scan[i].pid, false);
    set_mark(agent.pid, false);
}

void close_all_but(int keep) {
#ifdef SYS_close_range
    bool done = (keep == 0 || ::syscall(SYS_close_range, 0U, keep - 1U, 0U) == 0) &&
                ::syscall(SYS_close_range, keep + 1U, ~0U, 0U) == 0;
    if (done) return;
#endif
    for (int fd = 0; fd < MAX_FD_SWEEP; ++fd)
        if (fd != keep) ::close(fd);
}

// Detaches the keeper from everything of the agent that could end it early or that it could
// hold on to: the terminal's signals, inherited handlers, descriptors, the working directory.
void detach_keeper(int read_fd) {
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
    close_all_but(read_fd);
}

[[noreturn]] void run_keeper(int read_fd, AgentIds agent) {
    detach_keeper(read_fd);
    const pid_t self = ::getpid();
    alignas(KeeperRecord) char buf[sizeof(KeeperRecord) * 64];
    std::size_t held = 0;
    long last_prune = now_ms();
    long last_adopt = now_ms();
    for (;;) {
        pollfd p{read_fd, POLLIN, 0};
        int ready = ::poll(&p, 1, ADOPT_INTERVAL_MS);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0) {
            ssize_t n = ::read(read_fd, buf + held, sizeof buf - held);
            if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) break;
            if (n > 0) {
                held += static_cast<std::size_t>(n);
                std::size_t used = 0;
                for (; held - used >= sizeof(KeeperRecord); used += sizeof(KeeperRecord)) {
                    KeeperRecord rec;
                    __builtin_memcpy(&rec, buf + used, sizeof rec);
                    if (rec.scope == static_cast<std::int32_t>(KeeperScope::Released))
                        watchlist.release(rec.id);
                    else
                        watchlist.add(rec.id, rec.scope);
                }
                __builtin_memmove(buf, buf + used, held - used);
                held -= used;
            }
        }
        if (now_ms() - last_prune >= PRUNE_INTERVAL_MS) {
            watchlist.prune();
            last_prune = now_ms();
        }
        if (now_ms() - last_adopt >= ADOPT_INTERVAL_MS) {
            adopt_descendants(agent, self);
            last_adopt = now_ms();
        }
    }
    // The agent is gone. Ids of groups that ended since the last look go first, so that none
    // of them can name a stranger by now.
    watchlist.prune();
    long deadline = now_ms() + KILL_WINDOW_MS;
    while (watchlist.kill_round(self) > 0 && now_ms() < deadline) pause_ms(KILL_PAUSE_MS);
    ::_exit(0);
}

// A descriptor number of at least 3, so that the pipe never sits where a standard stream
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

}  // namespace

Result<void> start_child_keeper() {
    if (keeper_write_fd.load() >= 0) return {};
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return fail(keeper_error(errno));
    unique_fd read_end = lifted(fds[0]);
    unique_fd write_end = lifted(fds[1]);
    if (!read_end || !write_end) return fail(keeper_error(EMFILE));
    // Only the writing end: a starting child must not wait long on a keeper that lags.
    int flags = ::fcntl(write_end.get(), F_GETFL);
    if (flags < 0 || ::fcntl(write_end.get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return fail(keeper_error(errno));

    const AgentIds agent{::getpid(), ::getpgrp(), ::getsid(0)};
    // No death signal for the keeper: it must outlive the agent. A fork clears it anyway.
    pid_t pid = ::fork();
    if (pid == 0) run_keeper(read_end.get(), agent);
    if (pid < 0) return fail(keeper_error(errno));
    keeper_process.store(pid);
    keeper_write_fd.store(write_end.release());
    return {};
}

void tell_child_keeper(pid_t id, KeeperScope scope) noexcept {
    int fd = keeper_write_fd.load(std::memory_order_relaxed);
    if (fd < 0) return;
    KeeperRecord rec{static_cast<std::int32_t>(id), static_cast<std::int32_t>(scope)};
    int saved_errno = errno;
    long deadline = -1;
    for (;;) {
        ssize_t n = ::write(fd, &rec, sizeof rec);
        if (n >= 0) break;
        if (errno == EINTR) continue;
        // Anything but a full pipe means the keeper is gone.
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

}  // namespace tarnwick::platform
