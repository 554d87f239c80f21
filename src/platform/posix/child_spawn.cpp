// POSIX fork/exec core, the table of owned children and the background reaper.
#include "platform/posix/child_spawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <spdlog/logger.h>

#include "files/logging.h"
#include "platform/posix/child_keeper.h"
#include "platform/posix/user_mask.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

void reset_signals_for_exec() noexcept {
    // Handlers first, the mask after: a child that still shares the agent's memory (vfork)
    // must never run one of the agent's handlers.
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

void close_descriptors_from(int first, int max_fd) noexcept {
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, first, ~0U, 0) == 0) return;
#endif
    for (int fd = first; fd < max_fd; ++fd) ::close(fd);
}

namespace {

/// How often the background reaper looks for ended children nobody waits for.
constexpr auto REAP_INTERVAL = std::chrono::seconds(1);
/// Most rounds of the kill of every descendant.
constexpr int KILL_ALL_ROUNDS = 8;
/// Upper bound of the descriptor sweep when close_range is unavailable.
constexpr long MAX_FD_SWEEP = 65536;

struct ChildTable {
    std::mutex mu;
    /// Children with a live Child object: only that object reaps them.
    std::unordered_set<pid_t> owned;
    /// Children whose Child was dropped while they ran.
    std::unordered_set<pid_t> detached;
    /// Every started child not reaped yet, by process group id; true for a session leader.
    std::unordered_map<pid_t, bool> groups;
    bool subreaper = false;
    bool reaper_running = false;
};

// Never destroyed: the spawner and reaper threads use it until the process ends.
ChildTable& table() {
    static auto* t = new ChildTable;
    return *t;
}

struct ChildReport {
    int stage;
    int err;
};

struct SpawnRequest {
    const ExecPlan* plan;
    const char* const* argv;
    const char* const* envp;
    int report_fd;
    int max_fd;
    std::promise<std::pair<pid_t, int>> result;
};

[[noreturn]] void child_fail(int report_fd, SpawnStage stage, int err) {
    ChildReport report{static_cast<int>(stage), err};
    ssize_t ignored = ::write(report_fd, &report, sizeof report);
    (void)ignored;
    ::_exit(127);
}

// Runs in the child, which shares the agent's memory until it execs (vfork): async-signal-safe
// calls only, no allocation, and no return (execve or _exit).
[[noreturn]] void run_child(const SpawnRequest& req, pid_t parent) {
    const ExecPlan& plan = *req.plan;
    int report_fd = req.report_fd;

    if (plan.controlling_tty >= 0) {
        if (::setsid() < 0) child_fail(report_fd, SpawnStage::Setup, errno);
        if (::ioctl(plan.controlling_tty, TIOCSCTTY, 0) < 0)
            child_fail(report_fd, SpawnStage::Setup, errno);
    } else if (::setpgid(0, 0) < 0) {
        child_fail(report_fd, SpawnStage::Setup, errno);
    }
    // Before the program runs, so that nothing it starts escapes the keeper; the keeper's
    // socket cannot reach its end before this report, since this process still holds it.
    tell_child_keeper(::getpid(),
                      plan.controlling_tty >= 0 ? KeeperScope::Session : KeeperScope::Group);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) child_fail(report_fd, SpawnStage::Setup, errno);
    if (plan.child_subreaper && ::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0)
        child_fail(report_fd, SpawnStage::Setup, errno);
    // The agent may have ended between fork and prctl; the signal would then never come.
    if (::getppid() != parent) ::_exit(127);

    reset_signals_for_exec();
    if (plan.private_mask) {
        // One of the agent's own helpers: what it creates is the owner's alone.
        ::umask(posix::PRIVATE_UMASK);
    } else {
        // The program is the users': it creates its files with their mask, not the agent's.
        posix::restore_user_umask();
    }

