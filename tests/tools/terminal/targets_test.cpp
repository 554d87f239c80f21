// SSH targets, host brackets, Windows file names, shell labels, session labels and the
// range check of terminal dimensions.
#include "tools/terminal/targets.h"

#include <gtest/gtest.h>

namespace tarnwick::terminal {
namespace {

// Surrounding white space is cut, Unicode spaces included. The user ends at the first @, so
// `a@b@c` leaves the host `b@c`; root stands in when there is no @, not when the user in front of
// it is empty. A port that is no number or exceeds 65535 falls back to 22 but is still removed
// from the host, while 0 and a leading plus are accepted. An unbracketed host with several colons,
// such as `fe80::1`, is kept whole.
TEST(ParseSshTarget, Table) {
    struct Case {
        std::string target;
        SshTarget want;
    };
    const Case cases[] = {
        {"host1", {"root", "host1", 22}},
        {"ops@host1:2222", {"ops", "host1", 2222}},
        {"  ops@host1:2222 \t", {"ops", "host1", 2222}},
        {"\u00a0ops@host1:2222\u3000", {"ops", "host1", 2222}},
        {"host1:", {"root", "host1", 22}},
        {"host1:abc", {"root", "host1", 22}},
        {"host1:70000", {"root", "host1", 22}},
        {"host1:-5", {"root", "host1", 22}},
        {"host1:+", {"root", "host1", 22}},
        {"host1:+2222", {"root", "host1", 2222}},
        {"host1:0", {"root", "host1", 0}},
        {"host1:65535", {"root", "host1", 65535}},
        {"fe80::1", {"root", "fe80::1", 22}},
        {"[fe80::1]:2200", {"root", "fe80::1", 2200}},
        {"ops@[fe80::1]:2200", {"ops", "fe80::1", 2200}},
        {"[::1]", {"root", "::1", 22}},
        {"@host1", {"", "host1", 22}},
        {"ops@", {"ops", "", 22}},
        {"a@b@c", {"a", "b@c", 22}},
        {"", {"root", "", 22}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_ssh_target(c.target), c.want) << c.target;
}

// Brackets are removed as a pair. A lone `[` stays, because one character cannot be both the
// opening and the closing one.
TEST(StripHostBrackets, Table) {
    const std::pair<std::string, std::string> cases[] = {
        {"[::1]", "::1"}, {"[]", ""}, {"[", "["}, {"]", "]"}, {"host", "host"}, {"[a", "[a"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(strip_host_brackets(in), want) << in;
}

// Both slashes separate, and a trailing separator or `.` is ignored, so `dir\.` gives `dir`. A
// drive or a server and share is a root and no name: `C:pwsh.exe` gives `pwsh.exe`, but
// `\\server\share` gives nothing, like a path that ends in `..`.
TEST(WindowsFileName, Table) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"C:\\Tools\\pwsh.exe", "pwsh.exe"},
        {"C:/Tools/pwsh.exe", "pwsh.exe"},
        {"/usr/bin/bash", "bash"},
        {"bash", "bash"},
        {"dir\\", "dir"},
        {"dir\\.", "dir"},
        {"C:pwsh.exe", "pwsh.exe"},
        {"\\\\server\\share\\tools\\cmd.exe", "cmd.exe"},
        {"\\\\server\\share", std::nullopt},
        {"C:\\", std::nullopt},
        {"C:", std::nullopt},
        {"/", std::nullopt},
        {"a\\..", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(windows_file_name(in), want) << in;
}

// The label comes from a fixed set, so an unfamiliar path is reported as unknown and not echoed.
// The file name is lowercased and one final .exe dropped, which leaves `pwsh.exe.bak` unmatched.
// Kinds other than pty give unknown, whatever the shell.
TEST(ShellLabel, Table) {
    struct Case {
        std::string kind;
        std::string shell;
        std::string integrated;
        std::string want;
    };
    const Case cases[] = {
        {"pty", "", "pwsh", "pwsh"},
        {"pty", "C:\\Windows\\System32\\CMD.EXE", "pwsh", "cmd"},
        {"pty", "cmd", "pwsh", "cmd"},
        {"pty", "PWSH.EXE", "pwsh", "pwsh"},
        {"pty", "C:\\Program Files\\PowerShell\\7\\pwsh.exe", "pwsh", "pwsh"},
        {"pty", "powershell.exe", "pwsh", "powershell"},
        {"pty", "bash", "pwsh", "unknown"},
        {"pty", "C:\\", "pwsh", "unknown"},
        {"pty", "pwsh.exe.bak", "pwsh", "unknown"},
        // Where bash is the integrated shell, it is named, and an empty shell means it.
        {"pty", "", "bash", "bash"},
        {"pty", "/usr/bin/bash", "bash", "bash"},
        {"pty", "zsh", "bash", "unknown"},
        {"ssh", "pwsh", "pwsh", "unknown"},
        {"pwsh", "pwsh", "pwsh", "unknown"},
        {"bash", "", "bash", "unknown"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(shell_label(c.kind, c.shell, c.integrated), c.want) << c.kind << " " << c.shell;
}

// Unlike the shell label, this one keeps the file name's case and extension. A target without a
// file name, such as `C:\` or `..`, is shown as it was given, and an empty one gets the display
// name of the integrated shell.
TEST(PtySessionLabel, Table) {
    struct Case {
        std::string target;
        std::string integrated;
        std::string want;
    };
    const Case cases[] = {
        {"", "pwsh", "PowerShell"},
        {"", "bash", "bash"},
        {"C:\\Tools\\PWSH.exe", "pwsh", "PWSH.exe"},
        {"/bin/cat", "bash", "cat"},
        {"C:\\", "pwsh", "C:\\"},
        {"..", "bash", ".."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pty_session_label(c.target, c.integrated), c.want) << c.target;
}

}  // namespace
}  // namespace tarnwick::terminal
