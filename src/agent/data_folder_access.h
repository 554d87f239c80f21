// The data folder kept to the device's owner: at every start the agent's own folders in it and
// its own files directly in it are closed to every other account, whatever an older build left
// open. The program's own files, which share the folder in a portable install (the executable,
// etc, components, scripts), and anything else found there are not the agent's data and are
// left as they are.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "command-core/result.h"

namespace tarnwick {

/// The agent's folders in the data folder `data` that exist from the start on: logs,
/// sessions, runs, pwout and memory.
std::vector<std::filesystem::path> standing_data_folders(const std::filesystem::path& data);

/// The agent's folders in `data` made on first use, closed when they are there: the downloads
/// and the credential entries.
std::vector<std::filesystem::path> occasional_data_folders(const std::filesystem::path& data);

/// The agent's own files directly in `data`: its stores (watch list, saved connections,
/// secrets, SSH known hosts) and the machine key, each with the temporary it is replaced
/// through.
std::vector<std::filesystem::path> data_root_files(const std::filesystem::path& data);

/// Closes the agent's folders (creating the standing ones) and its own files in `data` to
/// every account but the device's owner (platform::make_data_folder_private). Blocking file
/// work, for the start before the stores open. Returns lines for the start-up log: how many
/// entries were closed, when any were, and each folder or file that could not be.
std::vector<std::string> keep_data_folder_private(const std::filesystem::path& data);

}  // namespace tarnwick
