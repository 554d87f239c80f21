// Win32 folders the agent relies on: the machine folder of the update marker (made with a
// protected list, closed when an older build left it open, moved aside and made anew when
// another account made it, a junction in its place removed, a file there refused, its files
// made and removed through its handle, a private folder beside it where another account keeps
// its folder open), the agent's own folders closed at start (never taken over) and a junction
// in the place of one removed as itself, and the code the agent runs, every entry judged from
// the drive's root down, junctions followed.
#include "platform/machine_folder.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/code_trust.h"
#include "platform/temp_folder.h"
#include "platform/win32/access_list.h"
#include "platform/win32/take_over.h"
#include "plugins/update/markers.h"
#include "support/moved_aside.h"
#include "support/temp_dir.h"
#include "support/win32/access_entries.h"
#include "support/win32/another_owner.h"
#include "support/win32/junction.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using test::give_access_list;
using test::own_account;
using namespace test::accounts;

/// The list of a folder only SYSTEM, the administrators and this account may use.
std::wstring closed_list() {
    return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + own_account() + L")";
}

/// Whether an entry of `path`'s list lets `account` add, change or delete in it. (Wine makes
/// each list from the file's mode, which lets everyone read.)
bool lets_change(const fs::path& path, const std::wstring& account) {
    for (const auto& entry : test::entries_of(path))
        if (entry.account == account && entry.type == ACCESS_ALLOWED_ACE_TYPE &&
            (entry.rights & CHANGE_RIGHTS) != 0)
            return true;
    return false;
}

TEST(MachineFolder, FilesAreMadeJudgedAndRemovedThroughTheFolder) {
    test::TempDir dir;
    auto folder =
        MachineFolder::open(dir.path() / "data" / "TarnwickAgent", MissingMachineFolder::Create);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(folder->create_new("update-busy"), true);
    EXPECT_EQ(folder->create_new("update-busy"), false);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / "data" / "TarnwickAgent" / "update-busy"));
    auto modified = folder->modified("update-busy");
    ASSERT_TRUE(modified) << modified.error().text();
    EXPECT_LT(std::chrono::abs(std::chrono::system_clock::now() - *modified),
              std::chrono::minutes(5));
    EXPECT_TRUE(folder->remove("update-busy"));
    EXPECT_FALSE(folder->contains("update-busy"));
    EXPECT_EQ(folder->remove("update-busy").error().kind, ErrorKind::NotFound);
    EXPECT_EQ(MachineFolder::open(dir.path() / "missing", MissingMachineFolder::Fail).error().kind,
              ErrorKind::NotFound);
}

TEST(MachineFolder, ANewFolderHasAProtectedListOfTheSystemAndTheAgent) {
    TARNWICK_SKIP_UNDER_WINE("wine keeps no administrators' entry in a stored access list");
    test::TempDir dir;
    const fs::path path = dir.path() / "TarnwickAgent";
    ASSERT_TRUE(MachineFolder::open(path, MissingMachineFolder::Create));
    const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    EXPECT_EQ(test::entries_of(path),
              (std::vector<test::AccessEntry>{
                  {SYSTEM, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
                  {ADMINISTRATORS, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
                  {own_account(), ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited}}));
}

TEST(MachineFolder, AnOwnFolderThatLetsOthersAddIsClosedFirst) {
    test::TempDir dir;
    const fs::path path = dir.path() / "TarnwickAgent";
    fs::create_directory(path);
    // What an older build's folder inherits from the program-data folder: users may add files
    // and folders.
    give_access_list(path, closed_list() + L"(A;CI;0x116;;;BU)(A;OICI;FA;;;WD)");
    ASSERT_TRUE(lets_change(path, L"S-1-1-0"));
    auto folder = MachineFolder::open(path, MissingMachineFolder::Fail);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_FALSE(lets_change(path, L"S-1-1-0"));
    EXPECT_FALSE(lets_change(path, L"S-1-5-32-545"));
}

TEST(MachineFolder, AJunctionInItsPlaceIsRemovedItselfAndWhatItLeadsToKept) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    test::write_file(target / "update-busy", "theirs");
    const fs::path path = dir.path() / "TarnwickAgent";
    ASSERT_TRUE(test::make_junction(path, target)) << ::GetLastError();
    auto folder = MachineFolder::open(path, MissingMachineFolder::Create);
    ASSERT_TRUE(folder) << folder.error().text();
    EXPECT_EQ(::GetFileAttributesW(path.wstring().c_str()) & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_EQ(folder->create_new("update-busy"), true);
    EXPECT_EQ(test::read_file(target / "update-busy"), "theirs");
}

TEST(MachineFolder, AFileInItsPlaceIsRefusedAndLeft) {
    test::TempDir dir;
    const fs::path path = dir.path() / "TarnwickAgent";
    test::write_file(path, "theirs");
    auto refused = MachineFolder::open(path, MissingMachineFolder::Create);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), path.string() + ": not a folder");
    EXPECT_EQ(refused.error().code, FOLDER_REFUSED);
    EXPECT_EQ(test::read_file(path), "theirs");
}

