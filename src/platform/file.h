// platform/: every interface to the operating system, one neutral header per facility (this
// one: files), with its implementations in posix/ and win32/ that the build picks; the
// platform-neutral builders and parsers of Windows forms sit beside them. It includes files/
// (logging, small text files) and command-core/, and pty.h takes the terminal's command builder
// from tools/.
//
// Plain file access with the semantics the agent's stores need: truncating and appending
// opens, whole writes, appends that land whole or not at all, a flush to disk, and a rename
// that replaces its target. For the files
// of users (the file tools, downloads, evidence) it adds opens that touch only regular files
// and never wait for a peer, and a replacement that stages the new content in a fresh file of
// its own and keeps what the replaced file had. On Windows files are opened with read, write
// and delete sharing.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Error code of a refused open of something that is not a regular file (a directory, FIFO,
/// socket, device or kernel pseudo file); the text is "not a regular file: <what it is>".
inline constexpr std::string_view NOT_REGULAR_FILE = "not_regular_file";
/// Error code of a failed last step of a FileReplacement (putting the staged file in place).
inline constexpr std::string_view REPLACE_FAILED = "replace_failed";

/// Whether an open follows a link at the path's last component.
enum class LinkPolicy { Follow, Refuse };

/// Who may read and write a file that an open creates: a user's file, POSIX mode 0666 less the
/// users' file-creation mask (as a shell creates one, make_new_files_private aside), or the
/// agent's own, mode 0600: its owner's alone. Windows gives a new file the access list its
/// folder passes on either way.
enum class NewFileMode { Shared, OwnerWrites };

/// What tells one file from another whatever name it is reached by: every hard link of a file
/// has the same identity.
struct FileIdentity {
    std::uint64_t volume = 0;
    std::uint64_t index = 0;

    auto operator<=>(const FileIdentity&) const = default;
};

