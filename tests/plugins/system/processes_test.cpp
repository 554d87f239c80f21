// The process tools: reading tasklist and ps listings, the list through a real ps or a
// stand-in tasklist, and kills of a real sh -> sleep tree, of a uniquely named sleep copy,
// and through stand-in taskkill and tasklist programs.
#include "plugins/system/processes.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "platform/process_info.h"
#include "platform/pty_session.h"
#include "support/posix_shell.h"
#include "support/process_tree.h"
#include "support/stub_programs.h"
#include "support/temp_dir.h"

namespace tarnwick::system_tools {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The exit code of a child ended by SIGKILL (9), as the process helper reports it.
constexpr int KILLED = 128 + 9;

// Builds one expected row. Objects compare by their members, so only the values matter here, not
// the order they are written in.
json entry(std::uint64_t pid, std::string name, std::uint64_t mem) {
    return json{{"mem_kb", mem}, {"name", std::move(name)}, {"pid", pid}};
}

TEST(ParseU64OrZero, Table) {
    // The whole text has to be a number, with at most one leading plus; a minus, a space or a
    // trailing letter gives 0. The largest 64-bit value is kept, and one more gives 0 instead of
    // wrapping round.
    const std::pair<std::string, std::uint64_t> cases[] = {
        {"42", 42},
        {"+7", 7},
        {"", 0},
        {"+", 0},
        {"-1", 0},
        {"4a", 0},
        {" 4", 0},
        {"18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 0},
    };
    for (const auto& [text, value] : cases) EXPECT_EQ(parse_u64_or_zero(text), value) << text;
}

TEST(ParseProcessRows, TasklistRows) {
    // A row needs five fields, so "short.exe" with four and the unquoted line are dropped. A pid
    // that is no number becomes 0. Memory keeps only its digits, whatever the separator: "12,345
    // K" gives 12345, "1.024 K" gives 1024 and an empty field gives 0.
    const std::string listing =
        "\"chrome.exe\",\"4242\",\"Console\",\"1\",\"12,345 K\"\r\n"
        "\"Chrome.exe\",\"17\",\"Console\",\"1\",\"980 K\"\r\n"
        "\"short.exe\",\"1\",\"Console\",\"1\"\r\n"
        "\"odd.exe\",\"N/A\",\"Services\",\"0\",\"1.024 K\"\r\n"
        "\"twin.exe\",\"17\",\"Console\",\"1\",\"\"\r\n"
        "two words\r\n"
        "\r\n";
    // Rows come back in ascending pid order, and two rows with the same pid 17 both stay.
    EXPECT_EQ(parse_process_rows(listing, ""),
              json::array({entry(0, "odd.exe", 1024), entry(17, "Chrome.exe", 980),
                           entry(17, "twin.exe", 0), entry(4242, "chrome.exe", 12345)}));
    EXPECT_EQ(parse_process_rows(listing, "chrome"),
              json::array({entry(17, "Chrome.exe", 980), entry(4242, "chrome.exe", 12345)}));
    EXPECT_EQ(parse_process_rows("", ""), json::array());
    // Only the comparison is lower-cased; the answer keeps the name as it was listed.
    const std::string unicode = "\"\xC3\x84RGER.EXE\",\"5\",\"Console\",\"1\",\"1 K\"\r\n";
    EXPECT_EQ(parse_process_rows(unicode, "\xC3\xA4rger"),
              json::array({entry(5, "\xC3\x84RGER.EXE", 1)}))
        << "the filter matches names lower-cased beyond ASCII";
}

TEST(ParseProcessRows, PsRows) {
    // The first word is the pid, the last is the memory and everything between is the name, so
    // "tmux: server" keeps its space. The heading yields no row, which leaves 3 of the 4 lines.
    const std::string listing =
        "    PID COMMAND           RSS\n"
        "     12 tarnwick-agent   2048\n"
        "      3 tmux: server      512\n"
        "      9 kworker/0:1         0\n";
    EXPECT_EQ(parse_process_rows(listing, "tarnwick"),
              json::array({entry(12, "tarnwick-agent", 2048)}));
    EXPECT_EQ(parse_process_rows(listing, "")[0], entry(3, "tmux: server", 512));
    EXPECT_EQ(parse_process_rows(listing, "").size(), 3u);
}

TEST(ProcessList, ARealPsListsThisProcess) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StubPrograms stubs;  // no tasklist in it: ps answers
    const test::StandInSystemPrograms stand_ins(stubs);
    const json out = process_list(json::object()).value();
    ASSERT_EQ(out["ok"], true) << out;
    const auto self = static_cast<std::uint64_t>(::getpid());
    bool found = false;
    for (const auto& p : out["processes"]) found = found || p["pid"] == self;
    EXPECT_TRUE(found);
    EXPECT_EQ(out["count"], out["processes"].size());
    // More than one row is certain in an unfiltered listing: ps lists itself as well as this
    // process.
    EXPECT_GT(process_list({{"name", 42}}).value()["count"], 1)
        << "a name that is no text filters nothing";
}

TEST(ProcessList, ATasklistThatRunsIsTheOnlyListing) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StubPrograms stubs;
    const test::StandInSystemPrograms stand_ins(stubs);
    stubs.add("tasklist",
              "[ \"$*\" = '/FO CSV /NH' ] || exit 3\n"
              "printf '\"Editor.EXE\",\"300\",\"Console\",\"1\",\"12,345 K\"\\r\\n'\n"
              "printf '\"other.exe\",\"20\",\"Console\",\"1\",\"8 K\"\\r\\n'");
    EXPECT_EQ(process_list({{"name", "EDITOR"}}).value(),
              json({{"count", 1},
                    {"ok", true},
                    {"processes", json::array({entry(300, "Editor.EXE", 12345)})}}));

