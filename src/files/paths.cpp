// Install and data paths.
#include "files/paths.h"

#include <mutex>
#include <system_error>

#include "platform/process_info.h"
#include "platform/registry.h"
#include "platform/win_forms.h"

namespace tarnwick {

namespace {

// Each flag guards the one assignment of its path below. After that the path is only read, so any
// thread may copy it without a lock. Should resolving throw, the flag stays unset and the next
// call tries again.
std::once_flag g_install_once;
std::once_flag g_data_once;
path g_install;
path g_data;

}  // namespace

// A failed query gives nothing, so the callers fall through to their next choice.
std::optional<std::string> registry_value(std::string_view name) {
    auto output = platform::reg_query_agent_value(name);
    if (!output) return std::nullopt;
    return platform::parse_reg_query_value(*output, name);
}

// A registry value wins as it stands, with no check that the folder exists.
path resolve_install_dir(const RegistryLookup& lookup, const path& exe_folder) {
    if (auto v = lookup("InstallDir")) return path(*v);
    if (!exe_folder.empty()) return exe_folder;
    return platform::fallback_install_dir();
}

path resolve_data_dir(const RegistryLookup& lookup, const path& install) {
    if (auto v = lookup("DataDir")) return path(*v);
    return install;
}

// The empty path is a signal: resolve_install_dir takes it as "unknown" and goes on to the
// platform fallback.
path exe_dir() {
    auto exe = platform::executable_path();
    if (!exe || !exe->has_parent_path()) return {};
    return exe->parent_path();
}

path install_dir() {
    // The registry is read on the first call only, so a changed InstallDir takes effect when the
    // process next starts.
    std::call_once(g_install_once,
                   [] { g_install = resolve_install_dir(registry_value, exe_dir()); });
    return g_install;
}

path data_dir() {
    // install_dir() runs inside this once-block under its own flag. Resolving the install
    // directory must therefore never call data_dir(), or the two would wait on each other.
    std::call_once(g_data_once, [] { g_data = resolve_data_dir(registry_value, install_dir()); });
    return g_data;
}

path etc_dir() {
    return etc_dir(install_dir());
}
path etc_dir(const path& install) {
    return install / "etc";
}
path config_yaml_path() {
    return etc_dir() / "config.yaml";
}
path tunnel_yml_path() {
    return etc_dir() / "tunnel.yml";
}
path hostname_file_path() {
    return etc_dir() / "tarnwick-agent.hostname";
}
path components_dir() {
    return components_dir(install_dir());
}

path components_dir(const path& install) {
    return install / "components";
}
path cloudflared_exe_path() {
    // The suffix is joined as text because the path operator "/" would put a separator before it.
    return components_dir() / (std::string("cloudflared") + std::string(platform::EXE_SUFFIX));
}
path scripts_dir() {
    return scripts_dir(install_dir());
}
path scripts_dir(const path& install) {
    return install / "scripts";
}
path shell_integration_dir() {
    return shell_integration_dir(install_dir());
}
path shell_integration_dir(const path& install) {
    return scripts_dir(install) / "shell-integration";
}
path logs_dir() {
    return logs_dir(data_dir());
}
path logs_dir(const path& data) {
    return data / "logs";
}
path agent_log_path() {
    return logs_dir() / "agent.log";
}
path startup_log_path() {
    return logs_dir() / "startup.log";
}
path sessions_dir() {
    return sessions_dir(data_dir());
}
path sessions_dir(const path& data) {
    return data / "sessions";
}
path runs_dir() {
    return runs_dir(data_dir());
}
path runs_dir(const path& data) {
    return data / "runs";
}
path pwout_dir() {
    return pwout_dir(data_dir());
}
path pwout_dir(const path& data) {
    return data / "pwout";
}
path helper_temp_dir() {
    return helper_temp_dir(data_dir());
}
path helper_temp_dir(const path& data) {
    return data / "helper-tmp";
}
path memory_dir() {
    return memory_dir(data_dir());
}
path memory_dir(const path& data) {
    return data / "memory";
}
path downloads_dir(const path& data) {
    return data / "downloads";
}

std::optional<path> registry_node_path() {
    auto v = registry_value("NodePath");
    if (!v) return std::nullopt;
    std::error_code ec;
    // With the error code given, a check that fails counts as "does not exist" and does not throw.
    if (!std::filesystem::exists(path(*v), ec)) return std::nullopt;
    return path(*v);
}

}  // namespace tarnwick
