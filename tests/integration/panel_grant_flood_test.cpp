// Panel grants cost the owner nothing: with the console set to a server that takes every
// connection and never answers, another account asking for the panel page with a fresh grant
// from many threads at once, each giving up after a moment, meets an agent that asks the
// console for only a few grants at a time and gives up each once its asker has gone. The
// owner's tool calls keep answering during the flood and after it, the agent's memory and its
// log stay small, and it stops at once when asked.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <iostream>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "files/rate_limited_log.h"
#include "support/agent_calls.h"
#include "support/connection_floods.h"
#include "support/other_account.h"
#include "support/server_listeners.h"
#include "support/temp_dir.h"
#include "web/grant_redemptions.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr int FLOOD_SECONDS = 30;
constexpr int FLOOD_THREADS = 200;
/// How long a flooding client waits for its page before it closes the connection.
constexpr const char* FLOOD_CLIENT_WAIT = "0.3";
/// The owner's calls go on this long after the flood.
constexpr int AFTER_SECONDS = 5;
constexpr double OWNER_CALL_BOUND_MS = 3000;
constexpr long RSS_RISE_BOUND_KB = 64 * 1024;
constexpr std::uintmax_t LOG_RISE_BOUND_BYTES = 64 * 1024;
/// Connections the agent may hold open to the console at once: its redemptions, and its
/// self-registration.
constexpr int CONSOLE_CONNECTIONS_BOUND = 5;

/// A console that takes every connection on a loopback port and never answers; it notes the
/// most connections it held open at once (a connection the agent closes is let go).
class SilentConsole {
  public:
    SilentConsole() : acceptor_(io_, {boost::asio::ip::address_v4::loopback(), 0}) {
        thread_ = std::thread([this] { serve(); });
    }
    ~SilentConsole() {
        stopping_ = true;
        thread_.join();
    }

    std::string url() const {
        return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
    }
    int accepted() const { return accepted_; }
    int most_open() const { return most_open_; }