TEST(OwnFolderClose, AnOwnFolderOthersMayChangeGetsTheProtectedListAndPasses) {
    test::TempDir dir;
    const fs::path path = dir.path() / "agent";
    fs::create_directory(path);
    // A portable install under C:\ inherits this: authenticated users may modify.
    give_access_list(path, closed_list() + L"(A;OICI;0x1301bf;;;AU)(A;OICI;0x1301bf;;;WD)");
    ASSERT_FALSE(check_code({{}, {path}, {}}));
    auto closed = close_own_folder(path);
    ASSERT_TRUE(closed) << closed.error().text();
    EXPECT_TRUE(*closed);
    EXPECT_FALSE(lets_change(path, L"S-1-1-0"));
    EXPECT_FALSE(lets_change(path, L"S-1-5-11"));
    auto passed = check_code({{}, {path}, {}});
    EXPECT_TRUE(passed) << passed.error().text();
    EXPECT_EQ(close_own_folder(path).value_or(true), false) << "nothing more to close";
    EXPECT_EQ(close_own_folder(dir.path() / "missing").value_or(true), false);

    const fs::path file = dir.path() / "file";
    test::write_file(file, "");
    auto refused = close_own_folder(file);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), file.string() + ": not a folder");
    // (Another account's folder is left as it is too; wine names the Unix owner, this account,
    // as every file's owner, so that case cannot be made here.)
}

TEST(OwnFolderClose, AJunctionInThePlaceOfAnOwnFolderIsRemovedItself) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    test::write_file(target / "agent.log", "theirs");
    const fs::path logs = dir.path() / "logs";
    ASSERT_TRUE(test::make_junction(logs, target)) << ::GetLastError();
    auto removed = remove_link_itself(logs);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(fs::exists(fs::symlink_status(logs)));
    EXPECT_EQ(test::read_file(target / "agent.log"), "theirs");
    EXPECT_EQ(remove_link_itself(target).value_or(true), false) << "a folder is no link";
}

