// Win32 private folders: the access list they get (the agent's account, SYSTEM and the
// administrators, nothing inherited) and which folder found at their path is refused: a
// reparse point, anything but a folder, another account's folder; a fresh folder has the
// private list from its creation; a junction inside a folder being cleared is deleted itself,
// never what it leads to; and a temporary folder is refused where a folder above it lets others
// delete or rename what it holds.
#include "platform/temp_folder.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/tree_removal.h"
#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"
#include "support/temp_dir.h"
#include "support/win32/access_entries.h"
#include "support/win32/junction.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

using Entry = test::AccessEntry;
using test::LocalFreeDeleter;
using test::LocalSid;
using test::make_junction;
using test::own_account;
using test::sid;

using namespace test::accounts;

// Each row feeds attributes and account identifiers straight to the check, so no folder of another
// account has to exist. The rows pin the rule: a real folder passes when its owner is the agent's
// user or its default owner, and everything else is refused with a fixed message.
TEST(PrivateFolderRefusal, OnlyTheAgentsOwnFoldersPass) {
    struct Case {
        const char* name;
        DWORD attributes;
        const wchar_t* owner;  // null: none could be read
        const wchar_t* user;
        // Decides the administrators' rows: a folder owned by ADMINISTRATORS passes when this is
        // ADMINISTRATORS, and is refused when this is USER.
        const wchar_t* default_owner;
        // Empty means the folder is accepted; otherwise the whole message must match.
        std::optional<std::string> refusal;
    };
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
    const Case cases[] = {
        {"the agent's own folder", dir, USER, USER, USER, std::nullopt},
        {"an elevated administrator's, owned by the administrators", dir, ADMINISTRATORS, USER,
         ADMINISTRATORS, std::nullopt},
        {"the service's own, as SYSTEM", dir, SYSTEM, SYSTEM, SYSTEM, std::nullopt},
        {"another account's", dir, OTHER_USER, USER, USER, "the folder belongs to another account"},
        {"another account's, for the service", dir, OTHER_USER, SYSTEM, ADMINISTRATORS,
         "the folder belongs to another account"},
        {"the administrators', for a standard account", dir, ADMINISTRATORS, USER, USER,
         "the folder belongs to another account"},
        {"no owner", dir, nullptr, USER, USER, "the folder belongs to another account"},
        {"a link of the agent's own", dir | FILE_ATTRIBUTE_REPARSE_POINT, USER, USER, USER,
         "the folder is a link (reparse point)"},
        {"a file", FILE_ATTRIBUTE_ARCHIVE, USER, USER, USER, "not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A row without an owner passes an empty LocalSid, so the check sees a null owner and must
        // refuse it.
        const LocalSid owner = c.owner ? sid(c.owner) : LocalSid();
        const LocalSid user = sid(c.user);
        const LocalSid default_owner = sid(c.default_owner);
        const auto refusal = win32::private_folder_refusal(c.attributes, owner.get(), user.get(),
                                                           default_owner.get());
        // Stops the test on a mismatch, which also keeps the dereference of c.refusal below valid.
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->message, *c.refusal);
        }
    }
}

// The vectors are compared element by element, so the order counts as well: SYSTEM, the
// administrators, then the account.
std::vector<Entry> expected_entries(const std::wstring& user) {
    // Both flags together make files and subfolders created inside receive the same entries. An
    // entry that itself came from a parent would carry INHERITED_ACE too.
    const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    return {{SYSTEM, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
            {ADMINISTRATORS, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
            {user, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited}};
}

// Works on the SDDL text alone, with no folder stored on disk, so unlike the tests that read a
// list back it also runs under wine.
TEST(PrivateFolderAccess, TheAgentsAccountSystemAndTheAdministratorsAlone) {
    const auto access = test::described_access(win32::private_folder_sddl(USER));
    EXPECT_TRUE(access.protected_list) << "entries inherited from above would stay";
    EXPECT_EQ(access.entries, expected_entries(USER));
}

TEST(EnsurePrivateFolder, ANewFolderGetsThePrivateAccessList) {
    TARNWICK_SKIP_UNDER_WINE("wine keeps no administrators' entry in a stored access list");
    test::TempDir dir;
    const fs::path folder = dir.path() / "private";
    ASSERT_TRUE(ensure_private_folder(folder));
    EXPECT_EQ(test::entries_of(folder), expected_entries(own_account()));
}

// Two things are checked: the refusal itself, and that the private list was not applied through
// the junction to the target.
TEST(EnsurePrivateFolder, AJunctionIsRefusedAndWhatItLeadsToKept) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ASSERT_TRUE(make_junction(dir.path() / "junction", target)) << ::GetLastError();
    auto refused = ensure_private_folder(dir.path() / "junction");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the folder is a link (reparse point)");
    PSECURITY_DESCRIPTOR raw = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // Only the descriptor is wanted, for its control bits, so the owner, group and list outputs
    // stay null. The system allocates the descriptor and the caller must release it with
    // LocalFree.
    ASSERT_EQ(
        ::GetNamedSecurityInfoW(target.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, &raw),
        ERROR_SUCCESS);
    // Takes ownership as soon as the call has succeeded, so a later failing ASSERT still frees it;
    // raw remains usable as a plain pointer.
    std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    ASSERT_TRUE(::GetSecurityDescriptorControl(raw, &control, &revision));
    // The private list is a protected one, so this bit on the target would show that the junction
    // had been followed. A folder from create_directory simply inherits and does not have it.
    EXPECT_FALSE(control & SE_DACL_PROTECTED) << "the junction's target was restricted";
}

TEST(FreshPrivateFolder, HasThePrivateAccessListFromItsCreation) {
    TARNWICK_SKIP_UNDER_WINE("wine keeps no administrators' entry in a stored access list");
    test::TempDir dir;
    auto made = make_fresh_private_folder(dir.path(), "fresh-");
    ASSERT_TRUE(made) << made.error().text();
    EXPECT_EQ(test::entries_of(made->path), expected_entries(own_account()));
}

TEST(RemoveFreshFolder, AJunctionInsideGoesItselfAndWhatItLeadsToStays) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    // The witness: it survives only if the removal does not descend through the junction.
    test::write_file(target / "kept", "not the agent's to remove");
    auto made = make_fresh_private_folder(dir.path(), "fresh-");
    ASSERT_TRUE(made) << made.error().text();
    ASSERT_TRUE(make_junction(made->path / "junction", target)) << ::GetLastError();
    RemovalBudget budget{100, 16};
    auto removal = remove_fresh_folder(made->path, made->id, budget);
    ASSERT_TRUE(removal) << removal.error().text();
    // The folder holds one entry, the junction, and the count is 1: the folder itself is not
    // counted, its removal being reported by gone.
    EXPECT_EQ(removal->removed, 1u);
    EXPECT_TRUE(removal->gone);
    EXPECT_EQ(test::read_file(target / "kept"), "not the agent's to remove");
}

