// A plugin made of given tools, for tests of the registry and the tool-call dispatcher.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plugins/mod.h"

namespace tarnwick::test {

class TestPlugin final : public Plugin {
  public:
    TestPlugin(std::string id, std::vector<ToolRoute> routes)
        : id_(std::move(id)), routes_(std::move(routes)) {}

    std::string id() const override { return id_; }
    std::string name() const override { return "Test " + id_; }
    std::string description() const override { return "tools for tests"; }
    std::vector<ToolRoute> tool_router() const override { return routes_; }

  private:
    std::string id_;
    std::vector<ToolRoute> routes_;
};

/// A route whose handler answers `value` whatever it is given.
inline ToolRoute constant_tool(std::string name, nlohmann::json value,
                               std::string description = "answers a fixed value") {
    ToolHandler handler = [value = std::move(value)](nlohmann::json, CancellationToken)
        -> boost::asio::awaitable<ToolOutcome> { co_return value; };
    return ToolRoute{std::move(name), std::move(description), nlohmann::json{{"type", "object"}},
                     std::move(handler)};
}

inline std::shared_ptr<Plugin> make_test_plugin(std::string id, std::vector<ToolRoute> routes) {
    return std::make_shared<TestPlugin>(std::move(id), std::move(routes));
}

}  // namespace tarnwick::test
