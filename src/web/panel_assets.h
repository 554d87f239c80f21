// The panel's embedded assets: constant bytes built into the program, looked up by name.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tarnwick::web {

/// One embedded asset.
struct PanelAsset {
    std::string_view name;
    std::string_view bytes;
};

/// Every asset, in build order (generated at build time).
extern const PanelAsset PANEL_ASSETS[];
extern const std::size_t PANEL_ASSET_COUNT;
/// 16 lowercase hex digits that change whenever an asset does.
extern const std::string_view PANEL_ASSET_VERSION;

/// The bytes of the asset named exactly `name`, if there is one.
std::optional<std::string_view> find_panel_asset(std::string_view name);

}  // namespace tarnwick::web
