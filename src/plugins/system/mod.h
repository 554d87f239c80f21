// The system plugin: tools that act on the device the agent runs on (files, upload, process
// list and kill, network test). It keeps no state; its catalogue is built afresh each time.
#pragma once

#include <string>
#include <vector>

#include "plugins/mod.h"

namespace tarnwick {

/// The system plugin.
class SystemPlugin final : public Plugin {
  public:
    std::string id() const override { return "system"; }
    std::string name() const override { return "System"; }
    std::string description() const override {
        return "Device-local OS tools for AI agents (system_file_list/stat/read/write/download/"
               "upload, system_process_list/kill, system_net_test)";
    }
    std::vector<ToolRoute> tool_router() const override;
};

/// The system tools, in the catalogue's order.
std::vector<ToolRoute> system_tool_router();

}  // namespace tarnwick
