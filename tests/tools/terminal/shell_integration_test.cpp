// Shell integration: the end-of-command marker scanner, launching the integrated shell with
// its script, writing the scripts, and a real bash with the carried rc script in a real pty.
#include "tools/terminal/shell_integration.h"
#include "support/posix_shell.h"

#include <gtest/gtest.h>

#include <regex>

#include "platform/pty_session.h"
#include "support/temp_dir.h"

namespace tarnwick::terminal {
namespace {

using platform::ShellIntegrationStyle;

/// A nonce as new_nonce makes them.
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef";

}  // namespace

// gtest finds this by argument-dependent lookup, so it has to stand in the namespace of
// `ExecEndMarker` itself and not in the unnamed one, which is why that one is closed above and
// reopened below.
void PrintTo(const ExecEndMarker& m, std::ostream* os) {
    *os << "{status " << (m.exit_status ? std::to_string(*m.exit_status) : "none") << ", end "
        << m.end << "}";
}

namespace {

// Expected values pair the status with `end`, the offset just past the terminator, counted from
// the start of the input. For "after text", 8 bytes of text, 11 up to the last digit and 1 for BEL
// give 20. A D without a status is a marker with an empty status, whereas a malformed or cut-off D
// is no marker. Other OSC sequences are skipped up to their own terminator, so a D in their text
// does not count; an ESC ends one just when a backslash follows it.
TEST(FindExecEndMarker, Table) {
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ExecEndMarker> expected;
    } cases[] = {
        {"bare D", "\x1b]633;D\x07", ExecEndMarker{std::nullopt, 8}},
        {"status 0", "\x1b]633;D;0\x07", ExecEndMarker{0, 10}},
        {"ST terminator", "\x1b]633;D;1\x1b\\", ExecEndMarker{1, 11}},
        {"after text", "output\r\n\x1b]633;D;127\x07more", ExecEndMarker{127, 20}},
        {"largest status", "\x1b]633;D;2147483647\x07", ExecEndMarker{2147483647, 19}},
        {"status too large", "\x1b]633;D;2147483648\x07", std::nullopt},
        {"no digits", "\x1b]633;D;\x07", std::nullopt},
        {"junk after digits", "\x1b]633;D;12x\x07", std::nullopt},
        {"ends inside", "\x1b]633;D;5", std::nullopt},
        {"ends after D", "\x1b]633;D", std::nullopt},
        {"lone ESC terminator", "\x1b]633;D;5\x1b", std::nullopt},
        {"other OSC skipped whole", "\x1b]0;title 633;D\x07\x1b]633;D;0\x07", ExecEndMarker{0, 26}},
        {"other OSC with ST skipped", "\x1b]2;\x1b]633;D;9\x1b\\\x1b]633;D;3\x07",
         ExecEndMarker{3, 25}},
        {"prompt marks alone", "\x1b]633;A\x07\x1b]633;B\x07", std::nullopt},
        {"first complete D wins", "\x1b]633;D;4\x07\x1b]633;D;5\x07", ExecEndMarker{4, 10}},
        {"broken D then good one", "\x1b]633;D;x\x07\x1b]633;D;6\x07", ExecEndMarker{6, 20}},
        {"unterminated other OSC", "\x1b]0;title", std::nullopt},
        {"unterminated other OSC before a D", "\x1b]0;title\x1b]633;D;0", std::nullopt},
        {"nonce field without a nonce asked for", "\x1b]633;D;0;" + std::string(NONCE) + "\x07",
         std::nullopt},
        {"empty", "", std::nullopt},
    };
    // Called without a nonce, the scanner accepts the plain form alone: a D with an extra nonce
    // field gives nothing.
    for (const auto& c : cases) EXPECT_EQ(find_exec_end_marker(c.bytes), c.expected) << c.name;
}

// With a nonce the status field keeps its place even when it is empty, so a marker without a
// status has two semicolons before the nonce. For status 0 the length is 8 bytes up to the second
// semicolon, 1 digit, 1 semicolon, 32 for the nonce and 1 for BEL, which makes 43. The nonce has
// to match in full, in the same case, with the terminator right behind it. A D that fails this is
// stepped over and the scan goes on, so in the "forged D" row the marker starting at 12 is found
// and ends at 55.
TEST(FindExecEndMarker, WithANonceOnlyAMarkerCarryingItCounts) {
    const std::string n(NONCE);
    // Differs from the nonce in its first digit alone, so a comparison that skipped the start
    // would be caught.
    const std::string other = "f" + n.substr(1);
    std::string upper = n;
    // The cast to unsigned char is needed because `std::toupper` is undefined for negative values
    // other than EOF. Digits stay as they are; the letters a to f change.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<ExecEndMarker> expected;
    } cases[] = {
        {"status and nonce", "\x1b]633;D;0;" + n + "\x07", ExecEndMarker{0, 43}},
        {"ST terminator", "\x1b]633;D;1;" + n + "\x1b\\", ExecEndMarker{1, 44}},
        {"no status", "\x1b]633;D;;" + n + "\x07", ExecEndMarker{std::nullopt, 42}},
        {"largest status", "\x1b]633;D;2147483647;" + n + "\x07", ExecEndMarker{2147483647, 52}},
        {"after text", "out\r\n\x1b]633;D;127;" + n + "\x07$ ", ExecEndMarker{127, 50}},
        {"nonce missing", "\x1b]633;D;0\x07", std::nullopt},
        {"bare D", "\x1b]633;D\x07", std::nullopt},
        {"no status, nonce missing", "\x1b]633;D;\x07", std::nullopt},
        {"no status, nonce missing, two separators", "\x1b]633;D;;\x07", std::nullopt},
        {"nonce without the status field", "\x1b]633;D;" + n + "\x07", std::nullopt},
        {"another nonce", "\x1b]633;D;0;" + other + "\x07", std::nullopt},
        {"nonce in other case", "\x1b]633;D;0;" + upper + "\x07", std::nullopt},
        {"part of the nonce", "\x1b]633;D;0;" + n.substr(0, 31) + "\x07", std::nullopt},
        {"more after the nonce", "\x1b]633;D;0;" + n + "0\x07", std::nullopt},
        {"another field after the nonce", "\x1b]633;D;0;" + n + ";x\x07", std::nullopt},
        {"status too large", "\x1b]633;D;2147483648;" + n + "\x07", std::nullopt},
        {"signed status", "\x1b]633;D;-1;" + n + "\x07", std::nullopt},
        {"ends before the terminator", "\x1b]633;D;0;" + n, std::nullopt},
        {"lone ESC terminator", "\x1b]633;D;0;" + n + "\x1b", std::nullopt},
        {"forged D then the shell's", "\x1b]633;D;0\x07zz\x1b]633;D;7;" + n + "\x07",
         ExecEndMarker{7, 55}},
        {"the shell's D then a forged one", "\x1b]633;D;;" + n + "\x07\x1b]633;D;3\x07",
         ExecEndMarker{std::nullopt, 42}},
        {"inside another OSC", "\x1b]0;\x1b]633;D;0;" + n + "\x07", std::nullopt},
        {"after another OSC", "\x1b]0;t\x07\x1b]633;D;0;" + n + "\x07", ExecEndMarker{0, 49}},
    };
    for (const auto& c : cases) EXPECT_EQ(find_exec_end_marker(c.bytes, n), c.expected) << c.name;
}

