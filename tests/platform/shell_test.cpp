// Environment files in the /etc/environment form.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

using Vars = std::vector<EnvironmentVariable>;

// The edge cases fix the rules: a line splits at its first "=", so OPTS=a=b=c keeps "a=b=c";
// quotes go only as a pair, so an unclosed one stays in the value; a bad line is skipped without
// ending the parse; and the last line counts without a newline.
TEST(EnvironmentFile, ParseTable) {
    struct Case {
        const char* name;
        std::string text;
        Vars expected;
    } cases[] = {
        {"plain pairs in order", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        {"comments, blanks, CRLF",
         "# note\n\n  \r\nPATH=/usr/bin:/bin\r\n",
         {{"PATH", "/usr/bin:/bin"}}},
        {"export prefix", "export LANG=C.UTF-8\n", {{"LANG", "C.UTF-8"}}},
        {"matching quotes removed",
         "A=\"x y\"\nB='z'\nC=\"open\n",
         {{"A", "x y"}, {"B", "z"}, {"C", "\"open"}}},
        {"empty value kept", "EMPTY=\n", {{"EMPTY", ""}}},
        {"value keeps further equals", "OPTS=a=b=c\n", {{"OPTS", "a=b=c"}}},
        {"invalid names skipped", "1X=a\nBAD NAME=b\n=c\nno_equals\nGOOD_1=d", {{"GOOD_1", "d"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_environment_file(c.text), c.expected) << c.name;
}

TEST(EnvironmentFile, ReadsFileOrNothing) {
    test::TempDir dir;
    test::write_file(dir / "environment", "X=1\n");
    EXPECT_EQ(read_environment_file(dir / "environment"), (Vars{{"X", "1"}}));
    // A missing file gives the same empty list as one without variables, so a caller cannot tell
    // them apart by the result.
    EXPECT_TRUE(read_environment_file(dir / "missing").empty());
}

}  // namespace
}  // namespace tarnwick::platform
