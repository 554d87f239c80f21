// Plain file access with the semantics the agent's stores need: truncating and appending
// opens, whole writes, a flush to disk, and a rename that replaces its target. On Windows
// files are opened with read, write and delete sharing.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// An open file; closed by the destructor.
class File {
  public:
    File() = default;
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    /// Opens for writing, creating the file or truncating an existing one.
    static Result<File> create_truncate(const std::filesystem::path& path);
    /// Creates a new file that only the owner can use (POSIX mode 0600; on Windows an access
    /// list of SYSTEM and Administrators alone), replacing any earlier entry at `path`. The
    /// restriction is in place before the first byte is written; when it cannot be set the
    /// call fails and nothing is left behind.
    static Result<File> create_private(const std::filesystem::path& path);
    /// Creates a new file for writing; fails when the path exists already.
    static Result<File> create_new(const std::filesystem::path& path);
    /// Opens for appending, creating the file when missing.
    static Result<File> open_append(const std::filesystem::path& path);
    /// Opens an existing file for reading.
    static Result<File> open_read(const std::filesystem::path& path);

    /// Writes every byte (retrying short writes).
    Result<void> write_all(std::string_view bytes);
    /// Makes one write call and reports how many bytes it took.
    Result<std::size_t> write_some(std::string_view bytes);
    /// Reads up to `size` bytes at `offset`; fewer at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t size);
    /// Flushes the file's buffers to disk.
    Result<void> sync();
    /// Starts writing the bytes in [offset, offset + length) to disk without waiting, so that a
    /// later sync() has less left to do; a hint only, which does nothing where the system has
    /// no such call.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    /// The file's current length.
    Result<std::uint64_t> size() const;
    void close();
    bool is_open() const { return handle_ != INVALID; }

  private:
    static constexpr std::intptr_t INVALID = -1;
    explicit File(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = INVALID;
};

/// Renames `from` to `to`, replacing an existing `to`.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Lets the owner run the file as a program (POSIX mode 0700; nothing to do on Windows,
/// where the name decides).
Result<void> make_executable(const std::filesystem::path& path);

/// The path of the system's null device, which discards what is written to it.
std::filesystem::path null_device_path();

}  // namespace tarnwick::platform
