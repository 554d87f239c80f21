// POSIX machine folder: opened with O_NOFOLLOW, checked with fstat, and every file in it
// reached with openat, fstatat and unlinkat relative to that descriptor.
#include "platform/machine_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/posix/own_folder.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

struct MachineFolder::Handle {
    unique_fd fd;
};

namespace {

/// Mode of a new machine folder: others may look, only its owner may change it.
constexpr mode_t MACHINE_FOLDER_MODE = 0755;
constexpr mode_t OTHERS_WRITE = S_IWGRP | S_IWOTH;

Error refused(const fs::path& path, std::string_view why, ErrorKind kind) {
    return Error(fmt::format("{}: {}", path.string(), why), kind, std::string(FOLDER_REFUSED));
}

Error about(const fs::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

}  // namespace

Result<MachineFolder> MachineFolder::open(const fs::path& path, MissingMachineFolder missing) {
    if (missing == MissingMachineFolder::Create) {
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        if (::mkdir(path.c_str(), MACHINE_FOLDER_MODE) != 0 && errno != EEXIST)
            return fail(about(path, Error::from_errno(errno)));
    }
    auto fd = posix::open_folder_itself(path);
    if (!fd) {
        if (fd.error().kind == ErrorKind::InvalidInput)
            return fail(refused(path, fd.error().text(), ErrorKind::InvalidInput));
        return fail(about(path, fd.error()));
    }
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(about(path, Error::from_errno(errno)));
    const uid_t self = ::geteuid();
    if (st.st_uid != 0 && st.st_uid != self)
        return fail(
            refused(path, "the folder belongs to another account", ErrorKind::PermissionDenied));
    // Group and other write covers a POSIX access list's named entries too: the group bits
    // are its mask then.
    if ((st.st_mode & OTHERS_WRITE) != 0 &&
        ::fchmod(fd->get(), st.st_mode & 07777 & ~OTHERS_WRITE) != 0)
        return fail(refused(path, "other accounts may add, change or delete in the folder",
                            ErrorKind::PermissionDenied));
    return MachineFolder(path, std::make_unique<Handle>(Handle{std::move(*fd)}));
}

MachineFolder::MachineFolder(fs::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
MachineFolder::MachineFolder(MachineFolder&&) noexcept = default;
MachineFolder& MachineFolder::operator=(MachineFolder&&) noexcept = default;
MachineFolder::~MachineFolder() = default;

Result<bool> MachineFolder::create_new(std::string_view name) {
    const std::string entry(name);
    unique_fd file(::openat(handle_->fd.get(), entry.c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (file) return true;
    if (errno == EEXIST) return false;
    return fail(about(path_ / entry, Error::from_errno(errno)));
}

bool MachineFolder::contains(std::string_view name) const {
    struct stat st {};
    return ::fstatat(handle_->fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

Result<std::chrono::system_clock::time_point> MachineFolder::modified(std::string_view name) const {
    struct stat st {};
    if (::fstatat(handle_->fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(about(path_ / std::string(name), Error::from_errno(errno)));
    const auto since_epoch =
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(since_epoch));
}

Result<void> MachineFolder::remove(std::string_view name) {
    const std::string entry(name);
    if (::unlinkat(handle_->fd.get(), entry.c_str(), 0) == 0) return {};
    // An empty folder of that name goes as well, as a removal by path would take it.
    if ((errno == EISDIR || errno == EPERM) &&
        ::unlinkat(handle_->fd.get(), entry.c_str(), AT_REMOVEDIR) == 0)
        return {};
    return fail(about(path_ / entry, Error::from_errno(errno)));
}

}  // namespace tarnwick::platform
