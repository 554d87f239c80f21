// Busy marker, staged leftovers, the hand-over record and the check cache.
#include "plugins/update/markers.h"

#include <cstdlib>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "files/atomic.h"
#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "platform/machine_folder.h"
#include "platform/process_info.h"
#include "platform/tree_removal.h"
#include "platform/update_handover.h"

namespace tarnwick::update {

namespace fs = std::filesystem;

namespace {

CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

const std::string BUSY_TEXT = "another update is already in progress";

/// What clearing one staged leftover may look at.
constexpr platform::RemovalBudget STAGED_REMOVAL_BUDGET{100'000, 64};

// Writes `record` as update-attempt.json in `logs` (atomic_write_fresh); on failure logs
// "[tarnwick-agent] update: <what>: <why>". Whether it was written.
bool write_attempt(const fs::path& logs, const nlohmann::json& record, std::string_view what) {
    const fs::path file = logs / std::string(UPDATE_ATTEMPT_FILE);
    if (atomic_write_fresh(file, compact_json(record))) return true;
    std::error_code ec;
    const std::string why = fs::is_directory(logs, ec) ? "cannot write " + file.string()
                                                       : "no such folder: " + logs.string();
    component_logger("update")->error("[tarnwick-agent] update: {}: {}", what, why);
    return false;
}

// A line on where the marker goes, in the agent log once for each text.
void note_once(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> logged;
    std::lock_guard lock(mutex);
    if (logged.insert(line).second) component_logger("update")->warn("{}", line);
}

/// The folder the marker is taken in, and the line saying why it is not the marker's own.
struct TakingFolder {
    platform::MachineFolder folder;
    std::string note;
};

// The marker's own folder, made the agent's when missing; when that cannot be had, since what
// another account put in its place stays (a folder held open without delete sharing, a file),
// a private folder of the agent's beside it: the first one found, else a fresh one. So nothing
// another account does there holds updates back.
Result<TakingFolder> taking_folder(const fs::path& marker) {
    const fs::path place = marker.parent_path();
    auto own = platform::MachineFolder::open(place, platform::MissingMachineFolder::Create);
    if (own) return TakingFolder{std::move(*own), {}};
    auto found = platform::MachineFolder::find_private(place);
    auto stead = found.empty() ? platform::MachineFolder::make_private(place)
                               : Result<platform::MachineFolder>(std::move(found.front()));
    if (!stead) return fail(own.error());
    std::string note = fmt::format(
        "[tarnwick-agent] update: {}; the busy marker goes to a folder of the agent's own: {}",
        own.error().text(), stead->path().string());
    note_once(note);
    return TakingFolder{std::move(*stead), std::move(note)};
}

// Every folder of the agent's the marker may be in, each passing the check as it is: its own
// folder, then the private folders beside it.
std::vector<platform::MachineFolder> marker_folders(const fs::path& marker) {
    std::vector<platform::MachineFolder> folders;
    if (auto own = platform::MachineFolder::open_existing(marker.parent_path()))
        folders.push_back(std::move(*own));
    for (auto& stead : platform::MachineFolder::find_private(marker.parent_path()))
        folders.push_back(std::move(stead));
    return folders;
}

std::string marker_name(const fs::path& marker) {
    return marker.filename().string();
}

// Live: age within the limit, or metadata that cannot be read. A time in the future is stale:
// after the clock was set back it would otherwise block every update for as long.
bool marker_is_live(const platform::MachineFolder& folder, const std::string& name,
                    std::chrono::system_clock::time_point now) {
    auto when = folder.modified(name);
    if (!when) return true;
    if (*when > now) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - *when) <= BUSY_MARKER_MAX_AGE;
}

// Whether a live marker is in a folder of the agent's other than `taken` (one taken while its
// own folder was held, or in its own folder since it was freed); abandoned ones there go.
bool live_elsewhere(const fs::path& marker, const fs::path& taken,
                    std::chrono::system_clock::time_point now) {
    const std::string name = marker_name(marker);
    for (auto& folder : marker_folders(marker)) {
        if (folder.path() == taken || !folder.contains(name)) continue;
        if (marker_is_live(folder, name, now)) return true;
        (void)folder.remove(name);
    }
    return false;
}

}  // namespace

fs::path update_busy_marker_path() {
    const char* value = std::getenv("ProgramData");
    const fs::path base = value != nullptr && *value != '\0'
                              ? fs::path(value)
                              : fs::path(std::string(platform::PROGRAM_DATA_FALLBACK));
    return base / "TarnwickAgent" / "update-busy";
}

std::vector<std::string> prepare_update_busy_folder(const fs::path& marker) {
    auto folder = taking_folder(marker);
    if (!folder) return {"[tarnwick-agent] update: busy marker folder: " + folder.error().text()};
    if (folder->note.empty()) return {};
    return {folder->note};
}

std::expected<fs::path, CommandError> acquire_update_busy(
    const fs::path& marker, std::chrono::system_clock::time_point now) {
    auto folder = taking_folder(marker);
    if (!folder) return std::unexpected(internal("update busy marker: " + folder.error().text()));
    platform::MachineFolder& taken = folder->folder;
    const std::string name = marker_name(marker);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto created = taken.create_new(name);
        if (!created)
            return std::unexpected(internal("update busy marker: " + created.error().text()));
        if (*created) {
            // Two takers that made markers in different folders at once both see the other's
            // and both give way: never do both go ahead.
            if (live_elsewhere(marker, taken.path(), now)) {
                (void)taken.remove(name);
                return std::unexpected(internal(BUSY_TEXT));
            }
            return taken.path() / name;
        }
        if (attempt == 1 || marker_is_live(taken, name, now))
            return std::unexpected(internal(BUSY_TEXT));
        (void)taken.remove(name);
    }
    return std::unexpected(internal(BUSY_TEXT));
}

