// The monitor plugin: the tools monitor_list, monitor_add, monitor_remove and monitor_probe
// over the reachability monitor's watch list. The plugin keeps no state of its own beyond
// the data folder of monitors.json and the table it works on.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/mod.h"
#include "plugins/monitor/monitor.h"

namespace tarnwick {

/// Probe records shown per target by monitor_list.
inline constexpr std::size_t MONITOR_LIST_SERIES = 60;

/// The monitor plugin.
class MonitorPlugin final : public Plugin {
  public:
    explicit MonitorPlugin(std::filesystem::path data_dir, MonitorTable& table = monitor_table())
        : data_dir_(std::move(data_dir)), table_(&table) {}

    std::string id() const override { return "monitor"; }
    std::string name() const override { return "Reachability"; }
    std::string description() const override {
        return "Watch host:port targets over TCP — what is up, what is down, and since when";
    }
    std::vector<ToolRoute> tool_router() const override;

  private:
    std::filesystem::path data_dir_;
    MonitorTable* table_;
};

/// The tools monitor_list, monitor_add, monitor_remove and monitor_probe, in this order, over
/// `table` with monitors.json in `data_dir`.
std::vector<ToolRoute> monitor_tool_router(const std::filesystem::path& data_dir,
                                           MonitorTable& table);

/// The answer of monitor_list: {"interval_secs", "ok", "targets"}, each target with its id,
/// host, port, path, the summary of its newest 240 records and its newest 60 records.
nlohmann::json monitor_list_json(MonitorTable& table);

}  // namespace tarnwick
