// The system tools over MCP against the built agent, with the SDK client: the catalogue
// against its golden file, listing, raw reads and replacements on real folders (FIFOs, device
// nodes, other users' files, hard links and planted names among them), the upload to a
// recording gateway (the refusals that send nothing, and no token for another origin that the
// gateway redirects to), a path with a NUL byte refused over MCP and the tool route, the
// network test against the agent's own port, and the process list and tree kill of real
// processes.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <csignal>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "platform/pty_session.h"
#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/node_stat.h"
#include "support/posix_shell.h"
#include "support/process_tree.h"
#include "support/raw_http.h"
#include "support/upload_gateway.h"
#include "text/base64.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::AgentInstall;

// Runs the calls against the agent; the peer's whole answer ({tools, results}).
json run_calls(const AgentInstall& agent, const test::TempDir& work, const json& calls) {
    const auto file = work / "calls.json";
    test::write_file(file, calls.dump());
    json out = test::last_json_line(
        test::run_node_script("system_tools.mjs", {agent.url(), test::AGENT_TOKEN, file.string()}));
    EXPECT_TRUE(out.is_object());
    EXPECT_FALSE(out.contains("fatal")) << out.dump(2);
    return out;
}

json call(std::string name, json arguments) {
    return json{{"name", std::move(name)}, {"arguments", std::move(arguments)}};
}

// A result's parsed value (its text is one compact JSON object).
json value(const json& result) {
    EXPECT_EQ(result["isError"], false) << result;
    return json::parse(result["text"].get<std::string>(), nullptr, false);
}

void stop(AgentInstall& agent) {
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0));
}

TEST(SystemToolsOverMcp, FilesUploadNetworkAndProcesses) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir work;
    fs::create_directory(work / "many");
    for (int i = 0; i < 600; ++i) test::write_file(work / "many" / std::to_string(i), "x");
    std::string mib(1048576, '\0');
    for (std::size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>((i * 7919) % 251);
    test::write_file(work / "blob.bin", mib);
    test::write_file(work / "keep.txt", "old content");
    fs::create_directory(work / "keep.txt.tmp");
    test::write_file(work / "my report.bin", "report bytes");

    test::UploadGateway gateway;
    gateway.answer(200, R"({"url":"https://gw.example/d/1","size":12})");
    AgentInstall agent;
    agent.set_env("TARNWICK_GATEWAY_URL", gateway.base());
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    test::ShellTree tree;
    ASSERT_TRUE(tree.shell);

    const auto closed_port = test::free_port();
    const json out = run_calls(
        agent, work,
        json::array({
            call("system_file_list", {{"path", (work / "many").generic_string()}}),
            call("system_file_read", {{"path", (work / "blob.bin").generic_string()},
                                      {"raw", true},
                                      {"limit", 1048576}}),
            call("system_file_write",
                 {{"path", (work / "keep.txt").generic_string()}, {"text", "new"}}),
            call("system_file_upload", {{"path", (work / "my report.bin").generic_string()}}),
            call("system_net_test", {{"host", "127.0.0.1"}, {"port", agent.port()}}),
            call("system_net_test", {{"host", "127.0.0.1"}, {"port", closed_port}}),
            call("system_net_test", {{"host", "-c"}}),
            call("system_process_list", {{"name", "tarnwick"}}),
            call("system_process_kill", {{"pid", tree.pid()}}),
            call("system_process_kill", {{"name", "*"}}),
            call("system_file_stat", json::object()),
        }));
    ASSERT_EQ(out["results"].size(), 11u) << out.dump(2);
    const auto& r = out["results"];

    // The catalogue, as clients see it, against the golden file.
    const json golden = json::parse(test::read_file(
        fs::path(TARNWICK_SOURCE_DIR) / "tests" / "integration" / "golden" / "system_tools.json"));
    json seen = json::array();
    for (const auto& tool : out["tools"])
        seen.push_back({{"name", tool["name"]},
                        {"description", tool["description"]},
                        {"inputSchema", tool["inputSchema"]}});
    EXPECT_EQ(seen, golden);

    const json listed = value(r[0]);
    EXPECT_EQ(listed["count"], 500);
    EXPECT_EQ(listed["entries"].size(), 500u);

    const json read = value(r[1]);
    EXPECT_EQ(read["bytes"], 1048576);
    EXPECT_TRUE(base64_decode(read["data"].get<std::string>()).value_or("") == mib)
        << "the raw read comes back byte for byte";

    const json write = value(r[2]);
    EXPECT_EQ(write["ok"], true) << write;
    EXPECT_EQ(test::read_file(work / "keep.txt"), "new");
    EXPECT_TRUE(fs::is_directory(work / "keep.txt.tmp"))
        << "a folder of the user's is no staging place";

    EXPECT_EQ(value(r[3]), json({{"bytes", 12}, {"ok", true}, {"url", "https://gw.example/d/1"}}));
    const auto uploads = gateway.requests();
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].method, "PUT");
    EXPECT_EQ(uploads[0].target, "/api/upload?name=my+report.bin");
    EXPECT_EQ(uploads[0].header("Authorization"), "Bearer " + test::AGENT_TOKEN);
    EXPECT_EQ(uploads[0].header("X-Content-Type"), "application/octet-stream");
    EXPECT_EQ(uploads[0].body, "report bytes");

    const json reached = value(r[4]);
    EXPECT_EQ(reached["tcp_reachable"], true) << reached;
    EXPECT_EQ(reached["ping_ok"], true) << reached;
    const json refused = value(r[5]);
    EXPECT_EQ(refused["tcp_reachable"], false);
    EXPECT_EQ(refused["tcp_error"], "Connection refused");
    EXPECT_EQ(value(r[6]), json({{"error", "refusing host \"-c\": not a host name or IP address"},
                                 {"ok", false}}));

    const json processes = value(r[7]);
    bool agent_listed = false;
    for (const auto& p : processes["processes"])
        agent_listed = agent_listed || p["pid"] == agent.pid();
    EXPECT_TRUE(agent_listed) << processes;

    EXPECT_EQ(value(r[8]), json({{"killed", json::array({{{"pid", tree.pid()}}})}, {"ok", true}}));
    EXPECT_EQ(tree.shell->wait().value_or(-1), 128 + SIGKILL);
    EXPECT_TRUE(test::process_ends(tree.sleeper));
    EXPECT_EQ(value(r[9])["ok"], false);

    EXPECT_EQ(r[10], json({{"isError", true},
                           {"ms", r[10]["ms"]},
                           {"text", "Invalid parameters: missing required field: path"}}));
    stop(agent);
}

