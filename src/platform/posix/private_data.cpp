// POSIX private data: the process's file-creation mask 077 with the users' mask kept aside,
// and the data folder's folders closed to group and others, and its files that they could open
// replaced by private copies, walked through descriptors so that no link is ever followed.
#include "platform/private_data.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/posix/own_folder.h"
#include "platform/posix/user_mask.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

namespace fs = std::filesystem;

/// The access bits of everyone but the owner.
constexpr mode_t OPEN_TO_OTHERS = S_IRWXG | S_IRWXO;
/// Mode of a data folder the agent creates.
constexpr mode_t PRIVATE_FOLDER_MODE = S_IRWXU;
/// Levels of folders below a data folder that the walk goes into; deeper folders are closed
/// themselves, which keeps what they hold from everyone else all the same.
constexpr int MAX_DEPTH = 32;

/// Block of the copy of a file into its private replacement.
constexpr std::size_t COPY_BLOCK = 64 * 1024;

/// The users' mask; -1 until the agent's own is made private.
std::atomic<int> g_user_umask{-1};

static_assert(std::atomic<int>::is_always_lock_free, "read between fork and exec");

/// What a walk closed, and the first failure it met; and the file it closes in place.
struct Tally {
    std::size_t closed = 0;
    std::optional<Error> failure;
    fs::path held;

    void failed(const fs::path& path, int err) {
        if (failure) return;
        const Error e = Error::from_errno(err);
        failure = e.with_text(fmt::format("{}: {}", path.string(), e.message));
    }
};

/// `st`'s permission bits without group and other access.
mode_t closed_mode(const struct stat& st) {
    return st.st_mode & 07777 & ~OPEN_TO_OTHERS;
}

