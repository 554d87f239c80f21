// The system plugin: tools that act on the device the agent runs on (files, upload, process
// list and kill, network test). It keeps no state; its catalogue is built afresh each time.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "plugins/mod.h"

namespace tarnwick {

/// The system plugin; it keeps only the data directory its tools resolve paths against.
class SystemPlugin final : public Plugin {
  public:
    explicit SystemPlugin(std::filesystem::path data) : data_(std::move(data)) {}

    std::string id() const override { return "system"; }
    std::string name() const override { return "System"; }
    std::string description() const override {
        return "Device-local OS tools for AI agents (system_file_list/stat/read/write/download/"
               "upload, system_process_list/kill, system_net_test)";
    }
    std::vector<ToolRoute> tool_router() const override;

  private:
    std::filesystem::path data_;
};

/// The system tools in the catalogue's order, over the data directory `data`.
std::vector<ToolRoute> system_tool_router(const std::filesystem::path& data);

}  // namespace tarnwick
