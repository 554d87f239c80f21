// The Win32 table of owned child processes and their jobs.
#include "platform/win32/child_table.h"

#include <map>
#include <mutex>

#include "platform/process_internal.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform::win32 {

namespace {

struct OwnedChild {
    UniqueHandle process;
    /// The child's own job; none where the system refused to nest one.
    UniqueHandle job;
};

struct ChildTable {
    std::mutex mu;
    std::map<int, OwnedChild> children;
};

ChildTable& table() {
    static ChildTable* t = new ChildTable;  // never destroyed: children outlive static teardown
    return *t;
}

/// A job holding only `process`, or none when it cannot be assigned (a system without nested
/// jobs while the agent is in its reaper job).
UniqueHandle own_job_for(HANDLE process) {
    UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
    if (!job) return {};
    if (!::AssignProcessToJobObject(job.get(), process)) return {};
    return job;
}

bool has_ended(HANDLE process) {
    return ::WaitForSingleObject(process, 0) == WAIT_OBJECT_0;
}

}  // namespace

Child adopt_child(HANDLE process, HANDLE thread, DWORD pid, bool own_job) {
    OwnedChild owned{UniqueHandle(process), {}};
    UniqueHandle main_thread(thread);
    if (own_job) {
        owned.job = own_job_for(process);
        ::ResumeThread(main_thread.get());
    }
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.children[static_cast<int>(pid)] = std::move(owned);
    return ChildAccess::make(static_cast<int>(pid));
}

HANDLE child_process_handle(int pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.children.find(pid);
    return it == t.children.end() ? nullptr : it->second.process.get();
}

std::optional<std::int32_t> reported_exit_code(int pid) {
    HANDLE process = child_process_handle(pid);
    DWORD code = 0;
    if (process == nullptr || !::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE)
        return std::nullopt;
    return static_cast<std::int32_t>(code);
}

Result<void> terminate_child(int pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    auto it = t.children.find(pid);
    if (it == t.children.end()) return {};
    OwnedChild& child = it->second;
    if (child.job && ::TerminateJobObject(child.job.get(), 1)) return {};
    if (::TerminateProcess(child.process.get(), 1) || has_ended(child.process.get())) return {};
    return fail(last_error());
}

/// Forgets an owned child: closes its handles without ending it (its job has no kill-on-close
/// limit, so the child and what it started run on).
void release_child(int pid) {
    auto& t = table();
    std::lock_guard lock(t.mu);
    t.children.erase(pid);
}

}  // namespace tarnwick::platform::win32
