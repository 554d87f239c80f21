// Layout v2 migration: the rule every move passes, moves, folder merges, the cross-volume copy
// and the marker.
#include "agent/layout_migration.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "platform/code_rule.h"
#include "platform/file.h"
#include "platform/process_info.h"
#include "platform/temp_folder.h"
#include "platform/tree_removal.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

using platform::CodeEntry;
using platform::CodeEntryKind;

constexpr std::string_view MARKER_PRESENT = "layout v2 marker present (migration done)";
constexpr std::string_view MIGRATION_INCOMPLETE =
    "layout v2 migration INCOMPLETE — some paths are still at their old home; a move either "
    "could not be written (permissions/space) or its target already exists. Retrying next boot.";

// What joins a new path's name and the random digits of the fresh name its copy is made under.
constexpr std::string_view PARTIAL_COPY_SUFFIX = ".layout-v2-partial";

// How much of an old entry copied to another volume, or of a partial copy, is removed; what is
// left stays aside.
constexpr platform::RemovalBudget REMOVAL_BUDGET{100'000, 64};

// Bytes copied at a time.
constexpr std::size_t COPY_BLOCK = 64 * 1024;

// The entries the migration looks at, read as the rule for code reads them: each as itself, a
// link as the link.
class Entries {
  public:
    Entries() : reader_(platform::system_code_entry_reader()) {}

    // The entry at `path` itself; NotFound when nothing is there.
    Result<CodeEntry> read(const fs::path& path) const {
        if (!reader_) return fail(reader_.error());
        return (*reader_)->read(path);
    }

    // Whether anything (a link too) is at `path`; one that cannot be read counts as there.
    bool present(const fs::path& path) const {
        auto entry = read(path);
        return entry || entry.error().kind != ErrorKind::NotFound;
    }

    Result<std::vector<fs::path>> list(const fs::path& folder) const {
        if (!reader_) return fail(reader_.error());
        return (*reader_)->list(folder);
    }

    // Why nothing can be read, none when entries can.
    std::optional<std::string> unreadable() const {
        if (reader_) return std::nullopt;
        return reader_.error().text();
    }

  private:
    Result<std::unique_ptr<platform::CodeEntryReader>> reader_;
};

// "<path>: <why> (<detail>)", without the detail when there is none.
std::string described(const fs::path& path, std::string_view why, const CodeEntry& entry) {
    if (entry.detail.empty()) return fmt::format("{}: {}", path.string(), why);
    return fmt::format("{}: {} ({})", path.string(), why, entry.detail);
}

// Why the entry `entry` at `path` may not be moved or copied, none when it may: a file or a
// folder itself, of the agent's account or the system's, that no other account may change (a
// folder: nor add to), and with `one_name` (where the agent writes what lands) a file with no
// second name.
std::optional<std::string> entry_refusal(const fs::path& path, const CodeEntry& entry,
                                         bool one_name) {
    if (entry.kind == CodeEntryKind::Link)
        return fmt::format("{}: a link, which is never moved", path.string());
    if (entry.kind == CodeEntryKind::Other)
        return described(path, "neither a file nor a folder", entry);
    const auto place = entry.kind == CodeEntryKind::Folder ? platform::CodePlace::Folder
                                                           : platform::CodePlace::File;
    if (auto why = platform::code_entry_refusal(entry, place)) return described(path, *why, entry);
    // What is written there would reach the file by its other name too.
    if (one_name && entry.kind == CodeEntryKind::File && entry.links > 1)
        return fmt::format("{}: the file has another name elsewhere (a hard link, {} names)",
                           path.string(), entry.links);
    return std::nullopt;
}

// Why the folder `folder` may not hold or take a moved entry, none when it may: a folder
// itself (no link) of the agent's account or the system's that no other account may change or
// add to.
std::optional<std::string> folder_refusal(const Entries& entries, const fs::path& folder) {
    auto entry = entries.read(folder);
    if (!entry) return fmt::format("{}: {}", folder.string(), entry.error().text());
    if (entry->kind == CodeEntryKind::Link)
        return fmt::format("{}: a link, which no move goes through", folder.string());
    if (auto why = platform::code_entry_refusal(*entry, platform::CodePlace::Folder))
        return described(folder, *why, *entry);
    return std::nullopt;
}

// Makes the folder `folder` ready to take a moved entry: one that is there must pass
// folder_refusal; a missing one is made, private from its creation, in a folder that passes.
Result<void> landing_folder(const Entries& entries, const fs::path& folder) {
    if (entries.present(folder)) {
        if (auto why = folder_refusal(entries, folder)) return fail(*why);
        return {};
    }
    if (auto why = folder_refusal(entries, folder.parent_path())) return fail(*why);
    if (auto made = platform::ensure_private_folder(folder, platform::ExistingFolder::Keep); !made)
        return fail(fmt::format("{}: {}", folder.string(), made.error().text()));
    return {};
}

// Copies the content of the file `from` into the new private file `to`, which must not exist.
Result<void> copy_file_content(const fs::path& from, const fs::path& to) {
    auto in = platform::File::open_regular_read(from, platform::LinkPolicy::Refuse);
    if (!in) return fail(fmt::format("{}: {}", from.string(), in.error().text()));
    auto out = platform::File::create_new_private(to);
    if (!out) return fail(fmt::format("{}: {}", to.string(), out.error().text()));
    std::string block(COPY_BLOCK, '\0');
    for (std::uint64_t offset = 0;;) {
        auto got = in->read_at(offset, block.data(), block.size());
        if (!got) return fail(fmt::format("{}: {}", from.string(), got.error().text()));
        if (*got == 0) break;
        if (auto written = out->write_all(std::string_view(block.data(), *got)); !written)
            return fail(fmt::format("{}: {}", to.string(), written.error().text()));
        offset += *got;
    }
    if (auto synced = out->sync(); !synced)
        return fail(fmt::format("{}: {}", to.string(), synced.error().text()));
    return {};
}

// Copies what the folder `from` holds into the folder `to`, the agent's own and empty; each
// entry must pass entry_refusal with `one_name`.
Result<void> copy_folder_content(const Entries& entries, const fs::path& from, const fs::path& to,
                                 bool one_name);

// Copies the entry `from`, which must pass entry_refusal with `one_name`, to `to`, where
// nothing is.
Result<void> copy_entry(const Entries& entries, const fs::path& from, const fs::path& to,
                        bool one_name) {
    auto entry = entries.read(from);
    if (!entry) return fail(fmt::format("{}: {}", from.string(), entry.error().text()));
    if (auto why = entry_refusal(from, *entry, one_name)) return fail(*why);
    if (entry->kind == CodeEntryKind::File) return copy_file_content(from, to);
    if (auto made = platform::ensure_private_folder(to, platform::ExistingFolder::Keep); !made)
        return fail(fmt::format("{}: {}", to.string(), made.error().text()));
    return copy_folder_content(entries, from, to, one_name);
}

Result<void> copy_folder_content(const Entries& entries, const fs::path& from, const fs::path& to,
                                 bool one_name) {
    auto names = entries.list(from);
    if (!names) return fail(fmt::format("{}: {}", from.string(), names.error().text()));
    for (const fs::path& name : *names)
        if (auto copied = copy_entry(entries, from / name, to / name, one_name); !copied)
            return copied;
    return {};
}

// Takes the entry at `path` away as itself; the error says what stays of it.
Result<void> remove_as_itself(const fs::path& path) {
    platform::RemovalBudget budget = REMOVAL_BUDGET;
    auto removed = platform::remove_entry_aside(path, budget);
    if (!removed)
        return fail(
            fmt::format("{} could not be removed: {}", path.string(), removed.error().text()));
    if (!removed->gone)
        return fail(fmt::format("what could not be removed of {} stays at {}", path.string(),
                                removed->aside.string()));
    return {};
}

Result<void> copy_into_place_with(const Entries& entries, const fs::path& old_path,
                                  const fs::path& new_path, bool one_name) {
    auto entry = entries.read(old_path);
    if (!entry) return fail(fmt::format("{}: {}", old_path.string(), entry.error().text()));
    if (auto why = entry_refusal(old_path, *entry, one_name)) return fail(*why);
    fs::path partial;
    Result<void> copied;
    if (entry->kind == CodeEntryKind::Folder) {
        auto fresh = platform::make_fresh_private_folder(
            new_path.parent_path(),
            new_path.filename().string() + std::string(PARTIAL_COPY_SUFFIX) + "-");
        if (!fresh) return fail(fmt::format("{}: {}", new_path.string(), fresh.error().text()));
        partial = fresh->path;
        copied = copy_folder_content(entries, old_path, partial, one_name);
    } else {
        auto fresh = platform::fresh_staged_file_path(new_path, PARTIAL_COPY_SUFFIX);
        if (!fresh) return fail(fmt::format("{}: {}", new_path.string(), fresh.error().text()));
        partial = *fresh;
        copied = copy_file_content(old_path, partial);
    }
    if (copied) {
        copied = platform::rename_new(partial, new_path);
        if (!copied) copied = fail(fmt::format("{}: {}", new_path.string(), copied.error().text()));
    }
    // A partial copy goes, as itself; a file that was never made is no failure.
    if (!copied) (void)remove_as_itself(partial);
    return copied;
}

Result<MovedEntry> move_path_with(const Entries& entries, const fs::path& old_path,
                                  const fs::path& new_path, bool one_name) {
    auto renamed = platform::rename_new(old_path, new_path);
    if (renamed) return MovedEntry{};
    if (entries.present(new_path))
        return fail(fmt::format("{}: {}", new_path.string(), renamed.error().text()));
    // Most likely another volume: copy, then remove the original.
    if (auto copied = copy_into_place_with(entries, old_path, new_path, one_name); !copied)
        return fail(copied.error());
    auto removed = remove_as_itself(old_path);
    return MovedEntry{removed ? std::string() : removed.error().text()};
}

// One pass of the migration over the move list.
class Pass {
  public:
    Pass(const Entries& entries, const fs::path& install, bool install_judged)
        : entries_(entries), install_(install), install_judged_(install_judged) {}

    void move(const LayoutMove& move) {
        // The data folder is the install folder: the evidence folder is where it belongs.
        if (move.old_path.lexically_normal() == move.new_path.lexically_normal()) return;
        // What lies in an entry already left where it is was named with it.
        for (const fs::path& left : left_)
            if (inside(move.old_path, left)) return;
        auto entry = entries_.read(move.old_path);
        if (!entry) {
            if (entry.error().kind != ErrorKind::NotFound)
                leave(move.old_path, entry.error().text());
            return;
        }
        if (auto why = unjudged()) return leave(move.old_path, *why);
        if (auto why = folder_refusal(entries_, move.old_path.parent_path()))
            return leave(move.old_path, *why);
        if (auto why = entry_refusal(move.old_path, *entry, move.written))
            return leave(move.old_path, *why);
        if (auto ready = landing_folder(entries_, move.new_path.parent_path()); !ready)
            return leave(move.old_path, ready.error().text());
        if (!entries_.present(move.new_path)) {
            auto moved = move_path_with(entries_, move.old_path, move.new_path, move.written);
            if (!moved) return leave(move.old_path, moved.error().text());
            moved_ = true;
            if (moved->left.empty())
                report_.push_back(migrated_line(move.old_path, move.new_path));
            else
                report_.push_back(fmt::format("copied {} -> {}; {}", move.old_path.string(),
                                              move.new_path.string(), moved->left));
            return;
        }
        if (entry->kind == CodeEntryKind::Folder) return merge(move);
        // A file already at its new place is left as it is, and so is its old copy, for the
        // owner to decide.
        leave(move.old_path, exists_already(move.new_path));
    }

    // The marker's line once the moves are done.
    std::string write_marker(const fs::path& marker) const {
        const auto failed = [](std::string_view text) {
            return fmt::format("layout v2 marker write failed: {} (retries next boot)", text);
        };
        const fs::path folder = marker.parent_path();
        if (folder.empty()) return failed("install root has no parent");
        if (auto why = unjudged()) return failed(*why);
        if (auto ready = landing_folder(entries_, folder); !ready)
            return failed(ready.error().text());
        // Exclusively: nothing there is replaced, no link followed.
        auto file = platform::File::create_new_private(marker);
        if (!file) return failed(file.error().text());
        if (auto written = file->write_all(LAYOUT_V2_MARKER_TEXT); !written)
            return failed(written.error().text());
        return fmt::format("layout v2 marker written: {}", marker.string());
    }

    std::vector<std::string>& report() { return report_; }

    bool moved() const { return moved_; }

  private:
    static bool inside(const fs::path& path, const fs::path& folder) {
        const fs::path relative = path.lexically_relative(folder);
        return !relative.empty() && *relative.begin() != "..";
    }

    static std::string migrated_line(const fs::path& from, const fs::path& to) {
        return fmt::format("migrated {} -> {}", from.string(), to.string());
    }

    static std::string exists_already(const fs::path& path) {
        return fmt::format("{} exists already", path.string());
    }

    static std::string left_line(const fs::path& old_path, std::string_view why) {
        return fmt::format("{}: {}; left where it is", old_path.string(), why);
    }

    std::optional<std::string> unjudged() const {
        if (install_judged_) return std::nullopt;
        return fmt::format("{}: the install folder did not pass the start's judgement",
                           install_.string());
    }

    void leave(const fs::path& old_path, std::string_view why) {
        report_.push_back(left_line(old_path, why));
        left_.push_back(old_path);
    }

    // Renames every entry of the old folder that passes the rule and that the new folder, one
    // of the agent's own, lacks into it. One line for the folder once it is gone; else a line
    // for each entry, moved or left, in the order of their names.
    void merge(const LayoutMove& move) {
        if (auto why = folder_refusal(entries_, move.new_path)) return leave(move.old_path, *why);
        auto names = entries_.list(move.old_path);
        if (!names)
            return leave(move.old_path,
                         fmt::format("{}: {}", move.old_path.string(), names.error().text()));
        std::sort(names->begin(), names->end());
        std::vector<std::string> lines;
        std::size_t stayed = 0;
        for (const fs::path& name : *names) {
            const fs::path from = move.old_path / name;
            const fs::path to = move.new_path / name;
            auto entry = entries_.read(from);
            std::optional<std::string> why;
            if (!entry) {
                if (entry.error().kind == ErrorKind::NotFound) continue;
                why = fmt::format("{}: {}", from.string(), entry.error().text());
            } else {
                why = entry_refusal(from, *entry, move.written);
            }
            if (!why && entries_.present(to)) why = exists_already(to);
            if (!why) {
                if (auto renamed = platform::rename_new(from, to); !renamed)
                    why = fmt::format("{}: {}", to.string(), renamed.error().text());
            }
            if (why) {
                lines.push_back(left_line(from, *why));
                left_.push_back(from);
                ++stayed;
                continue;
            }
            moved_ = true;
            lines.push_back(migrated_line(from, to));
        }
        if (stayed == 0) {
            // Emptied: the old folder goes, and the whole is said to be moved.
            std::error_code ec;
            fs::remove(move.old_path, ec);
            if (!entries_.present(move.old_path)) {
                report_.push_back(migrated_line(move.old_path, move.new_path));
                return;
            }
            lines.push_back(left_line(
                move.old_path,
                fmt::format("the emptied folder could not be removed: {}", ec.message())));
            left_.push_back(move.old_path);
        }
        report_.insert(report_.end(), lines.begin(), lines.end());
    }

    const Entries& entries_;
    const fs::path& install_;
    const bool install_judged_;
    std::vector<std::string> report_;
    std::vector<fs::path> left_;
    bool moved_ = false;
};

LayoutMigrationReport migrate_installed(const fs::path& install, const fs::path& data,
                                        bool install_judged) {
    const Entries entries;
    if (auto why = entries.unreadable())
        return {{fmt::format("layout v2 migration not run: {} (retries next boot)", *why)}};
    const fs::path marker = layout_v2_marker_path(install);
    if (entries.read(marker)) return {{std::string(MARKER_PRESENT)}};

    Pass pass(entries, install, install_judged);
    for (const auto& move : legacy_layout_moves(install, data)) pass.move(move);

    // Anything still at its old place holds the marker back, whatever is at the new one: it
    // stays named at every start until the owner has moved it.
    LayoutMigrationReport report{std::move(pass.report()), pass.moved()};
    for (const auto& move : legacy_layout_moves(install, data)) {
        if (move.old_path.lexically_normal() == move.new_path.lexically_normal()) continue;
        if (entries.present(move.old_path)) {
            report.lines.emplace_back(MIGRATION_INCOMPLETE);
            return report;
        }
    }
    report.lines.push_back(pass.write_marker(marker));
    return report;
}

}  // namespace

