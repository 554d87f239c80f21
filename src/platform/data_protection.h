// Data protection and the credential store: sealing bytes so that only this machine (on
// Windows, this account on this machine) can open them again, and generic credentials kept
// by the system under a target name. On Windows these are CryptProtectData and the Windows
// credential store; on POSIX the sealing is AES-256-GCM with a random machine key kept in an
// owner-only file, and each credential is one sealed file in an owner-only folder, named by a
// digest of its target name.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "command-core/result.h"

namespace tarnwick::platform {

/// File name of the POSIX machine key in the data directory.
inline constexpr std::string_view MACHINE_KEY_FILE_NAME = "tarnwick-machine.key";
/// Folder name of the POSIX credential entries in the data directory.
inline constexpr std::string_view CREDENTIALS_FOLDER_NAME = "credentials";

/// Where the POSIX substitutes keep their files; the Windows facilities are the system's own
/// and ignore them.
struct ProtectionPaths {
    /// The machine key (mode 0600), created on first use.
    std::filesystem::path machine_key;
    /// The credential entries (mode 0700), created on first write.
    std::filesystem::path credentials;
};

/// The paths of the substitutes in the data directory `data`.
ProtectionPaths protection_paths(const std::filesystem::path& data);

/// The sealed form of `plain`. Fails when the key cannot be had or sealing fails.
Result<std::string> protect_data(const ProtectionPaths& paths, std::string_view plain);

/// The plain bytes of a blob made by protect_data on this machine. Fails for a blob sealed
/// elsewhere, altered or truncated, and when the key is missing.
Result<std::string> unprotect_data(const ProtectionPaths& paths, std::string_view blob);

/// One generic credential.
struct GenericCredential {
    /// The name the entry is found by.
    std::string target_name;
    std::string user_name;
    std::string comment;
    /// The secret (UTF-8 here; the Windows store keeps it in UTF-16LE).
    std::string password;
};

/// The system's credential store. Each operation reports an error of kind NotFound when
/// there is no entry, and another error, whose text never holds the secret, on any other
/// failure.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;

    /// The password of the entry `target_name`.
    virtual Result<std::string> read_password(std::string_view target_name) = 0;
    /// Creates or replaces the entry `credential.target_name`.
    virtual Result<void> write_password(const GenericCredential& credential) = 0;
    /// Removes the entry `target_name`.
    virtual Result<void> delete_password(std::string_view target_name) = 0;
};

/// The system's store (on POSIX the sealed files under `paths`).
std::shared_ptr<CredentialStore> system_credential_store(ProtectionPaths paths);

}  // namespace tarnwick::platform
