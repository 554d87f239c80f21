// The built agent as a program: --init, serving the SDK client, Ctrl+C, a port that is
// taken, and the run journal across starts. Each test runs the binary from a portable
// install folder of its own.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <mutex>
#include <thread>

#include "platform/process.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

#ifndef TARNWICK_AGENT_BINARY
#error "TARNWICK_AGENT_BINARY must name the built agent"
#endif

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::read_file;

const std::string TOKEN(64, 'a');

unsigned short free_port() {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::address_v4::loopback(), 0});
    return a.local_endpoint().port();
}

// One portable install of the agent: the binary copied into a temporary folder, with a
// configuration on a free loopback port that contacts nothing outside the machine.
class AgentInstall {
  public:
    AgentInstall() : port_(free_port()) {
        fs::copy_file(TARNWICK_AGENT_BINARY, binary());
        fs::create_directories(dir_ / "etc");
        test::write_file(config(),
                         "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(port_) +
                             "\n  device_token: \"" + TOKEN +
                             "\"\nplatform:\n  console_url: null\n  download_url: null\n");
    }
    ~AgentInstall() { stop(); }

    fs::path binary() const { return dir_ / "tarnwick-agent"; }
    fs::path config() const { return dir_ / "etc" / "config.yaml"; }
    fs::path logs() const { return dir_ / "logs"; }
    const fs::path& dir() const { return dir_.path(); }
    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

    platform::SpawnOptions options(std::vector<std::string> args) const {
        platform::SpawnOptions o;
        o.program = binary().string();
        o.args = std::move(args);
        o.set_env("TARNWICK_NO_PAUSE", "1")
            .set_env("TARNWICK_REGISTRY_FILE", (dir_ / "no-registry").string());
        o.stdout_mode = platform::StdioMode::Pipe;
        o.stderr_mode = platform::StdioMode::Stdout;
        return o;
    }

    /// Starts the agent and collects its output on a thread of its own.
    void start() {
        {
            std::lock_guard lock(mutex_);
            output_.clear();
        }
        auto child = platform::spawn(options({}));
        ASSERT_TRUE(child) << child.error().message;
        child_.emplace(std::move(*child));
        reader_ = std::thread([this, out = child_->take_stdout()]() mutable {
            char buf[4096];
            for (;;) {
                auto n = out.read(std::span<char>(buf, sizeof buf));
                if (!n || *n == 0) return;
                std::lock_guard lock(mutex_);
                output_.append(buf, *n);
            }
        });
    }

    /// Waits until the output holds `text`; false after `timeout`.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout = 20s) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (output().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    std::string output() {
        std::lock_guard lock(mutex_);
        return output_;
    }

    void signal(int sig) const { ::kill(child_->id(), sig); }

    /// Waits for the agent to end; its exit code, none after `timeout`.
    std::optional<int> wait(std::chrono::milliseconds timeout) {
        auto code = child_->wait_for(timeout);
        if (!code || !*code) return std::nullopt;
        if (reader_.joinable()) reader_.join();
        return **code;
    }

    void stop() {
        if (child_) {
            if (!wait(0ms)) {
                (void)child_->kill();
                (void)child_->wait();
            }
            child_.reset();
        }
        if (reader_.joinable()) reader_.join();
    }

  private:
    test::TempDir dir_;
    unsigned short port_;
    std::optional<platform::Child> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

TEST(AgentProcess, InitCreatesTheConfigurationAndLeavesAValidOneAlone) {
    AgentInstall agent;
    const fs::path path = agent.dir() / "custom" / "agent.yaml";
    auto first = platform::run_capture(agent.options({"--init", path.string()}), 20s);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->exit_code, 0) << first->output;
    EXPECT_NE(first->output.find("Created default config: " + path.string()), std::string::npos);
    EXPECT_NE(first->output.find("Init complete: " + path.string() +
                                 " (token above). Start normally next run."),
              std::string::npos)
        << first->output;
    const std::string written = read_file(path);
    EXPECT_NE(written.find("device_token:"), std::string::npos) << written;

    auto second = platform::run_capture(agent.options({"--init", path.string()}), 20s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->exit_code, 0);
    EXPECT_EQ(second->output.find("WARNING"), std::string::npos) << second->output;
    EXPECT_EQ(read_file(path), written);
}

