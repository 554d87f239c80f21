// The rule a Windows folder the agent relies on must pass (the folder of its update marker,
// the folders of the code it runs): no other account may change it. Platform-neutral data, so
// that the decision is the same wherever it is read and tested.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/temp_folder.h"

namespace tarnwick::platform {

/// What the rule reads of a folder.
struct FolderSecurity {
    /// A reparse point (a symbolic link or a junction).
    bool reparse_point = false;
    /// A folder at all.
    bool folder = true;
    /// The owner, as SID text; empty when it cannot be read.
    std::wstring owner;
    /// The access list; none when there is none (which lets everyone do everything).
    std::optional<std::vector<AccessGrant>> access;
};

/// Why another account may change a folder.
enum class ForeignChange { ReparsePoint, NotFolder, Owner, Access };

/// The accounts (SID texts) a folder the agent relies on may belong to: SYSTEM, the
/// administrators, TrustedInstaller and `own`, the agent's account as its files' owners name it
/// (its user and the owner its new objects get).
std::vector<std::wstring> trusted_folder_owners(const std::vector<std::wstring>& own);

/// `trusted` and the stand-ins for an entry's owner (CREATOR OWNER, OWNER RIGHTS), which give
/// rights to the owner alone: the accounts an access entry may name without letting another
/// account in, when the owner is one of `trusted`.
std::vector<std::wstring> entitled_accounts(const std::vector<std::wstring>& trusted);

/// Why another account than `trusted` (trusted_folder_owners) may change the folder described
/// by `folder`, none when none may: it is a reparse point, not a folder, owned by another
/// account, or its access list lets another account add, change or delete in it, or change the
/// list or the owner (the stand-ins for the owner, CREATOR OWNER and OWNER RIGHTS, name a
/// trusted owner).
std::optional<ForeignChange> foreign_change(const FolderSecurity& folder,
                                            const std::vector<std::wstring>& trusted);

/// The reason as the agent's messages give it, after the folder's path.
std::string_view foreign_change_text(ForeignChange why);

}  // namespace tarnwick::platform