    for (int target = 0; target < 3; ++target) {
        int source = plan.stdio[target];
        if (source < 0) continue;
        if (source == target) {
            ::fcntl(target, F_SETFD, 0);
        } else if (::dup2(source, target) < 0) {
            child_fail(report_fd, SpawnStage::Setup, errno);
        }
    }
    if (report_fd != 3) {
        if (::dup3(report_fd, 3, O_CLOEXEC) < 0) child_fail(report_fd, SpawnStage::Setup, errno);
        report_fd = 3;
    }
    close_descriptors_from(4, req.max_fd);

    if (plan.cwd && ::chdir(plan.cwd->c_str()) < 0) child_fail(report_fd, SpawnStage::Chdir, errno);
    ::execve(plan.path.c_str(), const_cast<char* const*>(req.argv),
             const_cast<char* const*>(req.envp));
    child_fail(report_fd, SpawnStage::Exec, errno);
}

class Spawner {
  public:
    static Spawner& instance() {
        // Never destroyed, like the thread that serves it.
        static auto* s = new Spawner;
        return *s;
    }

    std::pair<pid_t, int> submit(SpawnRequest& req) {
        auto future = req.result.get_future();
        {
            std::lock_guard lock(mu_);
            queue_.push_back(&req);
        }
        cv_.notify_one();
        return future.get();
    }

  private:
    Spawner() {
        // A write to a pipe whose reader is gone must fail with EPIPE, not end the agent.
        ::signal(SIGPIPE, SIG_IGN);
        std::thread([this] { run(); }).detach();
    }

