// POSIX file access. Opens of users' files stat the path first and never open what is not a
// regular file (opening a device has effects of its own; opening a FIFO waits for its other
// end); they open with O_NONBLOCK and check the opened descriptor again.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/dir_listing.h"
#include "platform/posix/file_kind.h"
#include "platform/posix/user_mask.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

// Links followed while looking for the file a replacement lands in, as the kernel allows.
constexpr int MAX_LINK_HOPS = 40;
// Fresh names tried before a staged file is given up.
constexpr int STAGE_ATTEMPTS = 8;
// Block of the copy from a staged file into a target written in place.
constexpr std::size_t COPY_BLOCK = 64 * 1024;
// Mode of a new file of a user before the users' mask, as open(2) users conventionally ask.
constexpr mode_t NEW_FILE_MODE = 0666;
// Mode of a new folder of a user before the users' mask.
constexpr mode_t NEW_FOLDER_MODE = 0777;
// Mode of a new file of the agent's own: its owner's alone.
constexpr mode_t OWN_FILE_MODE = 0600;
// Mode of a staged file while it is written: its owner only, until it takes the mode of the
// file it replaces.
constexpr mode_t STAGED_MODE = 0600;

Error not_regular(EntryKind kind) {
    return Error("not a regular file: " + std::string(kind_description(kind)),
                 ErrorKind::InvalidInput, std::string(NOT_REGULAR_FILE));
}

Result<void> refuse_unless_regular(const char* path, const struct stat& st) {
    const EntryKind kind = posix::kind_at(path, st);
    if (kind != EntryKind::File) return fail(not_regular(kind));
    return {};
}

// Nothing at `path`, or a regular file (a link at the last component followed, or with
// LinkPolicy::Refuse refused).
Result<void> refuse_existing_unless_regular(const std::filesystem::path& path,
                                            LinkPolicy links = LinkPolicy::Follow) {
    struct stat st {};
    const int r =
        links == LinkPolicy::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r == 0) return refuse_unless_regular(path.c_str(), st);
    if (errno != ENOENT) return fail(Error::from_errno(errno));
    return {};
}

FileIdentity identity_of(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

// The opened descriptor must be a regular file too (the path may have changed since its stat);
// then it is made blocking again, which regular files are in effect anyway.
Result<void> check_opened(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(Error::from_errno(errno));
    const EntryKind kind =
        posix::kind_of_mode(st.st_mode, S_ISREG(st.st_mode) && posix::fd_on_pseudo_fs(fd));
    if (kind != EntryKind::File) return fail(not_regular(kind));
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0)
        return fail(Error::from_errno(errno));
    return {};
}

Result<unique_fd> open_checked(const std::filesystem::path& path, int flags, mode_t mode = 0) {
    unique_fd fd(::open(path.c_str(), flags | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode));
    if (!fd) return fail(Error::from_errno(errno));
    if (auto checked = check_opened(fd.get()); !checked) return fail(checked.error());
    return fd;
}

Result<void> write_all_at(int fd, std::uint64_t offset, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) return fail("failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += static_cast<std::uint64_t>(n);
    }
    return {};
}

// The file `path` names once links at its last component are followed: the path itself when
// nothing (or no link) is there. A chain longer than the kernel follows is a loop (ELOOP).
Result<std::filesystem::path> follow_last_links(std::filesystem::path path) {
    for (int hop = 0; hop < MAX_LINK_HOPS; ++hop) {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT) return path;
            return fail(Error::from_errno(errno));
        }
        if (!S_ISLNK(st.st_mode)) return path;
        std::string target(PATH_MAX, '\0');
        const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
        if (n < 0) return fail(Error::from_errno(errno));
        target.resize(static_cast<std::size_t>(n));
        const std::filesystem::path next(target);
        path = next.is_absolute() ? next : path.parent_path() / next;
    }
    return fail(Error::from_errno(ELOOP));
}

void writeback(int fd, std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                            SYNC_FILE_RANGE_WRITE);
#else
    (void)fd;
    (void)offset;
    (void)length;
#endif
}

Error replace_failed(Error error) {
    error.code = std::string(REPLACE_FAILED);
    return error;
}

}  // namespace

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

Result<File> File::create_truncate(const std::filesystem::path& path) {
    if (auto refused = refuse_existing_unless_regular(path); !refused) return fail(refused.error());
    auto fd = open_checked(path, O_WRONLY | O_CREAT | O_TRUNC, OWN_FILE_MODE);
    if (!fd) return fail(fd.error());
    return File(fd->release());
}

Result<File> File::create_private(const std::filesystem::path& path) {
    // A fresh entry: an earlier file keeps its mode and owner through O_TRUNC, a link would be
    // followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    return create_new_private(path);
}

Result<File> File::create_new_private(const std::filesystem::path& path) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, OWN_FILE_MODE);
    if (fd < 0) return fail(Error::from_errno(errno));
    return File(fd);
}

