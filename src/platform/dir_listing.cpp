// The platform-neutral part of file metadata: the words that name a kind in error texts.
#include "platform/dir_listing.h"

namespace tarnwick::platform {

std::string_view kind_description(EntryKind kind) {
    switch (kind) {
        case EntryKind::File:
            return "a regular file";
        case EntryKind::Dir:
            return "a directory";
        case EntryKind::Link:
            return "a symbolic link";
        case EntryKind::Fifo:
            return "a FIFO (named pipe)";
        case EntryKind::Socket:
            return "a socket";
        case EntryKind::CharDevice:
            return "a character device";
        case EntryKind::BlockDevice:
            return "a block device";
        case EntryKind::Special:
            return "a kernel pseudo file";
    }
    return "not a regular file";
}

}  // namespace tarnwick::platform
