// The terminal tools over MCP as a client meets them: the built agent with a real bash
// session, driven by the SDK client.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <thread>

#include "life/test_hooks.h"
#include "platform/pty_session.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/socat_pair.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using test::AgentInstall;

// Counts matches that do not overlap, since the search resumes past the whole of each one: "aa" is
// found once in "aaa". `what` must not be empty, or `at` would stop advancing and the loop would
// not end.
std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        ++n;
    return n;
}

// An agent with a 1 MiB output buffer, started and serving.
class TerminalToolsOverMcp : public ::testing::Test {
  protected:
    // A fatal failure here keeps gtest from running the test body, so the tests can take a serving
    // agent for granted. The wait comes before any client runs, because the tests connect at once.
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    // Runs one scenario of the script as a client of its own and returns the last JSON line it
    // printed. Nothing carries over between two calls except what the agent holds, so a test that
    // goes on with a session passes its id back in.
    json run(const std::string& scenario, const std::string& session_id = "",
             const std::string& extra = "") {
        std::vector<std::string> args{agent_.url(), test::AGENT_TOKEN, scenario};
        // The arguments are positional and empty ones are left out, so `extra` without
        // `session_id` would land in the id's place. Scenarios that need no id use that slot for
        // something else: a directory, an SSH target or a tool name.
        if (!session_id.empty()) args.push_back(session_id);
        if (!extra.empty()) args.push_back(extra);
        const std::string output =
            test::run_node_script("terminal_tools.mjs", std::move(args), std::chrono::seconds(120));
        json out = test::last_json_line(output);
        // EXPECT and not ASSERT, because the fatal macros return without a value and do not
        // compile in a function that returns json.
        EXPECT_TRUE(out.is_object()) << output;
        EXPECT_FALSE(out.contains("fatal")) << out.dump(2);
        return out;
    }

    // gtest builds a new fixture for each test, so each one has its own agent and the checks for
    // exactly one listed session are not disturbed by other tests.
    AgentInstall agent_{"terminal:\n  buffer_mb: 1\n"};
};

