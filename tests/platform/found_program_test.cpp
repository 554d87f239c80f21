// Programs found by a search of PATH for the agent's own use, with a scripted judge: a refused
// one is passed over and the search goes on; when every one met is refused the error names them;
// a refusal is named once in the log however many searches meet it; a name holding a folder is
// not searched for, nor judged.
#include "platform/found_program.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/shell.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

// Two folders on a search path, each holding a program of the same name.
struct TwoOnThePath {
    test::TempDir first;
    test::TempDir second;
    std::string name = "found-program-test-" + first.path().filename().string();
    std::string path = first.path().string() + PATH_LIST_SEPARATOR + second.path().string();

    TwoOnThePath() {
        for (const fs::path& program : {in(first), in(second)}) {
            test::write_file(program, "#!/bin/sh\n");
            EXPECT_TRUE(make_executable(program));
        }
    }
    fs::path in(const test::TempDir& dir) const { return dir / (name + std::string(EXE_SUFFIX)); }
};

// Refuses the programs in `refused`, records every one judged.
struct ScriptedJudge {
    std::set<fs::path> refused;
    std::vector<fs::path> judged = {};
    ProgramJudge judge() {
        return [this](const std::string& program) -> Result<void> {
            judged.emplace_back(program);
            if (refused.contains(fs::path(program))) return fail(program + ": owner 65534");
            return {};
        };
    }
};

TEST(FindJudgedExecutable, ARefusedProgramIsPassedOverAndTheSearchGoesOn) {
    const TwoOnThePath two;
    ScriptedJudge script{{two.in(two.first)}};
    auto found = find_judged_executable(two.name, two.path, script.judge());
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_TRUE(fs::equivalent(**found, two.in(two.second))) << **found;
    EXPECT_EQ(script.judged.size(), 2u);

    // Everything refused: nothing starts, and the error names each one.
    ScriptedJudge none{{two.in(two.first), two.in(two.second)}};
    auto refused = find_judged_executable(two.name, two.path, none.judge());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "no " + two.name + " on the search path may start with the agent's rights: " +
                  two.in(two.first).string() + ": owner 65534; " + two.in(two.second).string() +
                  ": owner 65534");

    // Nothing there: none, and nothing judged.
    ScriptedJudge unused;
    auto missing = find_judged_executable(two.name + "-missing", two.path, unused.judge());
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);
    // A name with a folder is the one named: not searched for, not judged.
    auto named = find_judged_executable("sub/" + two.name, two.path, unused.judge());
    ASSERT_TRUE(named);
    EXPECT_EQ(*named, "sub/" + two.name);
    EXPECT_TRUE(unused.judged.empty());
}

TEST(FindJudgedExecutable, ARefusalIsNamedOnceInTheLog) {
    const TwoOnThePath two;
    test::LogCapture logs("platform");
    for (int search = 0; search < 3; ++search) {
        ScriptedJudge script{{two.in(two.first)}};
        ASSERT_TRUE(find_judged_executable(two.name, two.path, script.judge()));
    }
    const auto messages = logs.messages();
    EXPECT_EQ(std::count(messages.begin(), messages.end(),
                         "[tarnwick-agent] passed over on the search path: " +
                             two.in(two.first).string() + ": owner 65534"),
              1)
        << ::testing::PrintToString(messages);
}

}  // namespace
}  // namespace tarnwick::platform
