// Quoting of Windows command-line arguments.
#include "platform/win_command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarnwick::platform {
namespace {

TEST(WindowsArgumentQuoting, Table) {
    struct Case {
        const char* arg;
        const char* quoted;
    };
    const Case cases[] = {
        {"query", "query"},
        {"HKLM\\SOFTWARE\\Tarnwick\\Agent", "HKLM\\SOFTWARE\\Tarnwick\\Agent"},
        {"*S-1-5-18:(R,W)", "*S-1-5-18:(R,W)"},
        {"", "\"\""},
        {"C:\\Program Files\\Tarnwick", "\"C:\\Program Files\\Tarnwick\""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"a\"b", "\"a\\\"b\""},
        // Backslashes are literal unless a quote follows them.
        {"C:\\dir\\", "C:\\dir\\"},
        {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
        {"a\\\\\"b", "\"a\\\\\\\\\\\"b\""},
        {"a \\\\b", "\"a \\\\b\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
    }
}

// The program path follows the same rule as the arguments: it is quoted in the second call because
// of its space, and an empty argument list leaves no trailing space.
TEST(WindowsArgumentQuoting, CommandLineQuotesEachPartAndJoinsWithSpaces) {
    std::vector<std::string> args{"query", "HKLM\\SOFTWARE\\Tarnwick\\Agent", "/v", "Install Dir"};
    EXPECT_EQ(windows_command_line("C:\\Windows\\system32\\reg.exe", args),
              "C:\\Windows\\system32\\reg.exe query HKLM\\SOFTWARE\\Tarnwick\\Agent /v "
              "\"Install Dir\"");
    EXPECT_EQ(windows_command_line("C:\\Program Files\\x.exe", {}), "\"C:\\Program Files\\x.exe\"");
}

// With /S, cmd strips the first and the last quote after /C and leaves the rest alone. Inner
// quotes are therefore passed as they are; the backslash escapes of the quoting above would reach
// the command as literal text.
TEST(WindowsArgumentQuoting, CmdRunsTheTextBetweenTheOuterQuotesAsTyped) {
    EXPECT_EQ(cmd_run_arguments("echo hi"), "/S /C \"echo hi\"");
    EXPECT_EQ(cmd_run_arguments("echo \"a b\" & dir \"C:\\x\""),
              "/S /C \"echo \"a b\" & dir \"C:\\x\"\"");
    EXPECT_EQ(cmd_run_arguments(""), "/S /C \"\"");
}

}  // namespace
}  // namespace tarnwick::platform
