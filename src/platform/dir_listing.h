// Reading directories and file metadata as the file tools report them: each entry's kind,
// size and modification time taken from the enumeration itself, links described rather than
// followed, and a path's metadata with links followed. The kind tells a regular file from the
// things that only look like one (pipes, sockets, devices, kernel pseudo files), none of which
// is opened to find out.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// What a directory entry or a path is.
enum class EntryKind {
    File,
    Dir,
    /// A symbolic link or junction (a name-surrogate reparse point on Windows).
    Link,
    /// A FIFO (named pipe); on Windows a pipe.
    Fifo,
    /// A socket.
    Socket,
    /// A character device (on Windows NUL, a console, a serial port...).
    CharDevice,
    /// A block device (on Windows a volume or a physical drive).
    BlockDevice,
    /// A file of a kernel pseudo file system (/proc, /sys...): it looks like a regular file,
    /// but its content is the kernel's answer, and a read of it may wait for ever.
    Special,
};

/// A few words naming a kind for error texts: "a regular file", "a directory", "a FIFO (named
/// pipe)", "a character device"...
std::string_view kind_description(EntryKind kind);

/// The metadata of one entry or path.
struct EntryMeta {
    EntryKind kind = EntryKind::File;
    std::uint64_t size = 0;
    /// Last write, in whole seconds since 1970-01-01 UTC rounded down (negative before
    /// 1970), and the milliseconds of the fraction (0 to 999).
    std::int64_t modified_secs = 0;
    std::uint32_t modified_millis = 0;
};

/// One entry of a directory.
struct DirEntry {
    /// The file name in UTF-8; invalid sequences replaced by U+FFFD.
    std::string name;
    /// The file name as the system spells it, for joining to the directory's path.
    std::filesystem::path native_name;
    /// None when the entry's metadata cannot be read.
    std::optional<EntryMeta> meta;
};

/// An open directory being enumerated ("." and ".." are skipped). Closed by the destructor.
class DirReader {
  public:
    /// Opens `dir` for enumeration; the system's error when it cannot (a missing path, a file).
    static Result<DirReader> open(const std::filesystem::path& dir);
    DirReader(DirReader&&) noexcept;
    DirReader& operator=(DirReader&&) noexcept;
    ~DirReader();

    /// The next entry; none at the end or when fetching fails.
    std::optional<DirEntry> next();

  private:
    struct Impl;
    explicit DirReader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// Error code of a path whose links lead round in a loop.
inline constexpr std::string_view LINK_LOOP = "link_loop";

/// The metadata of `path` with links followed; the system's error when it cannot be read (a
/// dangling link included), with the code LINK_LOOP when its links make a loop. Nothing is
/// opened that could be a device or a pipe.
Result<EntryMeta> stat_following(const std::filesystem::path& path);

}  // namespace tarnwick::platform
