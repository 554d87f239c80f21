// A node peer that serves on a port it picks itself: started by the fixture, its first output
// line (a JSON object naming the port) read within a bound, killed when the fixture goes.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/node_peer.h"

namespace tarnwick::test {

class NodeServer {
  public:
    NodeServer(const std::string& script, std::vector<std::string> args = {}) {
        platform::SpawnOptions options;
        options.program = "node";
        options.args = {(peers_dir() / script).string()};
        options.args.insert(options.args.end(), args.begin(), args.end());
        options.stdout_mode = platform::StdioMode::Pipe;
        options.stderr_mode = platform::StdioMode::Stdout;
        options.stdin_mode = platform::StdioMode::Null;
        auto child = platform::spawn(options);
        if (!child) return;
        child_.emplace(std::move(*child));
        out_ = child_->take_stdout();
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            char buf[256];
            auto n = out_.read_within(buf, std::chrono::milliseconds(200));
            if (!n || (*n && **n == 0)) break;
            if (*n) text.append(buf, **n);
        }
        first_line_ = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
        if (first_line_.is_object() && first_line_["port"].is_number_unsigned()) {
            port_ = first_line_["port"].get<unsigned short>();
        }
    }
    ~NodeServer() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    NodeServer(const NodeServer&) = delete;
    NodeServer& operator=(const NodeServer&) = delete;

    /// Whether the server is listening.
    bool started() const { return port_ != 0; }
    /// Its port on 127.0.0.1.
    unsigned short port() const { return port_; }
    /// The JSON object of its first line.
    const nlohmann::json& first_line() const { return first_line_; }
    /// "http://127.0.0.1:<port><path>".
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }

  private:
    std::optional<platform::Child> child_;
    platform::Pipe out_;
    nlohmann::json first_line_;
    unsigned short port_ = 0;
};

}  // namespace tarnwick::test
