// POSIX hand-over of an update: the swap script is written as a /bin/sh script and started
// detached (double fork, a session of its own that the child keeper is told to leave alone,
// and a parent other than the agent, which stops being a subreaper meanwhile), with every
// value passed as an argument, so that no value is ever read as shell text. The script stops
// the agent, swaps the executable atomically and starts it again with the same arguments; it
// runs its tools from the system's fixed folders and writes only fresh names, renamed into
// place. The agent takes a pidfd of the script before the script goes on, so that it learns
// when the script ends.
#include "platform/update_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <expected>
#include <fstream>
#include <optional>

#include <spdlog/logger.h>

#include "files/logging.h"
#include "platform/posix/child_keeper.h"
#include "platform/posix/child_spawn.h"
#include "platform/posix/swap_script.h"
#include "platform/posix/user_mask.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace tarnwick::platform {

const std::string_view PROGRAM_DATA_FALLBACK = "/var/lib";
const std::string_view UPDATE_SCRIPT_NAME = "tarnwick-update.sh";
const bool REPAIRS_SYSTEM_REGISTRATIONS = false;

namespace posix {

const std::string_view SWAP_SCRIPT = R"sh(#!/bin/sh
# Swaps the agent's executable for the staged release, then starts the agent again.
# The tools come from the system's own folders, never from the agent's PATH, which another
# account may be able to change; the restarted agent gets that PATH back for its user.
agent_path=${PATH-} agent_path_set=${PATH+1}
PATH=/usr/sbin:/usr/bin:/sbin:/bin
export PATH
V=$1 L=$2 I=$3 E=$4 M=$5 C=$6 S=$7 PID=$8
shift 8

log() {
    printf '[%s] %s\n' "$(date +%Y-%m-%dT%H:%M:%S%z)" "$1" >>"$L/tarnwick-update.log"
}

# Removes the busy marker only from a folder no other account may change, checked as the
# agent checks it: not a link, owned by root or this account, no write for group or others.
remove_busy_marker() {
    folder=$(dirname "$M")
    [ -d "$folder" ] && [ ! -L "$folder" ] || return
    owner=$(stat -c %u "$folder") && mode=$(stat -c %a "$folder") || return
    [ "$owner" = 0 ] || [ "$owner" = "$(id -u)" ] || return
    [ $((0$mode & 022)) -eq 0 ] || return
    rm -f "$M"
}

# Running and not yet a zombie.
agent_alive() {
    kill -0 "$PID" 2>/dev/null || return 1
    state=$(sed 's/.*) //' "/proc/$PID/stat" 2>/dev/null | cut -c1)
    [ "$state" != Z ]
}

# Puts at $1 a copy of the file $2 (its mode kept), or without $2 the text $3, whole: written
# to a fresh name beside $1 that mktemp creates exclusively (nothing followed, nothing
# replaced), then renamed over $1 (-T: a folder there is not entered). No name that is there
# already is opened for writing. A failed step removes the fresh file.
put_in_place() {
    fresh=$(mktemp "$1.tmp-XXXXXXXXXX" 2>/dev/null) || return 1
    if [ -n "$2" ]; then
        cp --preserve=mode "$2" "$fresh" 2>/dev/null
    else
        printf '%s' "$3" >"$fresh"
    fi && mv -f -T "$fresh" "$1" 2>/dev/null && return 0
    rm -f "$fresh"
    return 1
}

# Whichever way the script ends (a refusal, a failure, a stop signal, the end), the busy marker
# goes with it: no update is running then. Only a kill that cannot be caught leaves it, for
# the agent, which watches the script, to remove.
trap remove_busy_marker EXIT
trap 'exit 1' HUP INT TERM

log "update requested -> $V (launched by the agent)"
log "update start"
if [ ! -e "$E/config.yaml" ] || [ ! -e "$E/tarnwick-agent.hostname" ]; then
    log "v2 config or hostname missing -- NOT swapping; the old version keeps running"
    exit 1
fi

kill -TERM "$PID" 2>/dev/null
n=0
while agent_alive && [ "$n" -lt 100 ]; do
    sleep 0.1
    n=$((n + 1))
done
if agent_alive; then
    kill -KILL "$PID" 2>/dev/null
    n=0
    while agent_alive && [ "$n" -lt 20 ]; do
        sleep 0.1
        n=$((n + 1))
    done
fi

exe="$I/tarnwick-agent"
new="$I/tarnwick-agent.new"
if [ -e "$exe" ]; then
    put_in_place "$I/tarnwick-agent.old" "$exe"
fi
ok=False
n=0
while [ "$n" -lt 12 ]; do
    # Renamed over the target once whole: the executable is never half written.
    if put_in_place "$exe" "$new"; then
        ok=True
        break
    fi
    sleep 0.8
    n=$((n + 1))
done
log "copy ok=$ok"
if [ "$ok" = True ]; then
    rm -f "$new"
    put_in_place "$E/.tarnwick-release" "" "$V"
else
    rm -f "$new" "$C/tarnwick-playwright.new.zip" "$C/cloudflared.new"
fi

(
    if [ -n "$agent_path_set" ]; then
        PATH=$agent_path
    else
        unset PATH
    fi
    exec "$exe" "$@"
) </dev/null >/dev/null 2>&1 &

rm -rf "$I/.tarnwick-update"
rm -f "$S/tarnwick-update.sh"
)sh";

}  // namespace posix