// Output arrives in chunks, so a reader may scan after any byte of a marker. Each proper prefix
// must give nothing, including the one that ends between the ESC and the backslash of ST.
TEST(FindExecEndMarker, AMarkerSplitAnywhereIsFoundOnlyWhole) {
    const std::string n(NONCE);
    for (const std::string& marker :
         {"\x1b]633;D;5;" + n + "\x1b\\", "\x1b]633;D;;" + n + "\x07"}) {
        for (std::size_t cut = 0; cut < marker.size(); ++cut)
            EXPECT_FALSE(find_exec_end_marker(marker.substr(0, cut), n)) << cut;
        // `value_or` turns a miss into a default marker, so a failure shows up as a wrong `end`
        // instead of an access to an empty optional. The 2 is the length of the text in front.
        EXPECT_EQ(find_exec_end_marker("ab" + marker, n).value_or(ExecEndMarker{}).end,
                  2 + marker.size());
    }
}

TEST(MarkerScan, OutputFullOfUnterminatedOpenersIsNoMarker) {
    // Each opener would be followed to the end of the data and stepped over by one byte if
    // the scan did not stop at the first unterminated one: quadratic, hours for this size.
    std::string hostile;
    while (hostile.size() < (4u << 20)) hostile += "\x1b]1;x\x1b]633;D;0;";
    // The data holds neither BEL nor ST, so no sequence in it is ever complete. The end marker
    // scan with and without a nonce and the search for a letter each have to give up quickly.
    EXPECT_FALSE(find_exec_end_marker(hostile));
    EXPECT_FALSE(find_exec_end_marker(hostile, NONCE));
    EXPECT_FALSE(has_osc633_marker(hostile, 'B'));
}

