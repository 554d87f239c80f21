// The agent's kill-on-close job object.
#include "platform/win32/job.h"

#include <windows.h>

#include <mutex>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform::win32 {

std::optional<bool> process_in_job() {
    BOOL in_job = FALSE;
    // The null job handle asks about any job at all. A failed query stays distinct from "not in a
    // job".
    if (!::IsProcessInJob(::GetCurrentProcess(), nullptr, &in_job)) return std::nullopt;
    return in_job != FALSE;
}

std::expected<void, JobFailure> join_kill_on_close_job() {
    static std::mutex mu;
    static bool joined = false;
    // Held through every step, so two threads cannot each create a job. The flag is set only at
    // the end, so a failed attempt can be repeated.
    std::lock_guard lock(mu);
    if (joined) return {};

    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return std::unexpected(JobFailure{JobStep::Create, last_error()});
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                                   sizeof(limits)))
        return std::unexpected(JobFailure{JobStep::SetInformation, last_error()});
    // The limit is already in place here, so a failure up to this point just closes a job with no
    // process in it. After success, closing the handle would end the calling process too.
    if (!::AssignProcessToJobObject(job.get(), ::GetCurrentProcess()))
        return std::unexpected(JobFailure{JobStep::Assign, last_error()});
    // Never closed: the system closes it when the process ends, which ends every process in
    // the job.
    (void)job.release();
    joined = true;
    return {};
}

}  // namespace tarnwick::platform::win32