    // A tasklist that starts and then fails is not followed by ps, although ps can be reached
    // here. The fallback is only for a tasklist that cannot be started.
    stubs.add("tasklist", "exit 1");
    EXPECT_EQ(process_list(json::object()).value(),
              json({{"error", "process listing failed (no tasklist/ps)"}, {"ok", false}}));
}

TEST(ProcessList, NeitherProgramStarts) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StubPrograms stubs;
    const test::StandInSystemPrograms stand_ins(stubs, true);
    const json out = process_list(json::object()).value();
    EXPECT_EQ(out["ok"], false);
    // The error names ps because it is the last program tried; the system's own text follows, so
    // only the start is compared.
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("spawn: ps: ")) << out;
}

TEST(ProcessKill, ArgumentRefusals) {
    // A pid that is negative, fractional or text counts as not given. 4294967296 is 2^32, a valid
    // number but too large for a process id, so it gets an error of its own. The last row gives a
    // bad name and a bad pid together: the name is checked first, so a wildcard is refused before
    // any pid is killed.
    const std::pair<json, std::string> cases[] = {
        {json::object(), "provide pid or name"},
        {{{"pid", -1}}, "provide pid or name"},
        {{{"pid", 12.5}}, "provide pid or name"},
        {{{"pid", "42"}}, "provide pid or name"},
        {{{"name", ""}}, "provide pid or name"},
        {{{"pid", 4294967296ull}}, "kill 4294967296 failed: pid does not fit a process id"},
        {{{"pid", 0}},
         "kill 0 failed: refusing pid 0: on unix that is the caller's own process group"},
        {{{"name", "*"}},
         "refusing name *: \"*\" and \"?\" are wildcards; give an exact image name"},
        {{{"name", "note?ad.exe"}, {"pid", 0}},
         "refusing name note?ad.exe: \"*\" and \"?\" are wildcards; give an exact image name"},
    };
    for (const auto& [args, text] : cases)
        EXPECT_EQ(process_kill(args), json({{"error", text}, {"ok", false}})) << args;
}

TEST(ProcessKill, APidKillEndsTheTree) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::ShellTree tree;
    const auto pid = static_cast<std::uint64_t>(tree.pid());
    // Only the requested pid is reported, although its child is ended too.
    EXPECT_EQ(process_kill({{"pid", pid}}),
              json({{"killed", json::array({{{"pid", pid}}})}, {"ok", true}}));
    // A failed wait becomes -1, which cannot equal 137, so it shows as a failed check.
    EXPECT_EQ(tree.shell->wait().value_or(-1), KILLED);
    // The sleeper is the shell's child and not this process's, so it cannot be waited for here and
    // its end has to be observed instead.
    EXPECT_TRUE(test::process_ends(tree.sleeper));
}

TEST(ProcessKill, ANameKillSignalsExactMatchesAndReportsTheirPids) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    // The copy has a name of its own, so a kill by name cannot hit another sleep running on the
    // machine.
    const test::SleepCopy sleep_copy("tw-kill");
    const std::string& name = sleep_copy.name();
    auto copy = sleep_copy.start();
    ASSERT_TRUE(copy);
    const auto copy_pid = static_cast<std::uint64_t>(copy->id());

    EXPECT_EQ(process_kill({{"name", name}}),
              json({{"killed", json::array({{{"pid", copy_pid}}})}, {"ok", true}}));
    // This wait also reaps the copy. A killed child stays in the process table until then and
    // could still be found under its name by the next kill.
    EXPECT_EQ(copy->wait().value_or(-1), KILLED);
    EXPECT_EQ(process_kill({{"name", name}}),
              json({{"error", "no process matched name=" + name}, {"ok", false}}));

    // A pid kill that happened stays in the answer when the name matches nothing.
    test::ShellTree tree;
    const auto pid = static_cast<std::uint64_t>(tree.pid());
    EXPECT_EQ(process_kill({{"pid", pid}, {"name", name}}),
              json({{"killed", json::array({{{"pid", pid}}})}, {"ok", true}}));
}