Result<File> File::create_fresh(const std::filesystem::path& path) {
    // The same file as a private one: the agent's own files are its owner's alone.
    return create_private(path);
}

Result<File> File::create_new(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, OWN_FILE_MODE);
    if (fd < 0) return fail(Error::from_errno(errno));
    return File(fd);
}

Result<File> File::open_append(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    return File(fd);
}

Result<File> File::open_read(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::from_errno(errno));
    return File(fd);
}

Result<File> File::open_regular_read(const std::filesystem::path& path, LinkPolicy links) {
    struct stat st {};
    const int r =
        links == LinkPolicy::Follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    if (r != 0) return fail(Error::from_errno(errno));
    if (auto refused = refuse_unless_regular(path.c_str(), st); !refused)
        return fail(refused.error());
    auto fd = open_checked(path, O_RDONLY | (links == LinkPolicy::Refuse ? O_NOFOLLOW : 0));
    if (!fd) return fail(fd.error());
    return File(fd->release());
}

Result<File> File::open_regular_append(const std::filesystem::path& path, NewFileMode mode,
                                       LinkPolicy links) {
    if (auto refused = refuse_existing_unless_regular(path, links); !refused)
        return fail(refused.error());
    // O_NOFOLLOW also refuses a link put in place after the check.
    const int flags = O_WRONLY | O_APPEND | (links == LinkPolicy::Refuse ? O_NOFOLLOW : 0);
    if (mode == NewFileMode::Shared && posix::user_umask() >= 0) {
        // A user's new file takes the users' mask, not the agent's: an existing one is opened
        // as it is, a missing one created exclusively, so that only a file made here is changed.
        for (int attempt = 0; attempt < STAGE_ATTEMPTS; ++attempt) {
            auto existing = open_checked(path, flags);
            if (existing || existing.error().kind != ErrorKind::NotFound) {
                if (!existing) return fail(existing.error());
                return File(existing->release());
            }
            auto created = open_checked(path, flags | O_CREAT | O_EXCL, NEW_FILE_MODE);
            if (created) {
                if (!posix::give_user_mode(created->get(), NEW_FILE_MODE))
                    return fail(Error::from_errno(errno));
                return File(created->release());
            }
            if (created.error().kind != ErrorKind::AlreadyExists) return fail(created.error());
        }
    }
    auto fd = open_checked(path, flags | O_CREAT,
                           mode == NewFileMode::Shared ? NEW_FILE_MODE : OWN_FILE_MODE);
    if (!fd) return fail(fd.error());
    return File(fd->release());
}

