// The saved connections: every terminal connection that opened successfully, kept by id
// ("{kind}:{target}") in tarnwick-connections.json in the data directory so that a client can
// list, reopen and forget them. Passwords are never kept. The terminal plugin builds the one
// store of a run over its data directory and hands it to the tools through their context.
//
// The file is read afresh by every operation and rewritten whole by atomic replacement. Saves
// and forgets run under one process-wide blocking lock held for the whole read, change and
// write; listing reads without it. A file that exists but cannot be read or parsed counts as
// empty; before a save or forget replaces it, it is moved aside to "<file>.bad" so that its
// content is never silently lost.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/command_error.h"

namespace tarnwick::terminal {

/// File name of the store in the data directory.
inline constexpr std::string_view CONNECTIONS_FILE_NAME = "tarnwick-connections.json";
/// Appended to the store's file name for the copy of an unreadable file.
inline constexpr std::string_view CONNECTIONS_BAD_SUFFIX = ".bad";

/// The saved connections by id, in byte order of the ids; values are kept as the file holds
/// them (a value that is not an object passes through every rewrite unchanged).
using SavedConnections = std::map<std::string, nlohmann::json>;

/// A copy of `params` without its member named exactly "password"; an empty object when
/// `params` is not an object.
nlohmann::json params_without_password(const nlohmann::json& params);

/// The saved connections kept in one file.
class SavedConnectionsStore {
  public:
    explicit SavedConnectionsStore(std::filesystem::path file) : file_(std::move(file)) {}

    /// The entries of the file; empty when it is missing, unreadable, not UTF-8, not JSON or
    /// not an object. Logs nothing and changes nothing.
    SavedConnections load_saved_connections() const;

    /// Adds or replaces the entry "{kind}:{target}" = {kind, label, params less "password",
    /// target}. A "pty" with an empty target (the default shell) is not saved. Internal on a
    /// failed write (the previous file stays).
    std::expected<void, CommandError> save_connection(std::string_view kind,
                                                      std::string_view target,
                                                      std::string_view label,
                                                      const nlohmann::json& params) const;

    /// Removes the entry `id` (exact match); whether there was one. Nothing is written when
    /// there was none. Internal on a failed write.
    std::expected<bool, CommandError> forget_connection(std::string_view id) const;

    /// The entries in id order: each object with its `id` member set to its key and
    /// "password" removed from its `params`; values that are not objects unchanged, first.
    std::vector<nlohmann::json> list_saved_connections() const;

    /// Replaces the file with `connections` as compact JSON (BestEffort access hardening).
    /// Internal with "write {}: {}" or "rename to {}: {}" on failure.
    std::expected<void, CommandError> write_saved_connections(
        const SavedConnections& connections) const;

    const std::filesystem::path& file() const { return file_; }

  private:
    /// The file's entries and, when it exists but cannot be used, why.
    struct Snapshot;
    Snapshot read() const;
    /// Writes `connections` over the file, moving it aside first when it was `unreadable`;
    /// the caller holds the connections lock.
    std::expected<void, CommandError> replace_locked(const std::optional<std::string>& unreadable,
                                                     const SavedConnections& connections) const;

    std::filesystem::path file_;
};

}  // namespace tarnwick::terminal