TEST(ProcessKill, TheTaskkillRoad) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    // Passing the mode explicitly takes the Windows branch on a POSIX machine, with shell scripts
    // standing in for its programs.
    const auto taskkill = platform::TreeKill::Taskkill;
    test::StubPrograms stubs;
    std::optional<test::StandInSystemPrograms> stand_ins(std::in_place, stubs);
    // Exit code 0 is given only for exactly these arguments. The answer lists the name and no pid,
    // as this way of killing does not find out which processes were hit.
    stubs.add("taskkill", "[ \"$*\" = '/F /IM app.exe' ] && exit 0; exit 7");
    EXPECT_EQ(process_kill({{"name", "app.exe"}}, taskkill),
              json({{"killed", json::array({{{"name", "app.exe"}}})}, {"ok", true}}));

    // After taskkill fails, tasklist is asked whether the image is running. A matching row, here
    // in another letter case, means the kill was refused, and the text from stderr becomes the
    // reason.
    stubs.add("taskkill", "echo 'ERROR: Access is denied.' >&2; exit 1");
    stubs.add("tasklist",
              "[ \"$*\" = '/FI IMAGENAME eq app.exe /NH /FO CSV' ] || exit 3\n"
              "echo '\"APP.EXE\",\"4242\",\"Services\",\"0\",\"1,024 K\"'");
    EXPECT_EQ(process_kill({{"name", "app.exe"}}, taskkill),
              json({{"error",
                     "kill by name matched name=app.exe but the kill was REFUSED: taskkill: "
                     "ERROR: Access is denied."},
                    {"ok", false}}));

    // The pid kill happened before the refusal, and the answer says so.
    test::ShellTree tree;
    const auto pid = static_cast<std::uint64_t>(tree.pid());
    const json both = process_kill({{"pid", pid}, {"name", "app.exe"}}, taskkill);
    // "ok" false does not mean that nothing was killed: a caller has to read "killed" as well.
    EXPECT_EQ(both["ok"], false);
    EXPECT_EQ(both["killed"], json::array({{{"pid", pid}}}));

    // The same failure of taskkill now means no match, because tasklist prints a notice instead of
    // a row for the image.
    stubs.add("taskkill", "exit 1");
    stubs.add("tasklist", "echo 'INFO: No tasks are running which match the specified criteria.'");
    EXPECT_EQ(process_kill({{"name", "app.exe"}}, taskkill),
              json({{"error", "no process matched name=app.exe"}, {"ok", false}}));

    test::StubPrograms none;
    stand_ins.emplace(none, true);
    const json absent = process_kill({{"name", "app.exe"}}, taskkill);
    EXPECT_TRUE(absent["error"].get<std::string>().starts_with(
        "cannot kill by name on this device: neither taskkill nor pgrep is available (taskkill: "))
        << absent;

    // With tasklist gone, a failed taskkill can be taken neither for a refusal nor for a missing
    // process, so the answer gives only the exit code.
    stubs.add("taskkill", "exit 1");
    std::filesystem::remove(stubs.dir() / "tasklist");
    stand_ins.emplace(stubs, true);
    const json failed = process_kill({{"name", "app.exe"}}, taskkill);
    EXPECT_EQ(failed, json({{"error", "kill by name failed: taskkill exited with exit code: 1"},
                            {"ok", false}}));
}

// taskkill by image name would end the agent too when the name is its own: such a kill is
// refused, in any letter case, before anything runs.
TEST(ProcessKill, TheTaskkillRoadRefusesTheAgentsOwnImageName) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    // The test program plays the agent here, so its own file name is the image name that must be
    // refused.
    const auto exe = platform::executable_path();
    ASSERT_TRUE(exe);
    const std::string own = exe->filename().string();
    std::string upper = own;
    // The cast to unsigned char is needed because toupper is undefined for negative values, which
    // a plain char can hold.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    test::StubPrograms stubs;
    const test::StandInSystemPrograms stand_ins(stubs);
    // This taskkill would report success, so a missing refusal would show up as "ok" true.
    stubs.add("taskkill", "exit 0");
    for (const std::string& name : {own, upper}) {
        // The refusal repeats the name in the spelling the caller used and adds this process's own
        // pid.
        EXPECT_EQ(process_kill({{"name", name}}, platform::TreeKill::Taskkill),
                  json({{"error", fmt::format("kill by name matched name={} but the kill was "
                                              "REFUSED: kill {}: that is the agent itself",
                                              name, ::getpid())},
                        {"ok", false}}));
    }
}

}  // namespace
}  // namespace tarnwick::system_tools
