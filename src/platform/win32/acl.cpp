// Win32 access hardening through `icacls`.
#include "platform/acl.h"

#include "platform/win32/hidden_run.h"
#include "platform/win32/win32_support.h"
#include "platform/win_forms.h"

namespace tarnwick::platform {

// Has icacls.exe change the path's access with the arguments icacls_hardening_args builds: a run
// that fails returns its own error, and a non-zero exit code counts as failure too.
Result<void> harden_file_access(const std::filesystem::path& path) {
    auto run = win32::run_hidden(win32::system_program(L"icacls.exe"),
                                 icacls_hardening_args(win32::to_utf8(path.wstring())));
    if (!run) return fail(run.error());
    if (run->exit_code != 0) return fail("icacls rejected");
    return {};
}

}  // namespace tarnwick::platform
