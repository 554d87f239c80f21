// POSIX child processes: pipes, the Child handle, spawning with options and run_capture, and
// the fixed folders the system's own programs come from (also the PATH of the agent's own
// road) and its working folder.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <thread>

#include <fmt/format.h>

#include "life/test_hooks.h"
#include "platform/found_program.h"
#include "platform/posix/child_spawn.h"
#include "platform/process_internal.h"
#include "platform/system_program.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tarnwick::platform {

namespace {

/// Search path used when neither the child's environment nor the agent's has PATH.
constexpr std::string_view DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";
/// The folders the system's own programs are taken from, in this order, never PATH; also the
/// PATH of the agent's own road.
constexpr std::string_view SYSTEM_PROGRAM_FOLDERS = "/usr/sbin:/usr/bin:/sbin:/bin";
/// Longest pause between two looks at a child that is waited for with a time-out.
constexpr auto WAIT_POLL_MAX = std::chrono::milliseconds(20);
/// How often run_capture looks whether the child ended while its pipes stay quiet.
constexpr int CAPTURE_TICK_MS = 10;

int fd_of(std::intptr_t h) {
    return static_cast<int>(h);
}

// A descriptor of at least 3 (see the child set-up in child_spawn.cpp).
unique_fd lifted(int fd) {
    if (fd < 0 || fd >= 3) return unique_fd(fd);
    int up = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    ::close(fd);
    return unique_fd(up);
}

// One standard stream: what the child gets and what the agent keeps.
struct StreamEnds {
    unique_fd child;
    unique_fd parent;
};

Result<StreamEnds> make_stream(StdioMode mode, bool child_reads) {
    StreamEnds ends;
    if (mode == StdioMode::Null) {
        ends.child = lifted(::open("/dev/null", O_RDWR | O_CLOEXEC));
        if (!ends.child) return fail(Error::from_errno(errno));
    } else if (mode == StdioMode::Pipe) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) < 0) return fail(Error::from_errno(errno));
        unique_fd r = lifted(fds[0]);
        unique_fd w = lifted(fds[1]);
        if (!r || !w) return fail(Error::from_errno(EMFILE));
        ends.child = child_reads ? std::move(r) : std::move(w);
        ends.parent = child_reads ? std::move(w) : std::move(r);
    }
    return ends;
}

using EnvList = std::vector<std::pair<std::string, std::string>>;

EnvList starting_environment(bool clear) {
    EnvList env;
    if (clear) return env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    return env;
}

void apply_env_changes(EnvList& env, const SpawnOptions& options) {
    for (const auto& [name, value] : options.env) {
        std::erase_if(env, [&](const auto& kv) { return kv.first == name; });
        if (value) env.emplace_back(name, *value);
    }
}

bool is_executable_file(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(path.c_str(), X_OK) == 0;
}

Error spawn_error(const SpawnOptions& options, const SpawnFailure& failure) {
    Error e = Error::from_errno(failure.err);
    if (failure.stage == SpawnStage::Chdir)
        if (auto cwd = child_working_folder(options)) return working_directory_error(*cwd, e);
    return program_error(options.program, e);
}

}  // namespace

void Pipe::close() {
    if (handle_ != INVALID) ::close(fd_of(handle_));
    handle_ = INVALID;
}

Result<std::size_t> Pipe::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
}

Result<std::optional<std::size_t>> Pipe::read_within(std::span<char> buffer,
                                                     std::chrono::milliseconds timeout) {
    pollfd fd{fd_of(handle_), POLLIN, 0};
    int ready = 0;
    do {
        ready =
            ::poll(&fd, 1, static_cast<int>(std::clamp<long long>(timeout.count(), 0, INT_MAX)));
    } while (ready < 0 && errno == EINTR);
    if (ready < 0) return fail(Error::from_errno(errno));
    if (ready == 0) return std::optional<std::size_t>{};
    auto n = read(buffer);
    if (!n) return fail(n.error());
    return std::optional<std::size_t>{*n};
}

