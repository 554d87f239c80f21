// Host name conversion through the system's IdnToAscii (the HTTP client library of this build
// has no IDN support of its own): the name is mapped and encoded by the system's IDNA rules.
#include <windows.h>

#include <fmt/format.h>

#include "platform/idn_internal.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform::detail {

Result<std::string> system_host_to_ascii(std::string_view host) {
    // Invalid UTF-8 would turn into U+FFFD and convert quietly: it is refused instead.
    if (!host.empty() && ::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host.data(),
                                               static_cast<int>(host.size()), nullptr, 0) == 0) {
        return fail("the host name is not valid UTF-8", ErrorKind::InvalidInput);
    }
    const std::wstring wide = win32::to_wide(host);
    const int length = static_cast<int>(wide.size());
    const int needed = ::IdnToAscii(0, wide.data(), length, nullptr, 0);
    std::wstring out(static_cast<std::size_t>(needed > 0 ? needed : 0), L'\0');
    if (needed <= 0 || ::IdnToAscii(0, wide.data(), length, out.data(), needed) != needed) {
        return fail(fmt::format("the host name has no ASCII form (error {})", ::GetLastError()),
                    ErrorKind::InvalidInput);
    }
    return win32::to_utf8(out);
}

}  // namespace tarnwick::platform::detail