// A mark counts when its letter is followed directly by BEL or ST: `B;x` and `BB` are not B. As in
// the end marker scan, a mark inside another OSC sequence is part of that sequence's text, and an
// unterminated sequence hides whatever follows it.
TEST(Osc633Marker, IsFoundOnlyAsItsOwnSequence) {
    struct Case {
        const char* bytes;
        char letter;
        bool expected;
    } cases[] = {
        {"x\x1b]633;A\a", 'A', true},
        {"\x1b]0;title\a\x1b]633;A\x1b\\", 'A', true},
        {"\x1b]633;B\a", 'A', false},
        {"\x1b]0;633;A\a", 'A', false},
        {"\x1b]633;A", 'A', false},
        {"\x1b]633;A\a$ \x1b]633;B\a", 'B', true},
        {"\x1b]633;B\x1b\\", 'B', true},
        {"\x1b]633;B;x\a", 'B', false},
        {"\x1b]633;BB\a", 'B', false},
        {"\x1b]2;\x1b]633;B\a", 'B', false},
        {"\x1b]2;t\x1b\\\x1b]633;B\a", 'B', true},
        {"\x1b]633;B", 'B', false},
        {"\x1b]0;unterminated \x1b]633;B", 'B', false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(has_osc633_marker(c.bytes, c.letter), c.expected)
            << c.letter << " in " << testing::PrintToString(std::string(c.bytes));
    // The prompt marker is the letter A; B alone does not count.
    EXPECT_TRUE(has_prompt_marker("x\x1b]633;A\a"));
    EXPECT_FALSE(has_prompt_marker("\x1b]633;B\a"));
}

// The folder, the case and an .exe ending make no difference, but the remaining name has to match
// completely: powershell is not pwsh, and sh is not bash.
TEST(ShellGetsIntegration, Table) {
    struct Case {
        const char* shell;
        const char* integrated;
        bool expected;
    } cases[] = {
        {"pwsh", "pwsh", true},
        {"PWSH.EXE", "pwsh", true},
        {"C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh", true},
        {"powershell", "pwsh", false},
        {"cmd", "pwsh", false},
        {"bash", "bash", true},
        {"/usr/bin/bash", "bash", true},
        {"sh", "bash", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_gets_integration(c.shell, c.integrated), c.expected) << c.shell;
}

// Inside PowerShell single quotes just the quote characters are special, so `$(x)` and the
// backtick stay as they are and each quote is doubled. PowerShell also takes the typographic
// quotes U+2018 and U+2019 as single quotes, so those are doubled too, each with itself.
TEST(PowershellLaunch, ScriptPathCannotChangeTheCommand) {
    EXPECT_EQ(powershell_single_quoted("C:\\plain\\a.ps1"), "'C:\\plain\\a.ps1'");
    EXPECT_EQ(powershell_single_quoted("C:\\it's $(x) `n\\a.ps1"), "'C:\\it''s $(x) `n\\a.ps1'");
    EXPECT_EQ(powershell_single_quoted("a\u2019b\u2018c"), "'a\u2019\u2019b\u2018\u2018c'");
    // The script is dot-sourced so that its definitions stay in the session, `-NoExit` keeps the
    // shell open afterwards, and the empty catch lets the shell start even when the script throws.
    EXPECT_EQ(integration_launch_args(ShellIntegrationStyle::PowerShell, "C:\\O'Neil\\s.ps1"),
              (std::vector<std::string>{"-NoExit", "-Command",
                                        "try { . 'C:\\O''Neil\\s.ps1' } catch {}"}));
    // For bash the path is an argument of its own, so its space needs no quoting. `-i` matters
    // because bash reads the `--rcfile` script in interactive shells.
    EXPECT_EQ(integration_launch_args(ShellIntegrationStyle::Bash, "/opt/x y/s.bash"),
              (std::vector<std::string>{"--noprofile", "--rcfile", "/opt/x y/s.bash", "-i"}));
}

TEST(IntegrationNonce, ThirtyTwoLowercaseHexDigitsAndFresh) {
    std::string a = new_nonce();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, new_nonce());
}

// A refusal must leave the command as it was: no added arguments and, in the first case, no nonce
// in the environment. The three cases go from a missing script, through the wrong shell, to the
// right shell with its script.
TEST(ApplyShellIntegration, OnlyForTheIntegratedShellWithItsScript) {
    test::TempDir dir;
    ShellCommand absent("pwsh", {});
    EXPECT_FALSE(apply_shell_integration(absent, "pwsh", dir.path(),
                                         ShellIntegrationStyle::PowerShell, "pwsh"));
    EXPECT_EQ(absent.args, std::vector<std::string>{"pwsh"});
    EXPECT_FALSE(absent.lookup_env(NONCE_ENV));

    // From here on the script exists, so the next refusal can come from the shell's name alone.
    ASSERT_TRUE(write_shell_integration_script(dir.path(), ShellIntegrationStyle::PowerShell));
    ShellCommand other("powershell", {});
    EXPECT_FALSE(apply_shell_integration(other, "powershell", dir.path(),
                                         ShellIntegrationStyle::PowerShell, "pwsh"));
    EXPECT_EQ(other.args.size(), 1u);

    ShellCommand pwsh("PWSH.EXE", {});
    const auto nonce = apply_shell_integration(pwsh, "PWSH.EXE", dir.path(),
                                               ShellIntegrationStyle::PowerShell, "pwsh");
    ASSERT_TRUE(nonce);
    // The command names the script by its absolute path, so it does not depend on the folder the
    // shell starts in.
    auto script = std::filesystem::absolute(dir / std::string(POWERSHELL_SCRIPT_NAME));
    // The program keeps the spelling the caller gave, although the name was matched without regard
    // to case.
    EXPECT_EQ(pwsh.args,
              (std::vector<std::string>{"PWSH.EXE", "-NoExit", "-Command",
                                        "try { . '" + script.string() + "' } catch {}"}));
    EXPECT_TRUE(std::regex_match(*nonce, std::regex("[0-9a-f]{32}")));
    EXPECT_EQ(pwsh.lookup_env(NONCE_ENV), nonce) << "the shell is given the nonce handed back";
}

TEST(WriteShellIntegrationScript, WritesAndReplacesTheScripts) {
    test::TempDir root;
    auto dir = root / "scripts/shell-integration";
    std::filesystem::create_directories(dir);
    // The old PowerShell script is in place before a call that asks for the Bash style. That the
    // checks below find it replaced shows that one call writes both scripts, and the style just
    // selects which path is returned.
    test::write_file(dir / std::string(POWERSHELL_SCRIPT_NAME), "stale");
    auto written = write_shell_integration_script(dir, ShellIntegrationStyle::Bash);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, dir / std::string(BASH_SCRIPT_NAME));
    std::string ps1 = test::read_file(dir / std::string(POWERSHELL_SCRIPT_NAME));
    EXPECT_EQ(ps1, SHELL_INTEGRATION_PS1);
    // The script is written with bare line feeds, and the next check pins a line whose tab
    // indentation survived.
    EXPECT_EQ(ps1.find('\r'), std::string::npos);
    EXPECT_NE(ps1.find("\n\treturn\n"), std::string::npos);
    EXPECT_EQ(test::read_file(*written), SHELL_INTEGRATION_BASH);

    // Neither `new` nor `folder` exists yet, so the writer has to create the whole path.
    auto fresh = root / "new/folder";
    EXPECT_EQ(write_shell_integration_script(fresh, ShellIntegrationStyle::PowerShell),
              fresh / std::string(POWERSHELL_SCRIPT_NAME));
}

// A regular file stands where a parent folder is needed, so creating the folder fails for any
// user, even one whom permission bits would not stop.
TEST(WriteShellIntegrationScript, UnwritableFolderGivesNothing) {
    test::TempDir root;
    test::write_file(root / "file", "x");
    EXPECT_FALSE(write_shell_integration_script(root / "file" / "sub"));
}

// A real bash with the carried rc script, its output read from a real pty.
class IntegratedBash : public ::testing::Test {
  protected:
    // Each test gets its own shell, with an empty home so that no personal start-up file is read.
    // The test bodies use `session_` and `nonce_` unchecked; that holds because gtest does not run
    // a body after a fatal failure or a skip in here. Waiting for the B mark makes sure the first
    // prompt is drawn before anything is typed.
    void SetUp() override {
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        ASSERT_TRUE(write_shell_integration_script(scripts_.path(), ShellIntegrationStyle::Bash));
        ShellCommand cmd("bash");
        cmd.set_env("HOME", home_.path().string());
        cmd.set_env("HISTFILE", test::null_device());
        const auto nonce = apply_shell_integration(cmd, "bash", scripts_.path(),
                                                   ShellIntegrationStyle::Bash, "bash");
        ASSERT_TRUE(nonce);
        nonce_ = *nonce;
        session_ = test::PtySession::start(cmd);
        ASSERT_TRUE(session_);
        ASSERT_TRUE(session_->read_until_contains("\x1b]633;B\x07")) << session_->output;
    }

    // Runs one command line and returns the end marker that follows it.
    std::optional<ExecEndMarker> run(const std::string& line, std::string* output = nullptr) {
        // Output accumulates over the whole session, so the scan starts at what is there now;
        // otherwise the marker of an earlier command would be found again.
        std::size_t from = session_->output.size();
        session_->write(line + "\r");
        // The result of the wait is not needed: on a timeout the scan below finds no marker and
        // the caller gets an empty optional.
        session_->read_until([&](const std::string& out) {
            return find_exec_end_marker(std::string_view(out).substr(from), nonce_).has_value();
        });
        // The view is taken after reading has finished, because appending to `output` may move its
        // storage. The tail also holds the echoed command line, and the returned `end` counts from
        // `from`, not from the start of the output.
        std::string_view tail = std::string_view(session_->output).substr(from);
        if (output) *output = std::string(tail);
        return find_exec_end_marker(tail, nonce_);
    }

    // Members are destroyed in reverse order, so the session goes before the two folders its shell
    // uses. Keep `session_` last.
    test::TempDir scripts_;
    test::TempDir home_;
    std::string nonce_;
    std::optional<test::PtySession> session_;
};

TEST_F(IntegratedBash, NoEndMarkerBeforeTheFirstPrompt) {
    std::string_view out = session_->output;
    // The A mark starts the first prompt. What comes before it is start-up output, in which no
    // command has ended yet.
    auto first_prompt = out.find("\x1b]633;A\x07");
    ASSERT_NE(first_prompt, std::string_view::npos);
    EXPECT_FALSE(find_exec_end_marker(out.substr(0, first_prompt)));
    EXPECT_NE(out.find("\x1b]633;P;IsWindows=False\x07"), std::string_view::npos);
}

TEST_F(IntegratedBash, EndMarkerCarriesTheStatus) {
    // `exit_status` is itself optional, so a missing marker compares unequal to 0 instead of
    // passing as success.
    EXPECT_EQ(run("true").value_or(ExecEndMarker{}).exit_status, 0);
    auto failed = run("false");
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->exit_status);
    EXPECT_NE(*failed->exit_status, 0);
    // The parentheses run `exit` in a subshell, which sets the status without ending the shell
    // under test.
    EXPECT_EQ(run("(exit 7)").value_or(ExecEndMarker{}).exit_status, 7);
    // An empty line ran nothing: D without a status.
    auto empty = run("");
    // Two levels of optional: the marker has to be there, and its status has to be absent.
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->exit_status);
}