TEST(SystemToolsOverMcp, FileToolsTouchOnlyRegularFilesAndKeepWhatTheyReplace) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes and other users' files need root";
    test::TempDir work;
    const fs::path fifo = work / "stuck";
    const fs::path device = work / "nulldev";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    test::write_file(work / "theirs", "their old content");
    ASSERT_EQ(::chown((work / "theirs").c_str(), 12345, 12345), 0);
    ASSERT_EQ(::chmod((work / "theirs").c_str(), 0600), 0);
    test::write_file(work / "linked", "old");
    fs::create_hard_link(work / "linked", work / "linked-too");
    const ino_t linked_inode = test::lstat_of(work / "linked").st_ino;
    test::write_file(work / "notes", "old notes");
    test::write_file(work / "notes.tmp", "the user's own notes.tmp");
    test::write_file(work / "target", "old");
    test::write_file(work / "victim", "must stay");
    fs::create_symlink(work / "victim", work / "target.tmp");

    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    auto write = [](const fs::path& path, json extra = json::object()) {
        json args = {{"path", path.string()}, {"text", "new"}};
        args.update(extra);
        return call("system_file_write", std::move(args));
    };
    const json out = run_calls(agent, work,
                               json::array({
                                   call("system_file_read", {{"path", fifo.string()}}),
                                   call("system_file_upload", {{"path", fifo.string()}}),
                                   write(fifo),
                                   write(fifo, {{"append", true}}),
                                   write(device),
                                   call("system_file_stat", {{"path", fifo.string()}}),
                                   call("system_file_stat", {{"path", device.string()}}),
                                   write(work / "theirs"),
                                   write(work / "linked"),
                                   write(work / "notes"),
                                   write(work / "target"),
                               }));
    ASSERT_EQ(out["results"].size(), 11u) << out.dump(2);
    const auto& r = out["results"];
    auto refused = [](const std::string& error) { return json{{"error", error}, {"ok", false}}; };
    const std::string not_fifo = "not a regular file: a FIFO (named pipe)";
    EXPECT_EQ(value(r[0]), refused("open " + fifo.string() + ": " + not_fifo));
    EXPECT_EQ(value(r[1]), refused("not a file: a FIFO (named pipe)"));
    EXPECT_EQ(value(r[2]), refused("open " + fifo.string() + ": " + not_fifo));
    EXPECT_EQ(value(r[3]), refused("open " + fifo.string() + ": " + not_fifo));
    EXPECT_EQ(value(r[4]),
              refused("open " + device.string() + ": not a regular file: a character device"));
    EXPECT_EQ(value(r[5])["kind"], "fifo");
    EXPECT_EQ(value(r[6])["kind"], "char_device");
    for (int i = 7; i <= 10; ++i) EXPECT_EQ(value(r[i])["ok"], true) << r[i];

    EXPECT_TRUE(S_ISFIFO(test::lstat_of(fifo).st_mode));
    const struct stat node = test::lstat_of(device);
    EXPECT_TRUE(S_ISCHR(node.st_mode)) << "the device node is kept, not replaced by a file";
    EXPECT_EQ(node.st_rdev, ::makedev(1, 3));

    const struct stat theirs = test::lstat_of(work / "theirs");
    EXPECT_EQ(test::read_file(work / "theirs"), "new");
    EXPECT_EQ(theirs.st_uid, 12345u);
    EXPECT_EQ(theirs.st_gid, 12345u);
    EXPECT_EQ(theirs.st_mode & 07777, 0600u);

    const struct stat linked = test::lstat_of(work / "linked");
    EXPECT_EQ(linked.st_ino, linked_inode);
    EXPECT_EQ(linked.st_nlink, 2u);
    EXPECT_EQ(test::read_file(work / "linked-too"), "new");

    EXPECT_EQ(test::read_file(work / "notes"), "new");
    EXPECT_EQ(test::read_file(work / "notes.tmp"), "the user's own notes.tmp");
    EXPECT_EQ(test::read_file(work / "target"), "new");
    EXPECT_EQ(test::read_file(work / "victim"), "must stay");

    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"calls.json", "stuck", "nulldev", "theirs", "linked",
                                            "linked-too", "notes", "notes.tmp", "target",
                                            "target.tmp", "victim"}))
        << "nothing staged is left behind";
    stop(agent);
}

