// The tree kill and the `taskkill` argument lists.
#include "spawn.h"

#include <chrono>

#include <fmt/format.h>

#include "platform/process.h"
#include "text.h"
#include "text_file.h"

namespace tarnwick {

namespace {

// `taskkill` answers within moments; one that hangs is not waited for longer than this.
constexpr std::chrono::seconds TASKKILL_TIMEOUT{30};

// "exit code: N", in hexadecimal when the top bit is set (an NTSTATUS).
std::string exit_status_text(int code) {
    const auto bits = static_cast<std::uint32_t>(code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", code);
}

}  // namespace

std::vector<std::string> taskkill_args(std::uint32_t pid, bool force) {
    std::vector<std::string> args;
    if (force) args.emplace_back("/F");
    args.emplace_back("/T");
    args.emplace_back("/PID");
    args.push_back(std::to_string(pid));
    return args;
}

Result<void> kill_process_tree(std::uint32_t pid, bool force) {
    if (pid == 0)
        return fail("refusing pid 0: on unix that is the caller's own process group",
                    ErrorKind::InvalidInput);
    if (platform::TREE_KILL == platform::TreeKill::ProcessGroup)
        return platform::signal_process_group(static_cast<int>(pid), force);

    platform::SpawnOptions options;
    options.program = "taskkill";
    options.args = taskkill_args(pid, force);
    options.stdout_mode = platform::StdioMode::Pipe;
    options.stderr_mode = platform::StdioMode::Pipe;
    auto run = platform::run_capture(std::move(options), TASKKILL_TIMEOUT);
    if (!run) return fail(run.error().with_text(fmt::format("taskkill: {}", run.error().message)));
    if (run->exit_code == 0) return {};
    const std::string said = std::string(trim_unicode(utf8_lossy(run->error_output)));
    if (!said.empty()) return fail(fmt::format("taskkill: {}", said));
    return fail(fmt::format("taskkill exited with {}", exit_status_text(run->exit_code)));
}

}  // namespace tarnwick