void release_update_busy(const fs::path& marker) {
    auto folder = platform::MachineFolder::open_existing(marker.parent_path());
    if (folder) (void)folder->remove(marker_name(marker));
}

std::optional<std::chrono::system_clock::time_point> update_busy_taken_at(const fs::path& marker) {
    auto folder = platform::MachineFolder::open_existing(marker.parent_path());
    if (!folder) return std::nullopt;
    auto when = folder->modified(marker_name(marker));
    if (!when) return std::nullopt;
    return *when;
}

void release_update_busy_taken_at(const fs::path& marker,
                                  std::chrono::system_clock::time_point taken_at) {
    auto folder = platform::MachineFolder::open_existing(marker.parent_path());
    if (!folder) return;
    const std::string name = marker_name(marker);
    if (auto when = folder->modified(name); when && *when == taken_at) (void)folder->remove(name);
}

bool update_busy(const fs::path& marker) {
    const std::string name = marker_name(marker);
    for (const auto& folder : marker_folders(marker))
        if (folder.contains(name)) return true;
    return false;
}

bool update_busy_fresh(const fs::path& marker, std::chrono::system_clock::time_point now) {
    const std::string name = marker_name(marker);
    for (const auto& folder : marker_folders(marker))
        if (folder.contains(name) && marker_is_live(folder, name, now)) return true;
    return false;
}

std::vector<fs::path> staged_update_paths(const fs::path& base) {
    const std::string suffix(platform::EXE_SUFFIX);
    return {base / ("tarnwick-agent.new" + suffix),
            base / "components" / "tarnwick-playwright.new.zip",
            base / "components" / ("cloudflared.new" + suffix), base / ".tarnwick-update"};
}

void clear_staged_update(const fs::path& base) {
    for (const auto& path : staged_update_paths(base)) {
        platform::RemovalBudget budget = STAGED_REMOVAL_BUDGET;
        (void)platform::remove_entry_aside(path, budget);
    }
}

std::optional<std::uint64_t> record_update_attempt(const fs::path& logs, std::string_view from,
                                                   std::string_view to, bool launched) {
    nlohmann::json record = nlohmann::json::object();
    const std::uint64_t at_ms = unix_millis(std::chrono::system_clock::now());
    record["at_ms"] = at_ms;
    record["from"] = from;
    record["launched"] = launched;
    record["to"] = to;
    if (!write_attempt(logs, record, "could not record the launch")) return std::nullopt;
    return at_ms;
}

void record_update_not_swapped(const fs::path& logs, std::uint64_t at_ms) {
    auto record = read_update_attempt(logs);
    if (!record || (*record)["at_ms"] != at_ms) return;
    (*record)["swapped"] = false;
    (void)write_attempt(logs, *record, "could not record that nothing was swapped");
}

std::optional<nlohmann::json> read_update_attempt(const fs::path& logs) {
    auto text = read_utf8_file_lossy(logs / std::string(UPDATE_ATTEMPT_FILE));
    if (!text) return std::nullopt;
    auto parsed = nlohmann::json::parse(*text, nullptr, false);
    if (!parsed.is_object()) return std::nullopt;
    const auto at = parsed.find("at_ms");
    if (at == parsed.end() || !at->is_number_integer()) return std::nullopt;
    if (at->is_number_unsigned() ? at->get<std::uint64_t>() == 0 : at->get<std::int64_t>() <= 0)
        return std::nullopt;
    return parsed;
}

std::optional<std::uint64_t> update_handover_ms(const fs::path& logs) {
    const auto attempt = read_update_attempt(logs);
    if (!attempt) return std::nullopt;
    const auto launched = attempt->find("launched");
    if (launched == attempt->end() || *launched != true) return std::nullopt;
    if (const auto swapped = attempt->find("swapped");
        swapped != attempt->end() && *swapped == false)
        return std::nullopt;
    return attempt->at("at_ms").get<std::uint64_t>();
}

UpdateCheckCache UpdateCheckSlot::remember(UpdateCheckCache record) {
    std::lock_guard lock(mutex_);
    record_ = record;
    return record;
}

std::optional<UpdateCheckCache> UpdateCheckSlot::last() const {
    std::lock_guard lock(mutex_);
    return record_;
}

UpdateCheckSlot& update_check_slot() {
    static UpdateCheckSlot slot;
    return slot;
}

UpdateCheckCache remember_update_check(UpdateCheckCache record) {
    return update_check_slot().remember(std::move(record));
}

}  // namespace tarnwick::update
