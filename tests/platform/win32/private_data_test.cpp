// Win32 private data: which accounts the data folder's access list lets in (the agent as
// LocalSystem, as an administrator before and after elevation, as another user), the list a
// folder passes on and a file keeps, which entries found at the data folder's paths are the
// agent's to close, which access lists inside its folders let others in, the list a folder and
// the folders inside it get, and the private copy that takes the place of a file others could
// open, which a handle opened before never sees.
#include "platform/private_data.h"

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"
#include "support/temp_dir.h"
#include "support/win32/access_entries.h"
#include "support/win32/junction.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using test::AccessEntry;
using test::LocalSid;
using test::own_account;
using test::sid;

using namespace test::accounts;

TEST(DataAccessAccounts, SystemAndTheAdministratorsAndTheAgentWhenTheyDoNotCoverIt) {
    struct Case {
        const char* name;
        win32::AgentAccount agent;
        std::vector<std::wstring> accounts;
    };
    // The flag beside each account decides whether it needs an entry of its own. USER with true is
    // covered by the administrators' entry and adds nothing; with false, as before elevation, that
    // entry would not let it in, so USER is listed as a third account. SYSTEM is listed first in
    // any case, so its flag changes nothing and it does not appear twice.
    const Case cases[] = {
        {"the service, as LocalSystem", {SYSTEM, true}, {SYSTEM, ADMINISTRATORS}},
        {"LocalSystem whatever its groups say", {SYSTEM, false}, {SYSTEM, ADMINISTRATORS}},
        {"an elevated administrator", {USER, true}, {SYSTEM, ADMINISTRATORS}},
        {"an administrator before elevation", {USER, false}, {SYSTEM, ADMINISTRATORS, USER}},
        {"another user", {OTHER_USER, false}, {SYSTEM, ADMINISTRATORS, OTHER_USER}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(win32::data_access_accounts(c.agent), c.accounts);
    }
}

TEST(DataAccessList, FullControlProtectedAndPassedOnByFoldersOnly) {
    const std::vector<std::wstring> accounts{SYSTEM, ADMINISTRATORS, USER};
    for (const bool folder : {true, false}) {
        SCOPED_TRACE(folder ? "folder" : "file");
        // Only a folder's entries carry the two inherit flags, which pass them on to the files and
        // folders made inside it. A file has nothing below it, so its entries must have no flags.
        const BYTE inherited = folder ? OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE : 0;
        const auto access = test::described_access(win32::data_access_sddl(accounts, folder));
        EXPECT_TRUE(access.protected_list) << "entries inherited from above would stay";
        // The vectors are compared element by element, so the entries must also stand in the order
        // of the accounts given.
        EXPECT_EQ(access.entries,
                  (std::vector<AccessEntry>{
                      {SYSTEM, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
                      {ADMINISTRATORS, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
                      {USER, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited}}));
    }
}

// A refusal is a message, and no value means the entry may be closed. The owner may be the agent's
// user, its token's default owner, the system or the administrators: the installer's folder passes
// for the service although ADMINISTRATORS is neither its user nor its default owner. Owning the
// entry is not enough, since a junction of the agent's own is refused as a link.
TEST(DataEntryRefusal, OnlyTheAgentsOwnAndThePrivilegedAccountsEntriesAreClosed) {
    struct Case {
        const char* name;
        DWORD attributes;
        bool folder;
        const wchar_t* owner;  // null: none could be read
        const wchar_t* user;
        const wchar_t* default_owner;
        std::optional<std::string> refusal;
    };
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
    const DWORD file = FILE_ATTRIBUTE_ARCHIVE;
    const Case cases[] = {
        {"the agent's own folder", dir, true, USER, USER, USER, std::nullopt},
        {"the agent's own file", file, false, USER, USER, USER, std::nullopt},
        {"an elevated administrator's, owned by the administrators", dir, true, ADMINISTRATORS,
         USER, ADMINISTRATORS, std::nullopt},
        {"the installer's folder, for the service", dir, true, ADMINISTRATORS, SYSTEM, SYSTEM,
         std::nullopt},
        {"the system's file, for another user", file, false, SYSTEM, USER, USER, std::nullopt},
        {"another account's folder", dir, true, OTHER_USER, USER, USER,
         "the folder belongs to another account"},
        {"another account's file, for the service", file, false, OTHER_USER, SYSTEM, ADMINISTRATORS,
         "the file belongs to another account"},
        {"no owner", dir, true, nullptr, USER, USER, "the folder belongs to another account"},
        {"a junction of the agent's own", dir | FILE_ATTRIBUTE_REPARSE_POINT, true, USER, USER,
         USER, "the folder is a link (reparse point)"},
        {"a link in a file's place", file | FILE_ATTRIBUTE_REPARSE_POINT, false, USER, USER, USER,
         "the file is a link (reparse point)"},
        {"a file in a folder's place", file, true, USER, USER, USER, "not a folder"},
        {"a folder in a file's place", dir, false, USER, USER, USER, "not a file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A case without an owner passes the empty LocalSid's pointer, which stands for an owner
        // that could not be read and has to be refused like a stranger.
        const LocalSid owner = c.owner ? sid(c.owner) : LocalSid();
        const LocalSid user = sid(c.user);
        const LocalSid default_owner = sid(c.default_owner);
        const auto refusal = win32::data_entry_refusal(c.attributes, c.folder, owner.get(),
                                                       user.get(), default_owner.get());
        // Both sides must agree on whether there is a refusal before the messages are compared;
        // otherwise c.refusal could be dereferenced while empty.
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->message, *c.refusal);
        }
    }
}

TEST(OpensToOthers, AnEntryAllowingAnotherAccountOrNoListAtAll) {
    using win32::ListedAccess;
    const wchar_t* const EVERYONE = L"S-1-1-0";
    const ACCESS_MASK READ = FILE_GENERIC_READ;
    const ACCESS_MASK ALL = FILE_ALL_ACCESS;
    // The fields are the account, whether the entry allows (false denies), and its rights.
    const ListedAccess system{SYSTEM, true, ALL};
    const ListedAccess administrators{ADMINISTRATORS, true, ALL};
    struct Case {
        const char* name;
        win32::AgentAccount agent;
        std::optional<std::vector<ListedAccess>> list;
        bool open;
    };
    // No list and an empty list are opposites: Windows grants everyone full access without a list
    // and nobody any access with an empty one. An entry opens the file only if it allows, has some
    // rights and names an account outside the owners, so a denial or a mask of 0 does not count.
    // An account that could not be read counts as another's, which errs towards closing. S-1-3-0
    // and S-1-3-4 are the creator owner and owner rights, which bring in no further account.
    const Case cases[] = {
        {"the owners' list", {USER, false}, {{system, administrators, {USER, true, ALL}}}, false},
        {"an empty list", {USER, false}, std::vector<ListedAccess>{}, false},
        {"the stand-ins for the creator and the owner",
         {USER, false},
         {{system, {L"S-1-3-0", true, ALL}, {L"S-1-3-4", true, READ}}},
         false},
        {"no list: everyone may do everything", {USER, false}, std::nullopt, true},
        {"everyone may read", {USER, false}, {{system, {EVERYONE, true, READ}}}, true},
        {"another user, as inherited from where the file was before",
         {USER, false},
         {{system, administrators, {OTHER_USER, true, ALL}}},
         true},
        {"the service's file that a user may read",
         {SYSTEM, true},
         {{system, administrators, {USER, true, READ}}},
         true},
        {"another account denied", {USER, false}, {{{EVERYONE, false, ALL}, system}}, false},
        {"an entry that allows nothing", {USER, false}, {{{EVERYONE, true, 0}}}, false},
        {"an allowing entry whose account is not read", {USER, false}, {{{L"", true, READ}}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The same list can be judged differently for different agents, because the accounts that
        // count as owners come from the agent: an entry for USER is harmless when USER runs it,
        // but opens the service's file.
        EXPECT_EQ(win32::opens_to_others(c.list, win32::owner_accounts(c.agent)), c.open);
    }
}

using test::give_access_list;
using test::lets_in;

TEST(MakeDataFolderPrivate, FilesAndFoldersInsideLoseTheEntriesThatLetOthersIn) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "sessions";
    const fs::path open_file = folder / "open.jsonl";
    const fs::path inner = folder / "inner";
    const fs::path inner_file = inner / "other.jsonl";
    fs::create_directories(inner);
    test::write_file(open_file, "x");
    test::write_file(inner_file, "x");
    const std::wstring self = own_account();
    // Entries of their own, as another program or an older build may have left them. Wine
    // keeps no list it is given: it makes each from the file's mode, whose bits for others
    // let everyone read (and traverse a folder), which opens all four as well.
    give_access_list(open_file, L"D:(A;;FA;;;" + self + L")(A;;FR;;;WD)");
    // OICI makes this entry pass to whatever is created in the folder later, so closing the files
    // alone would leave new ones open to OTHER_USER.
    give_access_list(inner, L"D:(A;OICI;FA;;;" + self + L")(A;OICI;FA;;;" + OTHER_USER + L")");
    give_access_list(inner_file, L"D:(A;;FA;;;" + self + L")(A;;FA;;;" + OTHER_USER + L")");
    // Checks the starting point: if the list had not taken effect, the later checks that everyone
    // is kept out would pass without proving anything.
    ASSERT_TRUE(lets_in(open_file, L"S-1-1-0"));

    auto closed = make_data_folder_private(folder, MissingFolder::Skip);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_EQ(*closed, 4u) << "the folder, the open file, the inner folder and its file";
    // Closing changes who may open the file, never what it holds, even for a file two levels down.
    EXPECT_EQ(test::read_file(inner_file), "x");
    TARNWICK_SKIP_UNDER_WINE("wine keeps no access list it is given");

    EXPECT_FALSE(lets_in(open_file, L"S-1-1-0"));
    EXPECT_FALSE(lets_in(inner, OTHER_USER));
    EXPECT_FALSE(lets_in(inner_file, OTHER_USER));
    // The owners keep their way in.
    EXPECT_TRUE(lets_in(open_file, SYSTEM));
    EXPECT_TRUE(lets_in(inner_file, SYSTEM));
    // Closed once: a second start finds nothing to close.
    EXPECT_EQ(make_data_folder_private(folder, MissingFolder::Skip).value_or(9), 0u);
}

TEST(MakeDataFolderPrivate, AJunctionInsideIsNotGoneThrough) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path folder = dir.path() / "sessions";
    const fs::path target = dir.path() / "elsewhere";
    fs::create_directories(folder);
    fs::create_directories(target);
    test::write_file(target / "shared.txt", "x");
    // The file behind the junction is opened to everyone on purpose: a walk that followed the link
    // would close it, so finding it still open at the end shows that the walk stayed inside the
    // folder.
    give_access_list(target / "shared.txt", L"D:(A;;FA;;;" + own_account() + L")(A;;FR;;;WD)");
    ASSERT_TRUE(test::make_junction(folder / "link", target)) << ::GetLastError();

    auto closed = make_data_folder_private(folder, MissingFolder::Skip);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(lets_in(target / "shared.txt", L"S-1-1-0")) << "the walk went through the junction";
}

/// The file's id on its volume, through a handle of its own.
std::uint64_t file_id_of(const fs::path& path) {
    // Asking only for attributes and sharing everything lets this open succeed beside other
    // handles, such as the one the private copy test keeps on the same file.
    win32::UniqueHandle file(::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                           nullptr, OPEN_EXISTING, 0, nullptr));
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(::GetFileInformationByHandle(file.get(), &info)) << ::GetLastError();
    // The upper half is widened before the shift, since shifting a 32-bit value by 32 is
    // undefined. With a high part of 1 and a low part of 2 the id is 0x100000002.
    return (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

/// Everything the handle `file` reads from the start of its file.
std::string read_through(HANDLE file) {
    std::string read;
    LARGE_INTEGER start{};
    // The position belongs to the handle and moves with each read, so it is set back to the start
    // for the result not to depend on earlier reads.
    EXPECT_TRUE(::SetFilePointerEx(file, start, nullptr, FILE_BEGIN));
    char buffer[4096];
    DWORD got = 0;
    // At the end of the file ReadFile succeeds with 0 bytes, so the loop needs the count as well
    // as the return value to stop.
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0)
        read.append(buffer, got);
    return read;
}

// Access is checked when a file is opened, so a tighter list does not take away a handle someone
// already has. The content therefore has to move to a new file under the old name, leaving the
// earlier handle on the old one. The three cases reach this through different calls, and each is
// wrapped to return how many entries it closed.
TEST(PrivateCopy, AFileOthersCouldOpenGetsANewOneThatAnEarlierHandleNeverSees) {
    struct Case {
        const char* name;
        const char* file;
        std::function<Result<std::size_t>(const fs::path& dir)> close;
    };
    const Case cases[] = {
        {"in a data folder", "memory\\memory.jsonl",
         [](const fs::path& dir) {
             return make_data_folder_private(dir / "memory", MissingFolder::Skip);
         }},
        {"a store in the data folder", "monitors.json",
         [](const fs::path& dir) { return make_data_file_private(dir / "monitors.json"); }},
        {"the configuration", "etc\\config.yaml",
         [](const fs::path& dir) -> Result<std::size_t> {
             // This call reports whether it replaced the file, not a count; true becomes 1 and
             // false 0 so that the shared check of at least 1 fits it too.
             auto replaced = replace_if_open_to_others(dir / "etc" / "config.yaml");
             if (!replaced) return fail(replaced.error());
             return std::size_t{*replaced ? 1u : 0u};
         }},
    };
    std::string content;
    // Numbered lines make each part of the content distinct, so a lost or misplaced piece shows in
    // the comparison. At 200,000 bytes or more, read_through needs at least 49 fills of its
    // 4096-byte buffer.
    for (int i = 0; content.size() < 200'000; ++i) content += "line " + std::to_string(i) + "\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path file = dir.path() / c.file;
        fs::create_directories(file.parent_path());
        test::write_file(file, content);
        give_access_list(file, L"D:(A;;FA;;;" + own_account() + L")(A;;FR;;;WD)");
        ASSERT_TRUE(lets_in(file, L"S-1-1-0"));
        // The id tells a replaced file from one whose list was changed in place: the path is the
        // same in both cases, but only a new file has a new id.
        const std::uint64_t before = file_id_of(file);
        // As another program holds it: every sharing allowed. Wine replaces no file that is
        // open, which Windows does with the rename's POSIX semantics.
        win32::UniqueHandle earlier;
        if (!test::running_under_wine()) {
            earlier.reset(::CreateFileW(file.wstring().c_str(), GENERIC_READ,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                        nullptr, OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(earlier) << ::GetLastError();
        }
        // Taken after the content and the list are set and before closing, so a difference
        // afterwards can only come from the replacement.
        const auto written = fs::last_write_time(file);

        auto closed = c.close(dir.path());
        ASSERT_TRUE(closed) << closed.error().text();
        // The folder too, where there is one; wine makes a new folder's list from its mode.
        EXPECT_GE(*closed, 1u);
        EXPECT_NE(file_id_of(file), before) << "closed in place";
        EXPECT_EQ(fs::last_write_time(file), written) << "the last write is kept";
        EXPECT_EQ(test::read_file(file), content);
        // The file is alone in its folder before closing, so any other name there now would be a
        // leftover of the replacement, such as a temporary copy.
        for (const auto& entry : fs::directory_iterator(file.parent_path()))
            EXPECT_EQ(entry.path(), file) << "left behind";

        // The temporary stream is closed at the end of this statement, so the line has reached the
        // file at this path before the old handle is read below.
        std::ofstream(file, std::ios::binary | std::ios::app) << "written after\n";
        if (test::running_under_wine()) continue;
        // The old handle still gives the old content in full, without the appended line: the name
        // now leads to another file, and what is written there does not reach whoever opened the
        // earlier one.
        EXPECT_EQ(read_through(earlier.get()), content);
        EXPECT_FALSE(lets_in(file, L"S-1-1-0"));
        EXPECT_TRUE(lets_in(file, SYSTEM));
    }
}

/// Whether the access list of `path` is protected.
bool protected_list(const fs::path& path) {
    // The system allocates the descriptor and the caller has to free it, which the unique_ptr does
    // on every return. If the read fails, raw stays null and the result is false.
    PSECURITY_DESCRIPTOR raw = nullptr;
    EXPECT_EQ(
        ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, &raw),
        ERROR_SUCCESS);
    std::unique_ptr<void, test::LocalFreeDeleter> descriptor(raw);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // A protected list takes no entries from the folders above. Without that bit, a later change
    // to a parent's list could bring in accounts that had been shut out.
    return raw && ::GetSecurityDescriptorControl(raw, &control, &revision) &&
           (control & SE_DACL_PROTECTED);
}

TEST(MakeDataFolderPrivate, AnOpenFolderAndFileAreClosedOnce) {
    test::TempDir dir;
    const fs::path folder = dir.path() / "sessions";
    fs::create_directory(folder);
    test::write_file(folder / "log.jsonl", "x");
    test::write_file(dir.path() / "monitors.json", "[]");
    give_access_list(dir.path() / "monitors.json",
                     L"D:(A;;FA;;;" + own_account() + L")(A;;FR;;;WD)");
    // A newly created folder only inherits its list, so it starts unprotected and the first pass
    // has something to close.
    ASSERT_FALSE(protected_list(folder));

    auto closed = make_data_folder_private(folder, MissingFolder::Skip);
    ASSERT_TRUE(closed) << closed.error().text();
    // Wine makes the file's list from its mode, which lets everyone read: it is replaced too.
    EXPECT_EQ(*closed, test::running_under_wine() ? 2u : 1u);
    // The entry that lets everyone read makes this store count as open, so exactly one file is
    // replaced. A missing file or folder is no error but a count of 0, and with Skip the folder is
    // not created either.
    EXPECT_EQ(make_data_file_private(dir.path() / "monitors.json").value_or(9), 1u);
    EXPECT_EQ(make_data_file_private(dir.path() / "missing.json").value_or(9), 0u);
    EXPECT_EQ(make_data_folder_private(dir.path() / "missing", MissingFolder::Skip).value_or(9),
              0u);
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));

    // Wine stores the lists but not their protection, so it would close them again.
    if (test::running_under_wine()) return;
    EXPECT_TRUE(protected_list(folder));
    // A second pass must count 0, for the folder and the store alike; otherwise each start would
    // close the same entries again.
    EXPECT_EQ(make_data_folder_private(folder, MissingFolder::Skip).value_or(9), 0u);
    EXPECT_TRUE(protected_list(dir.path() / "monitors.json"));
    EXPECT_EQ(make_data_file_private(dir.path() / "monitors.json").value_or(9), 0u);
}

}  // namespace
}  // namespace tarnwick::platform