// Checks the raw bytes rather than the parsed marker. After the empty line the status field is
// empty but its semicolon stays, as the scanner requires when it is given a nonce.
TEST_F(IntegratedBash, EndMarkerCarriesTheNonce) {
    std::string out;
    ASSERT_TRUE(run("(exit 7)", &out));
    EXPECT_NE(out.find("\x1b]633;D;7;" + nonce_ + "\x07"), std::string::npos) << out;
    ASSERT_TRUE(run("", &out));
    EXPECT_NE(out.find("\x1b]633;D;;" + nonce_ + "\x07"), std::string::npos) << out;
}

TEST_F(IntegratedBash, AnEndMarkerPrintedByTheCommandIsNotItsEnd) {
    std::string out;
    // C++ passes `\e` and `\a` on as plain characters and bash's printf turns them into ESC and
    // BEL, so the echoed command line holds no real sequence and just the printed text forms a
    // marker. The subshell then sets 7, which tells the real end from the printed 0.
    auto marker = run("printf '\\e]633;D;0\\a'; (exit 7)", &out);
    ASSERT_TRUE(marker) << out;
    EXPECT_EQ(marker->exit_status, 7) << out;
    // Without the nonce the printed one would have been taken for the end.
    EXPECT_EQ(find_exec_end_marker(out).value_or(ExecEndMarker{}).exit_status, 0) << out;
}