fs::path layout_v2_marker_path(const fs::path& install) {
    return install / "etc" / ".layout-v2";
}

std::vector<LayoutMove> legacy_layout_moves(const fs::path& install, const fs::path& data) {
    const fs::path& i = install;
    const fs::path etc = i / "etc";
    const fs::path components = i / "components";
    const fs::path scripts = i / "scripts";
    const fs::path logs = data / "logs";
    const std::string cloudflared = "cloudflared" + std::string(platform::EXE_SUFFIX);
    return {
        {i / "config.yaml", etc / "config.yaml"},
        {i / "tarnwick-agent.hostname", etc / "tarnwick-agent.hostname"},
        {i / "tunnel.yml", etc / "tunnel.yml"},
        {i / ".tarnwick-release", etc / ".tarnwick-release"},
        {i / "boxed-versions.json", etc / "boxed-versions.json"},
        {i / "tools" / "node", components / "node", false},
        {i / "tools" / "npm-global", components / "npm-global", false},
        {i / "tools" / cloudflared, components / cloudflared, false},
        {i / "playwright", components / "playwright", false},
        {i / "tarnwick-desktop-electron", components / "tarnwick-desktop-electron", false},
        {i / "ensure-desktop.ps1", scripts / "ensure-desktop.ps1"},
        {i / "desktop-pulse.vbs", scripts / "desktop-pulse.vbs"},
        {i / "start-desktop.ps1", scripts / "start-desktop.ps1"},
        {i / "tarnwick-online-setup.ps1", scripts / "tarnwick-online-setup.ps1"},
        {i / "fix-tunnel.ps1", scripts / "fix-tunnel.ps1"},
        {i / "playwright" / "run-hidden.vbs", scripts / "run-hidden.vbs"},
        {i / "playwright" / "playwright-probe.ps1", scripts / "playwright-probe.ps1"},
        {i / "shell-integration", scripts / "shell-integration"},
        {i / "installer.log", logs / "installer.log"},
        {i / "install-result.txt", logs / "install-result.txt"},
        {i / "tarnwick-update.log", logs / "tarnwick-update.log"},
        {i / "agent.log", logs / "agent.log"},
        {i / "startup.log", logs / "startup.log"},
        {i / "pwout", data / "pwout"},
    };
}

Result<MovedEntry> move_path(const fs::path& old_path, const fs::path& new_path) {
    const Entries entries;
    return move_path_with(entries, old_path, new_path, false);
}

Result<void> copy_tree(const fs::path& old_path, const fs::path& new_path) {
    const Entries entries;
    if (entries.present(new_path))
        return fail(fmt::format("{}: something is there already", new_path.string()),
                    ErrorKind::AlreadyExists);
    return copy_entry(entries, old_path, new_path, false);
}

Result<void> copy_into_place(const fs::path& old_path, const fs::path& new_path) {
    const Entries entries;
    return copy_into_place_with(entries, old_path, new_path, false);
}

bool dir_is_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    return it == fs::directory_iterator();
}

LayoutMigrationReport migrate_layout_v2(bool install_judged) {
    if (!registry_value("InstallDir")) return {};
    return migrate_installed(install_dir(), data_dir(), install_judged);
}

std::vector<std::string> migrate_layout_v2(const RegistryLookup& registry, const fs::path& install,
                                           const fs::path& data, bool install_judged) {
    if (!registry("InstallDir")) return {};
    return migrate_installed(install, data, install_judged).lines;
}

}  // namespace tarnwick
