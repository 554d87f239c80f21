// The platform-neutral part of file access: whole writes built on single write calls.
#include "platform/file.h"

namespace tarnwick::platform {

Result<void> File::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write_some(bytes);
        if (!n) return fail(n.error());
        if (*n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(*n);
    }
    return {};
}

}  // namespace tarnwick::platform