/// An open file; closed by the destructor.
class File {
  public:
    File() = default;
    File(File&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File() { close(); }

    /// Opens for writing, creating the file (the agent's own, NewFileMode::OwnerWrites) or
    /// truncating an existing one. Only a regular
    /// file is truncated: anything else at the path is refused (NOT_REGULAR_FILE) as by
    /// open_regular_read, and the open never waits for a peer.
    static Result<File> create_truncate(const std::filesystem::path& path);
    /// Creates a new file that only the device's owner can use, replacing any earlier entry at
    /// `path` (a link there is replaced, never followed). The restriction is set by the call
    /// that creates the file, so the file never exists with another: POSIX mode 0600; on
    /// Windows a protected access list of SYSTEM, the administrators and, when neither lets it
    /// in, the agent's own account. When it cannot be set the call fails and nothing is made.
    static Result<File> create_private(const std::filesystem::path& path);
    /// Creates a new file that only the device's owner can use, restricted as create_private
    /// restricts one, exclusively: it fails when anything (a link too) is at `path` already,
    /// and nothing there is removed.
    static Result<File> create_new_private(const std::filesystem::path& path);
    /// Creates a new file of the agent's own (NewFileMode::OwnerWrites) for writing after
    /// removing whatever file or link is at `path` as itself, never what a link leads to. The
    /// file is created exclusively, so nothing is ever written through a link or into a FIFO
    /// put there.
    static Result<File> create_fresh(const std::filesystem::path& path);
    /// Creates a new file of the agent's own (NewFileMode::OwnerWrites) for writing; fails
    /// when the path exists already. A link there counts as existing: nothing is created
    /// through it.
    static Result<File> create_new(const std::filesystem::path& path);
    /// Opens for appending, creating the file when missing, whatever the path names: a FIFO's
    /// open waits for its reader. For a device the agent picks itself (the null device); every
    /// path of the data folder or of a user goes through open_regular_append.
    static Result<File> open_append(const std::filesystem::path& path);
    /// Opens an existing file for reading, whatever the path names: a FIFO's open waits for its
    /// writer. For a path of the data folder or of a user use open_regular_read.
    static Result<File> open_read(const std::filesystem::path& path);
    /// Opens an existing regular file for reading. A path that names anything else is refused
    /// (NOT_REGULAR_FILE) before it is opened; the open itself never waits for a peer, and the
    /// opened file is checked again, so a path swapped in between is refused too. With
    /// LinkPolicy::Refuse a link at the last component is refused as well.
    static Result<File> open_regular_read(const std::filesystem::path& path,
                                          LinkPolicy links = LinkPolicy::Follow);
    /// Opens a regular file for appending, creating it when missing; anything else is refused
    /// as by open_regular_read, before it is opened. With LinkPolicy::Refuse a link at the
    /// last component is refused as well, and nothing is created through it.
    static Result<File> open_regular_append(const std::filesystem::path& path,
                                            NewFileMode mode = NewFileMode::Shared,
                                            LinkPolicy links = LinkPolicy::Follow);

    /// Writes every byte (retrying short writes).
    Result<void> write_all(std::string_view bytes);
    /// Makes one write call and reports how many bytes it took.
    Result<std::size_t> write_some(std::string_view bytes);
    /// Reads up to `size` bytes at `offset`; fewer at the end of the file.
    Result<std::size_t> read_at(std::uint64_t offset, char* buf, std::size_t size);
    /// Cuts the file to `length` bytes (which must not exceed its length), whatever rights the
    /// file was opened with (an appending open too).
    Result<void> truncate(std::uint64_t length);
    /// Flushes the file's buffers to disk.
    Result<void> sync();
    /// Lets the owner run the open file as a program (POSIX mode 0700, set on the open file
    /// itself; nothing to do on Windows, where the name decides).
    Result<void> make_executable();
    /// Starts writing the bytes in [offset, offset + length) to disk without waiting, so that a
    /// later sync() has less left to do; a hint only, which does nothing where the system has
    /// no such call.
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    /// The file's current length.
    Result<std::uint64_t> size() const;
    /// The file's identity, shared by all its names.
    Result<FileIdentity> identity() const;
    void close();
    bool is_open() const { return handle_ != INVALID; }

  private:
    // Opens files by name through the handle of the folder holding them.
    friend class HeldFolder;
    static constexpr std::intptr_t INVALID = -1;
    explicit File(std::intptr_t h) : handle_(h) {}
    std::intptr_t handle_ = INVALID;
};

/// Whether append_whole flushes the appended bytes to disk before it reports success.
enum class AppendSync { No, Yes };

/// Appends `bytes` to `file` (open for appending) as one change that lands whole or leaves the
/// file as it was: the bytes are written (and with AppendSync::Yes flushed to disk); when any
/// part of that fails (a full disk, a size limit, an I/O error), the file is cut back to the
/// length it had before and flushed, and the error is the failed step's. When the cut fails
/// too, the error says how many bytes of the append stay in the file and why the cut failed.
/// Appends to one file must not overlap (a FileWriteTurn or the caller's own lock), or the cut
/// could take another writer's bytes. Blocking: use it on the blocking pool.
Result<void> append_whole(File& file, std::string_view bytes, AppendSync sync);

/// The agent's turn to write one file in place: while one turn on a file is held, another
/// waits, whichever name (hard link) either was opened by. Writes the agent makes in place (an
/// append, a FileReplacement of a file with several links) take a turn, so two of them never
/// interleave. Held only around bounded writes of a regular file.
class FileWriteTurn {
  public:
    explicit FileWriteTurn(FileIdentity file);
    FileWriteTurn(const FileWriteTurn&) = delete;
    FileWriteTurn& operator=(const FileWriteTurn&) = delete;
    ~FileWriteTurn();

