// Atomic file replacement: write <name>.tmp beside the target, flush it to disk, then rename it
// over the target. A reader sees the old file or the whole new one, never a torn one. The
// temporary file of a restricted write is private from its creation, so the content never sits
// in a file that others may open. One target must not be written from two places at once.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "command-core/result.h"

namespace tarnwick {

/// The access-control step of one write. None: the temporary file is an ordinary file of the
/// agent's made anew (File::create_fresh). BestEffort and Required: it is created private
/// (File::create_private); when the restriction cannot be had, BestEffort logs it and writes
/// an ordinary one, Required fails the write.
enum class AclHardening { None, BestEffort, Required };

/// Error code carried by a Required-mode hardening failure (its kind is that of the failed
/// restriction, its text the write_error of the temporary file).
inline constexpr std::string_view HARDENING_FAILURE = "HardeningFailure";

/// Path of the temporary file used to replace `target`: the same name plus ".tmp".
std::filesystem::path atomic_temp_path(const std::filesystem::path& target);

/// Replaces `target` with exactly `bytes`.
Result<void> atomic_write(const std::filesystem::path& target, AclHardening mode,
                          std::string_view bytes);

/// Creates the target's parent folders when needed, then atomic_write in BestEffort mode.
Result<void> atomic_write_with_dirs(const std::filesystem::path& target, std::string_view bytes);

/// Creates the target's parent folders when needed, then atomic_write in Required mode: the
/// temporary file is owner-only from its creation, and a file that could not be restricted is
/// never written (the target stays as it was).
Result<void> atomic_write_private(const std::filesystem::path& target, std::string_view bytes);

/// Replaces `target` with exactly `bytes` through a temporary file of a fresh name
/// (AtomicFileWriter::begin_fresh): the content never passes through a name another account
/// could have prepared, nor through a link or FIFO, and writers of one target never share a
/// temporary file. For the scripts the agent runs or hands to a program, and for records that
/// several threads replace.
Result<void> atomic_write_fresh(const std::filesystem::path& target, std::string_view bytes);
/// Replacement whose content is `header` followed by every text of `lines`, streamed through
/// one 8 KiB buffer (the caller supplies the line ends).
Result<void> atomic_write_session_log(const std::filesystem::path& target, AclHardening mode,
                                      std::string_view header,
                                      const std::vector<std::string>& lines);

/// Replacement whose content is the compact JSON object of `known_hosts` (sorted keys).
Result<void> atomic_write_known_hosts(const std::filesystem::path& target, AclHardening mode,
                                      const std::map<std::string, std::string>& known_hosts);

/// Restricts one existing file, written by others than the agent, to SYSTEM and
/// Administrators (owner-only on POSIX).
Result<void> harden_acl(const std::filesystem::path& path);

/// "write {path}: {error}" with the error's kind.
Error write_error(const std::filesystem::path& path, const Error& error);
/// "rename to {path}: {error}" with the error's kind.
Error rename_error(const std::filesystem::path& path, const Error& error);

/// A writer that streams content into the temporary file of an atomic replacement; used by
/// stores that produce their content piece by piece. `commit` flushes and renames;
/// a writer destroyed without a successful commit removes its temporary file.
class AtomicFileWriter {
  public:
    /// Creates the temporary file of `target` as `mode` says.
    static Result<AtomicFileWriter> begin(const std::filesystem::path& target, AclHardening mode);
    /// Creates the temporary file of `target` at a fresh random name beside it
    /// ("<name>.tmp-<16 hex digits>"), private and exclusively (never through a link or over
    /// anything there), so that no two writers share one and none is prepared by anyone else.
    static Result<AtomicFileWriter> begin_fresh(const std::filesystem::path& target);
    AtomicFileWriter(AtomicFileWriter&&) noexcept;
    AtomicFileWriter& operator=(AtomicFileWriter&&) = delete;
    ~AtomicFileWriter();

    /// Appends bytes (buffered).
    Result<void> write(std::string_view bytes);
    /// Lets the owner run the file that commit() puts in place (File::make_executable on the
    /// temporary file, before it takes the target's name).
    Result<void> make_executable();
    /// Flushes and renames over the target.
    Result<void> commit();

  private:
    struct Impl;
    explicit AtomicFileWriter(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
