// POSIX directory listing: readdir with an lstat of each entry, stat for a followed path; a
// kernel pseudo file system is recognised once per listed folder.
#include "platform/dir_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "files/text_file.h"
#include "platform/posix/file_kind.h"

namespace tarnwick::platform {

namespace {

EntryMeta meta_of(const struct stat& st, EntryKind kind) {
    EntryMeta meta;
    meta.kind = kind;
    meta.size = static_cast<std::uint64_t>(st.st_size);
    meta.modified_secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    meta.modified_millis = static_cast<std::uint32_t>(st.st_mtim.tv_nsec / 1'000'000);
    return meta;
}

}  // namespace

struct DirReader::Impl {
    DIR* dir = nullptr;
    // Entries of one folder share its file system (mount points are folders).
    bool pseudo_fs = false;
    ~Impl() {
        if (dir != nullptr) ::closedir(dir);
    }
};

DirReader::DirReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
DirReader::DirReader(DirReader&&) noexcept = default;
DirReader& DirReader::operator=(DirReader&&) noexcept = default;
DirReader::~DirReader() = default;

Result<DirReader> DirReader::open(const std::filesystem::path& dir) {
    auto impl = std::make_unique<Impl>();
    impl->dir = ::opendir(dir.c_str());
    if (impl->dir == nullptr) return fail(Error::from_errno(errno));
    impl->pseudo_fs = posix::fd_on_pseudo_fs(::dirfd(impl->dir));
    return DirReader(std::move(impl));
}

std::optional<DirEntry> DirReader::next() {
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(impl_->dir);
        if (e == nullptr) return std::nullopt;
        const std::string_view name(e->d_name);
        if (name == "." || name == "..") continue;
        DirEntry entry;
        entry.name = utf8_lossy(name);
        entry.native_name = std::string(name);
        struct stat st {};
        if (::fstatat(::dirfd(impl_->dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
            entry.meta = meta_of(st, posix::kind_of_mode(st.st_mode, impl_->pseudo_fs));
        return entry;
    }
}

Result<EntryMeta> stat_following(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        Error error = Error::from_errno(errno);
        if (errno == ELOOP) error.code = std::string(LINK_LOOP);
        return fail(std::move(error));
    }
    return meta_of(st, posix::kind_at(path.c_str(), st));
}

}  // namespace tarnwick::platform
