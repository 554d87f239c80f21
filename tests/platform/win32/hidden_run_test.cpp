// The runner of Windows' own console programs, and argument quoting as the system reads it.
#include "platform/win32/hidden_run.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/win32/win32_support.h"
#include "platform/win_command_line.h"

namespace tarnwick::platform::win32 {
namespace {

// The system's own parser does the splitting, so the quoting is checked against what a started
// program would really see. It returns its pointers and strings as one block, which a single
// LocalFree releases.
std::vector<std::string> split_like_windows(const std::string& line) {
    int argc = 0;
    LPWSTR* argv = ::CommandLineToArgvW(to_wide(line).c_str(), &argc);
    std::vector<std::string> out;
    for (int i = 0; i < argc; ++i) out.push_back(to_utf8(argv[i]));
    ::LocalFree(argv);
    return out;
}

TEST(WindowsCommandLine, CommandLineToArgvWReadsEveryArgumentBack) {
    const std::vector<std::string> args{
        "plain",
        "",
        "two words",
        "tab\there",
        "say \"hi\"",
        "C:\\dir\\",
        "C:\\my dir\\",
        "a\\\\\"b",
        "\\\\server\\share",
        "trailing\\\\",
        "*S-1-5-18:(R,W)",
        "\xC3\xBC\xC3\x9F",
    };
    auto back = split_like_windows(windows_command_line("C:\\Program Files\\x\\y.exe", args));
    // The program comes back as argument 0, so args[i] is found at i + 1.
    ASSERT_EQ(back.size(), args.size() + 1);
    EXPECT_EQ(back[0], "C:\\Program Files\\x\\y.exe");
    for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << i;
}

TEST(HiddenRun, CapturesOutputAndExitCode) {
    auto ok = run_hidden(system_program(L"cmd.exe"), {"/c", "echo", "hello"});
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->exit_code, 0u);
    EXPECT_NE(ok->output.find("hello"), std::string::npos) << ok->output;

    // A non-zero exit code is still a successful run: it arrives in exit_code, not as an error.
    auto failing = run_hidden(system_program(L"cmd.exe"), {"/c", "exit", "3"});
    ASSERT_TRUE(failing) << failing.error().message;
    EXPECT_EQ(failing->exit_code, 3u);
}

TEST(HiddenRun, MissingProgramIsAnError) {
    auto r = run_hidden(system_program(L"tarnwick-no-such-program.exe"), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::NotFound) << r.error().message;
    EXPECT_NE(r.error().message.find("(os error 2)"), std::string::npos) << r.error().message;
}

TEST(HiddenRun, SystemProgramIsInTheSystemFolder) {
    std::wstring reg = system_program(L"reg.exe");
    // The tail compared below, a backslash and reg.exe, is 8 characters, so the path must be
    // longer to name a folder.
    EXPECT_GT(reg.size(), 8u);
    EXPECT_EQ(reg.substr(reg.size() - 8), L"\\reg.exe");
    EXPECT_NE(::GetFileAttributesW(reg.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace tarnwick::platform::win32
