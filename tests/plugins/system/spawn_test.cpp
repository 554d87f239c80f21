// The platform-neutral part of ending processes: the taskkill and tasklist arguments, the
// reading of tasklist output, the judging of a helper program's outcome and the refusal of
// pid 0.
#include "plugins/system/spawn.h"

#include <gtest/gtest.h>

#include <string>

#include "support/posix_shell.h"

namespace tarnwick {
namespace {

// Checks the exact argument order, since the vectors are compared element by element. /T is
// present with and without force, and force only puts /F in front. The last pid is the largest
// 32-bit unsigned value, which would print as -1 if it passed through a signed int on the way.
TEST(TaskkillArgs, Table) {
    struct Case {
        std::uint32_t pid;
        bool force;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {4242, false, {"/T", "/PID", "4242"}},
        {4242, true, {"/F", "/T", "/PID", "4242"}},
        {4294967295u, true, {"/F", "/T", "/PID", "4294967295"}},
    };
    for (const auto& c : cases) EXPECT_EQ(taskkill_args(c.pid, c.force), c.args) << c.pid;
}

// The name stays one argument even with a space in it, and no quotes are added at this stage.
TEST(TaskkillNameArgs, Table) {
    EXPECT_EQ(taskkill_name_args("chrome.exe", true),
              (std::vector<std::string>{"/F", "/IM", "chrome.exe"}));
    EXPECT_EQ(taskkill_name_args("my app.exe", false),
              (std::vector<std::string>{"/IM", "my app.exe"}));
}

// The whole filter expression is a single argument. /NH drops the header row and /FO CSV selects
// the quoted form that parse_tasklist_csv reads.
TEST(TasklistFilterArgs, NamesTheImage) {
    EXPECT_EQ(tasklist_filter_args("node.exe"),
              (std::vector<std::string>{"/FI", "IMAGENAME eq node.exe", "/NH", "/FO", "CSV"}));
}

// A match needs the whole first field of some line, after trimming blanks and quotes and ignoring
// case: "chrome" does not match "CHROME.EXE". A last line without a newline still counts.
TEST(ParseTasklistCsv, Table) {
    const std::string row = "\"CHROME.EXE\",\"4242\",\"Console\",\"1\",\"12,345 K\"\r\n";
    struct Case {
        std::string output;
        std::string name;
        bool found;
    };
    const Case cases[] = {
        {row, "chrome.exe", true},
        {row, "chrome", false},
        {"INFO: No tasks are running which match the specified criteria.\r\n", "chrome.exe", false},
        {"  \"node.exe\"  ,\"1\"\n", "NODE.EXE", true},
        {"node.exe\n", "node.exe", true},
        {"", "node.exe", false},
        {"\"a.exe\",\"1\"\n\"b.exe\",\"2\"", "b.exe", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_tasklist_csv(c.output, c.name), c.found) << c.output << " / " << c.name;
}

TEST(ExitStatusText, HexForTheTopBit) {
    EXPECT_EQ(exit_status_text(1), "exit code: 1");
    // As an int this value is negative (-1073741819), so the text switches to hex to keep the code
    // recognisable.
    EXPECT_EQ(exit_status_text(static_cast<int>(0xC0000005u)), "exit code: 0xc0000005");
}

TEST(RunHiddenCommand, JudgesTheOutcome) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    // The label "taskkill" is passed apart from the program, so a shell script can play any
    // outcome while the messages still carry the label.
    auto run = [](std::string script) {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", std::move(script)};
        return run_hidden_command("taskkill", std::move(options));
    };
    EXPECT_TRUE(run("echo fine; exit 0"));
    // Stdout is not quoted in the error; with nothing on stderr the text falls back to the exit
    // code.
    auto quiet = run("echo only stdout; exit 1");
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().text(), "taskkill exited with exit code: 1");
    // Stderr text replaces the exit code in the message, trimmed of its leading blanks and its
    // trailing CR LF.
    auto said = run("printf '  ERROR: not found.\\r\\n' >&2; exit 128");
    ASSERT_FALSE(said);
    EXPECT_EQ(said.error().text(), "taskkill: ERROR: not found.");

    platform::SpawnOptions missing;
    missing.program = "tarnwick-no-such-program";
    auto absent = run_hidden_command("taskkill", std::move(missing));
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().kind, ErrorKind::NotFound);
    // Only the prefix is compared, because the rest of the text is not fixed here.
    EXPECT_TRUE(absent.error().text().starts_with("taskkill: ")) << absent.error().text();
}

TEST(KillProcessTree, RefusesPidZero) {
    // Force must make no difference: the refusal comes first in both modes.
    for (bool force : {false, true}) {
        auto r = kill_process_tree(0, force);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, ErrorKind::InvalidInput);
        EXPECT_EQ(r.error().text(),
                  "refusing pid 0: on unix that is the caller's own process group");
    }
}

}  // namespace
}  // namespace tarnwick
