// The system's own programs that the agent starts for its own work come from the system folder
// whatever PATH holds: a PATH whose first folder holds a program of each name (as a folder
// that ordinary users can write, put on the machine's PATH by some installer, would) finds
// none of them there.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/self_heal.h"
#include "platform/process.h"
#include "platform/shell.h"
#include "platform/system_program.h"
#include "platform/win32/win32_support.h"
#include "remote/tunnel_supervisor.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

std::string system_folder() {
    std::wstring dir(MAX_PATH, L'\0');
    dir.resize(::GetSystemDirectoryW(dir.data(), static_cast<UINT>(dir.size())));
    return win32::to_utf8(dir);
}

// A folder holding a file of each name, first on the returned PATH, before the system's own.
struct PlantedPath {
    test::TempDir dir;
    std::string path;

    PlantedPath() {
        for (const char* name : {"powershell.exe", "schtasks.exe", "sc.exe", "tasklist.exe",
                                 "taskkill.exe", "cmd.exe", "tar.exe", "ping.exe"}) {
            test::write_file(dir / name, "not a program");
        }
        const std::string system = system_folder();
        path = dir.path().string() + ";" + system + ";" + system + "\\WindowsPowerShell\\v1.0";
    }
};

TEST(SystemPrograms, EachStartIsTheSystemFolderWhateverPathHolds) {
    const PlantedPath planted;
    const std::string system = system_folder();
    const std::string powershell = system + "\\WindowsPowerShell\\v1.0\\powershell.exe";
    const std::string sc = system + "\\sc.exe";
    const std::string schtasks = system + "\\schtasks.exe";

    struct Row {
        std::string start;
        std::string program;
        std::string expected;
    };
    std::vector<Row> rows;
    const auto heal = tarnwick::self_heal_commands(4242, "C:\\Agent\\tarnwick-agent.exe",
                                                   "C:\\Agent\\etc\\config.yaml");
    const std::string heal_programs[] = {powershell, sc,       sc,       schtasks,
                                         schtasks,   schtasks, schtasks, powershell};
    ASSERT_EQ(heal.size(), std::size(heal_programs));
    // Each start names its program to the system's lookup, which gives its full path.
    const auto looked_up = [](const std::string& name) {
        auto options = system_program_options(name);
        return options ? options->program : "(none: " + options.error().text() + ")";
    };
    for (std::size_t i = 0; i < heal.size(); ++i)
        rows.push_back({heal[i].label, looked_up(heal[i].program), heal_programs[i]});
    rows.push_back(
        {"fix-tunnel.ps1",
         looked_up(tarnwick::fix_tunnel_command("C:\\Agent\\scripts\\fix-tunnel.ps1").front()),
         powershell});
    // The starts that name their program inside: tree and name kills, process lists and
    // checks, the update's hand-over and unpacking, the network test.
    for (const char* name : {"taskkill", "tasklist", "tar", "ping"})
        rows.push_back({name, looked_up(name), system + "\\" + name + ".exe"});
    rows.push_back({"update hand-over", looked_up("powershell"), powershell});

    for (const auto& row : rows) {
        EXPECT_EQ(find_executable(row.program, planted.path), row.expected) << row.start;
    }
    // The command interpreter goes the owner's commands' road, where nothing is searched for
    // either.
    const SpawnOptions interpreter = command_interpreter_options("ver");
    EXPECT_EQ(interpreter.program, system + "\\cmd.exe");
    EXPECT_EQ(interpreter.road, ProgramRoad::OwnerCommand);
}

TEST(SystemPrograms, TheCommandInterpreterStartsFromTheSystemFolder) {
    const PlantedPath planted;
    SpawnOptions options = command_interpreter_options("exit 7");
    options.set_env("PATH", planted.path);
    auto run = run_capture(std::move(options), std::chrono::seconds(30));
    ASSERT_TRUE(run) << run.error().message;
    EXPECT_EQ(run->exit_code, 7);
}

}  // namespace
}  // namespace tarnwick::platform
