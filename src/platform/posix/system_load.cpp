// POSIX CPU and memory readings: the files of /proc.
#include "platform/system_load.h"

namespace tarnwick::platform {

std::shared_ptr<SystemLoadReader> system_load_reader() {
    return proc_load_reader("/proc");
}

}  // namespace tarnwick::platform
