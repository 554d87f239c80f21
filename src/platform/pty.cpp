// The parts of the pseudo console that are the same on every platform.
#include "platform/pty.h"

namespace tarnwick::platform {

Result<void> ConsoleInputWriter::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        auto n = write(bytes);
        if (!n) return fail(n.error());
        bytes.remove_prefix(*n);
    }
    return {};
}

}  // namespace tarnwick::platform
