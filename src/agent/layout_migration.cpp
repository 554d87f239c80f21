// Layout v2 migration: moves, folder merges, the cross-volume copy and the marker.
#include "agent/layout_migration.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/process_info.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view MARKER_PRESENT = "layout v2 marker present (migration done)";
constexpr std::string_view MIGRATION_INCOMPLETE =
    "layout v2 migration INCOMPLETE — some paths are still at their old home; a move either "
    "could not be written (permissions/space) or its target already exists. Retrying next boot.";

// Suffix of the temporary name a cross-volume copy is made under.
constexpr std::string_view PARTIAL_COPY_SUFFIX = ".layout-v2-partial";

bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

Error fs_error(std::string_view what, const fs::path& p, const std::error_code& ec) {
    return Error::from_errno(ec.value())
        .with_text(fmt::format("{} {}: {}", what, p.string(), ec.message()));
}

std::string migrated_line(const LayoutMove& move) {
    return fmt::format("migrated {} -> {}", move.old_path.string(), move.new_path.string());
}

// Renames every entry of `old_folder` that `new_folder` lacks into `new_folder`; returns how
// many moved. Entries that cannot be listed or renamed stay where they are.
int merge_folder(const fs::path& old_folder, const fs::path& new_folder) {
    int moved = 0;
    std::error_code ec;
    fs::directory_iterator it(old_folder, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path target = new_folder / it->path().filename();
        if (present(target)) continue;
        std::error_code rename_ec;
        fs::rename(it->path(), target, rename_ec);
        if (!rename_ec) ++moved;
    }
    return moved;
}

void migrate_entry(const LayoutMove& move, std::vector<std::string>& report) {
    if (!present(move.old_path)) return;
    std::error_code ec;
    // The install's own folders (etc, components, scripts) as an installer makes them; the
    // data folder's are closed to other accounts at start.
    platform::create_user_folders(move.new_path.parent_path(), ec);
    if (ec) return;

    if (!fs::is_directory(move.old_path, ec)) {
        // A file already at its new place is left as it is, and so is its old copy.
        if (!present(move.new_path) && move_path(move.old_path, move.new_path))
            report.push_back(migrated_line(move));
        return;
    }
    if (!present(move.new_path) && move_path(move.old_path, move.new_path)) {
        report.push_back(migrated_line(move));
        return;
    }
    if (!present(move.new_path)) return;
    if (merge_folder(move.old_path, move.new_path) == 0) return;
    if (dir_is_empty(move.old_path)) fs::remove(move.old_path, ec);
    report.push_back(migrated_line(move));
}

std::string write_marker(const fs::path& marker) {
    const fs::path folder = marker.parent_path();
    if (folder.empty())
        return "layout v2 marker write failed: install root has no parent (retries next boot)";
    auto failed = [](std::string_view text) {
        return fmt::format("layout v2 marker write failed: {} (retries next boot)", text);
    };
    std::error_code ec;
    platform::create_user_folders(folder, ec);
    if (ec) return failed(ec.message());
    auto file = platform::File::create_truncate(marker);
    if (!file) return failed(file.error().text());
    if (auto written = file->write_all(LAYOUT_V2_MARKER_TEXT); !written)
        return failed(written.error().text());
    return fmt::format("layout v2 marker written: {}", marker.string());
}

std::vector<std::string> migrate_installed(const fs::path& install, const fs::path& data) {
    const fs::path marker = layout_v2_marker_path(install);
    if (present(marker)) return {std::string(MARKER_PRESENT)};

    std::vector<std::string> report;
    for (const auto& move : legacy_layout_moves(install, data)) migrate_entry(move, report);

    // Only an entry still missing at its new place holds the marker back; one left at both
    // places does not.
    for (const auto& move : legacy_layout_moves(install, data)) {
        if (present(move.old_path) && !present(move.new_path)) {
            report.emplace_back(MIGRATION_INCOMPLETE);
            return report;
        }
    }
    report.push_back(write_marker(marker));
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
        {i / "tools" / "node", components / "node"},
        {i / "tools" / "npm-global", components / "npm-global"},
        {i / "tools" / cloudflared, components / cloudflared},
        {i / "playwright", components / "playwright"},
        {i / "tarnwick-desktop-electron", components / "tarnwick-desktop-electron"},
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

Result<void> copy_tree(const fs::path& old_path, const fs::path& new_path) {
    std::error_code ec;
    const auto status = fs::symlink_status(old_path, ec);
    if (ec) return fail(fs_error("read metadata of", old_path, ec));
    if (!fs::is_directory(status)) {
        fs::copy_file(old_path, new_path, fs::copy_options::overwrite_existing, ec);
        if (ec) return fail(fs_error("copy", old_path, ec));
        return {};
    }
    platform::create_user_folders(new_path, ec);
    if (ec) return fail(fs_error("create folder", new_path, ec));
    fs::directory_iterator it(old_path, ec);
    if (ec) return fail(fs_error("list", old_path, ec));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path name = it->path().filename();
        if (auto copied = copy_tree(old_path / name, new_path / name); !copied) return copied;
    }
    if (ec) return fail(fs_error("list", old_path, ec));
    return {};
}

Result<void> copy_into_place(const fs::path& old_path, const fs::path& new_path) {
    fs::path partial = new_path;
    partial += PARTIAL_COPY_SUFFIX;
    std::error_code ec;
    // A partial copy left by an interrupted earlier start.
    fs::remove_all(partial, ec);
    if (auto copied = copy_tree(old_path, partial); !copied) {
        fs::remove_all(partial, ec);
        return copied;
    }
    fs::rename(partial, new_path, ec);
    if (ec) {
        const Error error = fs_error("rename to", new_path, ec);
        fs::remove_all(partial, ec);
        return fail(error);
    }
    return {};
}

bool move_path(const fs::path& old_path, const fs::path& new_path) {
    std::error_code ec;
    fs::rename(old_path, new_path, ec);
    if (!ec) return true;
    if (present(new_path)) return false;
    // Most likely another volume: copy, then remove the original.
    if (!copy_into_place(old_path, new_path)) return false;
    fs::remove_all(old_path, ec);
    return true;
}

bool dir_is_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return false;
    return it == fs::directory_iterator();
}

std::vector<std::string> migrate_layout_v2() {
    if (!registry_value("InstallDir")) return {};
    return migrate_installed(install_dir(), data_dir());
}

std::vector<std::string> migrate_layout_v2(const RegistryLookup& registry, const fs::path& install,
                                           const fs::path& data) {
    if (!registry("InstallDir")) return {};
    return migrate_installed(install, data);
}

}  // namespace tarnwick