TEST(SystemToolsOverMcp, UploadRefusalsSendNothing) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir work;
    test::write_file(work / "f.bin", "bytes");
    test::UploadGateway gateway;
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {std::nullopt,
         "no upload gateway configured: set TARNWICK_GATEWAY_URL to the gateway's base URL"},
        {"http://gateway.example.invalid",
         "upload refused: the device token is sent only over https (plain http only to a "
         "loopback host), not to http://gateway.example.invalid/api/upload?name=f.bin"},
    };
    for (const auto& [base, error] : cases) {
        AgentInstall agent;
        agent.set_env("TARNWICK_GATEWAY_URL", base);
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
        const json out = run_calls(
            agent, work,
            json::array(
                {call("system_file_upload", {{"path", (work / "f.bin").generic_string()}})}));
        ASSERT_EQ(out["results"].size(), 1u) << out.dump(2);
        EXPECT_EQ(value(out["results"][0]), json({{"error", error}, {"ok", false}}));
        stop(agent);
    }
    EXPECT_TRUE(gateway.requests().empty());
}

// A gateway that sends the upload on to another origin (a storage service's signed URL) has
// the device token; the other origin gets the file alone. The released agent is checked.
TEST(SystemToolsOverMcp, AnUploadRedirectedToAnotherOriginSendsItNoToken) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir work;
    test::write_file(work / "f.bin", "bytes");
    test::UploadGateway storage;
    storage.answer(200, R"({"url":"https://store.example/d/1","size":5})");
    test::UploadGateway gateway;
    gateway.redirect(307, storage.base() + "/signed/f.bin?sig=s1");
    AgentInstall agent(test::RELEASE_AGENT);
    agent.set_env("TARNWICK_GATEWAY_URL", gateway.base());
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const json out = run_calls(
        agent, work,
        json::array({call("system_file_upload", {{"path", (work / "f.bin").generic_string()}})}));
    ASSERT_EQ(out["results"].size(), 1u) << out.dump(2);
    EXPECT_EQ(value(out["results"][0]),
              json({{"bytes", 5}, {"ok", true}, {"url", "https://store.example/d/1"}}));

    const auto asked = gateway.requests();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].header("Authorization"), "Bearer " + test::AGENT_TOKEN);
    const auto stored = storage.requests();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].method, "PUT");
    EXPECT_EQ(stored[0].target, "/signed/f.bin?sig=s1");
    EXPECT_FALSE(stored[0].has_header("Authorization")) << stored[0].header("Authorization");
    EXPECT_EQ(stored[0].header("X-Content-Type"), "application/octet-stream");
    EXPECT_EQ(stored[0].body, "bytes");
    stop(agent);
}