/// Makes the folder `path` with the access list of `sddl`, nothing inherited.
void make_folder_with(const fs::path& path, const std::wstring& sddl) {
    // create_directory returns false for a folder that already exists, so the path must be new.
    ASSERT_TRUE(fs::create_directory(path));
    test::set_access_list(path, sddl, true);
}

/// The entries of `path`'s access list as text, for a failure's message.
std::string entries_text(const fs::path& path) {
    std::string text;
    for (const Entry& entry : test::entries_of(path))
        text += fmt::format("({} type {} rights {:#x} flags {:#x})", win32::to_utf8(entry.account),
                            entry.type, entry.rights, entry.flags);
    return text;
}

// The temporary folder gets the private list in every row and only the folder above it varies, so
// a refusal can come only from looking further up.
TEST(SafeTempParent, EveryFolderOnTheWayIsCheckedNotTheLastOnly) {
    test::TempDir dir;
    const std::wstring own = own_account();
    // A protected list: full control for the own account, passed on to children, and read and
    // execute (0x1200a9) for everyone. Allow entries add up, so each row below appends the one
    // right it tests.
    const std::wstring closed = L"D:P(A;OICI;FA;;;" + own + L")(A;;0x1200a9;;;WD)";
    const std::string others_take = "other accounts may delete or rename what the folder holds";
    struct Case {
        const char* name;
        std::wstring sddl;  // of the folder above the temporary folder
        std::optional<std::string> refusal;
        // Wine keeps of an access list only what the file's mode can hold.
        bool wine_holds = true;
    };
    // Any one of these rights is enough for refusal. The modify mask 0x1301bf contains DELETE
    // (0x10000) but not the right to delete children (0x40), which has its own row. The last rows
    // also vary the group: everyone (WD), built-in users (BU), authenticated users (AU).
    const Case cases[] = {
        {"closed to others", closed, std::nullopt},
        {"others have full control", closed + L"(A;;FA;;;WD)", others_take},
        {"others may modify", closed + L"(A;;0x1301bf;;;WD)", others_take},
        {"others may delete what it holds", closed + L"(A;;0x40;;;WD)", others_take, false},
        {"others may rename it", closed + L"(A;;0x10000;;;BU)", others_take, false},
        {"others may change its access list", closed + L"(A;;0x40000;;;AU)", others_take, false},
    };
    const bool under_wine = test::running_under_wine();
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The counter gives each row its own folder, above-0, above-1 and so on, as
        // make_folder_with needs a new path.
        const fs::path above = dir.path() / ("above-" + std::to_string(n++));
        make_folder_with(above, c.sddl);
        const fs::path temp = above / "temp";
        make_folder_with(temp, win32::private_folder_sddl(own));
        // Under wine the last three rows end here, since the stored list would not hold the right
        // they test; the first three are still judged.
        if (under_wine && !c.wine_holds) continue;
        const auto parent = safe_temp_parent(temp);
        if (!c.refusal) {
            ASSERT_TRUE(parent) << parent.error().text();
            EXPECT_EQ(*parent, temp);
            continue;
        }
        // EXPECT instead of ASSERT lets the remaining rows run, and the message shows the list as
        // it was actually stored.
        EXPECT_FALSE(parent) << "accepted with the list " << entries_text(above);
        if (!parent) {
            // The error must name the folder above, not the temporary folder that was asked about.
            EXPECT_EQ(parent.error().text(), above.string() + ": " + *c.refusal);
        }
    }
}

}  // namespace
}  // namespace tarnwick::platform
