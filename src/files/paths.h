// The install and data directories and every folder and file derived from them. Both
// directories resolve once per process (registry value, else the executable's folder).
// None of these functions creates anything on disk.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick {

using std::filesystem::path;

/// The text of a REG_SZ value under the agent's registry key, or nothing.
std::optional<std::string> registry_value(std::string_view name);

/// A registry lookup, injectable for tests.
using RegistryLookup = std::function<std::optional<std::string>(std::string_view)>;

/// InstallDir from the registry, else `exe_folder` when not empty, else the platform fallback.
path resolve_install_dir(const RegistryLookup& lookup, const path& exe_folder);
/// DataDir from the registry, else the install directory.
path resolve_data_dir(const RegistryLookup& lookup, const path& install);

/// Folder of the running executable; empty when unknown.
path exe_dir();
path install_dir();
path data_dir();

path etc_dir();
/// The configuration folder of the install directory `install`.
path etc_dir(const path& install);
path config_yaml_path();
path tunnel_yml_path();
path hostname_file_path();
path components_dir();
/// The components folder of the install directory `install`.
path components_dir(const path& install);
path cloudflared_exe_path();
path scripts_dir();
/// The scripts folder of the install directory `install`.
path scripts_dir(const path& install);
path shell_integration_dir();
/// The shell-integration folder of the install directory `install`.
path shell_integration_dir(const path& install);
path logs_dir();
/// The logs folder of the data directory `data`.
path logs_dir(const path& data);
path agent_log_path();
path startup_log_path();
path sessions_dir();
/// The sessions folder of the data directory `data`.
path sessions_dir(const path& data);
path runs_dir();
/// The runs folder of the data directory `data`.
path runs_dir(const path& data);
path pwout_dir();
/// The evidence folder of the data directory `data`.
path pwout_dir(const path& data);
/// The private temporary folder of the agent's own helper children (node, the browser): their
/// TMPDIR, TEMP and TMP, so that what they make there is out of every other account's reach.
path helper_temp_dir();
/// The helper children's temporary folder of the data directory `data`.
path helper_temp_dir(const path& data);
path memory_dir();
/// The memory folder of the data directory `data`.
path memory_dir(const path& data);
/// Where downloads to a relative destination land: "downloads" in the data directory `data`.
path downloads_dir(const path& data);

/// The NodePath registry value when that path exists; looked up on every call.
std::optional<path> registry_node_path();

}  // namespace tarnwick
