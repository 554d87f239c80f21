// POSIX pseudo console: a pty pair. The master is non-blocking (a description flag its
// duplicates share), so the reader returns at once when nothing is there and the writer
// waits for room with poll. The slave becomes the controlling terminal of the started
// process, which leads its own session.
#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/logging.h"
#include "platform/found_program.h"
#include "platform/posix/child_spawn.h"
#include "platform/process_internal.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

/// TERM given to a shell whose environment names none; the panel's terminal view is an
/// xterm.
constexpr std::string_view DEFAULT_TERM = "xterm-256color";
/// Shell started when a command names no program.
constexpr std::string_view FALLBACK_SHELL = "/bin/sh";

// The public classes keep descriptors as std::intptr_t handles; each system call here turns them
// back into an int.
int fd_of(std::intptr_t h) {
    return static_cast<int>(h);
}

winsize to_winsize(ConsoleSize size) {
    winsize ws{};
    ws.ws_row = size.rows;
    ws.ws_col = size.cols;
    ws.ws_xpixel = size.pixel_width;
    ws.ws_ypixel = size.pixel_height;
    return ws;
}

// Time left in whole milliseconds, rounded down: 2.7 ms gives 2, and 0.7 ms gives 0, which
// write_waiting takes as the deadline having passed. A negative result would make poll wait
// without limit, so it is never returned.
int poll_ms_until(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return 0;
    return left.count() > INT_MAX ? INT_MAX : static_cast<int>(left.count());
}

// One write call on the non-blocking master, waiting for room as long as `deadline` allows
// (none: without limit). 0 when the deadline passed first.
Result<std::size_t> write_waiting(int fd, std::string_view bytes,
                                  std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (bytes.empty()) return std::size_t{0};
    // The write is tried before the deadline is looked at, so even a deadline already past gets
    // one attempt. After poll finds room, times out or is interrupted, the loop writes again; only
    // a full pty with no time left ends in 0.
    for (;;) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        // May be fewer bytes than asked for; sending the rest is left to the caller.
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return fail(Error::from_errno(errno));
        int wait_ms = deadline ? poll_ms_until(*deadline) : -1;
        if (deadline && wait_ms == 0) return std::size_t{0};
        pollfd p{fd, POLLOUT, 0};
        if (::poll(&p, 1, wait_ms) < 0 && errno != EINTR) return fail(Error::from_errno(errno));
    }
}

std::string describe_command(const std::vector<std::string>& argv) {
    std::string line;
    for (const auto& a : argv) {
        if (!line.empty()) line += ' ';
        line += a;
    }
    return terminal::debug_form(line);
}

}  // namespace

// Held jointly by the master and slave ends, so this master descriptor stays open until both are
// gone. Readers and writers own duplicates of it and do not use the mutex, so a writer waiting for
// room does not hold up a resize.
struct ConsoleShared {
    std::mutex mu;
    unique_fd master;
    // Not cleared when the writer is destroyed, so a console hands out one writer in its whole
    // life.
    bool writer_taken = false;
    ConsoleSize size;
};

Result<std::pair<ConsoleMaster, ConsoleSlave>> open_console_pair(ConsoleSize size) {
    auto open_error = [](int err) {
        return fail(Error::from_errno(err).with_text(
            fmt::format("failed to open a pty: {}", Error::from_errno(err).message)));
    };
    auto shared = std::make_shared<ConsoleShared>();
    shared->size = size;
    shared->master.reset(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!shared->master) return open_error(errno);
    int m = shared->master.get();
    // The slave cannot be opened before unlockpt has run, so both calls come ahead of the open
    // below.
    if (::grantpt(m) < 0 || ::unlockpt(m) < 0) return open_error(errno);
    char name[128];
    // ptsname_r returns the error number itself, which is why errno is not used here.
    if (int err = ::ptsname_r(m, name, sizeof name); err != 0) return open_error(err);
    // A separate open gives the slave its own status flags: it stays blocking for the started
    // program while O_NONBLOCK below touches the master alone. O_NOCTTY keeps the console from
    // becoming the agent's own controlling terminal.
    unique_fd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!slave) return open_error(errno);
    winsize ws = to_winsize(size);
    // Set before a program can start on the slave, so the first size it asks for is already the
    // requested one.
    if (::ioctl(m, TIOCSWINSZ, &ws) < 0) return open_error(errno);
    int flags = ::fcntl(m, F_GETFL);
    if (flags < 0 || ::fcntl(m, F_SETFL, flags | O_NONBLOCK) < 0) return open_error(errno);
    // The slave descriptor now belongs to ConsoleSlave; on the failures above, unique_fd closes
    // it.
    return std::pair{ConsoleMaster(shared), ConsoleSlave(shared, slave.release())};
}

