// POSIX held folders: each folder from "/" down opened with openat through the descriptor of
// the one holding it, never following a link, and the files in the held folder reached with
// openat, unlinkat and renameat on its descriptor.
#include "platform/held_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <fmt/format.h>

#include "platform/posix/own_folder.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

/// Mode of the files made in a held folder: the owner's alone.
constexpr mode_t HELD_FILE_MODE = 0600;

/// Opens the folder `name` below `at` itself: a link there is refused, as is anything but a
/// folder.
Result<unique_fd> open_folder_below(int at, const std::string& name) {
    // O_NOFOLLOW guards only the last component, which is enough because the walk passes one name
    // at a time.
    unique_fd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    // Saved at once: the fstatat below may overwrite errno.
    const int err = errno;
    struct stat link {};
    // With O_DIRECTORY and O_NOFOLLOW together, Linux reports a link as ENOTDIR, just like a plain
    // file, so the entry's own status picks the message. The open has failed either way.
    if ((err == ELOOP || err == ENOTDIR) &&
        ::fstatat(at, name.c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode))
        return fail("the folder is a symbolic link", ErrorKind::InvalidInput);
    if (err == ENOTDIR) return fail("not a folder", ErrorKind::InvalidInput);
    return fail(Error::from_errno(err));
}

Error about(const std::filesystem::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

/// `fd` when it is a regular file, else the refusal; made blocking again (it was opened without
/// waiting, so that nothing else there could stall the open).
Result<unique_fd> regular(unique_fd fd, std::string_view name) {
    // Judged through the descriptor, so the file checked is the one handed back, even if the name
    // is given to another file meanwhile.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(st.st_mode))
        return fail(Error(fmt::format("{}: not a regular file", name), ErrorKind::InvalidInput,
                          std::string(NOT_REGULAR_FILE)));
    // Only O_NONBLOCK is cleared; the other status flags, such as the O_APPEND of open_append,
    // must survive.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Error::from_errno(errno));
    return fd;
}

}  // namespace

// The folder held so far is closed before the other's descriptor is taken, and the source is left
// INVALID so that only one object closes it. Without the self check, a self-move would keep the
// number of a closed descriptor.
HeldFolder& HeldFolder::operator=(HeldFolder&& other) noexcept {
    if (this != &other) {
        if (handle_ != INVALID) ::close(static_cast<int>(handle_));
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

HeldFolder::~HeldFolder() {
    if (handle_ != INVALID) ::close(static_cast<int>(handle_));
}

// Walks from the root one component at a time, judging each folder by its descriptor before
// opening the next through it. The folders on the way must pass temp_way_refusal; the last one
// must instead belong to the effective user and be closed to everyone else.
Result<HeldFolder> HeldFolder::hold_private(const std::filesystem::path& path) {
    std::error_code ec;
    // ".." is resolved in the text alone: "/a/b/../c" becomes "/a/c" and b is never visited.
    std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return fail(about(path, Error::from_error_code(ec)));
    // A trailing slash would give the loop an empty last component: "/a/b/" becomes "/a/b" here.
    if (!full.has_filename()) full = full.parent_path();
    std::filesystem::path at = full.root_path();
    unique_fd folder(::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(about(at, Error::from_errno(errno)));
    struct stat st {};
    for (const auto& part : full.relative_path()) {
        // `at` still names the folder already open, so a refusal names that one and not the part
        // about to be opened.
        if (::fstat(folder.get(), &st) != 0) return fail(about(at, Error::from_errno(errno)));
        if (auto refusal = posix::temp_way_refusal(st))
            return fail(at.string() + ": " + *refusal, ErrorKind::PermissionDenied);
        at /= part;
        auto below = open_folder_below(folder.get(), part.string());
        if (!below) return fail(about(at, below.error()));
        folder = std::move(*below);
    }
    if (::fstat(folder.get(), &st) != 0) return fail(about(at, Error::from_errno(errno)));
    if (st.st_uid != ::geteuid())
        return fail(at.string() + ": the folder belongs to another account",
                    ErrorKind::PermissionDenied);
    // Any group or other bit refuses, reading included: 0700 passes, 0750 does not. The mode is
    // never corrected here.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(at.string() + ": other accounts may use the folder",
                    ErrorKind::PermissionDenied);
    return HeldFolder(folder.release());
}

// Device and inode number stay the same when the folder is renamed, so the id does not depend on
// the path.
Result<FolderId> HeldFolder::id() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(Error::from_errno(errno));
    return FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

Result<File> HeldFolder::create_new(std::string_view name) const {
    // O_EXCL refuses any entry there, a link too.
    unique_fd fd(::openat(static_cast<int>(handle_), std::string(name).c_str(),
                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, HELD_FILE_MODE));
    if (!fd) return fail(Error::from_errno(errno));
    return File(fd.release());
}

// O_NONBLOCK makes a FIFO without a reader fail at once instead of waiting for one. The mode
// counts only for a file made here; an existing one keeps its own.
Result<File> HeldFolder::open_append(std::string_view name) const {
    unique_fd fd(
        ::openat(static_cast<int>(handle_), std::string(name).c_str(),
                 O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                 HELD_FILE_MODE));
    if (!fd) return fail(Error::from_errno(errno));
    auto file = regular(std::move(fd), name);
    if (!file) return fail(file.error());
    return File(file->release());
}

Result<File> HeldFolder::open_read(std::string_view name) const {
    unique_fd fd(::openat(static_cast<int>(handle_), std::string(name).c_str(),
                          O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) return fail(Error::from_errno(errno));
    auto file = regular(std::move(fd), name);
    if (!file) return fail(file.error());
    return File(file->release());
}

Result<void> HeldFolder::remove(std::string_view name) const {
    if (::unlinkat(static_cast<int>(handle_), std::string(name).c_str(), 0) != 0)
        return fail(Error::from_errno(errno));
    return {};
}

// Both names are resolved in the same held folder. An existing file at `to` is replaced in one
// step, so the name is never absent in between.
Result<void> HeldFolder::rename_replace(std::string_view from, std::string_view to) const {
    const int fd = static_cast<int>(handle_);
    if (::renameat(fd, std::string(from).c_str(), fd, std::string(to).c_str()) != 0)
        return fail(Error::from_errno(errno));
    return {};
}

Result<std::vector<std::string>> HeldFolder::names() const {
    // The listing takes a descriptor of its own; the held one stays open.
    const int copy = ::openat(static_cast<int>(handle_), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return fail(Error::from_errno(errno));
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        // When fdopendir fails the descriptor is still ours to close; after success closedir
        // closes it.
        const int err = errno;
        ::close(copy);
        return fail(Error::from_errno(err));
    }
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        // The name is copied, since the next readdir may overwrite the entry. Order is whatever
        // the file system gives.
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(listing);
    return names;
}

}  // namespace tarnwick::platform
