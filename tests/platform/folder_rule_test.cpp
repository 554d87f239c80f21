// The rule a Windows folder the agent relies on must pass: which owners, access lists and kinds
// of entry let another account change it.
#include "platform/folder_rule.h"
#include "support/windows_accounts.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

using namespace test::windows;

AccessGrant allow(const std::wstring& account, std::uint32_t rights) {
    return {account, true, rights};
}

TEST(FolderRule, OwnersAccessListsAndLinks) {
    const std::vector<AccessGrant> closed{allow(SYSTEM, FULL), allow(ADMINISTRATORS, FULL),
                                          allow(AGENT, FULL)};
    const auto with = [&](AccessGrant extra) {
        auto list = closed;
        list.push_back(extra);
        return list;
    };
    const struct {
        const char* name;
        FolderSecurity folder;
        std::optional<ForeignChange> why;
    } cases[] = {
        {"the agent's own, closed", {false, true, AGENT, closed}, std::nullopt},
        {"SYSTEM's", {false, true, SYSTEM, closed}, std::nullopt},
        {"the administrators'", {false, true, ADMINISTRATORS, closed}, std::nullopt},
        {"TrustedInstaller's, as the system's program folders are",
         {false, true, TRUSTED_INSTALLER, with(allow(TRUSTED_INSTALLER, FULL))},
         std::nullopt},
        {"the agent's default owner's", {false, true, L"S-1-5-21-9-9-9-500", closed}, std::nullopt},
        {"another account's, made first in a shared place",
         {false, true, OTHER, closed},
         ForeignChange::Owner},
        {"an owner that cannot be read", {false, true, L"", closed}, ForeignChange::Owner},
        {"a junction of the agent's own", {true, true, AGENT, closed}, ForeignChange::ReparsePoint},
        {"a file", {false, false, AGENT, closed}, ForeignChange::NotFolder},
        {"no access list at all", {false, true, AGENT, std::nullopt}, ForeignChange::Access},
        {"users may add files, as the program-data folder passes on",
         {false, true, SYSTEM, with(allow(USERS, ADD_FILE | ADD_FOLDER | WRITE_ATTRIBUTES))},
         ForeignChange::Access},
        {"authenticated users may modify, as a folder made under C:\\ gets",
         {false, true, ADMINISTRATORS, with(allow(AUTHENTICATED_USERS, MODIFY))},
         ForeignChange::Access},
        {"another account may delete what it holds",
         {false, true, AGENT, with(allow(OTHER, DELETE_CHILD))},
         ForeignChange::Access},
        {"another account may change the list",
         {false, true, AGENT, with(allow(OTHER, WRITE_DAC))},
         ForeignChange::Access},
        {"generic write for another account",
         {false, true, AGENT, with(allow(OTHER, GENERIC_WRITE))},
         ForeignChange::Access},
        {"generic all for an account not read",
         {false, true, AGENT, with(allow(L"", GENERIC_ALL))},
         ForeignChange::Access},
        {"users may read and list",
         {
             false,
             true,
             SYSTEM,
             with(allow(USERS, READ_EXECUTE)),
         },
         std::nullopt},
        {"generic read for users",
         {false, true, SYSTEM, with(allow(USERS, GENERIC_READ))},
         std::nullopt},
        {"another account denied everything",
         {false, true, AGENT, with({OTHER, false, FULL})},
         std::nullopt},
        {"CREATOR OWNER full, passed on to what trusted owners make inside",
         {false, true, SYSTEM, with(allow(CREATOR_OWNER, GENERIC_ALL))},
         std::nullopt},
    };
    const auto trusted = trusted_folder_owners({AGENT, L"S-1-5-21-9-9-9-500"});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(foreign_change(c.folder, trusted), c.why);
    }
}

}  // namespace
}  // namespace tarnwick::platform