    void run() {
        pid_t self = ::getpid();
        for (;;) {
            SpawnRequest* req;
            {
                std::unique_lock lock(mu_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                req = queue_.front();
                queue_.pop_front();
            }
            auto& t = table();
            std::unique_lock lock(t.mu);
            // vfork, not fork: fork copies the agent's page tables and holds every heap lock
            // while it does, which stalls every thread that allocates, so that a burst of
            // commands stalled the whole agent. The child runs until its exec on this
            // thread's stack, with every signal blocked until it has reset the handlers.
            sigset_t all;
            sigset_t previous;
            ::sigfillset(&all);
            ::pthread_sigmask(SIG_SETMASK, &all, &previous);
            pid_t pid = ::vfork();
            if (pid == 0) run_child(*req, self);
            const int vfork_errno = errno;
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            errno = vfork_errno;
            if (pid < 0) {
                int err = errno;
                lock.unlock();
                req->result.set_value({-1, err});
                continue;
            }
            t.owned.insert(pid);
            t.groups[pid] = req->plan->controlling_tty >= 0;
            lock.unlock();
            req->result.set_value({pid, 0});
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<SpawnRequest*> queue_;
};

// A descriptor number of at least 3, so that installing the standard streams in the child
// never overwrites a source still to be installed.
unique_fd lift_fd(int fd) {
    if (fd >= 3 || fd < 0) return unique_fd(fd);
    int lifted = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return unique_fd(lifted);
}

// Called with the table locked.
void reap_unowned(ChildTable& t) {
    for (auto it = t.detached.begin(); it != t.detached.end();) {
        pid_t r = ::waitpid(*it, nullptr, WNOHANG);
        if (r == *it || (r < 0 && errno == ECHILD)) {
            t.groups.erase(*it);
            it = t.detached.erase(it);
        } else {
            ++it;
        }
    }
    if (!t.subreaper) return;
    pid_t self = ::getpid();
    // The keeper's end is for keep_keeper_running to see.
    const pid_t keeper = child_keeper_pid();
    for_each_process([&](const ProcStat& st) {
        if (st.ppid != self || st.state != 'Z' || t.owned.contains(st.pid)) return;
        if (st.pid == keeper) return;
        if (::waitpid(st.pid, nullptr, WNOHANG) == st.pid) t.groups.erase(st.pid);
    });
}

// Starts another child keeper when the running one has ended; says so in the log (a failure
// once, until a keeper runs again).
void keep_keeper_running() {
    static bool failing = false;
    auto restarted = restart_child_keeper_if_ended();
    if (!restarted) {
        if (!failing)
            component_logger("agent")->error("child keeper ended: {}", restarted.error().message);
        failing = true;
    } else if (*restarted) {
        component_logger("agent")->warn(
            "child keeper ended; another one keeps the children now (pid {})", **restarted);
        failing = false;
    }
}

// Called with the table locked.
void start_reaper(ChildTable& t) {
    if (t.reaper_running) return;
    try {
        std::thread([&t] {
            for (;;) {
                std::this_thread::sleep_for(REAP_INTERVAL);
                keep_keeper_running();
                std::lock_guard lock(t.mu);
                reap_unowned(t);
            }
        }).detach();
        t.reaper_running = true;
    } catch (const std::system_error&) {
        // No thread now; the next hand-over tries again.
    }
}

int exit_code_of(const siginfo_t& info) {
    if (info.si_code == CLD_EXITED) return info.si_status;
    return 128 + info.si_status;
}

}  // namespace

std::optional<ProcStat> read_proc_stat(pid_t pid) {
    // Plain read(2): a process that ends between open and read makes the read fail (ESRCH),
    // which must be "no such process", not an exception.
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    char buf[1024];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return std::nullopt;
    std::string text(buf, static_cast<std::size_t>(n));
    // The command name is in parentheses and may itself hold spaces and parentheses.
    auto close = text.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(text.substr(close + 1));
    ProcStat st;
    st.pid = pid;
    if (!(rest >> st.state >> st.ppid >> st.pgrp >> st.session)) return std::nullopt;
    // Fields 7 and 8 (terminal), then the flags; fields 10 to 21 (faults, times, priority,
    // threads) come before the start time.
    std::string skipped;
    rest >> skipped >> skipped;
    if (!(rest >> st.flags)) st.flags = 0;
    for (int field = 10; field <= 21; ++field) rest >> skipped;
    if (!(rest >> st.start_time)) st.start_time = 0;
    return st;
}

bool for_each_process(const std::function<void(const ProcStat&)>& fn) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return false;
    while (dirent* e = ::readdir(dir)) {
        pid_t pid = 0;
        const char* name = e->d_name;
        auto [end, ec] = std::from_chars(name, name + std::strlen(name), pid);
        if (ec != std::errc() || *end != '\0' || pid <= 0) continue;
        if (auto st = read_proc_stat(pid)) fn(*st);
    }
    ::closedir(dir);
    return true;
}

std::vector<ProcIdentity> running_descendants(pid_t root, const std::vector<ProcIdentity>& known,
                                              pid_t spared) {
    std::vector<ProcStat> all;
    for_each_process([&](const ProcStat& st) { all.push_back(st); });
    std::unordered_map<pid_t, std::vector<const ProcStat*>> children;
    std::unordered_map<pid_t, const ProcStat*> by_pid;
    for (const auto& st : all) {
        children[st.ppid].push_back(&st);
        by_pid[st.pid] = &st;
    }
    auto running = [](const ProcStat& st) { return st.state != 'Z' && st.state != 'X'; };

    std::vector<ProcIdentity> found;
    std::unordered_set<pid_t> seen{root, spared};
    std::vector<pid_t> parents{root};
    for (const auto& p : known) {
        const auto it = by_pid.find(p.pid);
        if (it == by_pid.end() || it->second->start_time != p.start_time || !running(*it->second))
            continue;
        if (!seen.insert(p.pid).second) continue;
        found.push_back(p);
        parents.push_back(p.pid);
    }
    for (std::size_t i = 0; i < parents.size(); ++i) {
        const auto it = children.find(parents[i]);
        if (it == children.end()) continue;
        for (const ProcStat* child : it->second) {
            if (!running(*child) || !seen.insert(child->pid).second) continue;
            found.push_back({child->pid, child->start_time});
            parents.push_back(child->pid);
        }
    }
    return found;
}

std::expected<pid_t, SpawnFailure> spawn_plan(const ExecPlan& plan) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0) return std::unexpected(SpawnFailure{SpawnStage::Setup, errno});
    unique_fd report_read = lift_fd(fds[0]);
    unique_fd report_write = lift_fd(fds[1]);
    if (!report_read || !report_write)
        return std::unexpected(SpawnFailure{SpawnStage::Setup, EMFILE});

    std::vector<const char*> argv;
    for (const auto& a : plan.argv) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    std::vector<const char*> envp;
    for (const auto& e : plan.envp) envp.push_back(e.c_str());
    envp.push_back(nullptr);

    long max_fd = ::sysconf(_SC_OPEN_MAX);
    if (max_fd <= 0 || max_fd > MAX_FD_SWEEP) max_fd = MAX_FD_SWEEP;

    SpawnRequest req{&plan, argv.data(), envp.data(), report_write.get(), static_cast<int>(max_fd),
                     {}};
    std::pair<pid_t, int> forked;
    try {
        forked = Spawner::instance().submit(req);
    } catch (const std::system_error& e) {
        // The spawner thread could not be started.
        return std::unexpected(SpawnFailure{SpawnStage::Setup, e.code().value()});
    }
    auto [pid, fork_err] = forked;
    report_write.reset();
    if (pid < 0) return std::unexpected(SpawnFailure{SpawnStage::Setup, fork_err});

    ChildReport report{};
    ssize_t n;
    do {
        n = ::read(report_read.get(), &report, sizeof report);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return pid;

    // The child failed before or at exec and has ended: reap it and forget it.
    int status;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    {
        auto& t = table();
        std::lock_guard lock(t.mu);
        t.owned.erase(pid);
        t.groups.erase(pid);
    }
    if (n != static_cast<ssize_t>(sizeof report))
        return std::unexpected(SpawnFailure{SpawnStage::Setup, EPIPE});
    return std::unexpected(SpawnFailure{static_cast<SpawnStage>(report.stage), report.err});
}

