// The system plugin's catalogue.
#include "plugins/system/mod.h"

#include "plugins/system/download.h"

namespace tarnwick {

std::vector<ToolRoute> SystemPlugin::tool_router() const {
    return system_tool_router(data_);
}

std::vector<ToolRoute> system_tool_router(const std::filesystem::path& data) {
    std::vector<ToolRoute> routes;
    routes.push_back(system_file_download_route(data));
    return routes;
}

}  // namespace tarnwick
