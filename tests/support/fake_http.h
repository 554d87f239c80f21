// A scripted HTTP peer for the integration tests (tests/peers/fake_http.mjs under node): it
// answers from a scenario that the test can change between requests and records what it got.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "http/client.h"
#include "platform/process.h"
#include "support/node_peer.h"
#include "support/temp_dir.h"

namespace tarnwick::test {

class FakeHttp {
  public:
    /// Starts the peer with an empty scenario; check started() before use.
    explicit FakeHttp(const std::filesystem::path& folder)
        : scenario_path_(folder / "scenario.json") {
        std::filesystem::create_directories(folder);
        set_scenario(nlohmann::json::object());
        platform::SpawnOptions options;
        options.program = "node";
        options.args = {(peers_dir() / "fake_http.mjs").string(), scenario_path_.string()};
        options.stdout_mode = platform::StdioMode::Pipe;
        options.stderr_mode = platform::StdioMode::Inherit;
        auto child = platform::spawn(options);
        if (!child) return;
        child_.emplace(std::move(*child));
        auto out = child_->take_stdout();
        std::string line;
        char buf[256];
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            auto n =
                out.read_within(std::span<char>(buf, sizeof buf), std::chrono::milliseconds(200));
            if (!n || (*n && **n == 0)) break;
            if (*n) line.append(buf, **n);
        }
        if (line.rfind("LISTENING ", 0) == 0) port_ = std::stoi(line.substr(10));
    }
    ~FakeHttp() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }
    FakeHttp(const FakeHttp&) = delete;
    FakeHttp& operator=(const FakeHttp&) = delete;

    bool started() const { return port_ != 0; }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }

    /// Replaces the scenario ("METHOD /path?query" to an answer, see the script).
    void set_scenario(const nlohmann::json& scenario) {
        write_file(scenario_path_, scenario.dump());
    }

    /// The requests recorded so far (method, url, authorization, contentType, body).
    nlohmann::json requests() const {
        http_client::Request request;
        request.url = base() + "/__requests";
        auto response = http_client::perform(request);
        if (!response) return nlohmann::json::array();
        return nlohmann::json::parse(response->body, nullptr, false);
    }

    /// "METHOD url" of each recorded request, in order.
    std::vector<std::string> request_lines() const {
        std::vector<std::string> out;
        for (const auto& r : requests()) {
            out.push_back(r["method"].get<std::string>() + " " + r["url"].get<std::string>());
        }
        return out;
    }

  private:
    std::filesystem::path scenario_path_;
    std::optional<platform::Child> child_;
    int port_ = 0;
};

}  // namespace tarnwick::test
