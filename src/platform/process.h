// Starting and watching child processes. Every child the agent starts goes through here: it
// runs in its own process group, is tied to the agent so that it ends when the agent ends, and
// inherits no handle of the agent beyond the standard streams it is given.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Where one standard stream of a child goes.
enum class StdioMode {
    Inherit,  ///< the agent's own stream
    Null,     ///< the null device: reads see end of input, writes are discarded
    Pipe,     ///< a pipe the agent holds the other end of
    Stdout,   ///< (standard error only) the same destination as standard output
};

/// Whose program a child runs, which sets how SpawnOptions::program is taken and what else of
/// the start the road itself sets.
enum class ProgramRoad {
    /// A program the owner names (a bridged server's `command`): a bare name is looked up on the
    /// child's PATH; environment and working folder as the options give them (the agent's where
    /// they give none).
    Owner,
    /// The system's command interpreter running a command the owner gave
    /// (command_interpreter_options): started by its absolute path as on the agent's own road (a
    /// bare name is refused, check_own_program), but with the environment, PATH included, as
    /// the options give it, since what the command names is the owner's to choose; the working
    /// folder is the agent's own (own_working_folder) when the options name none.
    OwnerCommand,
    /// A program the agent starts for its own use: an absolute path (system_program_path, or
    /// what a judged search found), started as it is and never searched for; anything else is
    /// refused (check_own_program). It starts clean, so that nothing it runs by name comes from
    /// elsewhere: PATH is the system's folders only (system_path_list), whatever the agent's
    /// environment or the options set; the working folder is the agent's own
    /// (own_working_folder) when the options name none; and, as every child, it starts with
    /// the default signal dispositions and no signal blocked (POSIX).
    Agent,
};

/// What to start and how.
struct SpawnOptions {
    /// A path, or (on the owner's road) a bare name looked up on the child's PATH.
    std::string program;
    /// Whose program it is; see ProgramRoad.
    ProgramRoad road = ProgramRoad::Owner;
    /// Arguments after the program; passed as they are, never through a shell.
    std::vector<std::string> args;
    /// Windows only: the command line after the program, used as it is instead of `args`
    /// (for programs such as cmd that parse their own command line). POSIX refuses it.
    std::optional<std::string> raw_args;
    /// Start from an empty environment instead of the agent's own.
    bool clear_env = false;
    /// Changes applied in order over the starting environment: a value sets the variable,
    /// none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    /// Working directory; none keeps the agent's on the owner's road, and is the agent's own
    /// (own_working_folder) on the other roads.
    std::optional<std::filesystem::path> cwd;
    StdioMode stdin_mode = StdioMode::Null;
    StdioMode stdout_mode = StdioMode::Inherit;
    StdioMode stderr_mode = StdioMode::Inherit;
    /// POSIX: the child keeps the agent's private file-creation mask (077) instead of getting
    /// the users' one back, so that what it creates is the owner's alone: for the agent's own
    /// helpers (node, the browser), never for the programs users run. Windows has no mask (a
    /// new file takes its folder's access list) and ignores it.
    bool private_mask = false;

    SpawnOptions& arg(std::string value) {
        args.push_back(std::move(value));
        return *this;
    }
    SpawnOptions& set_env(std::string name, std::string value) {
        env.emplace_back(std::move(name), std::move(value));
        return *this;
    }
    SpawnOptions& remove_env(std::string name) {
        env.emplace_back(std::move(name), std::nullopt);
        return *this;
    }
};

/// The agent's end of a child's standard stream; closed by the destructor.
class Pipe {
  public:
    Pipe() = default;
    explicit Pipe(std::intptr_t handle) : handle_(handle) {}
    Pipe(Pipe&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    Pipe& operator=(Pipe&& other) noexcept;
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    ~Pipe() { close(); }

    /// Reads what is there, waiting for at least one byte; 0 means the other end closed.
    Result<std::size_t> read(std::span<char> buffer);
    /// Waits at most `timeout` for bytes and reads what is there; none when nothing came in
    /// time, 0 when the other end closed.
    Result<std::optional<std::size_t>> read_within(std::span<char> buffer,
                                                   std::chrono::milliseconds timeout);
    /// Reads until the other end closes.
    Result<std::string> read_to_end();
    /// Writes every byte, waiting while the pipe is full.
    Result<void> write_all(std::string_view bytes);
    void close();
    bool is_open() const { return handle_ != INVALID; }
    /// The system handle (a file descriptor on POSIX), still owned by this object.
    std::intptr_t native_handle() const { return handle_; }
    /// Gives the system handle up to the caller, who must close it.
    std::intptr_t release() { return std::exchange(handle_, INVALID); }

  private:
    static constexpr std::intptr_t INVALID = -1;
    std::intptr_t handle_ = INVALID;
};

/// A started child process. Its exit code is kept once seen. On POSIX a child ended by a
/// signal reports 128 plus the signal number, as shells do.
///
/// Dropping a Child does not end the process; a child still running then is reaped in the
/// background when it ends. One Child must not be used from two threads at once.
class Child {
  public:
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();