Result<void> Pipe::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_of(handle_), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void Child::release() {
    if (pid_ > 0) release_owned_child(pid_);
    pid_ = -1;
}

Result<std::optional<int>> Child::try_wait() {
    if (exit_code_) return exit_code_;
    auto r = peek_exit(pid_, false);
    if (!r) return r;
    exit_code_ = *r;
    return exit_code_;
}

Result<int> Child::wait() {
    if (exit_code_) return *exit_code_;
    auto r = peek_exit(pid_, true);
    if (!r) return fail(r.error());
    if (!*r) return fail("child reported no exit");
    exit_code_ = *r;
    return **r;
}

Result<std::optional<int>> Child::wait_for(std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(1);
    for (;;) {
        auto r = try_wait();
        if (!r || *r) return r;
        auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::optional<int>{};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        std::this_thread::sleep_for(std::min({pause, left, WAIT_POLL_MAX}));
        pause = std::min(pause * 2, WAIT_POLL_MAX);
    }
}

Result<void> Child::kill() {
    // An ended child stays unreaped while this object lives, so its group id is still ours.
    return kill_process_group(pid_);
}

const TreeKill TREE_KILL = TreeKill::Signals;

Result<void> signal_process_group(int pgid, bool force) {
    if (pgid <= 0) return fail("not a process group id", ErrorKind::InvalidInput);
    if (::kill(-pgid, force ? SIGKILL : SIGTERM) < 0) return fail(Error::from_errno(errno));
    return {};
}

std::string system_path_list() {
    return std::string(SYSTEM_PROGRAM_FOLDERS);
}

std::filesystem::path own_working_folder() {
    return "/";
}

Result<std::string> system_program_path(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos)
        return fail(fmt::format("{}: not the name of a system program", name),
                    ErrorKind::InvalidInput);
    // Test builds may put stand-ins there; they are judged all the same.
    const auto stand_ins = test_hook_env(TEST_HOOK_SYSTEM_FOLDERS);
    const std::string_view folders = stand_ins ? *stand_ins : SYSTEM_PROGRAM_FOLDERS;
    auto found = find_judged_executable(name, folders);
    if (!found) return fail(found.error());
    if (!*found)
        return fail(fmt::format("{}: no such program in {}", name, folders), ErrorKind::NotFound);
    return std::move(**found);
}

std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> path_list) {
    return search_executable(name, path_list, [](const std::string&) { return true; });
}