Result<std::optional<int>> peek_exit(pid_t pid, bool block) {
    siginfo_t info{};
    int flags = WEXITED | WNOWAIT | (block ? 0 : WNOHANG);
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, flags) == 0) break;
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
    if (info.si_pid == 0) return std::optional<int>{};
    return std::optional<int>{exit_code_of(info)};
}

void release_owned_child(pid_t pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.owned.erase(pid);
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) {
        t.groups.erase(pid);
        return;
    }
    t.detached.insert(pid);
    start_reaper(t);
}

Result<void> kill_process_group(pid_t pgid) {
    if (pgid <= 0) return {};
    if (::kill(-pgid, SIGKILL) < 0 && errno != ESRCH) return fail(Error::from_errno(errno));
    return {};
}

void kill_session(pid_t sid) {
    if (sid <= 0) return;
    (void)kill_process_group(sid);
    // Two passes: a job may have forked while the first one ran.
    for (int pass = 0; pass < 2; ++pass) {
        for_each_process([&](const ProcStat& st) {
            if (st.session == sid) ::kill(st.pid, SIGKILL);
        });
    }
}

Result<void> become_child_subreaper() {
    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) < 0) return fail(Error::from_errno(errno));
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.subreaper = true;
    start_reaper(t);
    return {};
}

void kill_all_child_groups() {
    auto& t = table();
    std::lock_guard lock(t.mu);
    for (const auto& [pgid, session] : t.groups) {
        if (session)
            kill_session(pgid);
        else
            (void)kill_process_group(pgid);
    }
}

void kill_all_descendants(pid_t spared) {
    kill_all_child_groups();
    const pid_t self = ::getpid();
    std::vector<ProcIdentity> seen;
    for (int round = 0; round < KILL_ALL_ROUNDS; ++round) {
        // The agent is the subreaper: what a killed process started comes back under it.
        auto found = running_descendants(self, {}, spared);
        const bool fresh = std::any_of(found.begin(), found.end(), [&](const ProcIdentity& p) {
            return std::find(seen.begin(), seen.end(), p) == seen.end();
        });
        for (const auto& p : found) ::kill(p.pid, SIGKILL);
        seen = std::move(found);
        if (!fresh) break;
    }
}

}  // namespace tarnwick::platform
