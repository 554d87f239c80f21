// One portable install of the built agent for the integration tests: the binary copied into
// a temporary folder with a configuration on a free loopback port that contacts nothing
// outside the machine, started and stopped by the test, its output collected.
#pragma once

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/agent_config.h"
#include "support/output_reader.h"
#include "support/temp_dir.h"

#ifndef TARNWICK_AGENT_BINARY
#error "TARNWICK_AGENT_BINARY must name the built agent"
#endif

namespace tarnwick::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

/// The device token of every test install.
inline const std::string AGENT_TOKEN(64, 'a');

/// Another build of the agent to install (the release variant, the next version).
struct AgentBinary {
    fs::path path;
};

#ifdef TARNWICK_RELEASE_AGENT_BINARY
/// The agent as released: the test hooks compiled out.
inline const AgentBinary RELEASE_AGENT{TARNWICK_RELEASE_AGENT_BINARY};
#endif

class AgentInstall {
  public:
    /// `extra_config` is appended to the configuration (more YAML sections).
    explicit AgentInstall(const std::string& extra_config = "")
        : AgentInstall(AgentBinary{TARNWICK_AGENT_BINARY}, extra_config) {}

    /// An install of `source` instead of the test build's agent.
    explicit AgentInstall(const AgentBinary& source, const std::string& extra_config = "")
        : port_(free_port()) {
        fs::copy_file(source.path, binary());
        fs::create_directories(dir_ / "etc");
        write_file(config(), portable_config(port_, AGENT_TOKEN, extra_config));
        // A temporary folder of its own: spill files of agents started side by side never meet.
        fs::create_directories(dir_ / "tmp");
        fs::create_directories(dir_ / "home");
    }
    ~AgentInstall() { stop(); }

    fs::path binary() const { return dir_ / "tarnwick-agent"; }
    fs::path config() const { return dir_ / "etc" / "config.yaml"; }
    fs::path logs() const { return dir_ / "logs"; }
    const fs::path& dir() const { return dir_.path(); }
    /// The machine-wide program-data folder the agent is given (`ProgramData`).
    const fs::path& program_data() const { return program_data_.path(); }
    unsigned short port() const { return port_; }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }

    /// Points the configuration at the management console `console` (a URL) instead of none.
    void set_console_url(const std::string& console) {
        std::string text = read_file(config());
        const std::string unset = "console_url: null";
        text.replace(text.find(unset), unset.size(), "console_url: \"" + console + "\"");
        write_file(config(), text);
    }

    platform::SpawnOptions options(std::vector<std::string> args) const {
        platform::SpawnOptions o;
        o.program = binary().string();
        o.args = std::move(args);
        if (!launcher_.empty()) {
            o.args.insert(o.args.begin(), o.program);
            o.args.insert(o.args.begin(), launcher_.begin() + 1, launcher_.end());
            o.program = launcher_.front();
        }
        o.set_env("TARNWICK_NO_PAUSE", "1")
            .set_env("TARNWICK_REGISTRY_FILE", (dir_ / "no-registry").string())
            .set_env("TMPDIR", (dir_ / "tmp").string())
            // A home of its own: shells the agent starts never read the machine user's
            // start-up files.
            .set_env("HOME", (dir_ / "home").string())
            // A machine-wide program-data folder of its own, outside the install: what the
            // agent makes there for the whole machine stays the test's.
            .set_env("ProgramData", program_data_.path().string());
        for (const auto& [name, value] : extra_env_) o.env.emplace_back(name, value);
        o.cwd = cwd_;
        o.stdout_mode = platform::StdioMode::Pipe;
        o.stderr_mode = platform::StdioMode::Stdout;
        return o;
    }

    /// Sets (a value) or removes (none) a variable of the agent's environment at its next start.
    void set_env(std::string name, std::optional<std::string> value) {
        extra_env_.emplace_back(std::move(name), std::move(value));
    }

    /// Starts the agent in `folder` (instead of the test's own working folder) from the next
    /// start on.
    void set_cwd(fs::path folder) { cwd_ = std::move(folder); }

    /// Starts the agent through `launcher` (a program and its first arguments; the agent's
    /// path and arguments follow them) from the next start on.
    void set_launcher(std::vector<std::string> launcher) { launcher_ = std::move(launcher); }

    /// The running agent's process id.
    int pid() const { return child_ ? child_->id() : -1; }

    /// Starts the agent (with `args` on its command line) and collects its output on a thread
    /// of its own.
    void start(std::vector<std::string> args = {}) {
        {
            std::lock_guard lock(mutex_);
            output_.clear();
        }
        auto child = platform::spawn(options(std::move(args)));
        ASSERT_TRUE(child) << child.error().message;
        child_.emplace(std::move(*child));
        reader_ = test::read_output_into(child_->take_stdout(), mutex_, output_);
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
    TempDir dir_;
    TempDir program_data_;
    unsigned short port_;
    std::vector<std::pair<std::string, std::optional<std::string>>> extra_env_;
    std::vector<std::string> launcher_;
    std::optional<fs::path> cwd_;
    std::optional<platform::Child> child_;
    std::thread reader_;
    std::mutex mutex_;
    std::string output_;
};

}  // namespace tarnwick::test
