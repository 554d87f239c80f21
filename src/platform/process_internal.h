// Internals of the process helper shared by its POSIX and Win32 forms (and the pseudo console
// layers, which start children of their own).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <utility>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick::platform {

/// Builds Child objects around a started process (the Child constructor is private).
struct ChildAccess {
    static Child make(int pid) { return Child(pid); }
    static void set_pipes(Child& c, Pipe in, Pipe out, Pipe err) {
        c.stdin_ = std::move(in);
        c.stdout_ = std::move(out);
        c.stderr_ = std::move(err);
    }
};

/// spawn() for an AsyncChild: on POSIX the child becomes the subreaper of what it starts; on
/// Windows the agent's ends of its pipes are opened for overlapped use.
Result<Child> spawn_tree_root(const SpawnOptions& options);

/// The checks of spawn options made before anything is started: a program is named (on every
/// road but the owner's by an absolute path, check_own_program), and only standard error goes
/// to standard output. InvalidInput errors.
Result<void> check_spawn_options(const SpawnOptions& options);

/// The folder the child of `options` starts in: the one the options name; else none (the
/// agent's) on the owner's road, and the agent's own (own_working_folder) on the other roads.
std::optional<std::filesystem::path> child_working_folder(const SpawnOptions& options);

/// A failure to start `program`: "{program}: {reason}".
Error program_error(std::string_view program, const Error& e);

/// A working directory that could not be entered: "cannot enter working directory {dir}:
/// {reason}".
Error working_directory_error(const std::filesystem::path& dir, const Error& e);

/// Ends a run_capture child that ran past its time-out (its whole group) and waits for it;
/// returns the TimedOut error naming `program` and `timeout`.
Error end_timed_out(Child& child, std::string_view program, std::chrono::milliseconds timeout);

}  // namespace tarnwick::platform