// A NUL byte would end the path the system reads: the write would land on the file named by
// the part before it while the answer named the whole path. The released agent refuses it,
// over MCP and over the web API's tool route, and nothing is written.
TEST(SystemToolsOverMcp, APathWithANulByteIsRefusedAndNothingIsWritten) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir work;
    AgentInstall agent(test::RELEASE_AGENT);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    const std::string path = (work / "nul").generic_string() + std::string(1, '\0') + "suffix";
    const json arguments = {{"path", path}, {"text", "written"}};
    const std::string refusal = "Invalid parameters: path must not contain a NUL byte";

    const json out = run_calls(agent, work, json::array({call("system_file_write", arguments)}));
    ASSERT_EQ(out["results"].size(), 1u) << out.dump(2);
    EXPECT_EQ(out["results"][0]["isError"], true) << out["results"][0];
    EXPECT_EQ(out["results"][0]["text"], refusal);

    test::RawClient client(agent.port());
    ASSERT_TRUE(client.send(test::raw_request("POST", "/api/tools/system_file_write",
                                              {{"Authorization", "Bearer " + test::AGENT_TOKEN}},
                                              arguments.dump())));
    const auto response = client.read_response();
    ASSERT_TRUE(response);
    const json answer = json::parse(response->body(), nullptr, false);
    EXPECT_EQ(answer["ok"], false) << response->body();
    EXPECT_EQ(answer["error"], refusal) << response->body();

    EXPECT_FALSE(fs::exists(work / "nul"));
    stop(agent);
}

// Pid 1 here is the first process of a private pid namespace of the test's own (a shell with
// a sleeper child), never the machine's init. The agent runs below a second shell, its
// ancestor; a kill of pid 1, of that ancestor or of the agent itself, by pid or by name, is
// refused and signals nothing: the agent and the sleeper (which a signal to every process
// would reach) both live on.
TEST(SystemToolsOverMcp, KillRefusesTheFirstProcessTheAgentAndItsAncestors) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    ASSERT_EQ(::geteuid(), 0u) << "a private pid namespace needs root";
    test::TempDir work;
    AgentInstall agent;
    agent.set_launcher({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                        "/bin/sh", "-c",
                        R"(sleep 300 >/dev/null 2>&1 & /bin/sh -c '"$0"; true' "$0" & wait)"});
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    auto listed =
        run_calls(agent, work, json::array({call("system_process_list", json::object())}));
    const json processes = value(listed["results"][0])["processes"];
    std::optional<std::uint64_t> agent_pid;
    std::optional<std::uint64_t> ancestor_pid;
    for (const auto& p : processes) {
        if (p["name"] == "tarnwick-agent") agent_pid = p["pid"].get<std::uint64_t>();
        if (p["name"] == "sh" && p["pid"] != 1) ancestor_pid = p["pid"].get<std::uint64_t>();
    }
    ASSERT_TRUE(agent_pid && ancestor_pid) << processes;

    const auto out = run_calls(agent, work,
                               json::array({call("system_process_kill", {{"pid", 1}}),
                                            call("system_process_kill", {{"pid", *ancestor_pid}}),
                                            call("system_process_kill", {{"pid", *agent_pid}}),
                                            call("system_process_kill", {{"name", "dash"}}),
                                            call("system_process_list", json::object())}));
    const auto& results = out["results"];
    ASSERT_EQ(results.size(), 5u) << out.dump(2);
    EXPECT_EQ(value(results[0])["error"],
              "kill 1 failed: refusing pid 1: that is the system's "
              "first process");
    EXPECT_EQ(value(results[1])["error"],
              fmt::format("kill {0} failed: refusing pid {0}: that is an ancestor of the agent",
                          *ancestor_pid));
    EXPECT_EQ(
        value(results[2])["error"],
        fmt::format("kill {0} failed: refusing pid {0}: that is the agent itself", *agent_pid));
    // Both shells are dash: pid 1 and the agent's ancestor.
    EXPECT_EQ(value(results[3])["error"],
              fmt::format("kill by name matched name=dash but the kill was REFUSED: kill 1, {}: "
                          "the system's first process and the agent's own line are never ended",
                          *ancestor_pid));
    std::set<std::string> alive;
    const json after = value(results[4]);
    for (const auto& p : after["processes"]) alive.insert(p["name"].get<std::string>());
    EXPECT_TRUE(alive.contains("tarnwick-agent"));
    EXPECT_TRUE(alive.contains("sh"));
    EXPECT_TRUE(alive.contains("sleep")) << after;
}