// The kernel is told first and the record changes only on success, so size() keeps giving the last
// size that was applied.
Result<void> ConsoleMaster::resize(ConsoleSize size) {
    std::lock_guard lock(shared_->mu);
    winsize ws = to_winsize(size);
    if (::ioctl(shared_->master.get(), TIOCSWINSZ, &ws) < 0) {
        Error e = Error::from_errno(errno);
        return fail(e.with_text(
            fmt::format("failed to resize console to {}x{}: {}", size.cols, size.rows, e.message)));
    }
    shared_->size = size;
    return {};
}

ConsoleSize ConsoleMaster::size() const {
    std::lock_guard lock(shared_->mu);
    return shared_->size;
}

Result<ConsoleOutputReader> ConsoleMaster::clone_reader() {
    std::lock_guard lock(shared_->mu);
    // The lowest allowed number is 3, so a duplicate cannot land on standard input, output or
    // error even when one of those is closed.
    int fd = ::fcntl(shared_->master.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(Error::from_errno(errno));
    return ConsoleOutputReader(fd);
}

Result<ConsoleInputWriter> ConsoleMaster::take_input_writer() {
    std::lock_guard lock(shared_->mu);
    if (shared_->writer_taken) return fail("writer already taken");
    int fd = ::fcntl(shared_->master.get(), F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return fail(Error::from_errno(errno));
    // Set after the duplicate exists: a failed fcntl leaves the writer free to be taken by a later
    // call.
    shared_->writer_taken = true;
    return ConsoleInputWriter(fd);
}

ConsoleOutputReader& ConsoleOutputReader::operator=(ConsoleOutputReader&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(fd_of(handle_));
        // The source is left INVALID, so just one of the two objects closes the descriptor.
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

ConsoleOutputReader::~ConsoleOutputReader() {
    if (handle_ != INVALID) ::close(fd_of(handle_));
}

// Three outcomes to tell apart: a count of bytes, 0 for the end of the output, and an error
// carrying WOULD_BLOCK when nothing is there yet. While a ConsoleSlave still holds its descriptor,
// the end is not reported, even if the started program has exited.
Result<std::size_t> ConsoleOutputReader::read(std::span<char> buffer) {
    for (;;) {
        ssize_t n = ::read(fd_of(handle_), buffer.data(), buffer.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // No process holds the slave any more: the console's output has ended.
        if (errno == EIO) return std::size_t{0};
        if (errno == EAGAIN)
            return fail(Error("no data in pty", ErrorKind::Other, std::string(WOULD_BLOCK)));
        return fail(Error::from_errno(errno));
    }
}

bool ConsoleOutputReader::wait_readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_of(handle_), POLLIN, 0};
    int ms = timeout.count() > INT_MAX ? INT_MAX : static_cast<int>(timeout.count());
    // Also true on a hang-up or an error without data; the read that follows then reports it. A
    // time-out or an interrupting signal gives false, and a negative time-out waits without limit.
    return ::poll(&p, 1, ms) > 0;
}

ConsoleInputWriter& ConsoleInputWriter::operator=(ConsoleInputWriter&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(fd_of(handle_));
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

ConsoleInputWriter::~ConsoleInputWriter() {
    if (handle_ != INVALID) ::close(fd_of(handle_));
}

Result<std::size_t> ConsoleInputWriter::write(std::string_view bytes) {
    return write_waiting(fd_of(handle_), bytes, std::nullopt);
}

Result<std::size_t> ConsoleInputWriter::write_until(
    std::string_view bytes, std::chrono::steady_clock::time_point deadline) {
    return write_waiting(fd_of(handle_), bytes, deadline);
}

WinChild::WinChild(Child child) : state_(std::make_unique<State>(std::move(child))) {}

void WinChild::kill() {
    std::lock_guard lock(state_->mu);
    // The ended leader stays unreaped while this object lives, so the session id is still
    // this console's.
    kill_session(state_->child.id());
}

Result<std::optional<std::int32_t>> WinChild::try_wait() {
    // The same lock as in kill, so a check for the exit and a kill of the session do not overlap.
    std::lock_guard lock(state_->mu);
    return state_->child.try_wait();
}

int WinChild::id() const {
    return state_->child.id();
}

ConsoleSlave& ConsoleSlave::operator=(ConsoleSlave&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(fd_of(handle_));
        // The shared state moves along with the descriptor, so the new owner can spawn and keeps
        // the master open.
        shared_ = std::move(other.shared_);
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

ConsoleSlave::~ConsoleSlave() {
    if (handle_ != INVALID) ::close(fd_of(handle_));
}

Result<WinChild> ConsoleSlave::spawn(const terminal::ShellCommand& command) {
    std::lock_guard lock(shared_->mu);
    ExecPlan plan;
    plan.argv = command.args;
    // With no arguments the command means a shell: SHELL from the command's environment, else the
    // fallback. An argv of `bash -l` is left as given.
    if (plan.argv.empty())
        plan.argv.push_back(command.lookup_env("SHELL").value_or(std::string(FALLBACK_SHELL)));
    // The program is looked up by its name as given, and argv[0] keeps that name even when the
    // lookup yields a full path.
    plan.program = plan.argv.front();
    plan.envp = terminal::environment_entries(command);
    if (!command.lookup_env("TERM")) plan.envp.push_back("TERM=" + std::string(DEFAULT_TERM));
    auto cwd = terminal::working_directory(command);
    if (cwd) plan.cwd = cwd->string();
    int slave = fd_of(handle_);
    // All three standard streams are the one slave, so error output reaches the reader mixed with
    // normal output.
    plan.stdio[0] = plan.stdio[1] = plan.stdio[2] = slave;
    plan.controlling_tty = slave;

    // The shell found on PATH passes the rule for code before it starts, as every program the
    // agent runs does; one that fails is passed over.
    auto path_list = command.lookup_env("PATH");
    auto path = find_judged_executable(
        plan.program, path_list ? std::optional<std::string_view>(*path_list) : std::nullopt);
    // An error here is a failed lookup and goes back unchanged; a lookup that merely found nothing
    // passes this test and is handled below.
    if (!path) {
        component_logger("pty")->error("{}", path.error().text());
        return fail(path.error());
    }
    // No path found is turned into the ENOENT a failed exec would give, so both cases share the
    // error text below. Otherwise the comma operator stores the path in the plan before spawn_plan
    // reads it.
    std::expected<pid_t, SpawnFailure> pid =
        *path ? (plan.path = **path, spawn_plan(plan))
              : std::unexpected(SpawnFailure{SpawnStage::Exec, ENOENT});
    if (!pid) {
        Error e = Error::from_errno(pid.error().err);
        std::string text = fmt::format(
            "exec `{}` in cwd `{}` failed: {}", describe_command(plan.argv),
            plan.cwd ? terminal::debug_form(*plan.cwd) : std::string("none"), e.message);
        component_logger("pty")->error("{}", text);
        return fail(e.with_text(std::move(text)));
    }
    return WinChild(ChildAccess::make(*pid));
}

}  // namespace tarnwick::platform
