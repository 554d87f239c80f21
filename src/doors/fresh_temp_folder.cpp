// Fresh private folders in shared temporary folders: the record of what earlier starts made,
// its removal through handles, and the making of this start's folder.
#include "doors/fresh_temp_folder.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/atomic.h"
#include "platform/code_trust.h"
#include "platform/file.h"
#include "platform/tree_removal.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

/// A record is a few lines; anything longer is no record of ours.
constexpr std::uint64_t RECORD_MAX_BYTES = 64 * 1024;

// Copies the UTF-8 bytes from char8_t into the plain string JSON takes; parse_fresh_temp_record
// does the reverse.
std::string utf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

std::string entries_text(std::size_t n) {
    return fmt::format("{} {}", n, n == 1 ? "entry" : "entries");
}

// Removes the folders `record` names; returns those to keep naming: the ones not wholly gone
// for a reason the next start may not have (the budget, a failure of the system's).
std::vector<RecordedFolder> remove_recorded(const std::vector<RecordedFolder>& recorded,
                                            const std::string& what,
                                            std::vector<std::string>& notes) {
    std::vector<RecordedFolder> kept;
    // Made once, outside the loop, and handed to the removal of each recorded folder in turn.
    platform::RemovalBudget budget{FRESH_TEMP_REMOVAL_MAX_ENTRIES, FRESH_TEMP_REMOVAL_MAX_DEPTH};
    for (const RecordedFolder& folder : recorded) {
        // The recorded id goes along with the path, so that a different folder now standing under
        // the same name can be told from the one that was made.
        auto removal = platform::remove_fresh_folder(folder.path, folder.id, budget);
        if (!removal) {
            const Error& error = removal.error();
            // Already gone: it drops out of the record without a note.
            if (error.kind == ErrorKind::NotFound) continue;
            if (error.code == platform::REMOVAL_REFUSED) {
                notes.push_back(
                    fmt::format("{}: an earlier one is left as it is, as it is not the "
                                "folder that was made: {}",
                                what, error.text()));
                // Not added to kept, so later starts do not try this path again.
                continue;
            }
            notes.push_back(
                fmt::format("{}: an earlier one could not be removed: {}", what, error.text()));
            // Any other failure may pass, so the folder stays in the record for another try.
            kept.push_back(folder);
            continue;
        }
        if (removal->removed > 0)
            notes.push_back(fmt::format("{}: removed {} left in {}", what,
                                        entries_text(removal->removed), folder.path.string()));
        // A removal can succeed in part: the entries removed are noted above, and the folder stays
        // recorded until it is gone.
        if (!removal->gone) {
            notes.push_back(
                fmt::format("{}: {} is not wholly removed{}", what, folder.path.string(),
                            removal->limit_reached ? " (the rest waits for the next start)" : ""));
            kept.push_back(folder);
        }
    }
    return kept;
}

// What the record names, when it is the agent's own: a record another account could have
// written or replaced would name any tree for removal. One that is not is passed over with a
// note (and replaced by the next record written).
std::vector<RecordedFolder> read_record(const fs::path& record, const std::string& what,
                                        std::vector<std::string>& notes) {
    if (auto own = platform::check_code_file(record); !own) {
        notes.push_back(fmt::format("{}: the record of what earlier starts made is not used: {}",
                                    what, own.error().text()));
        return {};
    }
    // A record that cannot be read or is too long counts as empty, without a note.
    if (auto text = platform::read_regular_file(record, RECORD_MAX_BYTES))
        return parse_fresh_temp_record(*text);
    return {};
}

// Writes `kept` as the record unless it names what it already does; a note when it cannot.
void write_record(const fs::path& record, const std::vector<RecordedFolder>& recorded,
                  const std::vector<RecordedFolder>& kept, const std::string& what,
                  std::vector<std::string>& notes) {
    // A record passed over by read_record arrives as an empty list. It is replaced once a new
    // folder is made, but stays untouched when there is nothing to name.
    if (kept == recorded) return;
    // A failed write is noted only when kept names something, since otherwise the next start has
    // nothing to remove.
    if (auto written = atomic_write(record, AclHardening::None, fresh_temp_record_text(kept));
        !written && !kept.empty())
        notes.push_back(
            fmt::format("{}: the record of what it made could not be written, so the "
                        "next start cannot remove it: {}",
                        what, written.error().text()));
}

}  // namespace

// One folder gives a line such as {"folders":[{"device":1,"file":2,"path":"/tmp/a"}]}. The device
// and file numbers are stored beside the path because remove_recorded needs both to identify the
// folder.
std::string fresh_temp_record_text(const std::vector<RecordedFolder>& folders) {
    json list = json::array();
    for (const RecordedFolder& folder : folders)
        list.push_back(
            {{"path", utf8(folder.path)}, {"device", folder.id.device}, {"file", folder.id.file}});
    return json{{"folders", std::move(list)}}.dump() + "\n";
}

