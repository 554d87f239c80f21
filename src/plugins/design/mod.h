// The `design` plugin: `page_view` reads the source of the agent's own pages (status page,
// panel, its script and style sheet) from the agent on the loopback interface, or of the
// configured console and download sites, keeps at most 64 KiB and removes the device token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/mod.h"

namespace tarnwick {

/// Body bytes kept of a page.
inline constexpr std::size_t PAGE_VIEW_MAX_BYTES = 65'536;

/// One row of the page table.
struct DesignPage {
    std::string_view name;
    bool remote;
    std::string_view path;
};

/// The page table, in the order the tool lists its names.
const std::vector<DesignPage>& design_pages();

/// Host and port of a `target` ("host", "host:port"); the port of a bare host is
/// `default_port`. None when the text after the last colon is not a port.
std::optional<std::pair<std::string, std::uint16_t>> parse_design_target(
    std::string_view target, std::uint16_t default_port);

/// What the redaction did: the text and how many token occurrences it replaced.
struct Redacted {
    std::string text;
    std::uint64_t redactions = 0;
};

/// Replaces the device token (every occurrence) or, without a token, the string assigned after
/// "__PANEL_TOKEN__", by "<redacted>".
Redacted redact_page_token(std::string_view text, const std::optional<std::string>& token);

/// The `page_view` route over the shared configuration (which outlives the route).
std::vector<ToolRoute> design_tool_router(const SharedConfig& config);

/// The `design` plugin.
class DesignPlugin : public Plugin {
  public:
    explicit DesignPlugin(const SharedConfig& config) : config_(config) {}
    std::string id() const override { return "design"; }
    std::string name() const override { return "Design"; }
    std::string description() const override {
        return "Tarnwick page design inspection — view a page's HTML/CSS to see its design";
    }
    std::vector<ToolRoute> tool_router() const override { return design_tool_router(config_); }

  private:
    const SharedConfig& config_;
};

}  // namespace tarnwick