  private:
    void serve() {
        const int listener = acceptor_.native_handle();
        std::vector<int> open;
        while (!stopping_) {
            std::vector<pollfd> watched{{listener, POLLIN, 0}};
            for (const int fd : open) watched.push_back({fd, POLLIN, 0});
            if (::poll(watched.data(), watched.size(), 50) <= 0) continue;
            std::vector<int> still_open;
            for (std::size_t i = 1; i < watched.size(); ++i) {
                char buffer[4096];
                // Readable: the request (read and dropped), or the end of the connection.
                if ((watched[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0 &&
                    ::recv(watched[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) <= 0) {
                    ::close(watched[i].fd);
                    continue;
                }
                still_open.push_back(watched[i].fd);
            }
            open.swap(still_open);
            if ((watched[0].revents & POLLIN) != 0) {
                const int fd = ::accept(listener, nullptr, nullptr);
                if (fd >= 0) {
                    open.push_back(fd);
                    ++accepted_;
                }
            }
            most_open_ = std::max<int>(most_open_, static_cast<int>(open.size()));
        }
        for (const int fd : open) ::close(fd);
    }

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    std::atomic<bool> stopping_{false};
    std::atomic<int> accepted_{0};
    std::atomic<int> most_open_{0};
    std::thread thread_;
};

/// The bytes of agent.log and the files it rolled into.
std::uintmax_t agent_log_bytes(const fs::path& logs) {
    std::uintmax_t bytes = 0;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(logs, ec))
        if (entry.path().filename().string().starts_with("agent.log")) bytes += entry.file_size(ec);
    return bytes;
}

TEST(PanelGrantFlood, TheOwnerPaysNothingForGrantsAConsoleNeverAnswers) {
    SilentConsole console;
    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.set_console_url(console.url());
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    const auto file = agent.dir() / "small.txt";
    test::write_file(file, "small\n");
    const json read_args = {{"path", file.string()}};
    test::tool_calls(agent, json::array({json::array({"system_file_read", read_args})}));
    const long rss_before = test::resident_kb_of(agent.pid());
    const std::uintmax_t log_before = agent_log_bytes(agent.logs());

    auto calls = test::start_owner_calls(agent, "system_file_read", read_args,
                                         FLOOD_SECONDS + AFTER_SECONDS);
    const json flooded = test::run_python_peer(
        test::NOBODY_UID, "connection_flood.py",
        {"grants", std::to_string(FLOOD_SECONDS), std::to_string(FLOOD_THREADS),
         std::to_string(agent.port()), FLOOD_CLIENT_WAIT},
        std::chrono::seconds(FLOOD_SECONDS + 60));
    const long rss_after = test::resident_kb_of(agent.pid());
    const json called = calls.get();

    std::cout << "flood: " << flooded << "\nconsole: " << console.accepted() << " connections, "
              << console.most_open() << " open at most\nagent: RSS " << rss_before << " -> "
              << rss_after << " kB, agent.log " << log_before << " -> "
              << agent_log_bytes(agent.logs()) << " bytes\n";
    ASSERT_FALSE(flooded.contains("fatal")) << flooded;
    EXPECT_GT(flooded["connected"].get<int>(), 10 * FLOOD_THREADS) << flooded;
    // The flood reached the console, a few grants at a time.
    EXPECT_GT(console.accepted(), 0);
    EXPECT_LE(console.most_open(), CONSOLE_CONNECTIONS_BOUND);

    test::expect_owner_calls_answered(called, OWNER_CALL_BOUND_MS);

    EXPECT_LT(rss_after - rss_before, RSS_RISE_BOUND_KB);
    EXPECT_LT(agent_log_bytes(agent.logs()) - log_before, LOG_RISE_BOUND_BYTES);

    const auto stopping = std::chrono::steady_clock::now();
    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(5s), std::optional<int>(0)) << agent.output().substr(0, 4000);
    std::cout << "stopped in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - stopping)
                     .count()
              << " ms\n";
}

/// Flooding long enough for a stop to come in the middle of it, by enough clients to keep the
/// redemptions busy (more would only spin on the closed port once the agent has stopped).
constexpr int STOP_FLOOD_SECONDS = 20;
constexpr int STOP_FLOOD_THREADS = 20;

// A stop in the middle of a flood of grants: the flood has used the minute's lines of
// redemptions that ended without the console's answer (its clients give up on them), yet each
// redemption the stop cuts short says so on a line of its own.
TEST(PanelGrantFlood, AStopInTheMiddleOfTheFloodSaysWhatItCutShort) {
    SilentConsole console;
    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.set_console_url(console.url());
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    auto flood = test::start_python_peer(
        test::NOBODY_UID, "connection_flood.py",
        {"grants", std::to_string(STOP_FLOOD_SECONDS), std::to_string(STOP_FLOOD_THREADS),
         std::to_string(agent.port()), FLOOD_CLIENT_WAIT},
        std::chrono::seconds(STOP_FLOOD_SECONDS + 60));
    const fs::path log = agent.logs() / "agent.log";
    const auto errored = [&log] {
        return test::count_of(test::read_file(log), "panel grant redeem errored grant_prefix=");
    };
    // Past the minute's lines: more redemptions have ended than were written (the console saw
    // every one but those still running, and maybe the self-registration).
    const auto past_the_lines = [&] {
        return errored() >= RATE_LIMITED_LINES &&
               console.accepted() >=
                   static_cast<int>(RATE_LIMITED_LINES + web::GRANT_REDEMPTIONS_MAX + 2);
    };
    const auto flooding = std::chrono::steady_clock::now();
    const auto until = flooding + std::chrono::seconds(STOP_FLOOD_SECONDS);
    while (!past_the_lines() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(past_the_lines()) << "the flood did not use the minute's lines: " << errored()
                                  << " lines, " << console.accepted() << " console connections";
    ASSERT_EQ(errored(), RATE_LIMITED_LINES);
    std::cout << "stopping after "
              << std::chrono::duration_cast<std::chrono::milliseconds>(
                     std::chrono::steady_clock::now() - flooding)
                     .count()
              << " ms of flood\n";

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output().substr(0, 4000);
    const json flooded = flood.get();
    ASSERT_FALSE(flooded.contains("fatal")) << flooded;

    const std::string text = test::read_file(log);
    const std::size_t stopped = test::count_of(text, "error=stopped: the agent is stopping");
    std::cout << "flood: " << flooded << "\nconsole: " << console.accepted()
              << " connections\nredemptions cut short by the stop: " << stopped << "\n";
    EXPECT_GE(stopped, 1u);
    EXPECT_LE(stopped, web::GRANT_REDEMPTIONS_MAX);
    // The flood's own lines past the minute's were counted.
    EXPECT_NE(text.find("panel grant redeem errored: "), std::string::npos);
}

}  // namespace
}  // namespace tarnwick
