// The rule a Windows folder the agent relies on must pass: which owners, access lists and kinds
// of entry let another account change it.
#include "platform/folder_rule.h"

#include <gtest/gtest.h>

namespace tarnwick::platform {
namespace {

const std::wstring AGENT = L"S-1-5-21-1-2-3-1001";
const std::wstring OTHER = L"S-1-5-21-1-2-3-1002";
const std::wstring SYSTEM = L"S-1-5-18";
const std::wstring ADMINISTRATORS = L"S-1-5-32-544";
const std::wstring USERS = L"S-1-5-32-545";
const std::wstring AUTHENTICATED_USERS = L"S-1-5-11";
const std::wstring CREATOR_OWNER = L"S-1-3-0";
const std::wstring TRUSTED_INSTALLER(TRUSTED_INSTALLER_SID);

// Access masks as the system writes them.
constexpr std::uint32_t FULL = 0x001F01FF;
constexpr std::uint32_t READ_EXECUTE = 0x001200A9;
constexpr std::uint32_t MODIFY = 0x001301BF;
constexpr std::uint32_t ADD_FILE = 0x00000002;
constexpr std::uint32_t ADD_FOLDER = 0x00000004;
constexpr std::uint32_t WRITE_ATTRIBUTES = 0x00000100;
constexpr std::uint32_t DELETE_CHILD = 0x00000040;
constexpr std::uint32_t WRITE_DAC = 0x00040000;
constexpr std::uint32_t GENERIC_ALL = 0x10000000;
constexpr std::uint32_t GENERIC_WRITE = 0x40000000;
constexpr std::uint32_t GENERIC_READ = 0x80000000;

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