namespace {

std::shared_ptr<spdlog::logger> log() {
    return component_logger("update");
}

// The agent's own arguments after the program name.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> args;
    std::string arg;
    while (std::getline(in, arg, '\0')) args.push_back(arg);
    if (!args.empty()) args.erase(args.begin());
    return args;
}

/// Upper bound of the descriptor sweep when a range cannot be closed at once.
constexpr int MAX_FD_SWEEP = 65536;

// Writes one int to `fd` from a forked child; nothing to do when it cannot.
void report_int(int fd, int value) {
    ssize_t ignored = ::write(fd, &value, sizeof value);
    (void)ignored;
}

// Runs in the forked children: async-signal-safe calls only. On `report` the intermediate
// child gives the script's pid, and either child a failure as a negative errno; its
// close-on-exec makes a successful exec report nothing more. The script waits for one byte on
// `go` before it goes on, so that it is still there (its pid its own) while the agent takes a
// handle of it; an agent that went meanwhile (the pipe ended) starts nothing.
[[noreturn]] void run_detached(const char* path, char* const* argv, int report, int go,
                               int go_agent_end, int null_fd) {
    auto fail = [&report](int err) {
        report_int(report, -err);
        ::_exit(127);
    };
    // Only the agent holds the writing end: its going ends the pipe.
    ::close(go_agent_end);
    if (::setsid() < 0) fail(errno);
    // The script outlives the agent: the keeper must not end its session with the agent.
    tell_child_keeper(::getpid(), KeeperScope::Released);
    const pid_t pid = ::fork();
    if (pid < 0) fail(errno);
    if (pid > 0) {
        report_int(report, static_cast<int>(pid));
        ::_exit(0);
    }

    char byte = 0;
    ssize_t got;
    do {
        got = ::read(go, &byte, 1);
    } while (got < 0 && errno == EINTR);
    if (got != 1) ::_exit(127);
    reset_signals_for_exec();
    // The program is the users': it creates its files with their mask, not the agent's.
    posix::restore_user_umask();
    for (int target = 0; target < 3; ++target) {
        if (::dup2(null_fd, target) < 0) fail(errno);
    }
    if (report != 3) {
        if (::dup3(report, 3, O_CLOEXEC) < 0) fail(errno);
        report = 3;
    }
    // Nothing of the agent (its listener above all) may stay open in the script.
    close_descriptors_from(4, MAX_FD_SWEEP);
    ::execve(path, argv, environ);
    fail(errno);
    ::_exit(127);
}

