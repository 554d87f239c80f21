// POSIX tunnel platform: the Linux release asset, the system-wide cloudflared folders, and the
// reading of a file adopted from them, which root or the agent's account owns.
#include "platform/cloudflared.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/unique_fd.h"

namespace tarnwick::platform {

// Gives the Linux values for tunnel setup and reads a certificate file under strict conditions.
// The file is opened once, and both the checks and the reads use that descriptor, so replacing the
// name meanwhile cannot change which file was judged. Content comes back whole or not at all.
const std::string_view CLOUDFLARED_RELEASE_ASSET = "cloudflared-linux-amd64";

std::vector<std::filesystem::path> origin_certificate_source_folders() {
    return {"/etc/cloudflared", "/usr/local/etc/cloudflared"};
}

Result<std::string> read_certificate_source_file(const std::filesystem::path& file,
                                                 std::uint64_t max_bytes) {
    auto refused = [&](std::string why, ErrorKind kind = ErrorKind::PermissionDenied) {
        return fail(fmt::format("{}: {}", file.string(), why), kind);
    };
    // Never waits for a peer (a FIFO), never follows a link at the name.
    unique_fd fd(::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
        const int err = errno;
        // O_NOFOLLOW covers the last part of the path only; links among its parent folders are
        // still followed.
        if (err == ELOOP) return refused("a link, not followed");
        const Error e = Error::from_errno(err);
        return refused(e.message, e.kind);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return refused(Error::from_errno(errno).message);
    // A FIFO gets this far, since a non-blocking open for reading succeeds without a writer.
    if (!S_ISREG(st.st_mode)) return refused("not a regular file");
    // A hard link keeps its file's owner, so the owner check below would not notice one.
    if (st.st_nlink != 1) return refused("a file with a second name (a hard link)");
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
        return refused(fmt::format("owner {}, neither root nor the agent's account", st.st_uid));
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes)
        return refused(fmt::format("too large ({} bytes, max {})", st.st_size, max_bytes));
    std::string content;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return refused(Error::from_errno(errno).message, ErrorKind::Other);
        if (n == 0) return content;
        // The file may have grown since fstat. With a limit of 10000, a second full read makes
        // 8192 + 8192 = 16384 and is refused before it is appended; exactly 10000 passes.
        if (content.size() + static_cast<std::size_t>(n) > max_bytes)
            return refused(fmt::format("too large (more than {} bytes)", max_bytes));
        content.append(buffer, static_cast<std::size_t>(n));
    }
}

const bool RUNS_FIX_TUNNEL_SCRIPT = false;

}  // namespace tarnwick::platform
