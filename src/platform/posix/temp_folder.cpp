// POSIX temporary folder and private folders: mode 0700, owned by the effective user, never
// reached through a symbolic link; a temporary folder is used only where no other account can
// rename or replace what is in it, and fresh folders are made there with a random name.
#include "platform/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/posix/own_folder.h"
#include "platform/random.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {
constexpr mode_t PRIVATE_MODE = S_IRWXU;
/// Names drawn before make_fresh_private_folder gives up: each is taken only by a one in 2^64
/// chance, so more than one is needed only when the random source is broken.
constexpr int FRESH_NAME_ATTEMPTS = 16;

Error about(const std::filesystem::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}
}  // namespace

extern const bool LOCAL_SOCKETS_IN_TEMP_FOLDER = true;

namespace posix {

Result<unique_fd> open_folder_itself(const std::filesystem::path& path) {
    // O_NOFOLLOW refuses a link in the last component.
    unique_fd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) return fd;
    const int err = errno;
    // Linux answers a link to a folder with ENOTDIR, others with ELOOP.
    struct stat link {};
    if ((err == ELOOP || err == ENOTDIR) && ::lstat(path.c_str(), &link) == 0 &&
        S_ISLNK(link.st_mode))
        return fail("the folder is a symbolic link", ErrorKind::InvalidInput);
    if (err == ENOTDIR) return fail("not a folder", ErrorKind::InvalidInput);
    return fail(Error::from_errno(err));
}

std::optional<std::string> temp_way_refusal(const struct stat& st) {
    if (!S_ISDIR(st.st_mode)) return "not a folder";
    // Whoever owns a folder may make it writable.
    if (st.st_uid != 0 && st.st_uid != ::geteuid()) return "the folder belongs to another account";
    // Whoever may write a folder may rename what is in it, unless the folder is sticky.
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
        return "other accounts may write the folder and it is not sticky";
    return std::nullopt;
}

}  // namespace posix

std::filesystem::path temp_folder() {
    std::error_code ec;
    auto path = std::filesystem::temp_directory_path(ec);
    return ec ? system_temp_folder() : path;
}

std::filesystem::path system_temp_folder() {
    return "/tmp";
}

Result<void> ensure_private_folder(const std::filesystem::path& path, ExistingFolder existing) {
    const bool created = ::mkdir(path.c_str(), PRIVATE_MODE) == 0;
    if (!created && errno != EEXIST) return fail(Error::from_errno(errno));
    if (!created && existing == ExistingFolder::Refuse)
        return fail(path.string() + ": something is there already", ErrorKind::AlreadyExists);
    // Every check goes through one descriptor, so what is checked is what gets restricted.
    auto fd = posix::open_folder_itself(path);
    if (!fd) return fail(fd.error());
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0) return fail(Error::from_errno(errno));
    if (st.st_uid != ::geteuid())
        return fail("the folder belongs to another account", ErrorKind::PermissionDenied);
    // mkdir's mode passed through the umask, and an older folder may have been opened up.
    const bool restrict = created || existing == ExistingFolder::Restrict;
    if (restrict && (st.st_mode & 07777) != PRIVATE_MODE && ::fchmod(fd->get(), PRIVATE_MODE) != 0)
        return fail(Error::from_errno(errno));
    return {};
}

Result<std::filesystem::path> safe_temp_parent(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    if (ec) return fail(about(folder, Error::from_error_code(ec)));
    std::filesystem::path at;
    for (const auto& part : real) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) return fail(about(at, Error::from_errno(errno)));
        if (auto refusal = posix::temp_way_refusal(st))
            return fail(at.string() + ": " + *refusal, S_ISDIR(st.st_mode)
                                                           ? ErrorKind::PermissionDenied
                                                           : ErrorKind::InvalidInput);
    }
    return real;
}

Result<FreshFolder> make_fresh_private_folder(const std::filesystem::path& parent,
                                              std::string_view prefix) {
    unique_fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(about(parent, Error::from_errno(errno)));
    for (int attempt = 0; attempt < FRESH_NAME_ATTEMPTS; ++attempt) {
        std::array<unsigned char, FRESH_NAME_RANDOM_CHARS / 2> random{};
        if (auto drawn = random_bytes(random); !drawn) return fail(drawn.error());
        const std::string name = fresh_folder_name(prefix, random);
        if (::mkdirat(dir.get(), name.c_str(), PRIVATE_MODE) != 0) {
            if (errno == EEXIST) continue;
            return fail(about(parent, Error::from_errno(errno)));
        }
        const std::filesystem::path path = parent / name;
        unique_fd made(
            ::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) return fail(about(path, Error::from_errno(errno)));
        struct stat st {};
        if (::fstat(made.get(), &st) != 0) return fail(about(path, Error::from_errno(errno)));
        if (st.st_uid != ::geteuid())
            return fail(path.string() + ": the folder belongs to another account",
                        ErrorKind::PermissionDenied);
        // mkdir's mode passed through the umask: never wider, perhaps narrower.
        if ((st.st_mode & 07777) != PRIVATE_MODE && ::fchmod(made.get(), PRIVATE_MODE) != 0)
            return fail(about(path, Error::from_errno(errno)));
        return FreshFolder{
            path, {static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
    }
    return fail(parent.string() + ": no free name for a new folder", ErrorKind::AlreadyExists);
}

}  // namespace tarnwick::platform
