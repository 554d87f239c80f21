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

}  // namespace

void PrintTo(const ExecEndMarker& m, std::ostream* os) {
    *os << "{status " << (m.exit_status ? std::to_string(*m.exit_status) : "none") << ", end "
        << m.end << "}";
}

namespace {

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
        {"empty", "", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_exec_end_marker(c.bytes), c.expected) << c.name;
}

TEST(PromptMarker, IsFoundOnlyAsItsOwnSequence) {
    EXPECT_TRUE(has_prompt_marker("x\x1b]633;A\a"));
    EXPECT_TRUE(has_prompt_marker("\x1b]0;title\a\x1b]633;A\x1b\\"));
    EXPECT_FALSE(has_prompt_marker("\x1b]633;B\a"));
    EXPECT_FALSE(has_prompt_marker("\x1b]0;633;A\a"));
    EXPECT_FALSE(has_prompt_marker("\x1b]633;A"));
}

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

TEST(PowershellLaunch, ScriptPathCannotChangeTheCommand) {
    EXPECT_EQ(powershell_single_quoted("C:\\plain\\a.ps1"), "'C:\\plain\\a.ps1'");
    EXPECT_EQ(powershell_single_quoted("C:\\it's $(x) `n\\a.ps1"), "'C:\\it''s $(x) `n\\a.ps1'");
    EXPECT_EQ(powershell_single_quoted("a\u2019b\u2018c"), "'a\u2019\u2019b\u2018\u2018c'");
    EXPECT_EQ(integration_launch_args(ShellIntegrationStyle::PowerShell, "C:\\O'Neil\\s.ps1"),
              (std::vector<std::string>{"-NoExit", "-Command",
                                        "try { . 'C:\\O''Neil\\s.ps1' } catch {}"}));
    EXPECT_EQ(integration_launch_args(ShellIntegrationStyle::Bash, "/opt/x y/s.bash"),
              (std::vector<std::string>{"--noprofile", "--rcfile", "/opt/x y/s.bash", "-i"}));
}

TEST(IntegrationNonce, ThirtyTwoLowercaseHexDigitsAndFresh) {
    std::string a = new_nonce();
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}"))) << a;
    EXPECT_NE(a, new_nonce());
}

TEST(ApplyShellIntegration, OnlyForTheIntegratedShellWithItsScript) {
    test::TempDir dir;
    ShellCommand absent("pwsh", {});
    EXPECT_FALSE(apply_shell_integration(absent, "pwsh", dir.path(),
                                         ShellIntegrationStyle::PowerShell, "pwsh"));
    EXPECT_EQ(absent.args, std::vector<std::string>{"pwsh"});
    EXPECT_FALSE(absent.lookup_env(NONCE_ENV));

    ASSERT_TRUE(write_shell_integration_script(dir.path(), ShellIntegrationStyle::PowerShell));
    ShellCommand other("powershell", {});
    EXPECT_FALSE(apply_shell_integration(other, "powershell", dir.path(),
                                         ShellIntegrationStyle::PowerShell, "pwsh"));
    EXPECT_EQ(other.args.size(), 1u);

    ShellCommand pwsh("PWSH.EXE", {});
    EXPECT_TRUE(apply_shell_integration(pwsh, "PWSH.EXE", dir.path(),
                                        ShellIntegrationStyle::PowerShell, "pwsh"));
    auto script = std::filesystem::absolute(dir / std::string(POWERSHELL_SCRIPT_NAME));
    EXPECT_EQ(pwsh.args,
              (std::vector<std::string>{"PWSH.EXE", "-NoExit", "-Command",
                                        "try { . '" + script.string() + "' } catch {}"}));
    auto nonce = pwsh.lookup_env(NONCE_ENV);
    ASSERT_TRUE(nonce);
    EXPECT_TRUE(std::regex_match(*nonce, std::regex("[0-9a-f]{32}")));
}

TEST(WriteShellIntegrationScript, WritesAndReplacesTheScripts) {
    test::TempDir root;
    auto dir = root / "scripts/shell-integration";
    std::filesystem::create_directories(dir);
    test::write_file(dir / std::string(POWERSHELL_SCRIPT_NAME), "stale");
    auto written = write_shell_integration_script(dir, ShellIntegrationStyle::Bash);
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, dir / std::string(BASH_SCRIPT_NAME));
    std::string ps1 = test::read_file(dir / std::string(POWERSHELL_SCRIPT_NAME));
    EXPECT_EQ(ps1, SHELL_INTEGRATION_PS1);
    EXPECT_EQ(ps1.find('\r'), std::string::npos);
    EXPECT_NE(ps1.find("\n\treturn\n"), std::string::npos);
    EXPECT_EQ(test::read_file(*written), SHELL_INTEGRATION_BASH);

    auto fresh = root / "new/folder";
    EXPECT_EQ(write_shell_integration_script(fresh, ShellIntegrationStyle::PowerShell),
              fresh / std::string(POWERSHELL_SCRIPT_NAME));
}

