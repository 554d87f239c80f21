// The stored secrets: SSH passwords kept by target so that later sessions need none inline.
// A password goes to the system's credential store when that works and otherwise to
// tarnwick-secrets.json in the data directory, sealed with data protection behind the
// "TARNWICKDPA1" prefix. A lookup tries the credential store under the secret key and its
// older spellings, then the file; a delete clears every place.
//
// Nothing is cached. File stores and deletes run under one process-wide blocking lock held
// for the whole read, change and write; file lookups read without it. Secrets are never
// written in clear: when data protection fails the write is refused. A file that exists but
// cannot be read, opened or parsed counts as empty, and before a write replaces it, it is
// moved aside to "<file>.bad" and logged. Secret values reach no log line and no error text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "command-core/command_error.h"
#include "platform/data_protection.h"

namespace tarnwick::terminal {

/// File name of the secrets file in the data directory.
inline constexpr std::string_view SECRETS_FILE_NAME = "tarnwick-secrets.json";
/// Appended to the secrets file's name for the copy of an unusable file.
inline constexpr std::string_view SECRETS_BAD_SUFFIX = ".bad";
/// The first bytes of a protected secrets file.
inline constexpr std::string_view DPAPI_PREFIX = "TARNWICKDPA1";
/// Service name of the credential-store entries.
inline constexpr std::string_view KEYCHAIN_SERVICE = "tarnwick-command";
/// Longest target name the credential store takes.
inline constexpr std::size_t KEYCHAIN_MAX_TARGET_NAME = 32767;

/// The secrets file's content: key to password; values that are not strings are kept through
/// every rewrite but never yield a password.
using SecretsMap = std::map<std::string, nlohmann::json>;

/// How the session manager asks for the password of an SSH target, given as the client wrote it.
using SecretLookup = std::function<std::optional<std::string>(std::string_view target)>;

/// "ssh:{user}@{host}:{port}" of `target` as parse_ssh_target reads it (user "root" and port
/// 22 by default).
std::string normalize_secret_target(std::string_view target);

/// The older spellings of the key of `target` (as given, untrimmed): "ssh:{target}", then,
/// when `target` ends with ":22", "ssh:{target less ':22'}".
std::vector<std::string> legacy_secret_keys(std::string_view target);

/// The credential-store entry of one key: TargetName "{key}.tarnwick-command", UserName the
/// key. Keychain "create entry: {}" when the name is too long for the store.
std::expected<platform::GenericCredential, CommandError> keychain_entry(std::string_view key);

/// The stored secrets over one credential store and one secrets file.
class SecretsStore {
  public:
    /// A store over the secrets file in `data_dir`, the credential store `credentials` (none:
    /// every credential-store operation fails) and the data-protection key at `protection`.
    SecretsStore(std::filesystem::path data_dir,
                 std::shared_ptr<platform::CredentialStore> credentials,
                 platform::ProtectionPaths protection);

    /// The store of the data directory `data_dir` with the system's credential store.
    static SecretsStore in_data_dir(const std::filesystem::path& data_dir);

    /// The password of `target`: the credential store under the secret key, then under each
    /// older spelling, then the file. Never fails.
    std::optional<std::string> lookup_secret(std::string_view target) const;

    /// Stores the password of `target` in the credential store, or in the file when the
    /// credential store refuses (its error is dropped).
    std::expected<void, CommandError> store_secret(std::string_view target,
                                                   std::string_view password) const;

    /// Deletes the password of `target` under every key from the credential store and the
    /// file. Keychain "keychain entry survives delete ({}) — password NOT fully removed" when
    /// a credential-store entry could not be deleted; the file is cleaned first.
    std::expected<void, CommandError> delete_secret(std::string_view target) const;

    /// The file's password under the first of the secret key and the older spellings that it
    /// holds; none when that value is not a string.
    std::optional<std::string> file_secret_get(std::string_view target) const;
    /// Puts the password under the secret key in the file (older spellings stay).
    std::expected<void, CommandError> file_secret_set(std::string_view target,
                                                      std::string_view password) const;
    /// Removes the secret key and the older spellings from the file; writes nothing when none
    /// of them was there.
    std::expected<void, CommandError> file_secret_delete(std::string_view target) const;

    /// The file's map; empty when it is missing or cannot be read, opened or parsed. Logs
    /// nothing.
    SecretsMap load_secrets_file() const;
    /// Replaces the file with `secrets`, protected (Required access hardening). Keychain
    /// "refusing to persist secrets unprotected ({})" when protection or hardening fails,
    /// "write {}: {}" or "rename to {}: {}" otherwise; the previous file then stays.
    std::expected<void, CommandError> write_secrets_file(const SecretsMap& secrets) const;

    /// "TARNWICKDPA1" followed by the sealed `plain`.
    Result<std::string> dpapi_protect(std::string_view plain) const;
    /// The plain bytes of a protected file's content `bytes`.
    Result<std::string> dpapi_unprotect(std::string_view bytes) const;

    /// The path of the secrets file.
    const std::filesystem::path& file() const { return file_; }

  private:
    struct Snapshot;
    Snapshot read() const;
    /// Writes `secrets`, moving the file aside first when it was `unusable`; the caller holds
    /// the secrets lock.
    std::expected<void, CommandError> replace_locked(const std::optional<std::string>& unusable,
                                                     const SecretsMap& secrets) const;
    Result<std::string> read_credential(std::string_view key) const;

    std::filesystem::path file_;
    std::shared_ptr<platform::CredentialStore> credentials_;
    platform::ProtectionPaths protection_;
};

/// The session manager's lookup over `store`: its lookup_secret.
SecretLookup secret_lookup(std::shared_ptr<const SecretsStore> store);

}  // namespace tarnwick::terminal
