// The memory plugin: the six memory tools over the shared memory store. Each tool reads its
// arguments, sanitizes what a client wants stored, calls one store operation and answers with
// one JSON object; expected failures are {"ok": false, "error": ...} replies.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/memory/store.h"
#include "plugins/mod.h"

namespace tarnwick {

/// The memory plugin.
class MemoryPlugin final : public Plugin {
  public:
    explicit MemoryPlugin(std::shared_ptr<MemoryStore> store) : store_(std::move(store)) {}

    std::string id() const override { return "memory"; }
    std::string name() const override { return "Memory"; }
    std::string description() const override {
        return "Device-local knowledge base shared across AI clients "
               "(memory_save/search/list/update/delete/export)";
    }
    std::vector<ToolRoute> tool_router() const override;

  private:
    std::shared_ptr<MemoryStore> store_;
};

/// The six memory tools, in their order, over `store`.
std::vector<ToolRoute> memory_tool_router(const std::shared_ptr<MemoryStore>& store);

/// The replies of the tools for one call's arguments.
nlohmann::json memory_save_reply(MemoryStore& store, const nlohmann::json& args);
nlohmann::json memory_search_reply(MemoryStore& store, const nlohmann::json& args);
nlohmann::json memory_list_reply(MemoryStore& store, const nlohmann::json& args);
nlohmann::json memory_update_reply(MemoryStore& store, const nlohmann::json& args);
nlohmann::json memory_delete_reply(MemoryStore& store, const nlohmann::json& args);
nlohmann::json memory_export_reply(MemoryStore& store, const nlohmann::json& args);

/// The counter of the save ids; advanced once per save that passed its checks.
std::atomic<std::uint64_t>& memory_save_counter();

}  // namespace tarnwick
