// The parts of child processes that are the same on every platform: moving pipes and
// children, reading a pipe to its end, the plain run_capture, and the option checks and error
// texts of spawn and run_capture.
#include "platform/process.h"

#include <fmt/format.h>

#include "platform/process_internal.h"

namespace tarnwick::platform {

Pipe& Pipe::operator=(Pipe&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

Result<std::string> Pipe::read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
        auto n = read(buf);
        if (!n) return fail(n.error());
        if (*n == 0) return out;
        out.append(buf, *n);
    }
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      exit_code_(other.exit_code_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Child& Child::operator=(Child&& other) noexcept {
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        exit_code_ = other.exit_code_;
        stdin_ = std::move(other.stdin_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
    }
    return *this;
}

Child::~Child() {
    release();
}

Result<CapturedRun> run_capture(std::string program, std::vector<std::string> args,
                                std::chrono::milliseconds timeout) {
    SpawnOptions options;
    options.program = std::move(program);
    options.args = std::move(args);
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Stdout;
    return run_capture(std::move(options), timeout);
}

Result<void> check_spawn_options(const SpawnOptions& options) {
    if (options.program.empty())
        return fail("cannot start a program with an empty name", ErrorKind::InvalidInput);
    if (options.stdin_mode == StdioMode::Stdout || options.stdout_mode == StdioMode::Stdout)
        return fail("only standard error can be sent to standard output", ErrorKind::InvalidInput);
    return {};
}

Error program_error(std::string_view program, const Error& e) {
    return e.with_text(fmt::format("{}: {}", program, e.message));
}

Error working_directory_error(const std::filesystem::path& dir, const Error& e) {
    return e.with_text(
        fmt::format("cannot enter working directory {}: {}", dir.string(), e.message));
}

Error end_timed_out(Child& child, std::string_view program, std::chrono::milliseconds timeout) {
    (void)child.kill();
    (void)child.wait();
    return Error(fmt::format("{} did not finish within {} ms", program, timeout.count()),
                 ErrorKind::TimedOut);
}

}  // namespace tarnwick::platform
