// The Playwright component of a test install: the test peers' @playwright/mcp and
// playwright-core under components/playwright with this machine's node, and Debian's chromium
// as the browser of both the server and the scripts (no browser is ever downloaded); the
// agent's API as the tests call it; a raw MCP initialize for the browser server; and the
// processes of the machine, looked up by their command lines.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/client.h"
#include "platform/process.h"
#include "support/agent_install.h"
#include "support/node_peer.h"

namespace tarnwick::test {

/// Whether Debian's chromium and the Playwright peers are installed.
inline bool chromium_installed() {
    return std::filesystem::exists("/usr/bin/chromium") &&
           std::filesystem::exists(peers_dir() / "node_modules" / "@playwright" / "mcp" / "cli.js");
}

/// A browsers folder whose headless shell is Debian's chromium: playwright-core finds it there
/// instead of a downloaded build.
inline void link_headless_shell(const std::filesystem::path& browsers) {
    const nlohmann::json listed = nlohmann::json::parse(
        read_file(peers_dir() / "node_modules" / "playwright-core" / "browsers.json"));
    std::string revision;
    for (const auto& browser : listed["browsers"])
        if (browser["name"] == "chromium-headless-shell") revision = browser["revision"];
    const std::filesystem::path dir =
        browsers / ("chromium_headless_shell-" + revision) / "chrome-headless-shell-linux64";
    std::filesystem::create_directories(dir);
    std::filesystem::create_symlink("/usr/bin/chromium", dir / "chrome-headless-shell");
}

/// How the component's packages lie in a test install.
enum class ComponentLayout {
    /// node_modules is a link to the peers' folder: node finds the packages where they lie.
    Linked,
    /// The component's packages in a node_modules folder of its own, as an installer lays
    /// them out: new folders, their files hard links to the peers' (so change folders only).
    Copied,
};

/// Lays the Playwright component into `agent`'s install folder and points Playwright at
/// Debian's chromium.
inline void install_playwright(AgentInstall& agent,
                               ComponentLayout layout = ComponentLayout::Linked) {
    const std::filesystem::path pw = agent.dir() / "components" / "playwright";
    std::filesystem::create_directories(pw);
    std::filesystem::create_symlink(*platform::find_executable("node", std::nullopt), pw / "node");
    if (layout == ComponentLayout::Linked) {
        std::filesystem::create_directory_symlink(peers_dir() / "node_modules",
                                                  pw / "node_modules");
    } else {
        std::filesystem::create_directories(pw / "node_modules");
        for (const char* package : {"@playwright", "playwright", "playwright-core"})
            std::filesystem::copy(peers_dir() / "node_modules" / package,
                                  pw / "node_modules" / package,
                                  std::filesystem::copy_options::recursive |
                                      std::filesystem::copy_options::create_hard_links);
    }
    link_headless_shell(agent.dir() / "browsers");
    agent.set_env("PLAYWRIGHT_MCP_EXECUTABLE_PATH", "/usr/bin/chromium");
    agent.set_env("PLAYWRIGHT_BROWSERS_PATH", (agent.dir() / "browsers").string());
}

/// An API request to `agent` with the device token: the answer's status and JSON (a discarded
/// value when it is no JSON), or status 0 and the client's error text.
inline std::pair<long, nlohmann::json> agent_api(const AgentInstall& agent,
                                                 const std::string& method,
                                                 const std::string& path) {
    http_client::Request request;
    request.method = method;
    request.url = "http://127.0.0.1:" + std::to_string(agent.port()) + path;
    request.bearer_token = AGENT_TOKEN;
    request.timeout = std::chrono::seconds(90);
    auto response = http_client::perform(request);
    if (!response) return {0, response.error().message};
    return {response->status, nlohmann::json::parse(response->body, nullptr, false)};
}

/// An MCP initialize as one raw HTTP request to the browser server on 9229, with the Host
/// header `host` (a client of http://127.0.0.1:9229/mcp sends the default).
inline std::string initialize_request(const std::string& host = "127.0.0.1:9229") {
    static const std::string body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26",)"
        R"("capabilities":{},"clientInfo":{"name":"probe","version":"1"}}})";
    return "POST /mcp HTTP/1.1\r\nHost: " + host +
           "\r\nContent-Type: application/json\r\n"
           "Accept: application/json, text/event-stream\r\nConnection: close\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

/// The ids and command lines of the running processes whose command line mentions `text`.
inline std::vector<std::pair<int, std::string>> processes_with(const std::string& text) {
    std::vector<std::pair<int, std::string>> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        std::ifstream in(entry.path() / "cmdline", std::ios::binary);
        std::string line;
        try {
            line.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        } catch (const std::exception&) {
            continue;  // the process ended while its command line was read
        }
        std::replace(line.begin(), line.end(), '\0', ' ');
        if (line.find(text) != std::string::npos) found.emplace_back(std::stoi(name), line);
    }
    return found;
}

/// Command lines of the running processes that mention `text`.
inline std::vector<std::string> processes_mentioning(const std::string& text) {
    std::vector<std::string> lines;
    for (auto& [pid, line] : processes_with(text)) lines.push_back(std::move(line));
    return lines;
}

}  // namespace tarnwick::test