/// The agent (release build) as the only program of a private pid namespace besides the
/// shells of `script` (bash, run with the agent's path as $0), so that kills by name reach no
/// process of the machine's.
void start_in_pid_namespace(AgentInstall& agent, const std::string& script) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    ASSERT_EQ(::geteuid(), 0u) << "a private pid namespace needs root";
    agent.set_launcher({"unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "--",
                        "/bin/bash", "-c", script});
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
}

/// The pids of the listed processes named `name`.
std::vector<std::uint64_t> pids_named(const json& list, std::string_view name) {
    std::vector<std::uint64_t> pids;
    for (const auto& p : list.value("processes", json::array()))
        if (p.value("name", "") == name) pids.push_back(p.value("pid", std::uint64_t{0}));
    return pids;
}

// The agent's own names, by which the list shows it and its keeper, are refused like its own
// pid, and so is the keeper's pid; the agent still starts programs afterwards.
TEST(SystemToolsOverMcp, KillsOfTheAgentsOwnNamesAndKeeperAreRefused) {
    test::TempDir work;
    AgentInstall agent(test::RELEASE_AGENT);
    start_in_pid_namespace(agent, R"("$0" & wait)");

    const json before = value(run_calls(
        agent, work, json::array({call("system_process_list", json::object())}))["results"][0]);
    const auto agents = pids_named(before, "tarnwick-agent");
    const auto keepers = pids_named(before, "tarnwick-keeper");
    ASSERT_EQ(agents.size(), 1u) << before;
    ASSERT_EQ(keepers.size(), 1u) << before;
    const auto self = agents[0];
    const auto keeper = keepers[0];

    const auto out = run_calls(
        agent, work,
        json::array({call("system_process_kill", {{"name", "tarnwick-agent"}}),
                     call("system_process_kill", {{"name", "tarnwick-keeper"}}),
                     call("system_process_kill", {{"pid", keeper}}),
                     call("terminal_execute", {{"command", "echo still starting programs"}}),
                     call("system_process_list", json::object())}));
    const auto& r = out["results"];
    ASSERT_EQ(r.size(), 5u) << out.dump(2);
    EXPECT_EQ(value(r[0]),
              json({{"error", fmt::format("kill by name matched name=tarnwick-agent but the kill "
                                          "was REFUSED: kill {}, {}: that is the agent itself",
                                          self, keeper)},
                    {"ok", false}}));
    EXPECT_EQ(value(r[1]),
              json({{"error", fmt::format("kill by name matched name=tarnwick-keeper but the kill "
                                          "was REFUSED: kill {}: that is the agent itself",
                                          keeper)},
                    {"ok", false}}));
    EXPECT_EQ(value(r[2])["error"],
              fmt::format("kill {0} failed: refusing pid {0}: that is the agent itself", keeper));
    EXPECT_EQ(value(r[3])["text"], "Exit: 0\nOutput:\nstill starting programs\n") << r[3];
    const json after = value(r[4]);
    EXPECT_EQ(pids_named(after, "tarnwick-keeper"), keepers) << after;
}

