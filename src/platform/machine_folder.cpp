// The step a machine folder takes with what it finds at its path, the same on every platform.
#include "platform/machine_folder.h"

#include <utility>

namespace tarnwick::platform {

MachineFolderStep machine_folder_step(std::optional<ForeignChange> why) {
    if (!why) return MachineFolderStep::Use;
    switch (*why) {
        case ForeignChange::Access:
            return MachineFolderStep::Close;
        case ForeignChange::Owner:
            return MachineFolderStep::TakeOver;
        case ForeignChange::ReparsePoint:
            return MachineFolderStep::Replace;
        case ForeignChange::NotFolder:
            return MachineFolderStep::Refuse;
    }
    std::unreachable();
}

}  // namespace tarnwick::platform
