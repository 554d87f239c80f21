// The parts of child processes that are the same on every platform: moving pipes and
// children, reading a pipe to its end, the plain run_capture, the options of a system
// program, the option checks (the agent's own road among them), the working folder a road
// gives, the agent's own current folder, and the error texts of spawn and run_capture.
#include "platform/process.h"

#include <exception>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "platform/process_internal.h"
#include "platform/system_program.h"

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

namespace {

Result<CapturedRun> run_capture_with(SpawnOptions options, std::vector<std::string> args,
                                     std::chrono::milliseconds timeout) {
    options.args = std::move(args);
    options.stdout_mode = StdioMode::Pipe;
    options.stderr_mode = StdioMode::Stdout;
    return run_capture(std::move(options), timeout);
}

}  // namespace

Result<CapturedRun> run_capture(std::string program, std::vector<std::string> args,
                                std::chrono::milliseconds timeout) {
    SpawnOptions options;
    options.program = std::move(program);
    return run_capture_with(std::move(options), std::move(args), timeout);
}

Result<CapturedRun> run_system_program(std::string_view name, std::vector<std::string> args,
                                       std::chrono::milliseconds timeout) {
    auto options = system_program_options(name);
    if (!options) return fail(options.error());
    return run_capture_with(std::move(*options), std::move(args), timeout);
}

Result<void> check_own_program(std::string_view program) {
    // By this platform's form of a path: on Windows a drive or share and a root folder. A text
    // that is no path on this platform (it cannot be converted) is refused as well.
    try {
        if (std::filesystem::path(program).is_absolute()) return {};
    } catch (const std::exception&) {
    }
    return fail(fmt::format("{}: not an absolute path: the agent starts its own programs only by "
                            "their full path",
                            program),
                ErrorKind::InvalidInput);
}

Result<SpawnOptions> system_program_options(std::string_view name) {
    auto program = system_program_path(name);
    if (!program) return fail(program.error());
    SpawnOptions options;
    options.program = std::move(*program);
    options.road = ProgramRoad::Agent;
    return options;
}

Result<void> check_spawn_options(const SpawnOptions& options) {
    if (options.program.empty())
        return fail("cannot start a program with an empty name", ErrorKind::InvalidInput);
    if (options.road != ProgramRoad::Owner) {
        if (auto own = check_own_program(options.program); !own) return own;
    }
    if (options.stdin_mode == StdioMode::Stdout || options.stdout_mode == StdioMode::Stdout)
        return fail("only standard error can be sent to standard output", ErrorKind::InvalidInput);
    return {};
}

std::optional<std::filesystem::path> child_working_folder(const SpawnOptions& options) {
    if (options.cwd) return options.cwd;
    if (options.road == ProgramRoad::Owner) return std::nullopt;
    return own_working_folder();
}

std::filesystem::path enter_own_working_folder() {
    std::error_code ec;
    std::filesystem::path started_in = std::filesystem::current_path(ec);
    if (ec) started_in.clear();
    // It is always there; should it fail all the same, the agent's start goes on where it is.
    std::filesystem::current_path(own_working_folder(), ec);
    return started_in;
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
