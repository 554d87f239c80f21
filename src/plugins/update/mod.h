// The update plugin: the agent_update tool, with which an AI client has the agent check its
// release channels, verify a newer release, stage it and hand the swap to the system.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/mod.h"
#include "plugins/update/install.h"

namespace tarnwick::update {

/// Where agent_update reads its channel and works.
struct UpdateToolContext {
    /// The live configuration (platform.download_url is read at every call).
    const SharedConfig* config = nullptr;
    InstallTarget target;
    std::filesystem::path busy_marker;
    /// Base URL of the npm registry.
    std::string registry_base;
};

/// The agent's own folders, marker and registry over `config`.
UpdateToolContext default_update_context(const SharedConfig& config);

/// "device pinned to {pin} by 'tarnwick rollback' — ..." for the pinned reply.
std::string pinned_message(std::string_view pin);

/// The agent_update tool route.
ToolRoute update_tool_definition(UpdateToolContext context);

/// The update plugin.
class UpdatePlugin final : public Plugin {
  public:
    explicit UpdatePlugin(UpdateToolContext context) : context_(std::move(context)) {}

    std::string id() const override { return "update"; }
    std::string name() const override { return "Update"; }
    std::string description() const override { return "AI-pushed tarnwick-agent updates"; }
    std::vector<ToolRoute> tool_router() const override;

  private:
    UpdateToolContext context_;
};

}  // namespace tarnwick::update
