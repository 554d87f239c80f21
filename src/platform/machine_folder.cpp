// The step a machine folder takes with what it finds at its path, and where a folder another
// account made goes, the same on every platform.
#include "platform/machine_folder.h"

#include <utility>

#include "platform/random.h"

namespace tarnwick::platform {

MachineFolderStep machine_folder_step(std::optional<ForeignChange> why) {
    if (!why) return MachineFolderStep::Use;
    switch (*why) {
        case ForeignChange::Access:
            return MachineFolderStep::Close;
        case ForeignChange::Owner:
            return MachineFolderStep::MoveAside;
        case ForeignChange::ReparsePoint:
            return MachineFolderStep::Replace;
        case ForeignChange::NotFolder:
            return MachineFolderStep::Refuse;
    }
    std::unreachable();
}

Result<std::filesystem::path> machine_folder_aside_path(const std::filesystem::path& path) {
    // 128 bits: no account can have made the name before the agent picked it.
    constexpr std::size_t ASIDE_RANDOM_BYTES = 16;
    auto digits = random_hex(ASIDE_RANDOM_BYTES);
    if (!digits) return fail(digits.error());
    // Appended to the name as the system has it, whatever its characters.
    std::filesystem::path name = path.filename();
    name += MACHINE_FOLDER_ASIDE;
    name += *digits;
    return path.parent_path() / name;
}

}  // namespace tarnwick::platform
