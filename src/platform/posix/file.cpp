// POSIX file access.
#include "platform/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace tarnwick::platform {

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, INVALID);
    }
    return *this;
}

Result<File> File::create_truncate(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::from_errno(errno));
    return File(fd);
}

Result<File> File::create_private(const std::filesystem::path& path) {
    // A fresh entry: an earlier file keeps its mode and owner through O_TRUNC, a link would be
    // followed.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(Error::from_errno(errno));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    S_IRUSR | S_IWUSR);
    if (fd < 0) return fail(Error::from_errno(errno));
    File file(fd);
    // The mode of open() passes through the umask; fchmod sets it exactly.
    if (::fchmod(fd, S_IRUSR | S_IWUSR) != 0) {
        Error e = Error::from_errno(errno);
        file.close();
        ::unlink(path.c_str());
        return fail(std::move(e));
    }
    return file;
}

Result<File> File::create_new(const std::filesystem::path& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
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

Result<void> File::sync() {
    if (::fsync(static_cast<int>(handle_)) != 0) return fail(Error::from_errno(errno));
    return {};
}

void File::start_writeback(std::uint64_t offset, std::uint64_t length) {
#ifdef SYNC_FILE_RANGE_WRITE
    (void)::sync_file_range(static_cast<int>(handle_), static_cast<off_t>(offset),
                            static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)offset;
    (void)length;
#endif
}

Result<std::uint64_t> File::size() const {
    struct stat st {};
    if (::fstat(static_cast<int>(handle_), &st) != 0) return fail(Error::from_errno(errno));
    return static_cast<std::uint64_t>(st.st_size);
}

void File::close() {
    if (handle_ != INVALID) {
        ::close(static_cast<int>(handle_));
        handle_ = INVALID;
    }
}

Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0) return fail(Error::from_errno(errno));
    return {};
}

Result<void> make_executable(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), S_IRWXU) != 0) return fail(Error::from_errno(errno));
    return {};
}

std::filesystem::path null_device_path() {
    return "/dev/null";
}

}  // namespace tarnwick::platform