TEST(WriteShellIntegrationScript, UnwritableFolderGivesNothing) {
    test::TempDir root;
    test::write_file(root / "file", "x");
    EXPECT_FALSE(write_shell_integration_script(root / "file" / "sub"));
}

// A real bash with the carried rc script, its output read from a real pty.
class IntegratedBash : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        ASSERT_TRUE(write_shell_integration_script(scripts_.path(), ShellIntegrationStyle::Bash));
        ShellCommand cmd("bash");
        cmd.set_env("HOME", home_.path().string());
        cmd.set_env("HISTFILE", test::null_device());
        ASSERT_TRUE(apply_shell_integration(cmd, "bash", scripts_.path(),
                                            ShellIntegrationStyle::Bash, "bash"));
        nonce_ = cmd.lookup_env(NONCE_ENV).value_or("");
        session_ = test::PtySession::start(cmd);
        ASSERT_TRUE(session_);
        ASSERT_TRUE(session_->read_until_contains("\x1b]633;B\x07")) << session_->output;
    }

    // Runs one command line and returns the end marker that follows it.
    std::optional<ExecEndMarker> run(const std::string& line, std::string* output = nullptr) {
        std::size_t from = session_->output.size();
        session_->write(line + "\r");
        session_->read_until([&](const std::string& out) {
            return find_exec_end_marker(std::string_view(out).substr(from)).has_value();
        });
        std::string_view tail = std::string_view(session_->output).substr(from);
        if (output) *output = std::string(tail);
        return find_exec_end_marker(tail);
    }

    test::TempDir scripts_;
    test::TempDir home_;
    std::string nonce_;
    std::optional<test::PtySession> session_;
};

TEST_F(IntegratedBash, NoEndMarkerBeforeTheFirstPrompt) {
    std::string_view out = session_->output;
    auto first_prompt = out.find("\x1b]633;A\x07");
    ASSERT_NE(first_prompt, std::string_view::npos);
    EXPECT_FALSE(find_exec_end_marker(out.substr(0, first_prompt)));
    EXPECT_NE(out.find("\x1b]633;P;IsWindows=False\x07"), std::string_view::npos);
}

TEST_F(IntegratedBash, EndMarkerCarriesTheStatus) {
    EXPECT_EQ(run("true").value_or(ExecEndMarker{}).exit_status, 0);
    auto failed = run("false");
    ASSERT_TRUE(failed);
    ASSERT_TRUE(failed->exit_status);
    EXPECT_NE(*failed->exit_status, 0);
    EXPECT_EQ(run("(exit 7)").value_or(ExecEndMarker{}).exit_status, 7);
    // An empty line ran nothing: D without a status.
    auto empty = run("");
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->exit_status);
}

TEST_F(IntegratedBash, CommandStartCarriesEscapedLineAndNonce) {
    std::string out;
    ASSERT_TRUE(run("echo 'a;b\\c'", &out));
    EXPECT_NE(out.find("\x1b]633;E;echo 'a\\x3bb\\x5cc';" + nonce_ + "\x07\x1b]633;C\x07"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\x1b]633;C\x07"
                       "a;b\\c\r\n"),
              std::string::npos)
        << out;
}

TEST_F(IntegratedBash, NonceDoesNotReachCommands) {
    std::string out;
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
    ASSERT_TRUE(session_->read_until_contains("\x1b]633;C\x07", from));
    auto ended = [&](const std::string& out) {
        return find_exec_end_marker(std::string_view(out).substr(from)).has_value();
    };
    // C comes just before the command starts; a Ctrl+C that arrives before sleep runs is
    // lost, so press it again, as a person would.
    auto deadline = std::chrono::steady_clock::now() + test::PTY_WAIT;
    while (!ended(session_->output) && std::chrono::steady_clock::now() < deadline) {
        session_->write("\x03");
        session_->read_until(ended, std::chrono::milliseconds(200));
    }
    auto marker = find_exec_end_marker(std::string_view(session_->output).substr(from));
    ASSERT_TRUE(marker) << session_->output;
    EXPECT_EQ(marker->exit_status, 130);
}

}  // namespace
}  // namespace tarnwick::terminal