// Reads back what fresh_temp_record_text wrote. Text of another shape gives an empty list, and a
// malformed entry is skipped without losing the others.
std::vector<RecordedFolder> parse_fresh_temp_record(std::string_view text) {
    std::vector<RecordedFolder> folders;
    // With exceptions off, broken JSON comes back as a discarded value, which fails the is_object
    // test below.
    const json record = json::parse(text, nullptr, false);
    if (!record.is_object() || !record.contains("folders") || !record["folders"].is_array())
        return folders;
    for (const json& entry : record["folders"]) {
        if (!entry.is_object()) continue;
        const auto path = entry.find("path");
        const auto device = entry.find("device");
        const auto file = entry.find("file");
        // Both numbers must be unsigned integers: a negative, fractional or quoted one drops the
        // entry, so no folder is looked up under a converted id.
        if (path == entry.end() || !path->is_string() || device == entry.end() ||
            !device->is_number_unsigned() || file == entry.end() || !file->is_number_unsigned())
            continue;
        const std::string& name = path->get_ref<const std::string&>();
        if (name.empty()) continue;
        folders.push_back({fs::path(std::u8string(name.begin(), name.end())),
                           {device->get<std::uint64_t>(), file->get<std::uint64_t>()}});
    }
    return folders;
}

// Removes what earlier starts left, then makes one folder in the first parent that will do, and
// writes the record last so that it names the new folder too. Failures end up in the notes; when
// no parent works, folder and id keep their defaults.
FreshTempFolder make_fresh_temp_folder(const FreshTempRequest& request) {
    FreshTempFolder made;
    const std::vector<RecordedFolder> recorded =
        read_record(request.record, request.what, made.notes);
    std::vector<RecordedFolder> kept = remove_recorded(recorded, request.what, made.notes);

    std::vector<fs::path> tried;
    std::optional<platform::FreshFolder> fresh;
    for (const fs::path& candidate : request.parents) {
        auto parent = platform::safe_temp_parent(candidate);
        if (!parent) {
            made.notes.push_back(fmt::format("{}: {} is not used: {}", request.what,
                                             candidate.string(), parent.error().text()));
            continue;
        }
        // Compared after the check, on the path it returned, so two candidates that lead to the
        // same folder are tried once.
        if (std::find(tried.begin(), tried.end(), *parent) != tried.end()) continue;
        tried.push_back(*parent);
        // Measures the full path before anything is made, with x standing in for the random
        // characters. For /tmp and a three-character prefix that is 4 + 1 + 3 = 8, plus
        // FRESH_NAME_RANDOM_CHARS, counted in the path's native units.
        const std::size_t length =
            (*parent / (request.prefix + std::string(platform::FRESH_NAME_RANDOM_CHARS, 'x')))
                .native()
                .size();
        // A max_path of 0 means no limit, and a path of exactly max_path still fits. A parent that
        // is too long is passed over without a note.
        if (request.max_path > 0 && length > request.max_path) continue;
        auto folder = platform::make_fresh_private_folder(*parent, request.prefix);
        if (folder) {
            fresh = std::move(*folder);
            break;
        }
        made.notes.push_back(fmt::format("{}: none could be made in {}: {}", request.what,
                                         parent->string(), folder.error().text()));
    }
    if (fresh) {
        made.folder = fresh->path;
        made.id = fresh->id;
        kept.push_back({fresh->path, fresh->id});
    } else {
        made.notes.push_back(fmt::format("{}: none was made", request.what));
    }
    // Older folders stand first and this start's was appended last, so the cut takes the oldest
    // names. Two above the maximum drops the first two.
    if (kept.size() > FRESH_TEMP_RECORD_MAX)
        kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(FRESH_TEMP_RECORD_MAX));
    write_record(request.record, recorded, kept, request.what, made.notes);
    return made;
}

// The clean-up half of make_fresh_temp_folder, making nothing new. When every folder is gone the
// record is rewritten with an empty list, not deleted.
std::vector<std::string> remove_fresh_temp_folders(const fs::path& record,
                                                   const std::string& what) {
    std::vector<std::string> notes;
    const std::vector<RecordedFolder> recorded = read_record(record, what, notes);
    const std::vector<RecordedFolder> kept = remove_recorded(recorded, what, notes);
    write_record(record, recorded, kept, what, notes);
    return notes;
}

// In order of preference when used as the parents of a request. Both may be the same folder;
// make_fresh_temp_folder then tries it once.
std::vector<fs::path> shared_temp_folders() {
    return {platform::temp_folder(), platform::system_temp_folder()};
}

}  // namespace tarnwick
