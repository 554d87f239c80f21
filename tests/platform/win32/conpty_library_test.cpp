// Which library serves the pseudo console: a conpty.dll beside the program that exports all
// three functions and passes the rule for code, else kernel32.dll; a conpty.dll elsewhere (the
// working folder) or in a folder other accounts may change is never loaded. Each case runs a copy
// of this program from a folder of its own, since the choice is made once per process.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/pty.h"
#include "support/temp_dir.h"
#include "support/win32/access_entries.h"

#ifndef TARNWICK_FAKE_CONPTY_DIR
#error "TARNWICK_FAKE_CONPTY_DIR must name the folder of the stand-in conpty DLLs"
#endif

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* HELPER_ENV = "TARNWICK_CONPTY_TEST_HELPER";

// Helper: opens a console and reports which library served it.
TEST(ConPtyLibraryHelper, Report) {
    const char* role = std::getenv(HELPER_ENV);
    if (role == nullptr) GTEST_SKIP() << "helper";
    auto pair = open_console_pair(ConsoleSize{});
    ASSERT_TRUE(pair) << pair.error().text();
    wchar_t mark[16] = {};
    bool fake = ::GetEnvironmentVariableW(L"TARNWICK_FAKE_CONPTY", mark, 16) > 0;
    std::printf("SERVED-BY %s\n", fake ? "conpty.dll" : "kernel32.dll");
    std::fflush(stdout);
}

/// Runs a copy of this program from `dir` (with `cwd` as working folder) and returns which
/// library served its console.
std::string served_by(const fs::path& dir, const fs::path& cwd) {
    fs::copy_file(executable_path().value(), dir / "helper.exe");
    SpawnOptions opts;
    opts.program = (dir / "helper.exe").string();
    opts.args = {"--gtest_filter=ConPtyLibraryHelper.Report"};
    opts.set_env(HELPER_ENV, "report");
    opts.cwd = cwd;
    opts.stdout_mode = StdioMode::Pipe;
    auto r = run_capture(opts, 60s);
    if (!r) return "run failed: " + r.error().text();
    auto at = r->output.find("SERVED-BY ");
    if (at == std::string::npos) return "no report: " + r->output;
    return r->output.substr(at + 10, r->output.find_first_of("\r\n", at) - at - 10);
}

fs::path fake(const char* name) {
    std::string dir = TARNWICK_FAKE_CONPTY_DIR;
    // The build names the folder by its path on the build machine; under wine a path from /
    // is reached through drive Z:.
    if (dir.starts_with("/")) dir = "Z:" + dir;
    return fs::path(dir) / name;
}

TEST(ConPtyLibrary, FullConptyDllBesideTheProgramIsUsed) {
    test::TempDir dir;
    fs::copy_file(fake("conpty-full.dll"), dir / "conpty.dll");
    EXPECT_EQ(served_by(dir.path(), dir.path()), "conpty.dll");
}

TEST(ConPtyLibrary, ConptyDllWithoutResizeFallsBackToKernel32) {
    test::TempDir dir;
    fs::copy_file(fake("conpty-partial.dll"), dir / "conpty.dll");
    EXPECT_EQ(served_by(dir.path(), dir.path()), "kernel32.dll");
}

TEST(ConPtyLibrary, ConptyDllInTheWorkingFolderIsNeverLoaded) {
    test::TempDir program;
    test::TempDir work;
    fs::copy_file(fake("conpty-full.dll"), work / "conpty.dll");
    EXPECT_EQ(served_by(program.path(), work.path()), "kernel32.dll");
}

TEST(ConPtyLibrary, ConptyDllInAFolderOthersMayChangeIsNeverLoaded) {
    test::TempDir dir;
    fs::copy_file(fake("conpty-full.dll"), dir / "conpty.dll");
    // What a folder made under C:\ passes on: authenticated users and everyone may modify.
    test::give_access_list(dir.path(), L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" +
                                           test::own_account() +
                                           L")(A;OICI;0x1301bf;;;AU)(A;OICI;0x1301bf;;;WD)");
    EXPECT_EQ(served_by(dir.path(), dir.path()), "kernel32.dll");
}

}  // namespace
}  // namespace tarnwick::platform