// Reads one int from `fd`: none when the pipe ended first.
std::optional<int> read_int(int fd) {
    int value = 0;
    ssize_t n;
    do {
        n = ::read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof value)) return std::nullopt;
    return value;
}

// A handle of the process `pid` that tells when it ends, whoever its parent is; unwatched where
// the kernel has none.
SwapScriptRun watch_process(pid_t pid) {
#ifdef SYS_pidfd_open
    // Close-on-exec from its creation.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) return SwapScriptRun(pidfd);
#else
    (void)pid;
#endif
    return SwapScriptRun();
}

// Starts `argv` detached: the started script, or an error text when it did not reach its exec.
std::expected<SwapScriptRun, std::string> launch_detached(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    unique_fd null_fd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!null_fd)
        return std::unexpected(std::string("cannot open /dev/null: ") + std::strerror(errno));
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    unique_fd read_end(fds[0]);
    unique_fd write_end(fds[1]);
    if (::pipe2(fds, O_CLOEXEC) < 0)
        return std::unexpected(std::string("pipe: ") + std::strerror(errno));
    unique_fd go_read(fds[0]);
    unique_fd go_write(fds[1]);

    // While the agent is a subreaper, the script would come back under it once the
    // intermediate child ends, and the agent's stop ends every descendant: the script goes to
    // the system's reaper instead.
    int subreaper = 0;
    ::prctl(PR_GET_CHILD_SUBREAPER, &subreaper);
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    const pid_t child = ::fork();
    if (child == 0)
        run_detached(argv[0], argv.data(), write_end.get(), go_read.get(), go_write.get(),
                     null_fd.get());
    const int fork_errno = errno;
    write_end.reset();
    go_read.reset();
    int status = 0;
    // The agent's orphan reaper may have taken the intermediate child already.
    while (child > 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    if (subreaper) ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    if (child < 0) return std::unexpected(std::string("fork: ") + std::strerror(fork_errno));

    const auto first = read_int(read_end.get());
    if (!first) return std::unexpected(std::string("the launching child ended without a word"));
    if (*first <= 0) return std::unexpected(std::string("launch: ") + std::strerror(-*first));
    // The script waits for the byte below: its pid is still its own here.
    SwapScriptRun script = watch_process(static_cast<pid_t>(*first));
    const char go = 1;
    ssize_t sent;
    do {
        sent = ::write(go_write.get(), &go, 1);
    } while (sent < 0 && errno == EINTR);
    go_write.reset();
    if (sent != 1) return std::unexpected(std::string("the script could not be let go on"));
    if (const auto err = read_int(read_end.get()))
        return std::unexpected(std::string("exec: ") + std::strerror(-*err));
    return script;
}

}  // namespace

void SwapScriptRun::wait_for_end() const {
    if (!watched()) return;
    pollfd ended{static_cast<int>(handle_), POLLIN, 0};
    while (::poll(&ended, 1, -1) < 0 && errno == EINTR) {
    }
}

void SwapScriptRun::close() {
    if (watched()) ::close(static_cast<int>(std::exchange(handle_, INVALID)));
}

std::optional<SwapScriptRun> hand_over_update_script(const UpdateHandover& handover) {
    auto script = write_swap_script(handover.scripts, posix::SWAP_SCRIPT);
    if (!script) {
        log()->error("[tarnwick-agent] agent_update: no swap script: {}", script.error().text());
        return std::nullopt;
    }
    std::vector<std::string> args = {"/bin/sh",
                                     script->string(),
                                     handover.version,
                                     handover.logs.string(),
                                     handover.install.string(),
                                     handover.etc.string(),
                                     handover.busy_marker.string(),
                                     handover.components.string(),
                                     handover.scripts.string(),
                                     std::to_string(::getpid())};
    for (auto& arg : own_arguments()) args.push_back(std::move(arg));
    auto started = launch_detached(args);
    if (!started) {
        log()->error("[tarnwick-agent] agent_update: update script hand-over failed: {}",
                     started.error());
        return std::nullopt;
    }
    return std::move(*started);
}

}  // namespace tarnwick::platform
