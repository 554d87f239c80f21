// Resolution of the install and data directories.
#include "files/paths.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/process_info.h"

namespace tarnwick {
namespace {

// The lambda holds its own copy of the map, so a lookup outlives the argument it was built from. A
// name that is absent gives nullopt rather than an empty string, and in these tests that nullopt
// is what sends the resolvers to their fallbacks.
RegistryLookup registry(std::map<std::string, std::string> values) {
    return [values](std::string_view name) -> std::optional<std::string> {
        auto it = values.find(std::string(name));
        if (it == values.end()) return std::nullopt;
        return it->second;
    };
}

TEST(Paths, FallsBackToTheExecutableFolder) {
    auto lookup = registry({});
    auto install = resolve_install_dir(lookup, "/srv/agent");
    EXPECT_EQ(install, path("/srv/agent"));
    EXPECT_EQ(resolve_data_dir(lookup, install), path("/srv/agent"));
}

TEST(Paths, RegistryValuesWin) {
    auto lookup = registry({{"InstallDir", "/opt/t"}});
    auto install = resolve_install_dir(lookup, "/srv/agent");
    EXPECT_EQ(install, path("/opt/t"));
    EXPECT_EQ(resolve_data_dir(lookup, install), path("/opt/t"));
    auto both = registry({{"InstallDir", "/opt/t"}, {"DataDir", "/var/lib/t"}});
    // The empty executable folder plays no part here because InstallDir is present. DataDir then
    // wins over the install directory: /var/lib/t, not /opt/t.
    EXPECT_EQ(resolve_data_dir(both, resolve_install_dir(both, "")), path("/var/lib/t"));
}

TEST(Paths, UnknownExecutableFolderUsesThePlatformDefault) {
    EXPECT_EQ(resolve_install_dir(registry({}), ""), platform::fallback_install_dir());
}

// The expected values are built from install_dir() and data_dir() instead of literals, so the test
// pins the relative parts and holds wherever the binary runs.
TEST(Paths, DerivedPathsHangOffTheResolvedDirectories) {
    // The running test binary has no registry key file unless one is configured.
    EXPECT_EQ(config_yaml_path(), install_dir() / "etc" / "config.yaml");
    EXPECT_EQ(shell_integration_dir(), install_dir() / "scripts" / "shell-integration");
    EXPECT_EQ(startup_log_path(), data_dir() / "logs" / "startup.log");
    EXPECT_EQ(memory_dir(), data_dir() / "memory");
    EXPECT_FALSE(exe_dir().empty());
}

}  // namespace
}  // namespace tarnwick