TEST(AgentProcess, ServesTheSdkClientAndStopsOnCtrlC) {
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started. Press Ctrl+C to stop.")) << agent.output();
    const std::string out = agent.output();
    EXPECT_NE(out.find("    { \"mcpServers\": { \"tarnwick-agent\": { \"type\": \"http\", \"url\": "
                       "\"http://127.0.0.1:" +
                       std::to_string(agent.port()) + "/mcp\" } } }"),
              std::string::npos)
        << out;

    auto identity =
        test::last_json_line(test::run_node_script("mcp_identity.mjs", {agent.url(), TOKEN}));
    EXPECT_EQ(identity["serverVersion"], nlohmann::json({{"name", "tarnwick-agent"},
                                                         {"title", "Tarnwick Agent"},
                                                         {"version", "1.0.145"}}))
        << identity;
    EXPECT_EQ(identity["capabilities"], nlohmann::json({{"tools", {{"listChanged", false}}}}));
    auto refused =
        test::last_json_line(test::run_node_script("mcp_identity.mjs", {agent.url(), "wrong"}));
    EXPECT_NE(refused.value("error", "").find("unauthorized"), std::string::npos) << refused;

    agent.signal(SIGINT);
    EXPECT_EQ(agent.wait(10s), std::optional<int>(0)) << agent.output();
    const std::string log = read_file(agent.logs() / "agent.log");
    const std::string line = "Ctrl+C received — shutting down";
    ASSERT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line));

    const std::string startup = read_file(agent.logs() / "startup.log");
    EXPECT_EQ(startup.rfind("=== tarnwick-agent 1.0.145 starting ===\n", 0), 0u) << startup;
    EXPECT_NE(startup.find("  MCP server running on http://127.0.0.1:"), std::string::npos);
    EXPECT_EQ(startup.find("Server started"), std::string::npos);
}

TEST(AgentProcess, TakenPortGivesFiveAttemptsThenTheFatalMessage) {
    AgentInstall agent;
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor holder(io);
    holder.open(boost::asio::ip::tcp::v4());
    holder.bind({boost::asio::ip::address_v4::loopback(), agent.port()});
    holder.listen();
    agent.start();
    EXPECT_EQ(agent.wait(40s), std::optional<int>(1)) << agent.output();
    const std::string out = agent.output();
    for (int attempt = 1; attempt <= 5; ++attempt) {
        EXPECT_NE(out.find("  Server bind attempt " + std::to_string(attempt) + " failed: "),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(out.find("  ERROR: Server failed to start after 5 attempts: "), std::string::npos);
    EXPECT_NE(out.find("  (TARNWICK_NO_PAUSE — exiting immediately)"), std::string::npos);
}

TEST(AgentProcess, RunJournalTellsAFirstRunFromAKilledOne) {
    AgentInstall agent;
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    agent.signal(SIGKILL);
    ASSERT_TRUE(agent.wait(10s));
    EXPECT_NE(read_file(agent.logs() / "last-boot.txt").find("kind=first-run"), std::string::npos);

    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    agent.signal(SIGINT);
    ASSERT_TRUE(agent.wait(10s));
    EXPECT_NE(read_file(agent.logs() / "last-boot.txt").find("kind=replaced"), std::string::npos)
        << read_file(agent.logs() / "last-boot.txt");
    const std::string history = read_file(agent.logs() / "boot-history.jsonl");
    EXPECT_NE(history.find("\"kind\":\"first-run\""), std::string::npos) << history;
    EXPECT_NE(history.find("\"kind\":\"replaced\""), std::string::npos) << history;
}

}  // namespace
}  // namespace tarnwick
