// Who reaches the browser server of the agent as released: the agent's own account uses it on
// 9229 as before (a raw initialize, the bridge, the panel's stop and start); another local
// account is refused on 9229 of either loopback address, cannot take 9229 of ::1 beside the
// agent, finds no TCP port the server or its browser listens on and cannot open the server's
// hop, where the owner learns nothing of the key from a search a byte at a time; the owner
// reaches the server named http://[::1]:9229/mcp as well; 9229 stays the agent's while the
// server is stopped, and through the agent's stop until its process has exited, in every form
// another account could bind it; another account that takes every port number it sees on
// node's command lines keeps no start from starting; a server another account planted on 9229
// of either address is neither started over, nor reported running, nor sent anything; and the
// server's hop is an owner-only socket in the helpers' private folder that goes with its server.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/un.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

#include "platform/process.h"
#include "plugins/playwright/gate.h"

#include "support/agent_install.h"
#include "support/browser_install.h"
#include "support/fake_http.h"
#include "support/mcp_bridge.h"
#include "support/other_account.h"
#include "support/release_browser.h"
#include "support/server_listeners.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr unsigned short BROWSER_PORT = 9229;

// The key of the server's private hop, from the server's environment as it started.
std::string gate_key(int server_pid) {
    const std::string environment =
        test::read_file("/proc/" + std::to_string(server_pid) + "/environ");
    const std::string name = "TARNWICK_PW_GATE_KEY=";
    const auto at = environment.find(name);
    if (at == std::string::npos) return {};
    const std::string hex = environment.substr(at + name.size(), 64);
    std::string key;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        key += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return key;
}

// As `uid` (none: this process's account): connects to the Unix socket `path`, sends `bytes`
// and says whether the connection is still open a second later ("held"), was closed
// ("closed"), or could not be made ("refused").
std::string held_after_a_second_as(std::optional<uid_t> uid, const std::string& path,
                                   const std::string& bytes) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return "too long";
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return test::output_as(uid, 5s, [&](int out) {
        const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::write(out, "refused", 7);
            ::_exit(0);
        }
        if (::write(s, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
            ::_exit(3);
        pollfd watched{s, POLLIN | POLLRDHUP, 0};
        const bool closed = ::poll(&watched, 1, 1000) == 1;
        if (closed)
            ::write(out, "closed", 6);
        else
            ::write(out, "held", 4);
    });
}

class OwnerGate : public test::ReleaseBrowserTest {
  protected:
    std::pair<long, json> api(const std::string& method, const std::string& path) {
        return test::agent_api(agent_, method, path);
    }
};