Result<std::size_t> File::write_some(std::string_view bytes) {
    for (;;) {
        ssize_t n = ::write(static_cast<int>(handle_), bytes.data(), bytes.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
}

Result<std::size_t> File::read_at(std::uint64_t offset, char* buf, std::size_t size) {
    std::size_t total = 0;
    while (total < size) {
        ssize_t n = ::pread(static_cast<int>(handle_), buf + total, size - total,
                            static_cast<off_t>(offset + total));
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        total += static_cast<std::size_t>(n);
    }
    return total;
}

Result<void> File::truncate(std::uint64_t length) {
    while (::ftruncate(static_cast<int>(handle_), static_cast<off_t>(length)) != 0) {
        if (errno != EINTR) return fail(Error::from_errno(errno));
    }
    return {};
}

Result<void> File::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> File::make_executable() {
    if (::fchmod(static_cast<int>(handle_), S_IRWXU) != 0) return fail(Error::from_errno(errno));
    return {};
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
    writeback(static_cast<int>(handle_), offset, length);
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

Result<FileIdentity> File::identity() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(Error::from_errno(errno));
    return identity_of(st);
}

void File::close() {
    if (handle_ != INVALID) {
        ::close(static_cast<int>(handle_));
        handle_ = INVALID;
    }
}

struct FileReplacement::Impl {
    std::filesystem::path target;
    std::filesystem::path staged;
    unique_fd staged_fd;
    // The replaced file, open for writing; none when the target is new.
    unique_fd target_fd;
    struct stat old {};
    std::uint64_t staged_size = 0;
    bool done = false;

    ~Impl() {
        if (!done && staged_fd) ::unlink(staged.c_str());
    }

    // The staged content copied over the target's own, which keeps its inode: its links, owner,
    // mode and everything else the file has. Made in the file's write turn, so that a copy and
    // the cut at its end never meet another's.
    Result<void> write_in_place() {
        struct stat st {};
        if (::fstat(target_fd.get(), &st) != 0) return fail(Error::from_errno(errno));
        const FileWriteTurn turn(identity_of(st));
        std::string block(COPY_BLOCK, '\0');
        for (std::uint64_t at = 0; at < staged_size;) {
            const ssize_t n =
                ::pread(staged_fd.get(), block.data(), block.size(), static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return fail(n < 0 ? Error::from_errno(errno) : Error("staged file shrank"));
            const std::string_view got(block.data(), static_cast<std::size_t>(n));
            if (auto w = write_all_at(target_fd.get(), at, got); !w) return w;
            at += got.size();
        }
        if (::ftruncate(target_fd.get(), static_cast<off_t>(staged_size)) != 0 ||
            ::fsync(target_fd.get()) != 0)
            return fail(Error::from_errno(errno));
        ::unlink(staged.c_str());
        return {};
    }

    // Gives the staged file the replaced file's owner, group and mode; false when the owner
    // cannot be kept (an agent that is not root replacing another user's file).
    bool take_old_identity() {
        if ((old.st_uid != ::geteuid() || old.st_gid != ::getegid()) &&
            ::fchown(staged_fd.get(), old.st_uid, old.st_gid) != 0)
            return false;
        // After fchown, which clears the set-id bits.
        return ::fchmod(staged_fd.get(), old.st_mode & 07777) == 0;
    }
};

FileReplacement::FileReplacement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReplacement::FileReplacement(FileReplacement&&) noexcept = default;
FileReplacement& FileReplacement::operator=(FileReplacement&&) noexcept = default;
FileReplacement::~FileReplacement() = default;

Result<FileReplacement> FileReplacement::begin(const std::filesystem::path& target,
                                               std::string_view suffix) {
    auto impl = std::make_unique<Impl>();
    auto resolved = follow_last_links(target);
    if (!resolved) return fail(resolved.error());
    impl->target = std::move(*resolved);
    if (::lstat(impl->target.c_str(), &impl->old) == 0) {
        if (auto refused = refuse_unless_regular(impl->target.c_str(), impl->old); !refused)
            return fail(refused.error());
        auto fd = open_checked(impl->target, O_WRONLY | O_NOFOLLOW);
        if (!fd) return fail(fd.error());
        impl->target_fd = std::move(*fd);
    } else if (errno != ENOENT) {
        return fail(Error::from_errno(errno));
    }
    const mode_t mode = impl->target_fd ? STAGED_MODE : NEW_FILE_MODE;
    for (int attempt = 0; attempt < STAGE_ATTEMPTS && !impl->staged_fd; ++attempt) {
        auto staged = fresh_staged_file_path(impl->target, suffix);
        if (!staged) return fail(staged.error());
        impl->staged_fd.reset(
            ::open(staged->c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!impl->staged_fd && errno != EEXIST) return fail(Error::from_errno(errno));
        impl->staged = std::move(*staged);
    }
    if (!impl->staged_fd) return fail(Error::from_errno(EEXIST));
    // A new file is the user's: it takes their mask, as one their own program makes would.
    if (!impl->target_fd && !posix::give_user_mode(impl->staged_fd.get(), NEW_FILE_MODE))
        return fail(Error::from_errno(errno));
    return FileReplacement(std::move(impl));
}

Result<void> FileReplacement::write(std::string_view bytes) {
    if (auto w = write_all_at(impl_->staged_fd.get(), impl_->staged_size, bytes); !w) return w;
    impl_->staged_size += bytes.size();
    return {};
}

void FileReplacement::start_writeback(std::uint64_t offset, std::uint64_t length) {
    writeback(impl_->staged_fd.get(), offset, length);
}

Result<void> FileReplacement::commit() {
    Impl& s = *impl_;
    if (s.done) return fail("replacement already ended");
    if (::fsync(s.staged_fd.get()) != 0) return fail(Error::from_errno(errno));
    if (s.target_fd && (s.old.st_nlink > 1 || !s.take_old_identity())) {
        if (auto w = s.write_in_place(); !w) return fail(replace_failed(w.error()));
    } else if (::rename(s.staged.c_str(), s.target.c_str()) != 0) {
        return fail(replace_failed(Error::from_errno(errno)));
    }
    s.done = true;
    return {};
}

const std::filesystem::path& FileReplacement::target() const {
    return impl_->target;
}

const std::filesystem::path& FileReplacement::staged() const {
    return impl_->staged;
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to) {
    // A rename moves the entry itself; RENAME_NOREPLACE takes no name that something holds.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(Error::from_errno(errno));
    return {};
}

void create_user_folders(const std::filesystem::path& path, std::error_code& ec) {
    ec.clear();
    // The folders still missing, from the top down, each to be given the users' mode once made.
    std::vector<std::filesystem::path> missing;
    for (auto at = path; !at.empty(); at = at.parent_path()) {
        std::error_code status;
        if (std::filesystem::symlink_status(at, status).type() !=
            std::filesystem::file_type::not_found)
            break;
        missing.push_back(at);
        if (at == at.parent_path()) break;
    }
    std::filesystem::create_directories(path, ec);
    if (ec) return;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        unique_fd folder(::open(it->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder || !posix::give_user_mode(folder.get(), NEW_FOLDER_MODE)) {
            ec = std::error_code(errno, std::generic_category());
            return;
        }
    }
}

Result<void> make_executable(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), S_IRWXU) != 0) return fail(Error::from_errno(errno));
    return {};
}

std::filesystem::path null_device_path() {
    return "/dev/null";
}

}  // namespace tarnwick::platform
