// The Win32 table of the child processes the agent owns: each started child's process handle
// and, where the system allows one, a job of its own that holds the child and everything it
// starts (Windows has no process groups; the job is what a group kill takes). Shared by the
// process helper and the pseudo console.
#pragma once

#include <windows.h>

#include <optional>

#include "command-core/result.h"
#include "platform/process.h"

namespace tarnwick::platform::win32 {

/// Records a started process (created suspended when `own_job` is true: it is put into a job
/// of its own, then resumed) and returns its Child. Takes ownership of `process`; `thread`
/// is resumed when needed and closed.
Child adopt_child(HANDLE process, HANDLE thread, DWORD pid, bool own_job);

/// The process handle of an owned child, still owned by the table; null when unknown.
HANDLE child_process_handle(int pid);

/// The exit code of an owned child as GetExitCodeProcess reports it: none when the call fails
/// or the code is STILL_ACTIVE (259), so a process that ended with 259 reads as running.
std::optional<std::int32_t> reported_exit_code(int pid);

/// Ends an owned child with exit code 1: its whole job when it has one, else the process.
/// Succeeds when it has already ended.
Result<void> terminate_child(int pid);

/// Forgets an owned child: closes the table's handles without ending it.
void release_child(int pid);

}  // namespace tarnwick::platform::win32