TEST_F(OwnerGate, OnlyTheOwnerReachesTheBrowserServer) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Gated</title>"}}}});
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();

    // The owner goes through 9229 as before, the bridge too, and the browser then runs.
    EXPECT_NE(test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request())
                  .find("serverInfo"),
              std::string::npos);
    // The bridge's session stays connected, so that the server's browser still runs below.
    const auto steps = test::run_bridge_steps(
        agent_, json::array({test::bridge_step("mcp_client_connect", {{"transport", "http"}}),
                             test::bridge_step("mcp_client_call",
                                               {{"tool", "browser_navigate"},
                                                {"arguments", {{"url", site.base() + "/"}}}})}));
    ASSERT_EQ(steps.size(), 2u);
    for (const json& step : steps) ASSERT_TRUE(test::bridge_reply(step).is_object()) << step;
    EXPECT_EQ(test::bridge_reply(steps[0])["status"], "connected") << steps[0];
    EXPECT_EQ(test::bridge_reply(steps[1])["ok"], true) << steps[1];

    const auto servers = test::processes_with((agent_.dir() / "components" / "playwright" /
                                               "node_modules" / "@playwright" / "mcp" / "cli.js")
                                                  .string());
    ASSERT_EQ(servers.size(), 1u);
    const std::set<int> tree = test::tree_of(servers[0].first);
    EXPECT_GT(tree.size(), 1u) << "the browser runs below the server";
    // No process of the server's listens on any TCP port: its one door is the hop.
    EXPECT_EQ(test::listening_ports(tree), std::set<unsigned short>{});
    // Its Unix sockets (node's hop, and those of the browser and of Playwright) are all in the
    // helpers' private folder.
    std::string hop;
    for (const std::string& path : test::listening_unix_paths({servers[0].first}))
        if (fs::path(path).filename().string().starts_with(PLAYWRIGHT_GATE_HOP_PREFIX)) hop = path;
    ASSERT_FALSE(hop.empty());
    const std::string folder = fs::path(hop).parent_path().string() + "/";
    // Another account cannot even connect to any; without the gate's key not even the owner
    // gets an answer on the hop, and the key's first byte, right or wrong, is held alike:
    // nothing to learn from.
    const std::string key = gate_key(servers[0].first);
    ASSERT_EQ(key.size(), 32u);
    const std::set<std::string> sockets = test::listening_unix_paths(tree);
    for (const std::string& path : sockets) {
        SCOPED_TRACE(path);
        EXPECT_TRUE(path.starts_with(folder)) << json(sockets);
        EXPECT_EQ(held_after_a_second_as(test::NOBODY_UID, path, test::initialize_request()),
                  "refused");
        EXPECT_EQ(held_after_a_second_as(test::NOBODY_UID, path, key), "refused");
    }
    EXPECT_EQ(held_after_a_second_as(std::nullopt, hop, test::initialize_request()), "closed");
    EXPECT_EQ(held_after_a_second_as(std::nullopt, hop, key.substr(0, 1)), "held");
    EXPECT_EQ(
        held_after_a_second_as(std::nullopt, hop, std::string(1, static_cast<char>(key[0] ^ 0x5A))),
        "held");
    for (const auto family : {test::Loopback::V4, test::Loopback::V6}) {
        const std::string refused = test::exchange_as(test::NOBODY_UID, BROWSER_PORT,
                                                      test::initialize_request(), 10s, family);
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 403 Forbidden\r\n") &&
                    refused.ends_with("this port serves the device's owner only\n"))
            << refused;
    }
    EXPECT_FALSE(test::can_listen_as(test::NOBODY_UID, BROWSER_PORT, test::Loopback::V6));

    EXPECT_EQ(api("POST", "/api/plugins/playwright/stop").second,
              json({{"ok", true}, {"status", "stopped"}}))
        << agent_.output();
    EXPECT_EQ(api("POST", "/api/plugins/playwright/start").second,
              json({{"ok", true}, {"port", 9229}, {"status", "started"}}));
    EXPECT_NE(test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request())
                  .find("serverInfo"),
              std::string::npos);
    EXPECT_NE(test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request(), 10s,
                                test::Loopback::V6)
                  .find("serverInfo"),
              std::string::npos);
    // As a client of http://[::1]:9229/mcp names the server.
    const std::string v6_named =
        test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request("[::1]:9229"), 10s,
                          test::Loopback::V6);
    EXPECT_NE(v6_named.find("serverInfo"), std::string::npos) << v6_named;
    EXPECT_TRUE(test::exchange_as(test::NOBODY_UID, BROWSER_PORT, test::initialize_request())
                    .starts_with("HTTP/1.1 403 Forbidden\r\n"));
}

