// The runs plugin: the run_begin and run_end tools with which an AI client declares the
// boundaries of its runs, over the runs log of one folder. The plugin keeps no state beyond
// that folder.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "plugins/mod.h"

namespace tarnwick {

/// The runs plugin.
class RunsPlugin final : public Plugin {
  public:
    explicit RunsPlugin(std::filesystem::path runs_folder) : runs_folder_(std::move(runs_folder)) {}

    std::string id() const override { return "runs"; }
    std::string name() const override { return "Runs"; }
    std::string description() const override {
        return "Run identity — declare the boundaries of one AI execution so its work can be "
               "grouped and told apart from another's";
    }
    std::vector<ToolRoute> tool_router() const override;

  private:
    std::filesystem::path runs_folder_;
};

/// The tools run_begin and run_end, in this order, over the runs log in `runs_folder`.
std::vector<ToolRoute> runs_tool_router(const std::filesystem::path& runs_folder);

}  // namespace tarnwick
