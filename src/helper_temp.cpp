// The helper children's private mask and temporary folder, and the clearing of that folder.
#include "helper_temp.h"

#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "paths.h"
#include "platform/dir_listing.h"
#include "platform/temp_folder.h"
#include "tunnel_cloudflared.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// The variables that name the temporary folder to node, the browser and their libraries, on
// every platform.
constexpr const char* TEMP_VARIABLES[] = {"TMPDIR", "TEMP", "TMP"};
// The session's runtime folder (POSIX desktops), which helpers do without.
constexpr std::string_view RUNTIME_FOLDER_VARIABLE = "XDG_RUNTIME_DIR";
constexpr std::string_view SHORT_FOLDER_PREFIX = "tarnwick-helpers-";

// The short folder that stands in for `folder` when that is too deep for sockets: named after
// it, so that every run finds (and clears) the same one, in the temporary folder the
// environment names unless that is too deep itself, else in the system's own.
fs::path short_stand_in(const fs::path& folder) {
    const std::string name =
        std::string(SHORT_FOLDER_PREFIX) + sha256_hex(folder.string()).substr(0, 16);
    fs::path in_temp = platform::temp_folder() / name;
    if (in_temp.native().size() <= HELPER_TEMP_SOCKET_FOLDER_MAX) return in_temp;
    return platform::system_temp_folder() / name;
}

Result<void> ready(const fs::path& folder) {
    if (auto made = platform::ensure_private_folder(folder); !made)
        return fail(made.error().with_text(fmt::format("the helpers' temporary folder {}: {}",
                                                       folder.string(), made.error().text())));
    return {};
}

// Removes what `dir` holds, depth first; every entry listed takes one of `budget`, so the
// whole clearing looks at no more entries than that. Only entries the listing calls folders
// are gone into: a link (a junction on Windows) is removed itself, never what it leads to.
void clear_below(const fs::path& dir, unsigned depth, std::size_t& budget,
                 HelperTempClearing& done) {
    std::vector<std::pair<fs::path, bool>> entries;
    {
        auto reader = platform::DirReader::open(dir);
        if (!reader) return;
        while (auto entry = reader->next()) {
            if (budget == 0) {
                done.limit_reached = true;
                break;
            }
            --budget;
            const bool folder = entry->meta && entry->meta->kind == platform::EntryKind::Dir;
            entries.emplace_back(dir / entry->native_name, folder);
        }
    }
    for (const auto& [path, folder] : entries) {
        if (folder && depth < HELPER_TEMP_CLEAR_MAX_DEPTH)
            clear_below(path, depth + 1, budget, done);
        std::error_code ignored;
        if (fs::remove(path, ignored)) ++done.removed;
    }
}

}  // namespace

fs::path usable_helper_temp(const fs::path& folder) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER || folder.native().size() <= HELPER_TEMP_SOCKET_FOLDER_MAX)
        return folder;
    return short_stand_in(folder);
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
    std::size_t budget = max_entries;
    clear_below(folder, 0, budget, done);
    return done;
}

std::vector<std::string> clear_helper_temp_at_start() {
    const fs::path folder = usable_helper_temp(helper_temp_dir());
    const HelperTempClearing done = clear_helper_temp_folder(folder);
    std::vector<std::string> lines;
    if (done.refused) lines.push_back(*done.refused);
    if (done.removed > 0 || done.limit_reached)
        lines.push_back(
            fmt::format("helper temp: removed {} {} that earlier helpers left in {}{}",
                        done.removed, done.removed == 1 ? "entry" : "entries", folder.string(),
                        done.limit_reached ? " (the rest waits for the next start)" : ""));
    return lines;
}

}  // namespace tarnwick
