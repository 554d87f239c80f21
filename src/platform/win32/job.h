// The agent's kill-on-close job object: every process the agent starts joins it, and the
// system ends them all when the agent's last handle to it closes, that is when the agent
// process ends, however it ends.
#pragma once

#include <expected>
#include <optional>

#include "command-core/result.h"

namespace tarnwick::platform::win32 {

/// The step of joining the job that failed.
enum class JobStep { Create, SetInformation, Assign };

struct JobFailure {
    JobStep step;
    Error error;
};

/// Whether the calling process was in a job already; none when the system cannot tell.
std::optional<bool> process_in_job();

/// Creates an unnamed job whose only limit is kill-on-job-close and puts the calling process
/// into it. The handle stays open for the life of the process. Once it succeeded, later calls
/// succeed without doing anything.
std::expected<void, JobFailure> join_kill_on_close_job();

}  // namespace tarnwick::platform::win32
