// The `playwright` plugin: `browser_pw_info`, which tells a client where the device's
// Playwright runtime lives and how to write a script for it, and `browser_run_script`.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/mod.h"
#include "plugins/playwright/manager.h"

namespace tarnwick {

/// The reply of `browser_pw_info` for the Playwright folder under `components` and the
/// evidence folder `evidence`. Reads the file system only; never fails.
nlohmann::json browser_pw_info(const std::filesystem::path& components,
                               const std::filesystem::path& evidence);

/// The plugin's two routes: `browser_pw_info`, then `browser_run_script`.
std::vector<ToolRoute> playwright_tool_router(std::shared_ptr<PlaywrightManager> manager);

/// The `playwright` plugin; it holds the manager of the Playwright MCP server.
class PlaywrightPlugin : public Plugin {
  public:
    explicit PlaywrightPlugin(std::shared_ptr<PlaywrightManager> manager)
        : manager_(std::move(manager)) {}
    std::string id() const override { return "playwright"; }
    std::string name() const override { return "Playwright"; }
    std::string description() const override { return "playwright-mcp browser automation"; }
    std::vector<ToolRoute> tool_router() const override { return playwright_tool_router(manager_); }
    /// Closes the agent's gate on the browser server's port (the server itself ends with the
    /// agent's child job).
    boost::asio::awaitable<void> stop(std::chrono::steady_clock::time_point deadline) override;

  private:
    std::shared_ptr<PlaywrightManager> manager_;
};

}  // namespace tarnwick