// A kill by name takes the names the list shows: `sh` is dash's process as the list names it.
TEST(SystemToolsOverMcp, AKillByTheListedNameEndsTheProcess) {
    test::TempDir work;
    AgentInstall agent;
    start_in_pid_namespace(agent, R"("$0" & wait)");

    // Once the shell has written its pid it runs as `sh`, no longer as `setsid`.
    const std::string started = (work / "started").string();
    const std::string command = fmt::format(
        "setsid sh -c 'echo $$ > \"$0\"; sleep 1000; true' '{0}' >/dev/null 2>&1 & "
        "while [ ! -s '{0}' ]; do sleep 0.01; done",
        started);
    const auto out = run_calls(agent, work,
                               json::array({call("terminal_execute", {{"command", command}}),
                                            call("system_process_list", {{"name", "sh"}}),
                                            call("system_process_kill", {{"name", "sh"}})}));
    const auto& r = out["results"];
    ASSERT_EQ(r.size(), 3u) << out.dump(2);
    const auto shells = pids_named(value(r[1]), "sh");
    ASSERT_EQ(shells.size(), 1u) << r[1];
    EXPECT_EQ(value(r[2]), json({{"killed", json::array({{{"pid", shells[0]}}})}, {"ok", true}}));
    // The agent reaps the orphaned shell within a second or so; until then it is listed.
    json left;
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(200ms)) {
        left = value(
            run_calls(agent, work,
                      json::array({call("system_process_list", {{"name", "sh"}})}))["results"][0]);
        if (pids_named(left, "sh").empty()) break;
    }
    EXPECT_TRUE(pids_named(left, "sh").empty()) << left;
}

// The issue's own shape: `sleep` leads the group of a pipeline whose other member is a bash
// that started the agent in a session of its own. The tree kill of `sleep` ends it alone:
// the group holds an ancestor of the agent.
TEST(SystemToolsOverMcp, ATreeKillSparesAGroupThatHoldsAnAncestorOfTheAgent) {
    test::TempDir work;
    AgentInstall agent(test::RELEASE_AGENT);
    start_in_pid_namespace(agent,
                           R"(set -m; sleep 100000 | bash -c 'setsid "$0" & wait' "$0"; wait)");

    const json before = value(run_calls(
        agent, work, json::array({call("system_process_list", json::object())}))["results"][0]);
    const auto sleepers = pids_named(before, "sleep");
    ASSERT_EQ(sleepers.size(), 1u) << before;
    ASSERT_EQ(pids_named(before, "bash").size(), 2u) << before;

    const auto out = run_calls(agent, work,
                               json::array({call("system_process_kill", {{"pid", sleepers[0]}}),
                                            call("system_process_list", json::object())}));
    const auto& r = out["results"];
    ASSERT_EQ(r.size(), 2u) << out.dump(2);
    EXPECT_EQ(value(r[0]), json({{"killed", json::array({{{"pid", sleepers[0]}}})}, {"ok", true}}));
    // The killed sleep is listed until the shell that leads the pipeline reaps it, which a busy
    // machine may put off for a moment.
    json after = value(r[1]);
    for (auto until = std::chrono::steady_clock::now() + 10s;
         !pids_named(after, "sleep").empty() && std::chrono::steady_clock::now() < until;) {
        std::this_thread::sleep_for(200ms);
        after = value(run_calls(
            agent, work, json::array({call("system_process_list", json::object())}))["results"][0]);
    }
    EXPECT_TRUE(pids_named(after, "sleep").empty()) << after;
    EXPECT_EQ(pids_named(after, "bash").size(), 2u) << "the agent's ancestors live on: " << after;
    EXPECT_EQ(pids_named(after, "tarnwick-agent").size(), 1u) << after;
}

}  // namespace
}  // namespace tarnwick
