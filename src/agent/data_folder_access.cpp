// The data folder's own folders and files, closed to other accounts at start.
#include "agent/data_folder_access.h"

#include <cstddef>

#include <fmt/format.h>

#include "doors/data_folder_lock.h"
#include "files/atomic.h"
#include "files/paths.h"
#include "platform/data_protection.h"
#include "platform/private_data.h"
#include "plugins/monitor/monitor.h"
#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/secrets.h"
#include "tools/ssh/known_hosts.h"

namespace tarnwick {

namespace fs = std::filesystem;

// keep_data_folder_private walks this list in order and creates what is missing, so a folder added
// here exists after every start that is not stopped.
std::vector<fs::path> standing_data_folders(const fs::path& data) {
    return {logs_dir(data), sessions_dir(data), runs_dir(data), pwout_dir(data), memory_dir(data)};
}

// Passed on with MissingFolder::Skip, so a start does not create them just to close them.
std::vector<fs::path> occasional_data_folders(const fs::path& data) {
    return {downloads_dir(data), platform::protection_paths(data).credentials};
}

// Four stores give two paths each and the machine key one, nine in all. Nothing here checks that
// they exist.
std::vector<fs::path> data_root_files(const fs::path& data) {
    std::vector<fs::path> files;
    for (const std::string_view name : {MONITORS_FILE, terminal::CONNECTIONS_FILE_NAME,
                                        terminal::SECRETS_FILE_NAME, ssh::KNOWN_HOSTS_FILE}) {
        const fs::path store = data / fs::path(std::string(name));
        files.push_back(store);
        // A temporary left by an interrupted write can hold the same content as the store, so it
        // is closed too.
        files.push_back(atomic_temp_path(store));
    }
    files.push_back(platform::protection_paths(data).machine_key);
    return files;
}

// Stops at the first failure. What was closed before it stays closed, but `lines` is then empty,
// so the caller has to look at `stop` first.
DataFolderAccess keep_data_folder_private(const fs::path& data) {
    DataFolderAccess access;
    std::size_t closed = 0;
    // False when `path` could not be made private: the start stops there.
    const auto count = [&](const fs::path& path, const Result<std::size_t>& done) {
        if (done) {
            closed += *done;
            return true;
        }
        access.stop = fmt::format(
            "data folder: could not close {} to other accounts: {}; the agent does not start, "
            "since what it writes there could be read by them (make it the agent's own, or "
            "remove it)",
            path.string(), done.error().text());
        return false;
    };
    // The lock is held by this process and holds nothing.
    const fs::path lock = data_folder_lock_path(data);
    // The lock is named so that it is closed in place: a private copy would put another file under
    // its name than the one this process holds.
    for (const auto& folder : standing_data_folders(data))
        if (!count(folder, platform::make_data_folder_private(
                               folder, platform::MissingFolder::Create, lock)))
            return access;
    for (const auto& folder : occasional_data_folders(data))
        if (!count(folder,
                   platform::make_data_folder_private(folder, platform::MissingFolder::Skip)))
            return access;
    // These lie directly in `data`, outside both folder lists, so each needs its own call.
    for (const auto& file : data_root_files(data))
        if (!count(file, platform::make_data_file_private(file))) return access;
    // One total over folders and files: 2 from a folder and 1 from a file report "3 entries", and
    // 0 adds no line.
    if (closed > 0)
        access.lines.push_back(
            fmt::format("data folder: closed {} {} that other accounts could open", closed,
                        closed == 1 ? "entry" : "entries"));
    return access;
}

}  // namespace tarnwick