TEST_F(IntegratedBash, CommandStartCarriesEscapedLineAndNonce) {
    std::string out;
    ASSERT_TRUE(run("echo 'a;b\\c'", &out));
    // The E mark carries the command line with its special characters escaped: a semicolon, which
    // would end the field, becomes `\x3b`, and a backslash becomes `\x5c`. So `a;b\c` is sent as
    // `a\x3bb\x5cc`. The nonce follows, then directly the C mark.
    EXPECT_NE(out.find("\x1b]633;E;echo 'a\\x3bb\\x5cc';" + nonce_ + "\x07\x1b]633;C\x07"),
              std::string::npos)
        << out;
    // The literal is split after `\x07` because a hex escape takes in every hex digit that
    // follows, and `a` is one. The pty turns the line feed of `echo` into CR LF.
    EXPECT_NE(out.find("\x1b]633;C\x07"
                       "a;b\\c\r\n"),
              std::string::npos)
        << out;
}

TEST_F(IntegratedBash, NonceDoesNotReachCommands) {
    std::string out;
    // The shell receives the nonce through its environment, so commands would inherit it if it
    // stayed exported. With no match `grep -c` prints 0 and exits with 1, and a pipeline has the
    // status of its last command; both are checked.
    auto marker = run("env | grep -c TARNWICK_NONCE", &out);
    ASSERT_TRUE(marker);
    EXPECT_NE(out.find("\x1b]633;C\x07"
                       "0\r\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(marker->exit_status, 1);
}

TEST_F(IntegratedBash, InterruptEndsTheCommand) {
    std::size_t from = session_->output.size();
    session_->write("sleep 100\r");
    // Ctrl+C at the prompt would just discard the typed line, so the test first waits for the C
    // mark that announces the command.
    ASSERT_TRUE(session_->read_until_contains("\x1b]633;C\x07", from));
    auto ended = [&](const std::string& out) {
        return find_exec_end_marker(std::string_view(out).substr(from), nonce_).has_value();
    };
    // C comes just before the command starts; a Ctrl+C that arrives before sleep runs is
    // lost, so press it again, as a person would.
    auto deadline = std::chrono::steady_clock::now() + test::PTY_WAIT;
    // Each round sends one Ctrl+C and gives the shell up to 200 ms to answer. A surplus press does
    // no harm, since the scan returns the first end marker after `from`.
    while (!ended(session_->output) && std::chrono::steady_clock::now() < deadline) {
        session_->write("\x03");
        session_->read_until(ended, std::chrono::milliseconds(200));
    }
    auto marker = find_exec_end_marker(std::string_view(session_->output).substr(from), nonce_);
    ASSERT_TRUE(marker) << session_->output;
    // 128 plus 2, the number of SIGINT, is how bash reports a command ended by Ctrl+C.
    EXPECT_EQ(marker->exit_status, 130);
}

// A bash that was given no nonce sends its end markers without a nonce field.
TEST(IntegratedBashWithoutNonce, EndMarkersKeepTheirPlainForm) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::TempDir scripts;
    test::TempDir home;
    const auto script = write_shell_integration_script(scripts.path(), ShellIntegrationStyle::Bash);
    ASSERT_TRUE(script);
    ShellCommand cmd("bash");
    cmd.set_env("HOME", home.path().string());
    // The arguments are added by hand instead of through `apply_shell_integration`, which would
    // also put a nonce into the environment.
    for (auto& a : integration_launch_args(ShellIntegrationStyle::Bash, *script))
        cmd.arg(std::move(a));
    auto session = test::PtySession::start(cmd);
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->read_until_contains("\x1b]633;B\x07")) << session->output;
    const std::size_t from = session->output.size();
    // A command, then an empty line, which runs nothing.
    session->write("(exit 7)\r\r");
    // The bare D belongs to the empty line, the second of the two. It cannot match `D;7`, so once
    // it appears both end markers are in the output.
    ASSERT_TRUE(session->read_until_contains("\x1b]633;D\x07", from)) << session->output;
    const std::string_view out = std::string_view(session->output).substr(from);
    EXPECT_NE(out.find("\x1b]633;D;7\x07"), std::string_view::npos) << session->output;
    // Two markers follow `from`, and the scanner returns the first, that of the subshell.
    EXPECT_EQ(find_exec_end_marker(out).value_or(ExecEndMarker{}).exit_status, 7);
}

}  // namespace
}  // namespace tarnwick::terminal
