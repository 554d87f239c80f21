// POSIX machine folder: opened with O_NOFOLLOW, checked with fstat, moved aside and made anew
// when another account made it (a link in its place removed as itself), and every file in it
// reached with openat, fstatat and unlinkat relative to that descriptor.
#include "platform/machine_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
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

Error refused(const fs::path& path, ForeignChange why) {
    const ErrorKind kind = why == ForeignChange::Owner || why == ForeignChange::Access
                               ? ErrorKind::PermissionDenied
                               : ErrorKind::InvalidInput;
    std::string_view text = foreign_change_text(why);
    if (why == ForeignChange::ReparsePoint) text = "the folder is a symbolic link";
    return Error(fmt::format("{}: {}", path.string(), text), kind, std::string(FOLDER_REFUSED));
}

Error about(const fs::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

/// Why another account may change the entry whose status is `st`, none when none may.
std::optional<ForeignChange> foreign_change_of(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return ForeignChange::ReparsePoint;
    if (!S_ISDIR(st.st_mode)) return ForeignChange::NotFolder;
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return ForeignChange::Owner;
    // Group and other write covers a POSIX access list's named entries too: the group bits
    // are its mask then.
    if ((st.st_mode & OTHERS_WRITE) != 0) return ForeignChange::Access;
    return std::nullopt;
}

/// The folder at `path` opened as itself, and its status.
struct Opened {
    unique_fd fd;
    struct stat st {};
};

/// Opens what is at `path` for judging: a folder through its descriptor, anything else by its
/// own status (never what a link leads to).
Result<Opened> open_found(const fs::path& path) {
    Opened found;
    if (::lstat(path.c_str(), &found.st) != 0) return fail(about(path, Error::from_errno(errno)));
    if (!S_ISDIR(found.st.st_mode)) return found;
    auto fd = posix::open_folder_itself(path);
    if (!fd) return fail(about(path, fd.error()));
    found.fd = std::move(*fd);
    if (::fstat(found.fd.get(), &found.st) != 0) return fail(about(path, Error::from_errno(errno)));
    return found;
}

/// Carries out `step` on what was found at `path`; false when the agent may not.
bool carry_out(MachineFolderStep step, const fs::path& path, Opened& found) {
    switch (step) {
        case MachineFolderStep::Use:
            return true;
        case MachineFolderStep::Close:
            return ::fchmod(found.fd.get(), found.st.st_mode & 07777 & ~OTHERS_WRITE) == 0;
        case MachineFolderStep::MoveAside: {
            // A rename moves the entry itself, never what a link leads to, and with
            // RENAME_NOREPLACE it takes no name that something holds.
            auto aside = machine_folder_aside_path(path);
            return aside && ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside->c_str(),
                                        RENAME_NOREPLACE) == 0;
        }
        case MachineFolderStep::Replace:
            // unlink never follows a link: the entry itself goes.
            return ::unlink(path.c_str()) == 0;
        case MachineFolderStep::Refuse:
            return false;
    }
    return false;
}

}  // namespace

Result<MachineFolder> MachineFolder::open(const fs::path& path, MissingMachineFolder missing) {
    const auto make = [&]() -> Result<void> {
        if (missing == MissingMachineFolder::Fail) return {};
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        if (::mkdir(path.c_str(), MACHINE_FOLDER_MODE) != 0 && errno != EEXIST)
            return fail(about(path, Error::from_errno(errno)));
        return {};
    };
    if (auto made = make(); !made) return fail(made.error());
    auto found = open_found(path);
    if (!found) return fail(found.error());
    auto why = foreign_change_of(found->st);
    if (why) {
        const MachineFolderStep step = machine_folder_step(why);
        if (!carry_out(step, path, *found)) return fail(refused(path, *why));
        if (step == MachineFolderStep::Replace || step == MachineFolderStep::MoveAside) {
            if (auto made = make(); !made) return fail(made.error());
        }
        found = open_found(path);
        if (!found) return fail(found.error());
        why = foreign_change_of(found->st);
        if (why) return fail(refused(path, *why));
    }
    return MachineFolder(path, std::make_unique<Handle>(Handle{std::move(found->fd)}));
}

Result<MachineFolder> MachineFolder::open_existing(const fs::path& path) {
    auto found = open_found(path);
    if (!found) return fail(found.error());
    if (auto why = foreign_change_of(found->st)) return fail(refused(path, *why));
    return MachineFolder(path, std::make_unique<Handle>(Handle{std::move(found->fd)}));
}

Result<bool> close_own_folder(const fs::path& path) {
    auto found = open_found(path);
    if (!found) {
        if (found.error().kind == ErrorKind::NotFound) return false;
        return fail(found.error());
    }
    auto why = foreign_change_of(found->st);
    if (!why) return false;
    if (machine_folder_step(why) != MachineFolderStep::Close ||
        !carry_out(MachineFolderStep::Close, path, *found))
        return fail(refused(path, *why));
    if (::fstat(found->fd.get(), &found->st) != 0)
        return fail(about(path, Error::from_errno(errno)));
    if (auto still = foreign_change_of(found->st)) return fail(refused(path, *still));
    return true;
}

Result<bool> remove_link_itself(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return false;
        return fail(about(path, Error::from_errno(errno)));
    }
    if (!S_ISLNK(st.st_mode)) return false;
    // unlink never follows a link: the link itself goes.
    if (::unlink(path.c_str()) != 0) return fail(about(path, Error::from_errno(errno)));
    return true;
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
