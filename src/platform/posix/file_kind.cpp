// POSIX file kinds: the mode's file type, and statfs for the kernel pseudo file systems whose
// files claim to be regular.
#include "platform/posix/file_kind.h"

#include <linux/magic.h>
#include <sys/vfs.h>

#include <algorithm>
#include <array>

namespace tarnwick::platform::posix {

namespace {

// File systems whose "regular" files are kernel interfaces: reads of some of them wait for
// events (/proc/kmsg, trace_pipe), writes change the running system.
constexpr std::array<unsigned long, 10> PSEUDO_FS_MAGICS = {
    PROC_SUPER_MAGIC,    SYSFS_MAGIC,
    DEBUGFS_MAGIC,       TRACEFS_MAGIC,
    SECURITYFS_MAGIC,    CGROUP_SUPER_MAGIC,
    CGROUP2_SUPER_MAGIC, BPF_FS_MAGIC,
    EFIVARFS_MAGIC,      0x62656570 /* configfs */,
};

bool is_pseudo(const struct statfs& fs) {
    const auto type = static_cast<unsigned long>(fs.f_type);
    return std::ranges::find(PSEUDO_FS_MAGICS, type) != PSEUDO_FS_MAGICS.end();
}

}  // namespace

EntryKind kind_of_mode(mode_t mode, bool on_pseudo_fs) {
    if (S_ISLNK(mode)) return EntryKind::Link;
    if (S_ISDIR(mode)) return EntryKind::Dir;
    if (S_ISFIFO(mode)) return EntryKind::Fifo;
    if (S_ISSOCK(mode)) return EntryKind::Socket;
    if (S_ISCHR(mode)) return EntryKind::CharDevice;
    if (S_ISBLK(mode)) return EntryKind::BlockDevice;
    return on_pseudo_fs ? EntryKind::Special : EntryKind::File;
}

bool fd_on_pseudo_fs(int fd) {
    struct statfs fs {};
    return ::fstatfs(fd, &fs) == 0 && is_pseudo(fs);
}

bool path_on_pseudo_fs(const char* path) {
    struct statfs fs {};
    return ::statfs(path, &fs) == 0 && is_pseudo(fs);
}

EntryKind kind_at(const char* path, const struct stat& st) {
    return kind_of_mode(st.st_mode, S_ISREG(st.st_mode) && path_on_pseudo_fs(path));
}

}  // namespace tarnwick::platform::posix