TEST_F(OwnerGate, NineTwoTwoNineStaysTheAgentsWhileTheServerIsStopped) {
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    ASSERT_EQ(api("POST", "/api/plugins/playwright/stop").second,
              json({{"ok", true}, {"status", "stopped"}}));

    const std::vector<std::pair<std::string, test::BindAddress>> forms = {
        {"127.0.0.1", test::BindAddress::V4Loopback},     {"0.0.0.0", test::BindAddress::V4Any},
        {"[::1]", test::BindAddress::V6Loopback},         {"[::]", test::BindAddress::V6Any},
        {"[::] IPv6 only", test::BindAddress::V6AnyOnly},
    };
    for (const auto& [name, where] : forms) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(test::can_bind_as(test::NOBODY_UID, BROWSER_PORT, where));
    }
    for (const auto family : {test::Loopback::V4, test::Loopback::V6}) {
        SCOPED_TRACE(family == test::Loopback::V4 ? "127.0.0.1" : "[::1]");
        const std::string owner =
            test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request(), 10s, family);
        EXPECT_TRUE(owner.starts_with("HTTP/1.1 503 Service Unavailable\r\n") &&
                    owner.ends_with("\r\n\r\nthe browser server is not running\n"))
            << owner;
        const std::string other = test::exchange_as(test::NOBODY_UID, BROWSER_PORT,
                                                    test::initialize_request(), 10s, family);
        EXPECT_TRUE(other.starts_with("HTTP/1.1 403 Forbidden\r\n")) << other;
    }
    // The agent's own gate is no server of anyone's.
    EXPECT_EQ(api("GET", "/api/plugins/status").second["playwright"], json({{"running", false}}));

    EXPECT_EQ(api("POST", "/api/plugins/playwright/start").second,
              json({{"ok", true}, {"port", 9229}, {"status", "started"}}))
        << agent_.output();
    for (const auto family : {test::Loopback::V4, test::Loopback::V6}) {
        EXPECT_NE(
            test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request(), 10s, family)
                .find("serverInfo"),
            std::string::npos);
    }
}

// A child process of another account that tries, in a loop, to bind 9229 in every form
// (either loopback address, either wildcard, the IPv6 one with and without IPv6-only) until one
// succeeds, and then reports that form and whether the agent's process was still running then
// ("early") or had exited ("after"): gone, a zombie, or with its exit begun (PF_EXITING), which
// it has before the system closes any of its sockets.
class PortSquatter : public test::ChildListener {
  public:
    PortSquatter(uid_t uid, unsigned short port, pid_t agent) {
        char stat_path[64];
        std::snprintf(stat_path, sizeof stat_path, "/proc/%d/stat", static_cast<int>(agent));
        fork_child([&](int out) {
            ::alarm(120);
            if (!test::other_account_detail::become(uid)) ::_exit(2);
            struct Form {
                const char* name;
                test::Loopback family;
                bool any;
                int v6only;
            };
            const Form forms[] = {{"127.0.0.1", test::Loopback::V4, false, -1},
                                  {"0.0.0.0", test::Loopback::V4, true, -1},
                                  {"[::1]", test::Loopback::V6, false, 1},
                                  {"[::]", test::Loopback::V6, true, 0},
                                  {"[::] IPv6 only", test::Loopback::V6, true, 1}};
            if (::write(out, "+", 1) != 1) ::_exit(4);
            for (;;) {
                for (const Form& form : forms) {
                    sockaddr_storage address;
                    const socklen_t length =
                        test::other_account_detail::loopback_address(form.family, port, address);
                    if (form.any && form.family == test::Loopback::V4)
                        reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_ANY);
                    if (form.any && form.family == test::Loopback::V6)
                        reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_any;
                    const int s = ::socket(address.ss_family, SOCK_STREAM, 0);
                    const int on = 1;
                    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
                    ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
                    if (form.v6only >= 0)
                        ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &form.v6only,
                                     sizeof form.v6only);
                    if (::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                        ::listen(s, 1) == 0) {
                        const char* when = agent_running(stat_path) ? "early " : "after ";
                        test::other_account_detail::put(out, when, 6);
                        test::other_account_detail::put(out, form.name, std::strlen(form.name));
                        ::_exit(0);
                    }
                    ::close(s);
                }
            }
        });
    }

  private:
    // Whether the process of `stat_path` runs and has not begun to exit; system calls only.
    static bool agent_running(const char* stat_path) {
        constexpr unsigned long PF_EXITING = 0x4;
        char stat[1024];
        const int fd = ::open(stat_path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) return false;
        const ssize_t n = ::read(fd, stat, sizeof stat - 1);
        ::close(fd);
        if (n <= 0) return false;
        stat[n] = '\0';
        const char* at = std::strrchr(stat, ')');
        if (!at || at[1] != ' ') return false;
        const char state = at[2];
        if (state == 'Z' || state == 'X' || state == 'x') return false;
        // After the state: ppid, pgrp, session, tty_nr, tpgid, then the flags.
        const char* field = at + 2;
        for (int skip = 0; skip < 6 && field; ++skip) {
            field = std::strchr(field, ' ');
            if (field) ++field;
        }
        if (!field) return false;
        unsigned long flags = 0;
        for (; *field >= '0' && *field <= '9'; ++field)
            flags = flags * 10 + static_cast<unsigned long>(*field - '0');
        return (flags & PF_EXITING) == 0;
    }
};