  private:
    FileIdentity file_;
};

/// A replacement of a user's file. The new content is staged in a fresh file beside the
/// target, "<name><suffix>-<16 hex digits>": created exclusively, never through a link and
/// never over an existing file. commit() puts it in place keeping what the replaced file had:
/// its owner, group and mode on POSIX (its access list, through ReplaceFileW, on Windows). A
/// target with more than one hard link, or whose owner could not be kept, is written in
/// place from the staged copy instead, so that every link sees the new content and the file
/// stays its owner's; that copy is made in the file's FileWriteTurn. Until commit() the target is
/// untouched; a replacement dropped before a successful commit() removes its staged file. Blocking:
/// use it on the blocking pool.
class FileReplacement {
  public:
    /// Starts replacing `target`, a link at its last component followed to the file it names.
    /// Refuses (NOT_REGULAR_FILE) a target that exists and is not a regular file, a link loop
    /// (the system's error), and a target that cannot be opened for writing; then creates the
    /// staged file.
    static Result<FileReplacement> begin(const std::filesystem::path& target,
                                         std::string_view suffix);
    FileReplacement(FileReplacement&&) noexcept;
    FileReplacement& operator=(FileReplacement&&) noexcept;
    FileReplacement(const FileReplacement&) = delete;
    FileReplacement& operator=(const FileReplacement&) = delete;
    ~FileReplacement();

    /// Appends bytes to the staged file.
    Result<void> write(std::string_view bytes);
    /// Starts writing what is staged so far to disk without waiting (File::start_writeback).
    void start_writeback(std::uint64_t offset, std::uint64_t length);
    /// Flushes the staged file to disk and puts it in place. A failure of the last step (the
    /// rename, the replacement or the copy in place) carries REPLACE_FAILED.
    Result<void> commit();

    /// The file that is replaced (the target with its last link followed).
    const std::filesystem::path& target() const;
    /// The staged file.
    const std::filesystem::path& staged() const;

  private:
    struct Impl;
    explicit FileReplacement(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

/// The name of a staged file for `target`: its file name with `suffix`, "-" and `random_hex`
/// appended, in the same folder; a very long file name is shortened so that the staged name
/// stays within the system's limit.
std::filesystem::path staged_file_path(const std::filesystem::path& target, std::string_view suffix,
                                       std::string_view random_hex);

/// staged_file_path with 16 fresh random hexadecimal digits.
Result<std::filesystem::path> fresh_staged_file_path(const std::filesystem::path& target,
                                                     std::string_view suffix);

/// The whole content of the regular file at `path`, opened as File::open_regular_read opens
/// it and read to its end; refused with "file too large ({n} bytes, max {max})" when it holds
/// more than `max_bytes`. Blocking: use it on the blocking pool.
Result<std::string> read_regular_file(const std::filesystem::path& path,
                                      std::uint64_t max_bytes = UINT64_MAX);

/// Creates or truncates the regular file at `path` (File::create_truncate) and writes `bytes`
/// into it. Blocking: use it on the blocking pool.
Result<void> write_regular_file(const std::filesystem::path& path, std::string_view bytes);

/// Creates the folder `path` of a user and its missing parents, as
/// std::filesystem::create_directories does, each new folder with the mode a user's own
/// program would give it (POSIX: 0777 less the users' file-creation mask, whatever the agent's
/// own mask is). Sets `ec` on failure.
void create_user_folders(const std::filesystem::path& path, std::error_code& ec);

/// Renames `from` to `to`, replacing an existing `to`.
Result<void> rename_replace(const std::filesystem::path& from, const std::filesystem::path& to);

/// Renames the entry `from` itself (a link as the link, never what it leads to) to `to`,
/// where nothing may be: anything at `to`, a link too, is left as it is and the rename fails
/// (AlreadyExists). Never copies: between volumes it fails.
Result<void> rename_new(const std::filesystem::path& from, const std::filesystem::path& to);

/// Lets the owner run the file as a program (POSIX mode 0700; nothing to do on Windows,
/// where the name decides).
Result<void> make_executable(const std::filesystem::path& path);

/// The path of the system's null device, which discards what is written to it.
std::filesystem::path null_device_path();

}  // namespace tarnwick::platform
