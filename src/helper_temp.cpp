// The helper children's private mask and temporary folder, the stand-in folder of a data
// folder too deep for sockets, and the clearing of the folder at start.
#include "helper_temp.h"

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "fresh_temp_folder.h"
#include "paths.h"
#include "platform/temp_folder.h"
#include "platform/tree_removal.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The variables that name the temporary folder to node, the browser and their libraries, on
// every platform.
constexpr const char* TEMP_VARIABLES[] = {"TMPDIR", "TEMP", "TMP"};
// The session's runtime folder (POSIX desktops), which helpers do without.
constexpr std::string_view RUNTIME_FOLDER_VARIABLE = "XDG_RUNTIME_DIR";
constexpr std::string_view SHORT_FOLDER_PREFIX = "tarnwick-helpers-";
// The record of a folder's stand-ins: its name with this added, beside it.
constexpr std::string_view STAND_IN_RECORD_SUFFIX = ".stand-in.json";

bool needs_stand_in(const fs::path& folder) {
    return platform::LOCAL_SOCKETS_IN_TEMP_FOLDER &&
           folder.native().size() > HELPER_TEMP_SOCKET_FOLDER_MAX;
}

// This run's stand-in of a folder, and what making it had to say.
struct StandIn {
    fs::path folder;
    std::vector<std::string> notes;
};

std::mutex g_stand_ins_mutex;
std::map<fs::path, StandIn> g_stand_ins;

// The stand-in of `folder`, made on the first call of the run; `folder` itself when none
// could be made.
StandIn stand_in_for(const fs::path& folder) {
    const fs::path key = folder.lexically_normal();
    std::lock_guard lock(g_stand_ins_mutex);
    auto [it, inserted] = g_stand_ins.try_emplace(key);
    if (inserted) {
        fs::path record = key;
        record += STAND_IN_RECORD_SUFFIX;
        FreshTempFolder made = make_fresh_temp_folder({.record = std::move(record),
                                                       .parents = shared_temp_folders(),
                                                       .prefix = std::string(SHORT_FOLDER_PREFIX),
                                                       .max_path = HELPER_TEMP_SOCKET_FOLDER_MAX,
                                                       .what = "helper temp"});
        it->second = {made.folder.empty() ? folder : made.folder, std::move(made.notes)};
    }
    return it->second;
}

Result<void> ready(const fs::path& folder) {
    if (auto made = platform::ensure_private_folder(folder); !made)
        return fail(made.error().with_text(fmt::format("the helpers' temporary folder {}: {}",
                                                       folder.string(), made.error().text())));
    return {};
}

}  // namespace

fs::path usable_helper_temp(const fs::path& folder) {
    if (!needs_stand_in(folder)) return folder;
    return stand_in_for(folder).folder;
}

fs::path this_start_helper_temp() {
    return usable_helper_temp(helper_temp_dir());
}

Result<void> make_helper_child_private(platform::SpawnOptions& options, const fs::path& requested) {
    const fs::path folder = usable_helper_temp(requested);
    if (auto made = ready(folder); !made) return made;
    options.private_mask = true;
    for (const char* name : TEMP_VARIABLES) options.set_env(name, folder.string());
    // Playwright puts its sockets in the runtime folder before the temporary one; an inherited
    // one may be another account's (a user's session folder passed on to an administrator).
    options.remove_env(std::string(RUNTIME_FOLDER_VARIABLE));
    return {};
}

Result<void> make_helper_child_private(platform::SpawnOptions& options) {
    return make_helper_child_private(options, helper_temp_dir());
}

HelperTempClearing clear_helper_temp_folder(const fs::path& folder, std::size_t max_entries) {
    HelperTempClearing done;
    if (auto made = ready(folder); !made) {
        done.refused = made.error().text();
        return done;
    }
    platform::RemovalBudget budget{max_entries, HELPER_TEMP_CLEAR_MAX_DEPTH};
    auto cleared = platform::clear_private_folder(folder, budget);
    if (!cleared) {
        done.refused = fmt::format("the helpers' temporary folder {}", cleared.error().text());
        return done;
    }
    done.removed = cleared->removed;
    done.limit_reached = cleared->limit_reached;
    return done;
}

std::vector<std::string> clear_helper_temp_at_start() {
    const fs::path requested = helper_temp_dir();
    std::vector<std::string> lines;
    if (needs_stand_in(requested)) {
        StandIn stand_in = stand_in_for(requested);
        lines = std::move(stand_in.notes);
        // A fresh stand-in holds nothing yet.
        if (stand_in.folder != requested) return lines;
    }
    const HelperTempClearing done = clear_helper_temp_folder(requested);
    if (done.refused) lines.push_back(*done.refused);
    if (done.removed > 0 || done.limit_reached)
        lines.push_back(
            fmt::format("helper temp: removed {} {} that earlier helpers left in {}{}",
                        done.removed, done.removed == 1 ? "entry" : "entries", requested.string(),
                        done.limit_reached ? " (the rest waits for the next start)" : ""));
    return lines;
}

}  // namespace tarnwick