    /// The process id.
    int id() const { return pid_; }

    /// The exit code when the child has ended, none while it runs.
    Result<std::optional<int>> try_wait();
    /// Waits until the child ends and returns its exit code.
    Result<int> wait();
    /// Waits at most `timeout` for the child to end; none when it still runs then.
    Result<std::optional<int>> wait_for(std::chrono::milliseconds timeout);
    /// Kills the child's whole process group at once (SIGKILL on POSIX). Succeeds when the
    /// group is already gone.
    Result<void> kill();

    /// The agent's ends of the streams started as StdioMode::Pipe (closed pipes otherwise);
    /// each can be taken once.
    Pipe take_stdin() { return std::move(stdin_); }
    Pipe take_stdout() { return std::move(stdout_); }
    Pipe take_stderr() { return std::move(stderr_); }

  private:
    friend struct ChildAccess;
    explicit Child(int pid) : pid_(pid) {}
    void release();

    int pid_ = -1;
    std::optional<int> exit_code_;
    Pipe stdin_;
    Pipe stdout_;
    Pipe stderr_;
};

/// Starts a child as `options` say. Failures name the program (or the working directory
/// that could not be entered).
Result<Child> spawn(const SpawnOptions& options);

/// Whether `program` may start on the agent's own road (ProgramRoad::Agent, and the owner's
/// command interpreter's, ProgramRoad::OwnerCommand): ok for an absolute path; otherwise an
/// InvalidInput error naming it. Every start of one of the agent's own programs passes here,
/// so that none is ever searched for.
Result<void> check_own_program(std::string_view program);

/// The PATH of a child on the agent's own road: the system's folders only. POSIX
/// "/usr/sbin:/usr/bin:/sbin:/bin"; Windows the system folder, the Windows folder, the system
/// folder's Wbem and Windows PowerShell's folder (WindowsPowerShell\v1.0), as Windows itself
/// sets the machine's PATH.
std::string system_path_list();

/// The working folder of the children on the agent's own roads whose options name none, and
/// the agent's own current folder from its start on (enter_own_working_folder): POSIX the
/// root folder, Windows the system folder (where a service starts). Only the system may change
/// it or add to it, so nothing another account made is ever found through it, and it is
/// always there.
std::filesystem::path own_working_folder();

/// Makes own_working_folder() the process's current folder, so that nothing is looked up in
/// the folder the agent happened to be started in. Returns that folder (empty when it could
/// not be read), against which the caller reads relative paths it was given on its command
/// line. Call it first in `main`, before any other thread exists.
std::filesystem::path enter_own_working_folder();

/// What `run_capture` collected.
struct CapturedRun {
    int exit_code = 0;
    /// Standard output (with standard error when that was sent to standard output).
    std::string output;
    /// Standard error when it was captured on its own pipe.
    std::string error_output;
};

/// Runs a child to its end and collects its captured streams (stdout_mode and stderr_mode
/// that are Pipe or Stdout). When it has not ended within `timeout`, its process group is
/// killed and the result is a TimedOut error. Output written after the child ended, by
/// processes it left behind, is not waited for.
Result<CapturedRun> run_capture(SpawnOptions options, std::chrono::milliseconds timeout);

/// Runs `program` with `args`, standard input from the null device, standard output and
/// standard error together in `output`; the time-out as above.
Result<CapturedRun> run_capture(std::string program, std::vector<std::string> args,
                                std::chrono::milliseconds timeout);

/// How a child's descendants are reached when its tree is killed.
enum class TreeKill {
    Signals,   ///< signals to the group the pid leads and its descendants (POSIX)
    Taskkill,  ///< `taskkill /T` by process id (Windows)
};
extern const TreeKill TREE_KILL;

/// Sends the process group that `pgid` leads SIGTERM, or SIGKILL when `force` (POSIX; fails
/// on Windows, where TREE_KILL is Taskkill).
Result<void> signal_process_group(int pgid, bool force);

/// The full path of an executable `name` found on `path_list` (the PATH value; the agent's
/// own PATH when none). A name holding a directory separator is returned as it is.
std::optional<std::string> find_executable(std::string_view name,
                                           std::optional<std::string_view> path_list);

/// find_executable, offering each executable the search meets to `take`, in the search's
/// order, until `take` accepts one: the one accepted, else none. A name holding a directory
/// separator is not searched for: it is returned as it is, without `take`.
std::optional<std::string> search_executable(std::string_view name,
                                             std::optional<std::string_view> path_list,
                                             const std::function<bool(const std::string&)>& take);

}  // namespace tarnwick::platform
