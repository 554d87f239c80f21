// The tree kill, the helper-program runner and the `taskkill` and `tasklist` arguments.
#include "plugins/system/spawn.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "files/text_file.h"
#include "platform/process_control.h"
#include "platform/system_program.h"
#include "text/text.h"

namespace tarnwick {

namespace {

// `taskkill` and `tasklist` answer within moments; one that hangs is not waited for longer.
constexpr std::chrono::seconds HIDDEN_COMMAND_TIMEOUT{30};

// Bytes outside A to Z are compared as they are, so accented letters must agree exactly. Adding 32
// turns an ASCII capital into its small letter, as 'A' (65) into 'a' (97).
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

std::string exit_status_text(int code) {
    // Windows reports crashes as codes with the top bit set, which are negative as int and better
    // known in hexadecimal: -1073741819 becomes "0xc0000005".
    const auto bits = static_cast<std::uint32_t>(code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", code);
}

std::vector<std::string> taskkill_args(std::uint32_t pid, bool force) {
    std::vector<std::string> args;
    if (force) args.emplace_back("/F");
    args.emplace_back("/T");
    args.emplace_back("/PID");
    args.push_back(std::to_string(pid));
    return args;
}

std::vector<std::string> taskkill_name_args(std::string_view name, bool force) {
    std::vector<std::string> args;
    if (force) args.emplace_back("/F");
    args.emplace_back("/IM");
    // The name goes in unchanged, and taskkill itself expands "*" in an image name. Callers must
    // have turned wildcards away first, as process_kill does.
    args.emplace_back(name);
    return args;
}

std::vector<std::string> tasklist_filter_args(std::string_view name) {
    return {"/FI", fmt::format("IMAGENAME eq {}", name), "/NH", "/FO", "CSV"};
}

bool parse_tasklist_csv(std::string_view output, std::string_view name) {
    for (std::string_view line : split_lines(output)) {
        // A line without a comma is taken whole, so a notice that nothing was found is compared as
        // one long field and does not equal an image name.
        std::string_view field = line.substr(0, line.find(','));
        field = trim_unicode(field);
        while (!field.empty() && field.front() == '"') field.remove_prefix(1);
        while (!field.empty() && field.back() == '"') field.remove_suffix(1);
        if (equals_ignoring_ascii_case(field, name)) return true;
    }
    return false;
}

Result<void> run_hidden_command(std::string_view program, platform::SpawnOptions command) {
    // These three settings replace whatever the caller chose. The null input keeps a program that
    // asks a question from waiting on the agent's input, and the captured error output feeds the
    // message built below.
    command.stdin_mode = platform::StdioMode::Null;
    command.stdout_mode = platform::StdioMode::Pipe;
    command.stderr_mode = platform::StdioMode::Pipe;
    auto run = platform::run_capture(std::move(command), HIDDEN_COMMAND_TIMEOUT);
    if (!run) {
        // A start failure already reads "{program}: {reason}".
        if (run.error().message.starts_with(fmt::format("{}: ", program))) return fail(run.error());
        return fail(run.error().with_text(fmt::format("{}: {}", program, run.error().message)));
    }
    if (run->exit_code == 0) return {};
    // Copied into a string because the trimmed view points into a temporary that is gone after
    // this statement.
    const std::string said = std::string(trim_unicode(utf8_lossy(run->error_output)));
    if (!said.empty()) return fail(fmt::format("{}: {}", program, said));
    return fail(fmt::format("{} exited with {}", program, exit_status_text(run->exit_code)));
}

Result<void> run_hidden_system_program(std::string_view program, std::vector<std::string> args) {
    auto options = platform::system_program_options(program);
    // A failed lookup returns before anything is started, and its error keeps the kind that
    // process_kill tests for NotFound.
    if (!options) return fail(options.error());
    options->args = std::move(args);
    return run_hidden_command(program, std::move(*options));
}

Result<void> kill_process_tree(std::uint32_t pid, bool force) {
    if (pid == 0)
        return fail("refusing pid 0: on unix that is the caller's own process group",
                    ErrorKind::InvalidInput);
    if (pid == 1)
        return fail("refusing pid 1: that is the system's first process", ErrorKind::InvalidInput);
    // The first entry of the lineage is treated as the agent's own pid and the later ones as its
    // ancestors. The agent test has to come first: the ancestor test searches the whole list and
    // would otherwise call the agent its own ancestor.
    const auto lineage = platform::agent_lineage();
    const auto helpers = platform::agent_helpers();
    if ((!lineage.empty() && lineage.front() == pid) ||
        std::find(helpers.begin(), helpers.end(), pid) != helpers.end())
        return fail(fmt::format("refusing pid {}: that is the agent itself", pid),
                    ErrorKind::InvalidInput);
    if (std::find(lineage.begin(), lineage.end(), pid) != lineage.end())
        return fail(fmt::format("refusing pid {}: that is an ancestor of the agent", pid),
                    ErrorKind::InvalidInput);
    // Both roads come after the refusals above, so neither taskkill nor the signals are asked to
    // end a pid that was turned down there.
    if (platform::TREE_KILL == platform::TreeKill::Signals)
        return platform::signal_process_tree(pid, force);

    return run_hidden_system_program("taskkill", taskkill_args(pid, force));
}

}  // namespace tarnwick
