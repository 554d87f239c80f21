// POSIX cryptographic random bytes (getrandom).
#include <sys/random.h>

#include <cerrno>

#include "platform/random.h"

namespace tarnwick::platform {

// Fills the whole buffer, asking again after a short result: if 300 bytes are wanted and 256
// arrive, the next call asks for 44 at offset 256.
Result<void> random_bytes(std::span<unsigned char> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

}  // namespace tarnwick::platform
