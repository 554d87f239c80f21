// Ending processes on the device: running a helper program without a console window and
// judging its outcome, the argument lists of `taskkill` and `tasklist`, reading `tasklist`
// output, and the tree kill by process id, which asks `taskkill /T` on Windows and signals
// the group the pid leads and its descendants on POSIX.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick {

/// The arguments of `taskkill` that end `pid` and every process it started: "/F" only when
/// `force`, then "/T", "/PID" and the id in decimal.
std::vector<std::string> taskkill_args(std::uint32_t pid, bool force);

/// The arguments of `taskkill` that end every process whose image name is `name` (not their
/// trees): "/F" only when `force`, then "/IM" and the name.
std::vector<std::string> taskkill_name_args(std::string_view name, bool force);

/// The arguments of `tasklist` that list the processes of image `name` as CSV rows without a
/// header: "/FI", "IMAGENAME eq {name}", "/NH", "/FO", "CSV".
std::vector<std::string> tasklist_filter_args(std::string_view name);

/// True when `output` (of `tasklist /FO CSV`) has a row whose first field, trimmed of white
/// space and then of double quotes, equals `name` ignoring the case of ASCII letters.
bool parse_tasklist_csv(std::string_view output, std::string_view name);

/// "exit code: N", in hexadecimal with a 0x prefix when the code's top bit is set.
std::string exit_status_text(int code);

/// Runs `command` (without a console window, standard input from the null device, its
/// output captured) to its end and judges it: success on exit code 0; otherwise the error
/// "{program}: {trimmed error output}", or "{program} exited with exit code: N" when it wrote
/// no error output. A program that cannot start is "{program}: {system text}" with the start
/// failure's kind. `program` names it in the messages. Blocks.
Result<void> run_hidden_command(std::string_view program, platform::SpawnOptions command);

/// run_hidden_command of the system's own program `program` (platform::system_program_path)
/// with `args`. One that is missing or may not start is the lookup's error, which names it
/// (NotFound when there is none). Blocks.
Result<void> run_hidden_system_program(std::string_view program, std::vector<std::string> args);

/// Ends the process `pid` and its descendants; with `force` they get no chance to clean up.
/// Refuses pid 0, pid 1, the agent itself (with its helper processes) and its ancestors.
/// Blocks until the kill has been asked for (on Windows until `taskkill` ended, judged as
/// run_hidden_command does).
Result<void> kill_process_tree(std::uint32_t pid, bool force);

}  // namespace tarnwick
