// Win32 cryptographic random bytes (the system-preferred BCrypt generator).
#include "platform/random.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <bcrypt.h>

#include <algorithm>
#include <cstdio>

namespace tarnwick::platform {

namespace {
// BCryptGenRandom takes a ULONG length; larger requests go in pieces.
constexpr std::size_t MAX_CHUNK = 1u << 30;
}  // namespace

Result<void> random_bytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        auto len = static_cast<ULONG>(std::min(out.size() - done, MAX_CHUNK));
        NTSTATUS status =
            ::BCryptGenRandom(nullptr, out.data() + done, len, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(status)) {
            char text[64];
            std::snprintf(text, sizeof text, "BCryptGenRandom failed (status 0x%08lx)",
                          static_cast<unsigned long>(status));
            return fail(text);
        }
        done += len;
    }
    return {};
}

}  // namespace tarnwick::platform
