// The temporary folder and private folders, as every platform provides them; and which entries
// of a Windows folder's access list let another account take what the agent puts there.
#include "platform/temp_folder.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// A symbolic link to a folder would pass too, because is_directory follows links.
TEST(TempFolder, Exists) {
    EXPECT_TRUE(fs::is_directory(temp_folder()));
}

TEST(EnsurePrivateFolder, CreatesOnceThenAcceptsItsOwn) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "private";
    auto made = ensure_private_folder(folder);
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_TRUE(fs::is_directory(folder));
    // Something is put inside before the second call, so that a call which emptied the folder or
    // made it anew would be noticed.
    test::write_file(folder / "kept", "x");
    auto again = ensure_private_folder(folder);
    EXPECT_TRUE(again) << again.error().text();
    EXPECT_EQ(test::read_file(folder / "kept"), "x");
}

TEST(EnsurePrivateFolder, RefusesWhatIsNotAFolder) {
    test::TempDir dir;
    test::write_file(dir.path() / "file", "x");
    EXPECT_FALSE(ensure_private_folder(dir.path() / "file"));
    // Only the last part of the path may be created. A missing parent is an error and must not be
    // left behind as a side effect.
    EXPECT_FALSE(ensure_private_folder(dir.path() / "missing" / "inner"));
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

TEST(GrantsOthers, TheRightsThatCountFromAccountsBesidesTheOwners) {
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    const std::wstring other = L"S-1-5-21-1-2-3-1002";
    const std::wstring users = L"S-1-5-32-545";
    // System, Administrators, the user and Creator Owner: rights held by these do not count as
    // another account's. The Users group is not among them, so an entry for it counts like one for
    // a single stranger.
    const std::vector<std::wstring> owners = {L"S-1-5-18", L"S-1-5-32-544", user, L"S-1-3-0"};
    // Windows access-mask bits.
    constexpr std::uint32_t READ_EXECUTE = 0x1200a9, ADD_FILE = 0x2, ADD_FOLDER = 0x4,
                            TRAVERSE = 0x20, WRITE_ATTRIBUTES = 0x100, DELETE_CHILD = 0x40,
                            DELETE = 0x10000, WRITE_DAC = 0x40000, WRITE_OWNER = 0x80000,
                            GENERIC_ALL = 0x10000000, GENERIC_WRITE = 0x40000000, FULL = 0x1f01ff;
    struct Case {
        const char* name;
        // No list at all differs from an empty one: Windows then grants everyone full access, so
        // both answers are true.
        std::optional<std::vector<AccessGrant>> list;
        // Whether others may take what is put there; whether they may change it at all.
        bool take;
        // In the table, each list that lets others take also lets them change, but not the
        // reverse. ADD_FILE, ADD_FOLDER and TRAVERSE make 0x26, which allows adding entries but
        // holds no right to delete or to change the list, so it gives false and true.
        bool change;
    };
    const Case cases[] = {
        {"no list at all", std::nullopt, true, true},
        {"the owners alone, full control", std::vector<AccessGrant>{{user, true, FULL}}, false,
         false},
        {"others may read",
         std::vector<AccessGrant>{{user, true, FULL}, {other, true, READ_EXECUTE}}, false, false},
        {"others may add files and folders, as the system's temporary folder lets them",
         std::vector<AccessGrant>{{user, true, FULL},
                                  {users, true, ADD_FILE | ADD_FOLDER | TRAVERSE}},
         false, true},
        {"others may write", std::vector<AccessGrant>{{other, true, GENERIC_WRITE}}, false, true},
        {"others may write attributes", std::vector<AccessGrant>{{other, true, WRITE_ATTRIBUTES}},
         false, true},
        {"others may delete what is inside", std::vector<AccessGrant>{{users, true, DELETE_CHILD}},
         true, true},
        {"others may delete the folder", std::vector<AccessGrant>{{other, true, DELETE}}, true,
         true},
        {"others may change the list", std::vector<AccessGrant>{{other, true, WRITE_DAC}}, true,
         true},
        {"others may take ownership", std::vector<AccessGrant>{{other, true, WRITE_OWNER}}, true,
         true},
        {"others have all rights", std::vector<AccessGrant>{{other, true, GENERIC_ALL}}, true,
         true},
        {"others have full control", std::vector<AccessGrant>{{other, true, FULL}}, true, true},
        {"an entry denying others", std::vector<AccessGrant>{{other, false, FULL}}, false, false},
        {"an entry in a form not read", std::vector<AccessGrant>{{L"", true, DELETE_CHILD}}, true,
         true},
    };
    // Each list is asked twice with a different set of rights. Entries that deny are not grants,
    // and an entry with an empty account counts as someone else's, so what could not be read is
    // never taken as harmless.
    for (const auto& c : cases) {
        EXPECT_EQ(grants_others(c.list, owners, TAKE_ENTRIES_RIGHTS), c.take) << c.name;
        EXPECT_EQ(grants_others(c.list, owners, CHANGE_RIGHTS), c.change) << c.name;
    }
}

// The refusal follows an order, seen where several reasons apply: a stranger's folder that also
// gives the stranger full control is refused for its owner, not for its list. An unread owner
// counts as a stranger too.
TEST(TempWayFolderRefusal, NoFolderOnTheWayLetsAnotherAccountReplaceWhatIsBelow) {
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    const std::wstring other = L"S-1-5-21-1-2-3-1002";
    const std::wstring system = L"S-1-5-18", admins = L"S-1-5-32-544", users = L"S-1-5-32-545",
                       authenticated = L"S-1-5-11", creator_owner = L"S-1-3-0",
                       owner_rights = L"S-1-3-4", installer(TRUSTED_INSTALLER_SID);
    // Windows access-mask bits.
    constexpr std::uint32_t READ_EXECUTE = 0x1200a9, ADD_FILE = 0x2, ADD_FOLDER = 0x4,
                            TRAVERSE = 0x20, DELETE_CHILD = 0x40, DELETE = 0x10000,
                            WRITE_DAC = 0x40000, WRITE_OWNER = 0x80000, GENERIC_ALL = 0x10000000,
                            MODIFY = 0x1301bf, FULL = 0x1f01ff;
    const std::vector<AccessGrant> system_owned = {{system, true, FULL}, {admins, true, FULL}};
    // Works on a copy, so each case starts from the same two entries for System and Administrators
    // and adds only what it is about.
    const auto with = [&](std::vector<AccessGrant> more) {
        std::vector<AccessGrant> list = system_owned;
        list.insert(list.end(), more.begin(), more.end());
        return list;
    };
    struct Case {
        const char* name;
        // The values are, in order, whether it is a folder, whether it is a link, the owner and
        // the access list. A link is refused even when its owner and list would pass.
        WayFolder folder;
        std::optional<std::string> refusal;
    };
    const std::string others_take = "other accounts may delete or rename what the folder holds";
    const std::string not_own = "the folder belongs to another account";
    // An entry whose fourth value is true is not held against the folder itself: Authenticated
    // Users with MODIFY passes that way at the drive's root, but is refused without it in the
    // administrator's folder. MODIFY, 0x1301bf, lacks DELETE_CHILD (0x40) but contains DELETE
    // (0x10000), which is enough.
    const Case cases[] = {
        {"the drive's root as Windows sets it up",
         {true, false, installer,
          with({{installer, true, FULL},
                {users, true, READ_EXECUTE},
                {authenticated, true, MODIFY, true},
                {authenticated, true, ADD_FOLDER}})},
         std::nullopt},
        {"the system's temporary folder: others may add, as on a sticky folder",
         {true, false, system,
          with({{creator_owner, true, FULL, true},
                {users, true, ADD_FILE | ADD_FOLDER | TRAVERSE}})},
         std::nullopt},
        {"the agent's own profile folder",
         {true, false, user, with({{user, true, FULL}, {owner_rights, true, READ_EXECUTE}})},
         std::nullopt},
        {"an entry denying others everything",
         {true, false, user, with({{other, false, FULL}})},
         std::nullopt},
        {"a folder another account made at the drive's root",
         {true, false, other, with({{other, true, FULL}})},
         not_own},
        {"an administrator's folder at the drive's root, passing on Modify to every user",
         {true, false, admins, with({{authenticated, true, MODIFY}})},
         others_take},
        {"no owner read", {true, false, L"", system_owned}, not_own},
        {"a junction of the agent's own",
         {true, true, user, with({{user, true, FULL}})},
         "the folder is a link (reparse point)"},
        {"a file", {false, false, user, with({{user, true, FULL}})}, "not a folder"},
        {"no access list", {true, false, user, std::nullopt}, others_take},
        {"others may delete what is inside",
         {true, false, system, with({{users, true, DELETE_CHILD}})},
         others_take},
        {"others may delete the folder",
         {true, false, system, with({{users, true, DELETE}})},
         others_take},
        {"others may change the list",
         {true, false, system, with({{users, true, WRITE_DAC}})},
         others_take},
        {"others may take ownership",
         {true, false, system, with({{users, true, WRITE_OWNER}})},
         others_take},
        {"others have all rights",
         {true, false, system, with({{other, true, GENERIC_ALL}})},
         others_take},
        {"an entry in a form not read",
         {true, false, system, with({{L"", true, DELETE_CHILD}})},
         others_take},
    };
    // The same accounts serve for the owner check and for the list. They must include the
    // installer's, as the drive's root belongs to it and grants it full control, yet has to pass.
    const std::vector<std::wstring> owners = temp_way_owners(user);
    for (const auto& c : cases) {
        EXPECT_EQ(temp_way_folder_refusal(c.folder, owners), c.refusal) << c.name;
    }
}

}  // namespace
}  // namespace tarnwick::platform
