// Debian's chromium in the place of the embedded desktop view: headless, DevTools on
// 127.0.0.1:9333 (or another port), a fresh profile, run as this process's account or (through
// setpriv, the tests run as root) as another one; its pages opened and listed over DevTools' HTTP
// API.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "platform/process.h"
#include "plugins/mcp_client/browser_child.h"

namespace tarnwick::test {

class DesktopChromium {
  public:
    /// Starts chromium with `profile` (created, and given to `uid` when one is named) showing
    /// `start_page`, its DevTools on 127.0.0.1:`port`; headless chromium takes one start page,
    /// further ones are opened over DevTools.
    DesktopChromium(const std::filesystem::path& profile, const std::string& start_page,
                    std::optional<uid_t> uid = std::nullopt, std::uint16_t port = DESKTOP_CDP_PORT)
        : port_(port) {
        std::filesystem::create_directories(profile);
        platform::SpawnOptions options;
        options.program = "/usr/bin/chromium";
        if (uid) {
            if (::chown(profile.c_str(), *uid, *uid) != 0) return;
            const std::string id = std::to_string(*uid);
            options.args = {"--reuid=" + id, "--regid=" + id, "--clear-groups", options.program};
            options.program = "setpriv";
            // Its own home and temporary folder: nothing of this process's account is used.
            options.set_env("HOME", profile.string()).set_env("TMPDIR", profile.string());
        }
        for (const char* flag :
             {"--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
              "--disable-component-update", "--no-first-run", "--disable-sync"})
            options.args.emplace_back(flag);
        options.args.push_back("--remote-debugging-port=" + std::to_string(port));
        options.args.push_back("--user-data-dir=" + profile.string());
        options.args.push_back(start_page);
        options.stdout_mode = platform::StdioMode::Null;
        options.stderr_mode = platform::StdioMode::Null;
        if (auto child = platform::spawn(options)) child_.emplace(std::move(*child));
    }
    ~DesktopChromium() {
        if (!child_) return;
        (void)child_->kill();
        (void)child_->wait();
    }
    DesktopChromium(const DesktopChromium&) = delete;
    DesktopChromium& operator=(const DesktopChromium&) = delete;

    /// Opens `url` in a new page.
    bool open_page(const std::string& url) const {
        http_client::Request request;
        request.method = "PUT";
        request.url = endpoint(port_) + "/json/new?" + url;
        auto response = http_client::perform(request);
        return response && response->status == 200;
    }

    /// Waits (bounded) until DevTools answers.
    bool listening() const {
        using namespace std::chrono_literals;
        const auto until = std::chrono::steady_clock::now() + 15s;
        while (child_ && std::chrono::steady_clock::now() < until) {
            if (!page_urls(port_).empty()) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    /// The DevTools endpoint on 127.0.0.1:`port`.
    static std::string endpoint(std::uint16_t port = DESKTOP_CDP_PORT) {
        return "http://127.0.0.1:" + std::to_string(port);
    }

    /// The URLs of the pages the browser with DevTools on `port` shows now (none when DevTools
    /// does not answer).
    static std::vector<std::string> page_urls(std::uint16_t port = DESKTOP_CDP_PORT) {
        http_client::Request request;
        request.url = endpoint(port) + "/json/list";
        request.timeout = std::chrono::seconds(5);
        request.no_proxy = true;
        std::vector<std::string> urls;
        auto response = http_client::perform(request);
        if (!response || response->status != 200) return urls;
        const auto pages = nlohmann::json::parse(response->body, nullptr, false);
        if (!pages.is_array()) return urls;
        for (const auto& page : pages)
            if (page.is_object() && page.value("type", "") == "page")
                urls.push_back(page.value("url", ""));
        return urls;
    }

  private:
    std::uint16_t port_;
    std::optional<platform::Child> child_;
};

}  // namespace tarnwick::test