/// The volume's serial number and the file id of the entry open as `handle`.
std::pair<DWORD, std::uint64_t> identity(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    EXPECT_TRUE(::GetFileInformationByHandle(handle, &info)) << ::GetLastError();
    return {info.dwVolumeSerialNumber,
            (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

// A folder another account made is moved aside as itself, with all it holds, to a fresh name
// beside it, and the folder made anew, the agent's and closed: a handle its maker opened on it
// before keeps the rights it was granted, and reaches only the folder moved aside.
TEST(MachineFolder, AnotherAccountsFolderIsMovedAsideAndMadeAnew) {
    const struct {
        const char* what;
        std::wstring list;  // of another account's folder, as SDDL
    } cases[] = {
        {"open to all", L"D:P(A;OICI;FA;;;WD)"},
        {"closed to the agent", std::wstring(L"D:P(A;OICI;FA;;;") + OTHER_USER + L")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir.path() / "TarnwickAgent";
        fs::create_directories(path / "kept" / "deeper");
        test::write_file(path / "update-busy", "");
        test::write_file(path / "kept" / "deeper" / "file", "x");
        // Its maker holds it open, for adding files, sharing all as most programs do.
        win32::UniqueHandle maker(
            ::CreateFileW(path.wstring().c_str(),
                          FILE_LIST_DIRECTORY | FILE_ADD_FILE | FILE_TRAVERSE | SYNCHRONIZE,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(maker) << ::GetLastError();
        give_access_list(path, c.list);
        ASSERT_TRUE(test::give_to_another_account(path));

        auto folder = MachineFolder::open(path, MissingMachineFolder::Create);
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_EQ(folder->create_new("update-busy"), true) << "the other account's marker is gone";
        EXPECT_EQ(test::names_in(path), std::vector<fs::path>{"update-busy"});
        EXPECT_FALSE(lets_change(path, L"S-1-1-0"));
        EXPECT_FALSE(lets_change(path, OTHER_USER));

        // The folder itself, with all it held, beside it under a name of its own followed by
        // random digits.
        const auto aside = test::moved_aside(path);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].filename().wstring().size(),
                  std::wstring(L"TarnwickAgent").size() + MACHINE_FOLDER_ASIDE.size() + 32);
        EXPECT_EQ(test::read_file(aside[0] / "kept" / "deeper" / "file"), "x");
        EXPECT_TRUE(fs::is_regular_file(aside[0] / "update-busy"));

        // The maker's handle leads to the folder moved aside, never to the new one.
        win32::UniqueHandle made_anew(
            ::CreateFileW(path.wstring().c_str(), FILE_READ_ATTRIBUTES,
                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
        ASSERT_TRUE(made_anew) << ::GetLastError();
        EXPECT_NE(identity(maker.get()), identity(made_anew.get()));
        auto later = win32::open_below(maker.get(), L"made-later", GENERIC_WRITE,
                                       FILE_NON_DIRECTORY_FILE, FILE_CREATE);
        EXPECT_TRUE(later) << later.error().text();
        EXPECT_TRUE(fs::exists(aside[0] / "made-later"));
        EXPECT_FALSE(folder->contains("made-later"));

        // Judged again, the new folder is used as it is.
        maker.reset();
        later = {};
        folder = MachineFolder::open(path, MissingMachineFolder::Fail);
        ASSERT_TRUE(folder) << folder.error().text();
        EXPECT_TRUE(folder->contains("update-busy"));
        EXPECT_EQ(test::moved_aside(path).size(), 1u);
    }
}

// Another account's folder that its maker keeps open without sharing deletion can be neither
// moved aside nor used: the update's marker goes to a private folder of the agent's beside it,
// closed to others, and the other account's folder and its own marker stay as they are.
TEST(MachineFolder, AnotherAccountsFolderHeldOpenGivesTheMarkerAPrivateFolder) {
    test::TempDir dir;
    const fs::path path = dir.path() / "TarnwickAgent";
    const fs::path marker = path / "update-busy";
    fs::create_directory(path);
    test::write_file(marker, "");
    win32::UniqueHandle maker(::CreateFileW(path.wstring().c_str(),
                                            FILE_LIST_DIRECTORY | FILE_ADD_FILE | SYNCHRONIZE,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                            OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    ASSERT_TRUE(maker) << ::GetLastError();
    give_access_list(path, L"D:P(A;OICI;FA;;;WD)");
    ASSERT_TRUE(test::give_to_another_account(path));

    auto taken = update::acquire_update_busy(marker);
    ASSERT_TRUE(taken) << taken.error().to_string();
    const fs::path stead = taken->parent_path();
    EXPECT_TRUE(is_machine_folder_private_name(path, stead.filename())) << stead;
    EXPECT_EQ(stead.parent_path(), dir.path());
    EXPECT_FALSE(lets_change(stead, L"S-1-1-0"));
    EXPECT_FALSE(lets_change(stead, OTHER_USER));
    EXPECT_EQ(test::names_in(path), std::vector<fs::path>{"update-busy"});
    EXPECT_TRUE(test::moved_aside(path).empty());
    EXPECT_TRUE(update::update_busy(marker));
    update::release_update_busy(*taken);
    EXPECT_FALSE(update::update_busy(marker));
}

// A move or removal acts on the entry that was judged, itself, and on nothing that has taken
// its place.
TEST(TakeOver, AnEntryIsMovedOrRemovedOnlyWhileItIsTheOneJudged) {
    const struct {
        const char* what;
        bool folder;
    } cases[] = {{"a folder moved aside", true}, {"a file removed", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        const fs::path path = dir.path() / "TarnwickAgent";
        const fs::path aside = dir.path() / "TarnwickAgent.aside";
        const auto make = [&](const std::string& text) {
            if (!c.folder) return test::write_file(path, text);
            fs::create_directory(path);
            test::write_file(path / "text", text);
        };
        const auto text_at = [&](const fs::path& at) {
            return test::read_file(c.folder ? at / "text" : at);
        };
        const auto act = [&](const win32::OpenedEntry& found) {
            return c.folder ? win32::move_folder_aside(path, found, aside)
                            : win32::remove_entry_itself(path, found);
        };
        make("theirs");
        auto found = win32::open_entry_for(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
        ASSERT_TRUE(found) << found.error().text();
        const fs::path moved = dir.path() / "moved";
        fs::rename(path, moved);
        make("put in its place");
        auto refused = act(*found);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().text(), "the entry was replaced");
        EXPECT_EQ(text_at(path), "put in its place");
        EXPECT_FALSE(fs::exists(aside));

        auto again = win32::open_entry_for(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
        ASSERT_TRUE(again) << again.error().text();
        auto done = act(*again);
        ASSERT_TRUE(done) << done.error().text();
        again->handle.reset();
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(text_at(moved), "theirs");
        if (c.folder) {
            EXPECT_EQ(text_at(aside), "put in its place");
        }
    }
}

TEST(CheckCode, EveryEntryFromTheDrivesRootDownIsJudged) {
    test::TempDir dir;
    const fs::path root = dir.path() / "agent";
    const fs::path components = root / "components";
    const fs::path modules = components / "playwright" / "node_modules";
    const fs::path module = modules / "index.js";
    fs::create_directories(module.parent_path());
    test::write_file(module, "");
    for (const fs::path& folder : {root, components, components / "playwright", modules})
        give_access_list(folder, closed_list());
    give_access_list(module, closed_list());
    // From the drive's root, which lets others add folders, down to the module, read as the
    // system has them.
    auto passed = check_code({{module}, {modules}, {components}});
    EXPECT_TRUE(passed) << passed.error().text();
    EXPECT_TRUE(check_code_file(root / "tarnwick-agent.exe"))
        << "missing, and no one else may make it";

    // What a folder made under C:\ passes on: authenticated users may modify.
    give_access_list(components, closed_list() + L"(A;OICI;0x1301bf;;;AU)(A;OICI;0x1301bf;;;WD)");
    auto refused = check_code_file(module);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              components.string() + ": other accounts may delete or rename what the folder holds");

    // A module others may write, in folders that are closed.
    give_access_list(components, closed_list());
    give_access_list(module, closed_list() + L"(A;;0x1301bf;;;WD)");
    auto written = check_code({{}, {}, {components}});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().text(), module.string() + ": other accounts may change the file");
}

TEST(CheckCode, ALinkIsFollowedAndTheWayToWhereItLeadsJudged) {
    TARNWICK_SKIP_UNDER_WINE(
        "wine makes no reparse points: its links cannot be told from what "
        "they lead to");
    test::TempDir dir;
    const fs::path theirs = dir.path() / "theirs";
    fs::create_directories(theirs / "core");
    test::write_file(theirs / "core" / "index.js", "");
    const fs::path modules = dir.path() / "agent" / "node_modules";
    fs::create_directories(modules);
    for (const fs::path& folder : {dir.path() / "agent", modules, theirs / "core"})
        give_access_list(folder, closed_list());
    ASSERT_TRUE(test::make_junction(modules / "core", theirs / "core")) << ::GetLastError();
    give_access_list(theirs, closed_list());
    auto passed = check_code({{modules / "core" / "index.js"}, {}, {modules}});
    EXPECT_TRUE(passed) << passed.error().text();

    give_access_list(theirs, closed_list() + L"(A;;0x1301bf;;;WD)");
    auto refused = check_code({{}, {}, {modules}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              theirs.string() + ": other accounts may delete or rename what the folder holds");
}

}  // namespace
}  // namespace tarnwick::platform