TEST_F(OwnerGate, NineTwoTwoNineIsTheAgentsUntilItsProcessHasExited) {
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    PortSquatter squatter(test::NOBODY_UID, BROWSER_PORT, agent_.pid());
    ASSERT_TRUE(squatter.listening()) << "the other account's loop did not start";
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(squatter.received(), "") << "the running agent's port was taken";

    agent_.signal(SIGTERM);
    EXPECT_EQ(agent_.wait(30s), std::optional<int>(0)) << agent_.output();
    std::string taken;
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (taken.empty() && std::chrono::steady_clock::now() < until) {
        taken = squatter.received();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(taken.starts_with("after ")) << taken;
}

// port_taker.py run as another account: it takes every port number on node's command lines.
class PortTaker {
  public:
    explicit PortTaker(int seconds) {
        platform::SpawnOptions options;
        options.program = "setpriv";
        options.args = {"--reuid=" + std::to_string(test::NOBODY_UID),
                        "--regid=" + std::to_string(test::NOBODY_UID),
                        "--clear-groups",
                        "/usr/bin/python3",
                        (test::peers_dir() / "port_taker.py").string(),
                        std::to_string(seconds)};
        options.stdout_mode = platform::StdioMode::Pipe;
        options.stderr_mode = platform::StdioMode::Stdout;
        if (auto spawned = platform::spawn(options)) {
            child_.emplace(std::move(*spawned));
            output_ = child_->take_stdout();
        }
    }
    PortTaker(const PortTaker&) = delete;
    PortTaker& operator=(const PortTaker&) = delete;
    ~PortTaker() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }

    // Whether it has had its first look at the processes (waiting at most 10 s).
    bool watching() {
        const auto until = std::chrono::steady_clock::now() + 10s;
        while (read().find("watching\n") == std::string::npos)
            if (std::chrono::steady_clock::now() >= until || !child_) return false;
        return true;
    }

    // All it wrote so far.
    const std::string& read() {
        for (std::array<char, 4096> buffer;;) {
            const auto n = output_.read_within(buffer, std::chrono::milliseconds(20));
            if (!n || !*n || **n == 0) break;
            seen_.append(buffer.data(), **n);
        }
        return seen_;
    }

  private:
    std::optional<platform::Child> child_;
    platform::Pipe output_;
    std::string seen_;
};

TEST_F(OwnerGate, AnotherAccountTakingEveryPortOnNodesCommandLinesKeepsNoStartFromStarting) {
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    // From now on 9229 is the agent's, whatever the watcher tries.
    PortTaker taker(180);
    ASSERT_TRUE(taker.watching()) << taker.read();
    for (int cycle = 0; cycle < 5; ++cycle) {
        SCOPED_TRACE(cycle);
        EXPECT_EQ(api("POST", "/api/plugins/playwright/stop").second["status"], "stopped");
        EXPECT_EQ(api("POST", "/api/plugins/playwright/start").second,
                  json({{"ok", true}, {"port", 9229}, {"status", "started"}}))
            << taker.read();
    }
    EXPECT_NE(test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request())
                  .find("serverInfo"),
              std::string::npos);
    // It saw the command line of every server started.
    const std::string& seen = taker.read();
    std::size_t servers = 0;
    for (auto at = seen.find("seen "); at != std::string::npos; at = seen.find("seen ", at + 1))
        ++servers;
    EXPECT_GE(servers, 5u) << seen;
}