/// The staged copy `name` in the folder `dir`, removed unless it was put in place.
class StagedCopy {
  public:
    StagedCopy(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    ~StagedCopy() {
        if (!placed_) ::unlinkat(dir_, name_.c_str(), 0);
    }
    const std::string& name() const { return name_; }
    void placed() { placed_ = true; }

  private:
    int dir_;
    std::string name_;
    bool placed_ = false;
};

/// Writes all of `bytes` to `fd`.
Result<void> write_all(int fd, const char* bytes, std::size_t size) {
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

/// Replaces the regular file `name` of the folder `dir`, found as `st` (never a link), by a
/// new file of a fresh name that only its owner may use from its creation, holding its
/// content, its times and its owner's permissions; the old file goes with its last name, so a
/// descriptor opened on it before reads nothing written after. The file is opened without
/// following a link and without waiting, and copied only when it is still the one found.
Result<void> replace_with_private_copy(int dir, const std::string& name, const struct stat& st) {
    unique_fd source(
        ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!source) return fail(Error::from_errno(errno));
    struct stat opened {};
    if (::fstat(source.get(), &opened) != 0) return fail(Error::from_errno(errno));
    if (!S_ISREG(opened.st_mode) || opened.st_dev != st.st_dev || opened.st_ino != st.st_ino)
        return fail("another file was put in its place meanwhile", ErrorKind::Other);
    auto fresh = fresh_staged_file_path(name, ".tmp");
    if (!fresh) return fail(fresh.error());
    StagedCopy staged(dir, fresh->filename().string());
    unique_fd copy(::openat(dir, staged.name().c_str(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            S_IRUSR | S_IWUSR));
    if (!copy) return fail(Error::from_errno(errno));
    std::vector<char> block(COPY_BLOCK);
    for (;;) {
        const ssize_t n = ::read(source.get(), block.data(), block.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
        }
        if (n == 0) break;
        if (auto written = write_all(copy.get(), block.data(), static_cast<std::size_t>(n));
            !written)
            return written;
    }
    // The times too: retention and the evidence lists go by the last write.
    const struct timespec times[2] = {opened.st_atim, opened.st_mtim};
    if (::fchmod(copy.get(), closed_mode(opened)) != 0 || ::futimens(copy.get(), times) != 0 ||
        ::fsync(copy.get()) != 0)
        return fail(Error::from_errno(errno));
    if (::renameat(dir, staged.name().c_str(), dir, name.c_str()) != 0)
        return fail(Error::from_errno(errno));
    staged.placed();
    return {};
}

/// Closes the entry `name` of the folder `dir`, described by `st` (never a link): a regular
/// file others could open is replaced by a private copy (replace_with_private_copy); anything
/// else, and the held file, loses group and other access without being opened, so a FIFO or
/// device is never waited on and a link swapped in meanwhile never followed.
void close_entry(int dir, const std::string& name, const struct stat& st, const fs::path& shown,
                 Tally& tally) {
    if ((st.st_mode & OPEN_TO_OTHERS) == 0) return;
    if (S_ISREG(st.st_mode) && shown != tally.held) {
        if (auto replaced = replace_with_private_copy(dir, name, st); !replaced) {
            if (!tally.failure)
                tally.failure = replaced.error().with_text(
                    fmt::format("{}: {}", shown.string(), replaced.error().message));
            return;
        }
    } else if (::fchmodat(dir, name.c_str(), closed_mode(st), AT_SYMLINK_NOFOLLOW) != 0) {
        tally.failed(shown, errno);
        return;
    }
    ++tally.closed;
}

/// The folder holding `path`, opened for the entry's calls, and the entry's name in it.
struct EntryInFolder {
    unique_fd folder;
    std::string name;
};

Result<EntryInFolder> open_folder_of(const fs::path& path) {
    const fs::path parent = path.has_parent_path() ? path.parent_path() : fs::path(".");
    unique_fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return fail(Error::from_errno(errno));
    return EntryInFolder{std::move(folder), path.filename().string()};
}

/// Closes every entry of the agent's own in the open folder `dir` (shown as `shown`), and
/// goes down into its folders.
void close_contents(int dir, const fs::path& shown, int depth, Tally& tally) {
    const int listing = ::dup(dir);
    DIR* entries = listing < 0 ? nullptr : ::fdopendir(listing);
    if (!entries) {
        tally.failed(shown, errno);
        if (listing >= 0) ::close(listing);
        return;
    }
    const uid_t self = ::geteuid();
    while (const dirent* entry = ::readdir(entries)) {
        const std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        const fs::path path = shown / name;
        struct stat st {};
        if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Links are left as they are, and so is what another account owns.
        if (S_ISLNK(st.st_mode) || st.st_uid != self) continue;
        close_entry(dir, name, st, path, tally);
        if (!S_ISDIR(st.st_mode) || depth >= MAX_DEPTH) continue;
        unique_fd folder(
            ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        struct stat opened {};
        if (!folder || ::fstat(folder.get(), &opened) != 0) {
            tally.failed(path, errno);
            continue;
        }
        // Another folder put in its place meanwhile is not gone into.
        if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) continue;
        close_contents(folder.get(), path, depth + 1, tally);
    }
    ::closedir(entries);
}

}  // namespace

namespace posix {

int user_umask() noexcept {
    return g_user_umask.load(std::memory_order_relaxed);
}

void restore_user_umask() noexcept {
    const int mask = user_umask();
    if (mask >= 0) ::umask(static_cast<mode_t>(mask));
}

bool give_user_mode(int fd, mode_t requested) noexcept {
    const int mask = user_umask();
    if (mask < 0) return true;
    return ::fchmod(fd, requested & ~static_cast<mode_t>(mask)) == 0;
}

}  // namespace posix

void make_new_files_private() {
    if (g_user_umask.load() >= 0) return;
    const mode_t users = ::umask(posix::PRIVATE_UMASK);
    g_user_umask.store(static_cast<int>(users));
}

Result<std::size_t> make_data_folder_private(const fs::path& path, MissingFolder missing,
                                             const fs::path& held) {
    if (missing == MissingFolder::Create) {
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        if (::mkdir(path.c_str(), PRIVATE_FOLDER_MODE) != 0 && errno != EEXIST)
            return fail(Error::from_errno(errno));
    }
    auto folder = posix::open_folder_itself(path);
    if (!folder) {
        if (missing == MissingFolder::Skip && folder.error().kind == ErrorKind::NotFound)
            return std::size_t{0};
        return fail(folder.error());
    }
    struct stat st {};
    if (::fstat(folder->get(), &st) != 0) return fail(Error::from_errno(errno));
    if (st.st_uid != ::geteuid())
        return fail("the folder belongs to another account", ErrorKind::PermissionDenied);
    Tally tally;
    tally.held = held;
    if (st.st_mode & OPEN_TO_OTHERS) {
        if (::fchmod(folder->get(), closed_mode(st)) != 0) return fail(Error::from_errno(errno));
        ++tally.closed;
    }
    close_contents(folder->get(), path, 0, tally);
    if (tally.failure) return fail(std::move(*tally.failure));
    return tally.closed;
}

Result<std::size_t> make_data_file_private(const fs::path& path) {
    auto entry = open_folder_of(path);
    if (!entry) {
        if (entry.error().kind == ErrorKind::NotFound) return std::size_t{0};
        return fail(entry.error());
    }
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::size_t{0};
        return fail(Error::from_errno(errno));
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & OPEN_TO_OTHERS) == 0)
        return std::size_t{0};
    if (auto replaced = replace_with_private_copy(entry->folder.get(), entry->name, st); !replaced)
        return fail(replaced.error());
    return std::size_t{1};
}

Result<bool> replace_if_open_to_others(const fs::path& path) {
    auto entry = open_folder_of(path);
    if (!entry) return fail(entry.error());
    struct stat st {};
    if (::fstatat(entry->folder.get(), entry->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return fail(Error::from_errno(errno));
    if (S_ISLNK(st.st_mode)) return fail("the file is a symbolic link", ErrorKind::InvalidInput);
    if (!S_ISREG(st.st_mode)) return fail("not a regular file", ErrorKind::InvalidInput);
    if ((st.st_mode & OPEN_TO_OTHERS) == 0) return false;
    if (auto replaced = replace_with_private_copy(entry->folder.get(), entry->name, st); !replaced)
        return fail(replaced.error());
    return true;
}

}  // namespace tarnwick::platform
