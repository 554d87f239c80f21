// The platform-neutral part of data protection: where the POSIX substitutes keep their files.
#include "platform/data_protection.h"

namespace tarnwick::platform {

ProtectionPaths protection_paths(const std::filesystem::path& data) {
    return ProtectionPaths{data / MACHINE_KEY_FILE_NAME, data / CREDENTIALS_FOLDER_NAME};
}

}  // namespace tarnwick::platform