class PlantedServer : public OwnerGate, public ::testing::WithParamInterface<test::Loopback> {};

INSTANTIATE_TEST_SUITE_P(OnEitherLoopbackAddress, PlantedServer,
                         ::testing::Values(test::Loopback::V4, test::Loopback::V6));

TEST_P(PlantedServer, AServerThatAnotherAccountPlantedIsNotUsed) {
    test::ListenerAs planted(test::NOBODY_UID, BROWSER_PORT, GetParam());
    ASSERT_TRUE(planted.listening()) << "port 9229 busy?";
    agent_.start();
    const std::string refusal =
        "port 9229 on 127.0.0.1 is held by a program of another account: the browser server "
        "was not started, and nothing connects to that program";
    ASSERT_TRUE(
        agent_.wait_for_output("playwright auto-start failed: Internal error: " + refusal, 40s))
        << agent_.output();

    const auto [status, started] = api("POST", "/api/plugins/playwright/start");
    EXPECT_EQ(status, 500);
    EXPECT_EQ(started, json({{"error", "Internal error: " + refusal}, {"ok", false}}));
    EXPECT_EQ(api("GET", "/api/plugins/status").second["playwright"],
              json({{"error", refusal}, {"running", false}}));

    const auto steps = test::run_bridge_steps(
        agent_, json::array({test::bridge_step("mcp_client_connect", {{"transport", "http"}})}));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_TRUE(steps[0]["isError"].get<bool>()) << steps[0];
    // The bridge names 127.0.0.1: a program there is refused as another account's; with the
    // program on ::1 alone, nothing listens where the bridge goes.
    if (GetParam() == test::Loopback::V4) {
        EXPECT_NE(steps[0]["text"].get<std::string>().find(
                      "is held by a program that does not run as the device's owner"),
                  std::string::npos)
            << steps[0];
    }
    EXPECT_EQ(planted.received(), "");
}

TEST_F(OwnerGate, TheServersHopIsTheOwnersAloneAndGoesWithItsServer) {
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    const std::string cli = (agent_.dir() / "components" / "playwright" / "node_modules" /
                             "@playwright" / "mcp" / "cli.js")
                                .string();
    auto hop_of_server = [&]() -> std::string {
        const auto servers = test::processes_with(cli);
        if (servers.size() != 1) return {};
        const std::set<std::string> hops = test::listening_unix_paths({servers[0].first});
        return hops.size() == 1 ? *hops.begin() : std::string();
    };
    const std::string hop = hop_of_server();
    ASSERT_FALSE(hop.empty());
    // A socket of the owner's alone, in the helpers' private folder.
    struct stat socket_stat {};
    struct stat folder_stat {};
    ASSERT_EQ(::lstat(hop.c_str(), &socket_stat), 0);
    ASSERT_EQ(::lstat(fs::path(hop).parent_path().c_str(), &folder_stat), 0);
    EXPECT_TRUE(S_ISSOCK(socket_stat.st_mode));
    EXPECT_EQ(socket_stat.st_mode & 07777, 0600u);
    EXPECT_EQ(socket_stat.st_uid, ::geteuid());
    EXPECT_TRUE(S_ISDIR(folder_stat.st_mode));
    EXPECT_EQ(folder_stat.st_mode & 07777, 0700u);
    EXPECT_EQ(folder_stat.st_uid, ::geteuid());

    // A stopped server's hop goes; the next one has a hop of its own, and the owner gets
    // through to it.
    ASSERT_EQ(api("POST", "/api/plugins/playwright/stop").second["status"], "stopped");
    EXPECT_FALSE(fs::exists(fs::symlink_status(hop)));
    ASSERT_EQ(api("POST", "/api/plugins/playwright/start").second["status"], "started");
    const std::string next = hop_of_server();
    EXPECT_FALSE(next.empty());
    EXPECT_NE(next, hop);
    EXPECT_NE(test::exchange_as(std::nullopt, BROWSER_PORT, test::initialize_request())
                  .find("serverInfo"),
              std::string::npos);
}

}  // namespace
}  // namespace tarnwick
