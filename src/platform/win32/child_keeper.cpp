// Win32 child keeper: the agent's kill-on-close job object.
#include "platform/child_keeper.h"

#include "platform/win32/job.h"

namespace tarnwick::platform {

Result<void> start_child_keeper() {
    auto joined = win32::join_kill_on_close_job();
    if (!joined) return fail(joined.error().error);
    return {};
}

}  // namespace tarnwick::platform
