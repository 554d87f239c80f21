// The data folder kept to the device's owner: at every start the agent's own folders in it and
// its own files directly in it are closed to every other account, whatever an older build left
// open. The program's own files, which share the folder in a portable install (the executable,
// etc, components, scripts), and anything else found there are not the agent's data and are
// left as they are.
#pragma once

#include <filesystem>
#include <optional>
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

/// What keep_data_folder_private did.
struct DataFolderAccess {
    /// For the start-up log: how many entries were closed, when any were.
    std::vector<std::string> lines;
    /// When the start stops: the first folder or file that could not be made private, and why.
    std::optional<std::string> stop;
};

/// Closes the agent's folders (creating the standing ones) and its own files in `data` to
/// every account but the device's owner (platform::make_data_folder_private and
/// make_data_file_private: a file others could open gets a private copy in its place; the data
/// folder's lock, held by the caller, is closed in place). Blocking file work, for the start
/// once the data folder's lock is held and before anything is written in the data folder. One that
/// cannot be made private stops the start ("data folder: could not close <path> to other accounts:
/// <why>; the agent does not start: …"), since what the agent wrote there could be read by others.
DataFolderAccess keep_data_folder_private(const std::filesystem::path& data);

}  // namespace tarnwick
