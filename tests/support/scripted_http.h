// The scripted HTTP server of tests/peers/scripted_http.mjs, started under node by the
// fixture and killed when it goes: fixed statuses and bodies per path for HTTP probes.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "support/node_peer.h"

namespace tarnwick::test {

class ScriptedHttp {
  public:
    ScriptedHttp() {
        platform::SpawnOptions options;
        options.program = "node";
        options.args = {(peers_dir() / "scripted_http.mjs").string()};
        options.stdout_mode = platform::StdioMode::Pipe;
        options.stderr_mode = platform::StdioMode::Stdout;
        options.stdin_mode = platform::StdioMode::Null;
        auto child = platform::spawn(options);
        if (!child) return;
        child_.emplace(std::move(*child));
        out_ = child_->take_stdout();
        // The first line names the ports; bounded so that a broken peer fails the test.
        std::string text;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (text.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            char buf[256];
            auto n = out_.read_within(buf, std::chrono::milliseconds(200));
            if (!n || (*n && **n == 0)) break;
            if (*n) text.append(buf, **n);
        }
        const auto line = nlohmann::json::parse(text.substr(0, text.find('\n')), nullptr, false);
        if (!line.is_object() || !line["port"].is_number_unsigned()) return;
        port_ = line["port"].get<unsigned short>();
        if (line["port6"].is_number_unsigned()) port6_ = line["port6"].get<unsigned short>();
    }
    ~ScriptedHttp() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    ScriptedHttp(const ScriptedHttp&) = delete;
    ScriptedHttp& operator=(const ScriptedHttp&) = delete;

    /// Whether the server is listening.
    bool started() const { return port_ != 0; }
    /// Its port on 127.0.0.1.
    unsigned short port() const { return port_; }
    /// Its port on ::1, when the machine has IPv6 loopback.
    std::optional<unsigned short> port6() const { return port6_; }

  private:
    std::optional<platform::Child> child_;
    platform::Pipe out_;
    unsigned short port_ = 0;
    std::optional<unsigned short> port6_;
};

}  // namespace tarnwick::test
