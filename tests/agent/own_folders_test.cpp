// The start's decision on the agent's own folders, with scripted checks and closes: a folder
// that passes is used as it is; one that fails is closed where the agent may and used once it
// passes; otherwise it is refused, and the line says which folder, why, and what follows.
#include "agent/own_folders.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace tarnwick {
namespace {

namespace fs = std::filesystem;

/// Scripted platform calls: each folder's check results in turn (the last repeats), and
/// what closing it gives; the calls made are counted.
struct Script {
    std::map<fs::path, std::vector<Result<void>>> checks;
    std::map<fs::path, Result<bool>> closes;
    std::vector<std::string> calls;

    // Both functions hold the address of this Script, so it must outlive them and stay where it is
    // while they are in use.
    OwnFolderCalls calls_of() {
        return {[this](const fs::path& folder) -> Result<void> {
                    calls.push_back("check " + folder.string());
                    // A folder with no scripted check makes at() throw, so a check the test did
                    // not expect fails it instead of passing quietly.
                    auto& results = checks.at(folder);
                    // The result is copied before the erase that destroys it. With {refused,
                    // passed} the first call returns refused and drops it, the second returns
                    // passed, and so does every later one, since the last result is never dropped.
                    Result<void> result = results.front();
                    if (results.size() > 1) results.erase(results.begin());
                    return result;
                },
                [this](const fs::path& folder) -> Result<bool> {
                    calls.push_back("close " + folder.string());
                    auto found = closes.find(folder);
                    // A close that is not scripted answers false, nothing to close, so a folder
                    // that failed its check is refused without a second check.
                    return found == closes.end() ? Result<bool>(false) : found->second;
                }};
    }
};

Result<void> refused(const std::string& why) {
    return fail(why, ErrorKind::PermissionDenied);
}

TEST(OwnFolders, EachFolderPassesIsClosedThenPassesOrIsRefused) {
    const fs::path agent = "/opt/agent";
    struct Case {
        const char* name;
        OwnFolderRole role;
        std::vector<Result<void>> checks;
        // True means something was closed and the folder is worth checking again, false that it
        // had nothing to close, and an error that the agent may not close it.
        Result<bool> close;
        bool trusted;
        std::string line;
        std::vector<std::string> calls;
    };
    // This reason lies in the folder itself and closing can cure it; the next one lies in its
    // parent, which closing the folder does not change.
    const std::string open = "/opt/agent: its group may write in it (owner 0, mode 0775)";
    const std::string above = "/opt: the folder belongs to another account (owner 65534)";
    // A refusal quotes the latest check: for the folder closed yet refused for what is above, the
    // first check says `open`, the second `above`, and the line gives `above`. When closing
    // helped, the line quotes the first reason, since that is what was closed. An error from the
    // close itself does not show in the line.
    const std::vector<Case> cases = {
        {"passes as it is",
         OwnFolderRole::Install,
         {Result<void>{}},
         false,
         true,
         "",
         {"check /opt/agent"}},
        {"closed, then passes",
         OwnFolderRole::Install,
         {refused(open), Result<void>{}},
         true,
         true,
         "install folder /opt/agent: closed to other accounts (" + open + ")",
         {"check /opt/agent", "close /opt/agent", "check /opt/agent"}},
        {"nothing of its own to close",
         OwnFolderRole::Install,
         {refused(above)},
         false,
         false,
         "install folder /opt/agent: " + above + "; no code is run from it",
         {"check /opt/agent", "close /opt/agent"}},
        {"not the agent's to close",
         OwnFolderRole::Scripts,
         {refused(above)},
         fail("/opt/agent: the folder belongs to another account", ErrorKind::PermissionDenied),
         false,
         "scripts folder /opt/agent: " + above + "; no code is run from it",
         {"check /opt/agent", "close /opt/agent"}},
        {"closed, yet refused for what is above",
         OwnFolderRole::Components,
         {refused(open), refused(above)},
         true,
         false,
         "components folder /opt/agent: " + above + "; no code is run from it",
         {"check /opt/agent", "close /opt/agent", "check /opt/agent"}},
        {"a data folder refused stops the start",
         OwnFolderRole::Data,
         {refused(above)},
         false,
         false,
         "data folder /opt/agent: " + above +
             "; the agent does not start: another account could redirect what it writes there",
         {"check /opt/agent", "close /opt/agent"}},
        {"a data folder closed is used",
         OwnFolderRole::Data,
         {refused(open), Result<void>{}},
         true,
         true,
         "data folder /opt/agent: closed to other accounts (" + open + ")",
         {"check /opt/agent", "close /opt/agent", "check /opt/agent"}},
    };
    for (const Case& c : cases) {
        Script script;
        script.checks[agent] = c.checks;
        script.closes.emplace(agent, c.close);
        const OwnFolderVerdict verdict = judge_own_folder(agent, c.role, script.calls_of());
        EXPECT_EQ(verdict.trusted, c.trusted) << c.name;
        EXPECT_EQ(verdict.line, c.line) << c.name;
        EXPECT_EQ(script.calls, c.calls) << c.name;
    }
}

TEST(OwnFolders, TheCodeFoldersAreJudgedEachOnItsOwn) {
    Script script;
    const std::string why = "/opt/agent/scripts: every account may write in it";
    script.checks["/opt/agent"] = {Result<void>{}};
    script.checks["/opt/agent/scripts"] = {refused(why)};
    script.checks["/opt/agent/components"] = {Result<void>{}};
    // No close is scripted, so the scripts folder fails its check, gets false from the close and
    // is refused, while the other two folders keep their own verdicts and add no line.
    const CodeFolders folders = judge_code_folders("/opt/agent", "/opt/agent/scripts",
                                                   "/opt/agent/components", script.calls_of());
    EXPECT_TRUE(folders.install);
    EXPECT_FALSE(folders.scripts);
    EXPECT_TRUE(folders.components);
    EXPECT_EQ(folders.lines, std::vector<std::string>{"scripts folder /opt/agent/scripts: " + why +
                                                      "; no code is run from it"});

    // Within a refused install folder nothing is judged apart, nor said twice.
    Script refused_install;
    // Only the install folder has a scripted check, so judging scripts or components here would
    // throw; the recorded calls below show the same.
    refused_install.checks["/opt/agent"] = {refused("/opt: every account may write in it")};
    const CodeFolders within = judge_code_folders(
        "/opt/agent", "/opt/agent/scripts", "/opt/agent/components", refused_install.calls_of());
    EXPECT_FALSE(within.install || within.scripts || within.components);
    EXPECT_EQ(within.lines.size(), 1u);
    EXPECT_EQ(refused_install.calls,
              (std::vector<std::string>{"check /opt/agent", "close /opt/agent"}));
}

}  // namespace
}  // namespace tarnwick
