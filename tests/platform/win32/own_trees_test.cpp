// Win32 forms of the agent's own trees, wine included: the scripts the agent writes (its shell
// integration, the swap script) and the temporary file of an atomic replacement are made anew,
// never written through what their names lead to (a hard link stands in for a link there, which
// wine cannot make), and the scripts are private; an entry is moved aside as itself and removed
// with what it holds; and the whole-tree judgement closes a folder others may change, takes away
// what the agent makes itself and stops on the owner's file that others may change, and does
// the same with a file it writes that has a second name (a hard link).
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent/own_trees.h"
#include "files/atomic.h"
#include "files/paths.h"
#include "platform/tree_removal.h"
#include "platform/update_handover.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "support/win32/access_entries.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    return names;
}

/// A list that lets every account change the entry, besides the system and this account.
std::wstring open_list() {
    return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + test::own_account() +
           L")(A;OICI;0x1301bf;;;WD)";
}

bool lets_everyone_change(const fs::path& path) {
    for (const auto& entry : test::entries_of(path))
        if (entry.account == L"S-1-1-0" && entry.type == ACCESS_ALLOWED_ACE_TYPE &&
            (entry.rights & FILE_WRITE_DATA) != 0)
            return true;
    return false;
}

TEST(WrittenAnew, ScriptsAndTemporaryFilesAreNeverWrittenThroughWhatIsThere) {
    struct Case {
        const char* name;
        // Writes into the folder; the file written.
        std::function<fs::path(const fs::path&)> write;
        // The name a link of another's would wait at.
        std::string waiting;
        bool script;
    };
    const auto integration = [](const fs::path& dir) {
        EXPECT_TRUE(terminal::write_shell_integration_script(
            dir, platform::ShellIntegrationStyle::PowerShell));
        return dir / std::string(terminal::POWERSHELL_SCRIPT_NAME);
    };
    const auto swap = [](const fs::path& dir) {
        auto written = platform::write_swap_script(dir, "swap script");
        EXPECT_TRUE(written) << written.error().text();
        return dir / std::string(platform::UPDATE_SCRIPT_NAME);
    };
    const auto replaced = [](const fs::path& dir) {
        auto written = atomic_write(dir / "tunnel.yml", AclHardening::None, "tunnel: x\n");
        EXPECT_TRUE(written) << written.error().text();
        return dir / "tunnel.yml";
    };
    const std::vector<Case> cases = {
        {"the integration script", integration, "shellIntegration.ps1", true},
        {"the integration script's old temporary name", integration, "shellIntegration.ps1.tmp",
         true},
        {"the swap script", swap, "tarnwick-update.ps1", true},
        {"a replacement's temporary file", replaced, "tunnel.yml.tmp", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        const fs::path victim = dir / "victim";
        test::write_file(victim, "untouched");
        ASSERT_TRUE(::CreateHardLinkW((dir / c.waiting).wstring().c_str(), victim.wstring().c_str(),
                                      nullptr))
            << ::GetLastError();
        const fs::path written = c.write(dir.path());
        EXPECT_EQ(test::read_file(victim), "untouched");
        EXPECT_FALSE(test::read_file(written).empty());
        EXPECT_NE(test::read_file(written), "untouched");
        // No temporary file stays behind.
        for (const std::string& name : names_in(dir.path()))
            EXPECT_THAT(name, ::testing::Not(HasSubstr(".tmp-"))) << name;
        if (c.script) {
            EXPECT_EQ(test::owner_only_access(written), std::optional(true));
        }
    }
}

TEST(RemovedAside, AnEntryGoesAsItselfWithWhatItHolds) {
    test::TempDir dir;
    fs::create_directories(dir / "logs" / "inner");
    test::write_file(dir / "logs" / "agent.log", "theirs");
    test::write_file(dir / "logs" / "inner" / "x", "theirs");
    test::write_file(dir / "file", "theirs");
    for (const char* name : {"logs", "file"}) {
        platform::RemovalBudget budget{100, 8};
        auto removed = platform::remove_entry_aside(dir / name, budget);
        ASSERT_TRUE(removed) << removed.error().text();
        EXPECT_TRUE(removed->gone) << name;
        EXPECT_THAT(removed->aside.filename().string(), HasSubstr(std::string(name) + ".removed-"));
    }
    EXPECT_TRUE(fs::is_empty(dir.path()));
    platform::RemovalBudget budget{100, 8};
    auto missing = platform::remove_entry_aside(dir / "missing", budget);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

TEST(OwnTreesOnWindows, OpenFoldersAreClosedAndOpenFilesTakenAwayOrRefused) {
    test::TempDir data;
    const fs::path logs = logs_dir(data.path());
    fs::create_directory(logs);
    test::give_access_list(logs, open_list());
    const fs::path sessions = sessions_dir(data.path());
    fs::create_directory(sessions);
    test::write_file(sessions / "s1.jsonl.tmp", "");
    test::give_access_list(sessions / "s1.jsonl.tmp", open_list());
    ASSERT_TRUE(lets_everyone_change(logs));

    const OwnTreesVerdict passed =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    EXPECT_FALSE(passed.stop) << *passed.stop;
    EXPECT_FALSE(lets_everyone_change(logs));
    EXPECT_FALSE(fs::exists(sessions / "s1.jsonl.tmp"));
    EXPECT_THAT(names_in(sessions), ::testing::IsEmpty());

    test::write_file(sessions / "s1.jsonl", "{}\n");
    test::give_access_list(sessions / "s1.jsonl", open_list());
    const OwnTreesVerdict refused =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    ASSERT_TRUE(refused.stop);
    EXPECT_THAT(*refused.stop, HasSubstr("sessions folder " + sessions.string() + ": " +
                                         (sessions / "s1.jsonl").string() + ": "));
    EXPECT_EQ(test::read_file(sessions / "s1.jsonl"), "{}\n");
}

TEST(OwnTreesOnWindows, AFileWithASecondNameIsTakenAwayOrStopsTheStart) {
    test::TempDir data;
    test::TempDir elsewhere;
    const fs::path logs = logs_dir(data.path());
    const fs::path sessions = sessions_dir(data.path());
    fs::create_directory(logs);
    fs::create_directory(sessions);
    test::write_file(elsewhere / "log", "kept");
    test::write_file(elsewhere / "session", "kept");
    fs::create_hard_link(elsewhere / "log", logs / "agent.log");

    const OwnTreesVerdict passed =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    EXPECT_FALSE(passed.stop) << *passed.stop;
    EXPECT_THAT(names_in(logs), ::testing::IsEmpty());
    EXPECT_EQ(test::read_file(elsewhere / "log"), "kept");
    ASSERT_FALSE(passed.lines.empty());
    EXPECT_THAT(passed.lines.back(),
                HasSubstr((logs / "agent.log").string() +
                          ": the file has another name elsewhere (a hard link, 2 names); taken "
                          "away as itself"));

    fs::create_hard_link(elsewhere / "session", sessions / "s1.jsonl");
    const OwnTreesVerdict refused =
        judge_own_trees(data_trees(data.path()), platform_own_tree_calls());
    ASSERT_TRUE(refused.stop);
    EXPECT_THAT(*refused.stop, HasSubstr((sessions / "s1.jsonl").string() +
                                         ": the file has another name elsewhere (a hard link, 2 "
                                         "names); the agent does not start"));
    EXPECT_EQ(test::read_file(sessions / "s1.jsonl"), "kept");
}

}  // namespace
}  // namespace tarnwick
