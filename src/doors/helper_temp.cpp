// The helper children's private mask and temporary folder, the stand-in folder of a data
// folder too deep for sockets, and the clearing of the folder at start.
#include "doors/helper_temp.h"

#include <map>
#include <mutex>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "doors/fresh_temp_folder.h"
#include "files/logging.h"
#include "files/paths.h"
#include "platform/held_folder.h"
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
// What the notes call it.
constexpr std::string_view STAND_IN_WHAT = "helper temp";

bool needs_stand_in(const fs::path& folder) {
    return platform::LOCAL_SOCKETS_IN_TEMP_FOLDER &&
           folder.native().size() > HELPER_TEMP_SOCKET_FOLDER_MAX;
}

// This run's stand-in of a folder, and what making it had to say.
struct StandIn {
    fs::path folder;
    std::vector<std::string> notes;
    // Which folder it is, when one was made (else `folder` is the folder itself).
    std::optional<platform::FolderId> id;
};

// A stand-in this run made, held open while it may be in use: its number cannot go to another
// folder meanwhile, so a path that leads to a folder of that number leads to this one.
struct MadeStandIn {
    std::optional<platform::HeldFolder> held;
    platform::FolderId id;
    // Why it was given up, once it was: it is never used again.
    std::optional<std::string> lost;
};

std::mutex g_stand_ins_mutex;
std::map<fs::path, StandIn> g_stand_ins;
// Every stand-in this run made, by its path; under g_stand_ins_mutex.
std::map<fs::path, MadeStandIn> g_made;

// A new stand-in of `key` under a new name, those made before removed; `key` itself when none
// could be made.
StandIn make_stand_in(const fs::path& key) {
    FreshTempFolder made = make_fresh_temp_folder({.record = helper_stand_in_record(key),
                                                   .parents = shared_temp_folders(),
                                                   .prefix = std::string(SHORT_FOLDER_PREFIX),
                                                   .max_path = HELPER_TEMP_SOCKET_FOLDER_MAX,
                                                   .what = std::string(STAND_IN_WHAT)});
    if (made.folder.empty()) return {key, std::move(made.notes), std::nullopt};
    MadeStandIn& kept = g_made[made.folder];
    kept.id = made.id;
    // Without a hold (one that would not be had, or another folder already) the number that
    // was made is what the path is compared with.
    if (auto held = platform::HeldFolder::hold_private(made.folder)) {
        if (auto id = held->id(); id && *id == made.id) kept.held = std::move(*held);
    }
    return {std::move(made.folder), std::move(made.notes), made.id};
}

// Whether the path of the stand-in `made` at `folder` still leads to the folder held, the
// agent's own and private; a stand-in found otherwise is given up for good. Called with
// g_stand_ins_mutex held.
Result<void> check_made(const fs::path& folder, MadeStandIn& made) {
    if (made.lost) return fail(*made.lost);
    platform::FolderId id = made.id;
    if (made.held) {
        auto held_id = made.held->id();
        if (!held_id) return fail(held_id.error());
        id = *held_id;
    }
    auto intact = platform::check_fresh_folder(folder, id);
    if (!intact) {
        made.lost = intact.error().text();
        made.held.reset();
    }
    return intact;
}

// The stand-in of `folder`, made on the first call of the run; `folder` itself when none
// could be made. A stand-in that is no longer the folder that was made (a temporary-files
// cleaner removed it, and anyone may have taken its name since) is never used again, nor made
// again under its name: a new one is made under a new name.
StandIn stand_in_for(const fs::path& folder) {
    const fs::path key = folder.lexically_normal();
    std::lock_guard lock(g_stand_ins_mutex);
    auto [it, inserted] = g_stand_ins.try_emplace(key);
    if (inserted) {
        it->second = make_stand_in(key);
        return it->second;
    }
    StandIn& current = it->second;
    if (!current.id) return current;
    if (auto intact = check_made(current.folder, g_made[current.folder]); !intact) {
        const auto logger = component_logger("agent");
        logger->warn("{}: {} is not the folder that was made any more ({}); a new one is made",
                     STAND_IN_WHAT, current.folder.string(), intact.error().text());
        current = make_stand_in(key);
        for (const auto& note : current.notes) logger->info("{}", note);
    }
    return current;
}

Result<void> ready(const fs::path& folder) {
    if (auto made = platform::ensure_private_folder(folder); !made)
        return fail(made.error().with_text(fmt::format("the helpers' temporary folder {}: {}",
                                                       folder.string(), made.error().text())));
    return {};
}

// The folder the helpers use for `requested`, and whether it is a stand-in that was made.
std::pair<fs::path, bool> helper_folder(const fs::path& requested) {
    if (!needs_stand_in(requested)) return {requested, false};
    StandIn stand_in = stand_in_for(requested);
    return {std::move(stand_in.folder), stand_in.id.has_value()};
}

}  // namespace

fs::path helper_stand_in_record(const fs::path& folder) {
    fs::path record = folder;
    record += STAND_IN_RECORD_SUFFIX;
    return record;
}

fs::path usable_helper_temp(const fs::path& folder) {
    return helper_folder(folder).first;
}

fs::path this_start_helper_temp() {
    return usable_helper_temp(helper_temp_dir());
}

Result<void> make_helper_child_private(platform::SpawnOptions& options, const fs::path& requested) {
    const auto [folder, stand_in] = helper_folder(requested);
    // A stand-in was checked through its handle just now; made again by path, a gone one
    // would take its old name back.
    if (!stand_in) {
        if (auto made = ready(folder); !made) return made;
    }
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

std::optional<fs::path> helper_temp_given(const platform::SpawnOptions& options) {
    std::optional<fs::path> given;
    for (const auto& [name, value] : options.env)
        if (name == TEMP_VARIABLES[0])
            given = value ? std::optional<fs::path>(*value) : std::nullopt;
    return given;
}

bool is_helper_stand_in(const fs::path& folder) {
    std::lock_guard lock(g_stand_ins_mutex);
    return g_made.contains(folder);
}

Result<void> check_helper_temp(const fs::path& folder) {
    std::lock_guard lock(g_stand_ins_mutex);
    const auto made = g_made.find(folder);
    if (made == g_made.end()) return {};
    return check_made(folder, made->second);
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
        if (stand_in.id) return lines;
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

std::vector<std::string> remove_helper_stand_ins() {
    std::vector<std::string> lines;
    std::lock_guard lock(g_stand_ins_mutex);
    // Let go first: a folder held open on Windows goes only once no handle holds it.
    g_made.clear();
    for (const auto& [key, stand_in] : g_stand_ins) {
        if (!stand_in.id) continue;
        for (auto& line :
             remove_fresh_temp_folders(helper_stand_in_record(key), std::string(STAND_IN_WHAT)))
            lines.push_back(std::move(line));
    }
    // Should a helper still need one, it gets a new one.
    g_stand_ins.clear();
    return lines;
}

}  // namespace tarnwick