TEST_F(TerminalToolsOverMcp, OpenRunReadBackAndClose) {
    // This run leaves its session open. The later run("close", id) is another client that closes
    // it by id, so the session has to outlive the client that opened it.
    const json out = run("main");
    // Only the order of the first four tools is fixed; terminal_env may stand anywhere in the
    // list. The iterator arithmetic needs at least four entries.
    const std::vector<std::string> first_tools(out["tools"].begin(), out["tools"].begin() + 4);
    EXPECT_EQ(first_tools, (std::vector<std::string>{"terminal_open", "terminal_jobs",
                                                     "terminal_plan", "terminal_write"}));
    EXPECT_NE(std::find(out["tools"].begin(), out["tools"].end(), "terminal_env"),
              out["tools"].end());
    const std::string id = out["id"];
    EXPECT_TRUE(id.starts_with("term-")) << out["id"];

    EXPECT_EQ(out["plan"],
              (json{{"plan", {"look", "fix"}}, {"revised", true}, {"session_id", id}}));
    EXPECT_EQ(out["env"]["install_dir"], agent_.dir().string());
    EXPECT_EQ(out["env"]["bundled_node"]["version"], "") << "no node in a test install";

    EXPECT_EQ(out["echo"]["state"], "done") << out["echo"];
    EXPECT_EQ(out["echo"]["wait_reason"], "marker");
    EXPECT_EQ(out["echo"]["exit_code"], 0);
    EXPECT_NE(out["echo"]["text"].get<std::string>().find("hi\n"), std::string::npos);
    EXPECT_GT(out["echo"]["read_from"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(out["exit3"]["exit_code"], 3) << out["exit3"];
    // A wait that times out must not cost the session: the command after it still has to report
    // done, with its own output.
    EXPECT_EQ(out["sleep"]["wait_reason"], "timeout") << out["sleep"];
    EXPECT_EQ(out["sleep"]["timed_out"], true);
    EXPECT_EQ(out["after"]["state"], "done") << out["after"];
    EXPECT_NE(out["after"]["text"].get<std::string>().find("still here"), std::string::npos);
    EXPECT_TRUE(out["nul"]["error"].get<std::string>().starts_with(
        "Invalid parameters: command holds the control character U+0000 (NUL) at byte 6;"))
        << out["nul"];

    // 200000 lines (about 1.4 MiB with the terminal's line ends) through a 1 MiB buffer: one
    // read returns the newest mebibyte, its head from the spill file and the rest from memory
    // with no gap between them; the older head is left out, and `start` says so.
    EXPECT_EQ(out["big"]["state"], "done") << out["big"].dump().substr(0, 400);
    const json& back = out["bigBack"];
    EXPECT_EQ(back["end"].get<std::uint64_t>() - back["start"].get<std::uint64_t>(), 1u << 20)
        << back;
    // The read answers from a later offset than the one asked for, so a reader has to take its
    // position from `start` and not from its own request.
    EXPECT_GT(back["start"], back["asked"]);
    EXPECT_EQ(back["spill"], true);
    EXPECT_EQ(out["bigNumbers"]["inOrder"], true) << out["bigNumbers"];
    EXPECT_EQ(out["bigNumbers"]["last"], 200000);
    // The lines hold 1,088,895 digits and 400,000 line-end bytes, 1,488,895 in all. The newest
    // 1,048,576 bytes take in the 100,001 six-digit lines (8 bytes each, 800,008) and about 35,500
    // five-digit ones (7 bytes each), so some 135,000 numbers come back, well above the bound.
    EXPECT_GT(out["bigNumbers"]["count"], 100000);
    EXPECT_GT(out["dropped"].get<std::uint64_t>(), 0u) << "nothing was spilled";

    EXPECT_NE(out["screen"]["screen"].get<std::string>().find("200000"), std::string::npos)
        << out["screen"];
    // Fatal, because the next line indexes element 0: `out` is const, and a const json array does
    // not check or extend on an index past its end.
    ASSERT_EQ(out["list"].size(), 1u);
    EXPECT_EQ(out["list"][0]["id"], id);
    EXPECT_EQ(out["history"][0]["status"], "live");
    EXPECT_TRUE(out["unknownClose"]["error"].get<std::string>().starts_with(
        "Invalid parameters: Session not found: term-000000-99."));
    // Close, read and screen must all refuse an unknown id in the same words, so the text is
    // checked once and the other two are compared with it.
    EXPECT_EQ(out["unknownRead"]["error"], out["unknownClose"]["error"]);
    EXPECT_EQ(out["unknownScreen"]["error"], out["unknownClose"]["error"]);

    // Every command typed is audited from its start to its end; the refused one is not.
    const auto audit_path = agent_.dir() / "sessions" / (id + ".jsonl");
    // Has to be read before the session is closed, since the close cuts this file down to its last
    // command.
    const std::string audit = test::read_file(audit_path);
    // Five commands ran: echo, exit3, sleep, after and big. The one that timed out has an end
    // record too, so starts and ends match.
    EXPECT_EQ(count(audit, "\"kind\":\"command/start\""), 5u) << audit.substr(0, 3000);
    EXPECT_EQ(count(audit, "\"kind\":\"command/end\""), 5u);
    EXPECT_NE(audit.find("\"reason\":\"timeout\""), std::string::npos);

    const json closed = run("close", id);
    EXPECT_EQ(closed["close"], "Closed terminal session " + id);
    EXPECT_EQ(closed["listAfter"], json::array());
    // Closing ends the session but not access to its output: the same full mebibyte can still be
    // read by id.
    EXPECT_FALSE(closed["readClosed"].contains("evicted")) << closed["readClosed"];
    EXPECT_EQ(closed["readClosed"]["end"].get<std::uint64_t>() -
                  closed["readClosed"]["start"].get<std::uint64_t>(),
              1u << 20)
        << closed["readClosed"].dump().substr(0, 300);
    EXPECT_TRUE(closed["closeAgain"]["error"].get<std::string>().starts_with(
        "Invalid parameters: Session not found: " + id +
        ". This session was closed by terminal_close. Open sessions: ["))
        << closed["closeAgain"];

    // At its end the session's file is compacted down to the last command and its outcome.
    std::string compacted;
    // The compaction may come after the answer to the close, so the file is polled for up to 100 x
    // 50 ms, about 5 seconds. Either final status will do. If neither shows up, the loop just ends
    // and the count of one start below fails on the five still there.
    for (int i = 0; i < 100; ++i) {
        compacted = test::read_file(audit_path);
        if (compacted.find("\"status\":\"closed\"") != std::string::npos ||
            compacted.find("\"status\":\"exited:") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(count(compacted, "\"kind\":\"command/start\""), 1u) << compacted.substr(0, 2000);
    EXPECT_NE(compacted.find("\"command\":\"seq 1 200000\""), std::string::npos);
}

// A call the client cancels ends quietly (no panic in startup.log); its session takes the
// next command.
TEST_F(TerminalToolsOverMcp, ASerialPortIsOpenedOnceAndCarriesBytesBothWays) {
    test::TempDir dir;
    test::SocatPair line(dir.path());
    ASSERT_TRUE(line.running());
    // The device: collects what reaches it and answers "AT\r" with "OK".
    std::string received;
    // `done` is the only variable both threads use at the same time. `received` belongs to the
    // device thread until join() and may be read only after it. No fatal assertion may stand
    // between the thread's start and its join: returning early would destroy a joinable
    // std::thread, which terminates the program.
    std::atomic<bool> done{false};
    std::thread device([&] {
        while (!done.load()) {
            const std::string got =
                line.device_read(std::chrono::milliseconds(100), std::chrono::milliseconds(50));
            received += got;
            // Looks at this read alone and not at `received`, which keeps "AT\r" from then on and
            // would draw another OK on every later turn.
            if (got.find("AT\r") != std::string::npos) line.device_write("OK\r\n");
        }
    });
    const json out = run("serial", dir.path().string());
    done.store(true);
    device.join();

    const std::string a = line.a().string();
    ASSERT_TRUE(out["id"].is_string()) << out.dump(2);
    ASSERT_EQ(out["list"].size(), 1u) << out["list"];
    EXPECT_EQ(out["list"][0]["label"], "serial:" + a);
    EXPECT_EQ(out["list"][0]["kind"], "serial");
    EXPECT_EQ(out["write"], "OK");
    EXPECT_NE(out["read"].get<std::string>().find("OK"), std::string::npos) << out["read"];
    // An exact comparison and not a search, so a repeated write or stray bytes from the other
    // calls of the scenario would show.
    EXPECT_EQ(received, "AT\r");
    EXPECT_EQ(out["brk"], "OK") << out["brk"];
    // 5001 is the first value past the limit, so this pins the upper bound itself.
    EXPECT_EQ(out["badBreak"]["error"], "Invalid parameters: break_ms must be 1..=5000 (got 5001)");
    EXPECT_EQ(out["second"]["error"],
              "Internal error: " + a +
                  " is already open in another Tarnwick session — use that session, or close "
                  "it and retry");
    EXPECT_TRUE(out["missing"]["error"].get<std::string>().starts_with(
        "Serial port not found: " + (dir.path() / "missing").string() + ": "))
        << out["missing"];
    EXPECT_TRUE(out["ports"].is_array()) << out["ports"];
    // A string is a new session id, so the claim on the port that turned `second` away has been
    // given up by then.
    EXPECT_TRUE(out["reopen"].is_string()) << out["reopen"];
}

// Unplugging the line (socat killed) and plugging it back in on the same links: with
// auto_reconnect the session stays, shows the yellow and then the green notice, and input
// written meanwhile reaches the device once; without it the session ends and frees the port.
TEST_F(TerminalToolsOverMcp, ASerialSessionReconnectsOnlyWhenAskedTo) {
    test::TempDir dir;
    test::SocatPair line(dir.path());
    ASSERT_TRUE(line.running());
    const std::string a = line.a().string();
    // Makes a single tool call through a client of its own. The tool name travels in the session
    // id's slot and the arguments as JSON text, which is "{}" at the least and so is not dropped
    // as empty.
    auto call = [&](const std::string& tool, const json& args) {
        return run("call", tool, args.dump())["result"];
    };
    const json open_args{
        {"kind", "serial"}, {"target", a + "?baud=9600"}, {"auto_reconnect", true}};

    const json id = call("terminal_open", open_args);
    // Fatal, because `id` is converted to a string in the calls below and a json value of another
    // type would throw there.
    ASSERT_TRUE(id.is_string()) << id;
    line.stop();
    const std::string lost =
        "\x1b[33m[serial] " + a +
        ": link lost \u2014 waiting for the port to reappear (auto-reconnect)…";
    EXPECT_NE(run("readUntil", id, lost)["text"].get<std::string>().find(lost), std::string::npos);
    // Written after the loss was noticed and before the line is back, so the OK means that the
    // session took the input without a port to send it to. The exact "ATZ\r" read from the device
    // later shows that it was kept and sent once.
    EXPECT_EQ(call("terminal_write", {{"session_id", id}, {"data", "ATZ\r"}}), "OK");
    ASSERT_TRUE(line.start());
    const std::string back = "\x1b[32m[serial] " + a + ": reconnected\x1b[0m";
    EXPECT_NE(run("readUntil", id, back)["text"].get<std::string>().find(back), std::string::npos);
    EXPECT_EQ(line.device_read(std::chrono::seconds(5), std::chrono::milliseconds(500)), "ATZ\r");
    EXPECT_EQ(call("terminal_list", json::object()).size(), 1u);
    // The second half opens the same port again, so this session has to let go of it first.
    EXPECT_EQ(call("terminal_close", {{"session_id", id}}),
              "Closed terminal session " + id.get<std::string>());

    json plain_args = open_args;
    plain_args.erase("auto_reconnect");
    const json plain = call("terminal_open", plain_args);
    ASSERT_TRUE(plain.is_string()) << plain;
    line.stop();
    json listed;
    // No close is called here: the session has to leave the list by itself once the line is gone.
    // The end is not immediate, hence the polling.
    for (int i = 0; i < 100; ++i) {
        listed = call("terminal_list", json::object());
        if (listed.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(listed.empty()) << listed;
    // The port has to exist again before the open below, so that a refusal there can only concern
    // the claim and not a missing device.
    ASSERT_TRUE(line.start());
    EXPECT_TRUE(call("terminal_open", plain_args).is_string()) << "the port stayed claimed";
}

TEST_F(TerminalToolsOverMcp, ACancelledExecuteIsNoPanicAndTheSessionTakesTheNextCommand) {
    const json out = run("cancel");
    EXPECT_TRUE(out["cancelled"].contains("rejected")) << out["cancelled"];
    EXPECT_EQ(out["after"]["state"], "done") << out["after"];
    EXPECT_NE(out["after"]["text"].get<std::string>().find("after"), std::string::npos);

    const std::string startup = test::read_file(agent_.logs() / "startup.log");
    // An empty log would pass this check as well; the search for a known start-up line below shows
    // that the log was really read.
    EXPECT_EQ(startup.find("PANIC"), std::string::npos) << startup;
    // The start-up record names the shell-integration script it wrote.
    EXPECT_NE(startup.find("shell integration script: "), std::string::npos) << startup;
}

// Without a session a command runs on the device, under its own time-out, and is audited
// under the "device" pseudo-session.
// A background command answers at once; its job reports the end and the exit code, and the
// session takes commands again.
TEST_F(TerminalToolsOverMcp, ABackgroundJobIsFollowedToItsEnd) {
    const json out = run("background");
    const std::string id = out["id"];
    EXPECT_EQ(out["started"]["status"], "running") << out["started"];
    EXPECT_EQ(out["started"]["kind"], "session");
    // The job id is the session's id, a "#" and a suffix, which ties the job to the session it
    // runs in.
    EXPECT_TRUE(out["started"]["job_id"].get<std::string>().starts_with(id + "#"));
    EXPECT_EQ(out["done"]["state"], "done") << out["done"];
    EXPECT_EQ(out["done"]["exit_code"], 5);
    EXPECT_LT(out["waitedMs"].get<int>(), 5000);
    EXPECT_EQ(out["after"]["state"], "done") << out["after"];
}

TEST_F(TerminalToolsOverMcp, ACommandWithoutASessionRunsOnTheDevice) {
    const json out = run("local");
    // Compares the whole object, so an extra field would fail too. In the raw string, \n is a JSON
    // escape that the parser turns into a line break.
    EXPECT_EQ(out["echo"],
              json::parse(R"({"kind":"local","text":"Exit: 0\nOutput:\nhi\n","truncated":false})"));
    EXPECT_TRUE(out["exit3"]["text"].get<std::string>().starts_with("Exit: 3\n")) << out["exit3"];
    EXPECT_EQ(out["quoted"]["text"], "Exit: 0\nOutput:\na b\n");
    EXPECT_EQ(out["read"]["text"], "Exit: 0\nOutput:\ngot\n");
    EXPECT_LT(out["read"]["ms"].get<int>(), 2000);

    const std::string timeout = out["timeout"]["text"];
    EXPECT_TRUE(timeout.ends_with("\nTIMEOUT: killed after 1s \u2014 output above is partial"))
        << timeout;
    const auto bg = timeout.find("bg=");
    ASSERT_NE(bg, std::string::npos) << timeout;
    // Skips the three characters of "bg="; stoi then stops at the first non-digit, so the text
    // after the pid needs no cutting. The time-out has to end this background process as well, not
    // only the command that started it.
    EXPECT_TRUE(test::process_ends(std::stoi(timeout.substr(bg + 3))));
    EXPECT_LT(out["timeout"]["ms"].get<int>(), 3000);

    // 137 is 128 + 9, the shell's code for a process ended by SIGKILL. The time bounds below show
    // that this kill comes neither at once nor much later than expected.
    EXPECT_TRUE(out["stubborn"]["text"].get<std::string>().starts_with("Exit: 137\n"))
        << out["stubborn"];
    EXPECT_GE(out["stubborn"]["ms"].get<int>(), 4000);
    EXPECT_LT(out["stubborn"]["ms"].get<int>(), 6500);

    const std::string audit = test::read_file(agent_.dir() / "sessions" / "device.jsonl");
    // One start for each of the six commands: echo, exit3, quoted, read, timeout and stubborn.
    EXPECT_EQ(count(audit, R"("kind":"command/start")"), 6u) << audit;
    EXPECT_NE(audit.find(R"("kind":"command/end","exit_code":3,"status":"local")"),
              std::string::npos)
        << audit;
}

// An SSH session opened by key over MCP: labelled user@host, runs a command, closes.
TEST_F(TerminalToolsOverMcp, AnSshSessionOpensByKeyRunsACommandAndCloses) {
    TARNWICK_REQUIRE_SSHD();
    test::Sshd sshd;
    const json out =
        run("ssh", "root@127.0.0.1:" + std::to_string(sshd.port()), sshd.client_key().string());
    ASSERT_EQ(out["list"].size(), 1u) << out.dump(2);
    // The label leaves out the port, while the known-hosts entry checked below includes it.
    EXPECT_EQ(out["list"][0]["label"], "root@127.0.0.1");
    EXPECT_NE(out["echo"]["text"].get<std::string>().find("hi"), std::string::npos) << out["echo"];
    EXPECT_EQ(out["close"], "Closed terminal session " + out["id"].get<std::string>());
    const std::string known = test::read_file(agent_.dir() / "tarnwick-known-hosts.json");
    EXPECT_NE(known.find("root@127.0.0.1:" + std::to_string(sshd.port())), std::string::npos)
        << known;
}

// With the credential store refusing, a stored password goes to the protected secrets file,
// and serves SSH opens without a password, by target and through the saved connection; no
// file of the agent holds it in clear.
TEST(TerminalSecretsOverMcp, AStoredPasswordLogsInAndIsNeverWrittenInClear) {
    TARNWICK_REQUIRE_SSHD();
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::SystemUser user("Tw-Stored-9b");
    ASSERT_TRUE(user.created()) << "useradd/chpasswd failed (needs root)";
    test::Sshd sshd;
    AgentInstall agent;
    // Has to be set before start(), as a process gets its environment at launch. The fixture
    // starts its agent in SetUp, which would be too early, so this test builds its own.
    agent.set_env(TEST_HOOK_FAIL_CREDENTIAL_STORE, "1");
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    const std::string target = user.name() + "@127.0.0.1:" + std::to_string(sshd.port());
    const json out = test::last_json_line(test::run_node_script(
        "terminal_tools.mjs", {agent.url(), test::AGENT_TOKEN, "secrets", target, user.password()},
        std::chrono::seconds(120)));
    ASSERT_TRUE(out.is_object() && !out.contains("fatal")) << out.dump(2);
    EXPECT_EQ(out["set"], "stored") << out["set"];
    EXPECT_EQ(out["gateway"], json::array({"gw-Secret-41", "gw-Secret-41", "gw-Secret-41"}));
    ASSERT_TRUE(out["opened"].is_string()) << out["opened"];
    EXPECT_NE(out["echo"]["text"].get<std::string>().find("hi"), std::string::npos) << out["echo"];
    EXPECT_NE(std::find(out["saved"].begin(), out["saved"].end(), "ssh:" + target),
              out["saved"].end())
        << out["saved"];
    EXPECT_TRUE(out["reopened"].is_string()) << out["reopened"];
    EXPECT_EQ(out["forget"],
              (json{{"id", "ssh:" + target}, {"ok", true}, {"secret_removed", true}}));
    EXPECT_TRUE(out["after"].is_null()) << out["after"];

    // The gateway's password is still stored: in the protected file, the only place.
    const std::string secrets = test::read_file(agent.dir() / "tarnwick-secrets.json");
    EXPECT_TRUE(secrets.starts_with("TARNWICKDPA1")) << secrets.substr(0, 40);
    EXPECT_FALSE(std::filesystem::exists(agent.dir() / "credentials"));
    // Stopped before the scan, so that no file changes during the walk and whatever the agent
    // writes on its way out is searched too.
    agent.stop();
    for (const auto& entry : std::filesystem::recursive_directory_iterator(agent.dir())) {
        if (!entry.is_regular_file()) continue;
        const std::string content = test::read_file(entry.path());
        EXPECT_EQ(content.find(user.password()), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("gw-Secret-41"), std::string::npos) << entry.path();
    }
}

// A kill -9 of the agent takes the shell's background jobs along, not only the shell.
TEST_F(TerminalToolsOverMcp, KillingTheAgentEndsBackgroundJobs) {
    const json out = run("job");
    // A missing pid becomes 0 and fails the next check. That check also guards the ::kill below,
    // where 0 or a negative number would signal a whole process group.
    const int job = out.value("jobPid", 0);
    ASSERT_GT(job, 0) << out.dump(2);
    // The job must be alive at this point, or its absence after the kill would prove nothing.
    ASSERT_FALSE(test::read_file("/proc/" + std::to_string(job) + "/stat").empty());

    // SIGKILL cannot be caught, so the agent gets no chance to clean up and the job has to be
    // ended from outside it.
    agent_.signal(SIGKILL);
    ASSERT_TRUE(agent_.wait(std::chrono::seconds(10)));
    // The result is kept before the clean-up, which ends a surviving job so that it does not
    // outlive the test; asking again afterwards would hide the failure.
    const bool ended = test::process_ends(job);
    if (!ended) ::kill(job, SIGKILL);
    EXPECT_TRUE(ended) << "background job " << job << " outlived the agent";
    const std::string startup = test::read_file(agent_.logs() / "startup.log");
    EXPECT_NE(startup.find("child keeper: active (pid "), std::string::npos) << startup;
}

}  // namespace
}  // namespace tarnwick
