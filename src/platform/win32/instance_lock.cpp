// Win32 instance lock: the file opened with no sharing at all, so that no other open of it
// succeeds while the handle lives; the system closes the handle when the process ends, and
// the handle is not inheritable.
#include "platform/instance_lock.h"

#include <windows.h>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

void InstanceLock::release() noexcept {
    if (handle_ == INVALID) return;
    ::CloseHandle(win32::as_handle(handle_));
    handle_ = INVALID;
}

Result<std::optional<InstanceLock>> InstanceLock::try_acquire(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                             OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        const DWORD code = ::GetLastError();
        if (code == ERROR_SHARING_VIOLATION) return std::optional<InstanceLock>();
        return fail(win32::error_from_code(code));
    }
    return std::optional<InstanceLock>(InstanceLock(win32::as_intptr(h)));
}

}  // namespace tarnwick::platform