std::optional<std::string> search_executable(std::string_view name,
                                             std::optional<std::string_view> path_list,
                                             const std::function<bool(const std::string&)>& take) {
    if (name.empty()) return std::nullopt;
    if (name.find('/') != std::string_view::npos) return std::string(name);
    std::string_view list;
    if (path_list) {
        list = *path_list;
    } else if (const char* agent_path = std::getenv("PATH")) {
        list = agent_path;
    } else {
        list = DEFAULT_PATH;
    }
    std::size_t start = 0;
    for (;;) {
        auto colon = list.find(':', start);
        std::string_view dir = list.substr(
            start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        std::string candidate = dir.empty() ? std::string(".") : std::string(dir);
        candidate += '/';
        candidate += name;
        if (is_executable_file(candidate) && take(candidate)) return candidate;
        if (colon == std::string_view::npos) return std::nullopt;
        start = colon + 1;
    }
}

namespace {

Result<Child> spawn_with(const SpawnOptions& options, bool child_subreaper) {
    if (auto checked = check_spawn_options(options); !checked) return fail(checked.error());
    if (options.raw_args)
        return fail("a raw command line is a Windows form", ErrorKind::InvalidInput);

    EnvList env = starting_environment(options.clear_env);
    apply_env_changes(env, options);
    if (options.road == ProgramRoad::Agent) {
        // After the options' changes: the system's folders win over whatever they set.
        std::erase_if(env, [](const auto& kv) { return kv.first == "PATH"; });
        env.emplace_back("PATH", system_path_list());
    }
    std::optional<std::string> path;
    if (options.road != ProgramRoad::Owner) {
        path = options.program;
    } else {
        std::optional<std::string_view> child_path;
        for (const auto& [name, value] : env)
            if (name == "PATH") child_path = value;
        path = find_executable(options.program, child_path);
    }
    if (!path) return fail(spawn_error(options, {SpawnStage::Exec, ENOENT}));

    auto in = make_stream(options.stdin_mode, true);
    if (!in) return fail(in.error());
    auto out = make_stream(options.stdout_mode, false);
    if (!out) return fail(out.error());
    StreamEnds err_ends;
    if (options.stderr_mode != StdioMode::Stdout) {
        auto err = make_stream(options.stderr_mode, false);
        if (!err) return fail(err.error());
        err_ends = std::move(*err);
    }

    ExecPlan plan;
    plan.program = options.program;
    plan.path = *path;
    plan.argv.push_back(options.program);
    plan.argv.insert(plan.argv.end(), options.args.begin(), options.args.end());
    for (const auto& [name, value] : env) plan.envp.push_back(name + "=" + value);
    if (auto cwd = child_working_folder(options)) plan.cwd = cwd->string();
    plan.stdio[0] = in->child.get();
    plan.stdio[1] = out->child.get();
    // Standard output is installed first, so descriptor 1 is then the child's own stdout.
    plan.stdio[2] = options.stderr_mode == StdioMode::Stdout ? 1 : err_ends.child.get();
    plan.child_subreaper = child_subreaper;
    plan.private_mask = options.private_mask;

    auto pid = spawn_plan(plan);
    if (!pid) return fail(spawn_error(options, pid.error()));

    Child child = ChildAccess::make(*pid);
    ChildAccess::set_pipes(child, Pipe(in->parent.release()), Pipe(out->parent.release()),
                           Pipe(err_ends.parent.release()));
    return child;
}

}  // namespace

Result<Child> spawn(const SpawnOptions& options) {
    return spawn_with(options, false);
}

Result<Child> spawn_tree_root(const SpawnOptions& options) {
    return spawn_with(options, true);
}

Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    auto spawned = spawn(options);
    if (!spawned) return fail(spawned.error());
    Child child = std::move(*spawned);

    CapturedRun run;
    struct Stream {
        Pipe pipe;
        std::string* sink;
    };
    Stream streams[2] = {{child.take_stdout(), &run.output},
                         {child.take_stderr(), &run.error_output}};
    for (auto& s : streams)
        if (s.pipe.is_open())
            ::fcntl(fd_of(s.pipe.native_handle()), F_SETFL,
                    ::fcntl(fd_of(s.pipe.native_handle()), F_GETFL) | O_NONBLOCK);

    // Reads what each open pipe holds now; closes a pipe at its end.
    auto drain = [&] {
        char buf[8192];
        for (auto& s : streams) {
            while (s.pipe.is_open()) {
                ssize_t n = ::read(fd_of(s.pipe.native_handle()), buf, sizeof buf);
                if (n > 0) {
                    s.sink->append(buf, static_cast<std::size_t>(n));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    s.pipe.close();
                } else if (errno == EAGAIN) {
                    break;
                }
            }
        }
    };

    for (;;) {
        pollfd fds[2];
        nfds_t count = 0;
        for (auto& s : streams)
            if (s.pipe.is_open()) fds[count++] = {fd_of(s.pipe.native_handle()), POLLIN, 0};
        auto now = std::chrono::steady_clock::now();
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        if (count > 0) {
            int wait_ms = static_cast<int>(std::clamp<long long>(left.count(), 0, CAPTURE_TICK_MS));
            ::poll(fds, count, wait_ms);
            drain();
        }
        auto ended = count > 0 ? child.try_wait()
                               : child.wait_for(std::max(left, std::chrono::milliseconds(0)));
        if (!ended) return fail(ended.error());
        if (*ended) {
            // What the child wrote before it ended is in the pipes now.
            drain();
            run.exit_code = **ended;
            return run;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return fail(end_timed_out(child, options.program, timeout));
        }
    }
}

}  // namespace tarnwick::platform
