// Busy marker, staged leftovers, the hand-over record and the check cache.
#include "plugins/update/markers.h"

#include <cstdlib>

#include <spdlog/logger.h>

#include "filelog.h"
#include "json_text.h"
#include "logging.h"
#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/update_handover.h"
#include "text_file.h"

namespace tarnwick::update {

namespace fs = std::filesystem;

namespace {

CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

const std::string BUSY_TEXT = "another update is already in progress";

// Exclusive creation: true when created, false when it existed, an error text otherwise.
std::expected<bool, std::string> create_new(const fs::path& marker) {
    auto created = platform::File::create_new(marker);
    if (created) return true;
    if (fs::exists(marker)) return false;
    return std::unexpected(created.error().message);
}

// Live: age within the limit, or metadata that cannot be read. A time in the future is stale:
// after the clock was set back it would otherwise block every update for as long.
bool marker_is_live(const fs::path& marker, std::chrono::system_clock::time_point now) {
    std::error_code ec;
    const auto modified = fs::last_write_time(marker, ec);
    if (ec) return true;
    const auto when = std::chrono::file_clock::to_sys(modified);
    if (when > now) return false;
    return std::chrono::duration_cast<std::chrono::seconds>(now - when) <= BUSY_MARKER_MAX_AGE;
}

}  // namespace

fs::path update_busy_marker_path() {
    const char* value = std::getenv("ProgramData");
    const fs::path base = value != nullptr && *value != '\0'
                              ? fs::path(value)
                              : fs::path(std::string(platform::PROGRAM_DATA_FALLBACK));
    return base / "TarnwickAgent" / "update-busy";
}

std::expected<void, CommandError> acquire_update_busy(const fs::path& marker,
                                                      std::chrono::system_clock::time_point now) {
    std::error_code ec;
    fs::create_directories(marker.parent_path(), ec);
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto created = create_new(marker);
        if (!created) return std::unexpected(internal("update busy marker: " + created.error()));
        if (*created) return {};
        if (attempt == 1 || marker_is_live(marker, now))
            return std::unexpected(internal(BUSY_TEXT));
        fs::remove(marker, ec);
    }
    return std::unexpected(internal(BUSY_TEXT));
}

bool update_busy(const fs::path& marker) {
    std::error_code ec;
    return fs::exists(marker, ec);
}

bool update_busy_fresh(const fs::path& marker, std::chrono::system_clock::time_point now) {
    return update_busy(marker) && marker_is_live(marker, now);
}

std::vector<fs::path> staged_update_paths(const fs::path& base) {
    const std::string suffix(platform::EXE_SUFFIX);
    return {base / ("tarnwick-agent.new" + suffix),
            base / "components" / "tarnwick-playwright.new.zip",
            base / "components" / ("cloudflared.new" + suffix), base / ".tarnwick-update"};
}

void clear_staged_update(const fs::path& base) {
    for (const auto& path : staged_update_paths(base)) {
        std::error_code ec;
        if (!fs::is_directory(fs::symlink_status(path, ec))) fs::remove(path, ec);
        fs::remove_all(path, ec);
    }
}

void record_update_attempt(const fs::path& logs, std::string_view from, std::string_view to,
                           bool launched) {
    nlohmann::json record = nlohmann::json::object();
    record["at_ms"] = unix_millis(std::chrono::system_clock::now());
    record["from"] = from;
    record["launched"] = launched;
    record["to"] = to;
    const std::string text = compact_json(record);
    const fs::path file = logs / std::string(UPDATE_ATTEMPT_FILE);
    auto out = platform::File::create_truncate(file);
    if (!out || !out->write_all(text)) {
        std::error_code ec;
        const std::string why = fs::is_directory(logs, ec) ? "cannot write " + file.string()
                                                           : "no such folder: " + logs.string();
        component_logger("update")->error(
            "[tarnwick-agent] update: could not record the launch: {}", why);
    }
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
