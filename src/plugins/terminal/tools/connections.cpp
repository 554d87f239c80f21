// The saved-connections store and its file.
#include "plugins/terminal/tools/connections.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <optional>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "files/atomic.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "platform/file.h"

namespace tarnwick::terminal {

namespace fs = std::filesystem;

namespace {

/// The connections lock: one for every store of the process, so saves and forgets never lose
/// each other's entries.
std::mutex& connections_lock() {
    static std::mutex mu;
    return mu;
}

CommandError internal(std::string text) {
    return CommandError::Internal{std::move(text)};
}

// The failure of a change the file could not record, logged as it is returned.
CommandError not_written(std::string text) {
    component_logger("terminal")->error("[tarnwick-agent] saved connections NOT changed: {}", text);
    return internal(std::move(text));
}

}  // namespace

/// The file's entries and, when it exists but could not be used, why.
struct SavedConnectionsStore::Snapshot {
    SavedConnections entries;
    std::optional<std::string> unreadable;
};

nlohmann::json params_without_password(const nlohmann::json& params) {
    if (!params.is_object()) return nlohmann::json::object();
    nlohmann::json copy = params;
    copy.erase("password");
    return copy;
}

SavedConnectionsStore::Snapshot SavedConnectionsStore::read() const {
    Snapshot snapshot;
    auto text = read_utf8_file(file_);
    if (!text) {
        if (text.error().kind != ErrorKind::NotFound) snapshot.unreadable = text.error().message;
        return snapshot;
    }
    auto parsed = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) {
        snapshot.unreadable = "not JSON";
    } else if (!parsed.is_object()) {
        snapshot.unreadable = "not a JSON object";
    } else {
        snapshot.entries = parsed.get<SavedConnections>();
    }
    return snapshot;
}

SavedConnections SavedConnectionsStore::load_saved_connections() const {
    // Read between writes: on Windows a file held open by a reader cannot be replaced.
    std::lock_guard lock(connections_lock());
    return read().entries;
}

std::expected<void, CommandError> SavedConnectionsStore::replace_locked(
    const std::optional<std::string>& unreadable, const SavedConnections& connections) const {
    std::string text;
    try {
        // Replacing invalid UTF-8 keeps one bad text from costing every other entry.
        text = compact_json(nlohmann::json(connections));
    } catch (const std::exception& e) {
        return std::unexpected(internal(fmt::format("serialize {}: {}", file_.string(), e.what())));
    }
    if (unreadable) {
        // The new content holds none of the unreadable file's entries: keep it for the
        // operator instead of overwriting it.
        fs::path bad = file_;
        bad += CONNECTIONS_BAD_SUFFIX;
        if (auto moved = platform::rename_replace(file_, bad); !moved) {
            return std::unexpected(not_written(rename_error(bad, moved.error()).message));
        }
        component_logger("terminal")
            ->warn(
                "[tarnwick-agent] saved connections: {} was unreadable ({}); moved it aside to {}",
                file_.string(), *unreadable, bad.string());
    }
    if (auto written = atomic_write(file_, AclHardening::BestEffort, text); !written) {
        return std::unexpected(not_written(written.error().message));
    }
    return {};
}

std::expected<void, CommandError> SavedConnectionsStore::write_saved_connections(
    const SavedConnections& connections) const {
    std::lock_guard lock(connections_lock());
    return replace_locked(read().unreadable, connections);
}

std::expected<void, CommandError> SavedConnectionsStore::save_connection(
    std::string_view kind, std::string_view target, std::string_view label,
    const nlohmann::json& params) const {
    // The default shell needs no parameters to reopen.
    if (kind == "pty" && target.empty()) return {};
    std::lock_guard lock(connections_lock());
    auto [connections, unreadable] = read();
    nlohmann::json entry = nlohmann::json::object();
    entry["kind"] = std::string(kind);
    entry["label"] = std::string(label);
    entry["params"] = params_without_password(params);
    entry["target"] = std::string(target);
    connections.insert_or_assign(fmt::format("{}:{}", kind, target), std::move(entry));
    return replace_locked(unreadable, connections);
}

std::expected<bool, CommandError> SavedConnectionsStore::forget_connection(
    std::string_view id) const {
    std::lock_guard lock(connections_lock());
    auto [connections, unreadable] = read();
    if (connections.erase(std::string(id)) == 0) return false;
    if (auto written = replace_locked(unreadable, connections); !written) {
        return std::unexpected(written.error());
    }
    return true;
}

std::vector<nlohmann::json> SavedConnectionsStore::list_saved_connections() const {
    std::vector<nlohmann::json> listed;
    for (auto& [id, value] : load_saved_connections()) {
        if (value.is_object()) {
            value["id"] = id;
            if (auto params = value.find("params"); params != value.end() && params->is_object()) {
                params->erase("password");
            }
        }
        listed.push_back(std::move(value));
    }
    // Values that are not objects carry no id and come first; the objects are in id order
    // already, since the map is keyed by id.
    std::stable_partition(listed.begin(), listed.end(),
                          [](const nlohmann::json& v) { return !v.is_object(); });
    return listed;
}

}  // namespace tarnwick::terminal
