// Unpacking, staging, the hand-over of the swap script and the watch over it.
#include "plugins/update/install.h"

#include <thread>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "async/blocking.h"
#include "files/atomic.h"
#include "files/logging.h"
#include "files/paths.h"
#include "platform/code_rule.h"
#include "platform/code_trust.h"
#include "platform/file.h"
#include "platform/process.h"
#include "platform/process_info.h"
#include "platform/system_program.h"
#include "platform/temp_folder.h"
#include "platform/tree_removal.h"
#include "platform/update_handover.h"
#include "plugins/update/markers.h"
#include "plugins/update/version.h"

namespace tarnwick::update {

namespace fs = std::filesystem;

namespace {

/// How much of the packaged executable one read takes.
constexpr std::size_t STAGE_COPY_BLOCK = 1 << 20;
/// What taking away a staging folder an earlier update left may look at.
constexpr platform::RemovalBudget STAGING_REMOVAL_BUDGET{100'000, 64};

std::shared_ptr<spdlog::logger> log() {
    return component_logger("update");
}

// The staging folder made anew: what is at its name (an earlier update's, or what another
// account made while the install folder was open to it) is taken away as itself, through
// handles of its folders, and must be gone whole; the folder is then made exclusively,
// owner-only from its creation, so that nothing found there is ever filled. Blocking.
Result<void> make_staging_folder(const fs::path& staging) {
    platform::RemovalBudget budget = STAGING_REMOVAL_BUDGET;
    auto removed = platform::remove_entry_aside(staging, budget);
    if (!removed && removed.error().kind != ErrorKind::NotFound)
        return fail(removed.error().with_text("it cannot be removed: " + removed.error().text()));
    if (removed && !removed->gone)
        return fail(fmt::format("it cannot be removed whole: what is left of it stays at {}",
                                removed->aside.string()));
    return platform::ensure_private_folder(staging, platform::ExistingFolder::Refuse);
}

// The packaged executable as the copy reads it: it and every folder on the way pass the rule for
// code (the agent's or the system's, and no other account may change them), so what the copy
// opens by this path next is what was judged; a second name (a hard link) is refused too, and a
// link by the copy's open. Blocking.
Result<void> judge_packaged(const fs::path& packaged) {
    if (auto trusted = platform::check_code_file(packaged); !trusted) return trusted;
    auto reader = platform::system_code_entry_reader();
    if (!reader) return fail(reader.error());
    auto entry = (*reader)->read(packaged);
    if (!entry) return fail(entry.error());
    if (entry->links > 1)
        return fail(fmt::format("{}: the file has another name elsewhere (a hard link, {} names)",
                                packaged.string(), entry->links),
                    ErrorKind::PermissionDenied);
    return {};
}

// Logs the refusal of an install folder that fails its judgement; whether it passed.
bool install_folder_passes(const fs::path& install) {
    const auto refusal = install_folder_refusal(install);
    if (refusal) log()->error("[tarnwick-agent] agent_update: {}", *refusal);
    return !refusal;
}

// Unpacks and stages; false (with the log line the step calls for) on failure. Blocking.
bool stage_release(const fs::path& tarball, const InstallTarget& target) {
    if (!install_folder_passes(target.install)) return false;
    const fs::path staging = staging_folder(target.install);
    if (auto made = make_staging_folder(staging); !made) {
        log()->error("[tarnwick-agent] agent_update: staging folder {}: {}", staging.string(),
                     made.error().text());
        return false;
    }

    // The system's own tar: one that is missing or may not start fails the extract. What it
    // makes is the agent's, whoever the tarball names, with no more rights than the agent's
    // mask gives.
    auto tar = platform::run_system_program(
        "tar",
        {"--no-same-owner", "--no-same-permissions", "-xzf", tarball.string(), "-C",
         staging.string()},
        std::chrono::duration_cast<std::chrono::milliseconds>(TAR_TIMEOUT));
    if (!tar || tar->exit_code != 0) {
        log()->error("[tarnwick-agent] agent_update: tgz extract failed");
        return false;
    }
    std::error_code ec;
    fs::remove(tarball, ec);

    const std::string exe = "tarnwick-agent" + std::string(platform::EXE_SUFFIX);
    const fs::path packaged = staging / "package" / exe;
    if (!fs::is_regular_file(packaged, ec)) {
        log()->error("[tarnwick-agent] agent_update: tgz has no package/{}", exe);
        return false;
    }
    if (auto judged = judge_packaged(packaged); !judged) {
        log()->error("[tarnwick-agent] agent_update: the packaged executable is refused: {}",
                     judged.error().text());
        return false;
    }
    return stage_executable(packaged, staged_update_paths(target.install).front()).has_value();
}

/// What the watch over a handed-over swap script undoes when nothing was swapped.
struct SwapMarks {
    fs::path logs;
    /// The hand-over record's `at_ms`, when it was written.
    std::optional<std::uint64_t> handover_ms;
    fs::path busy_marker;
    /// When the busy marker the script holds was taken, when it was there.
    std::optional<std::chrono::system_clock::time_point> taken_at;
};

// Watches the swap script from a thread of its own for as long as it runs. A swap stops the
// agent before the script ends, so a script that ends while the agent still runs swapped
// nothing (it refused, failed or was killed): its hand-over record says so, so that a later
// end of the agent is not taken for the swap's doing, and the busy marker goes if it is still
// the one taken for this update (the script removes it itself on every way out it can catch).
// The thread is never waited for: a swap ends the process under it.
void watch_swap_script(platform::SwapScriptRun script, SwapMarks marks) {
    if (!script.watched()) return;
    try {
        std::thread([script = std::move(script), marks = std::move(marks)] {
            script.wait_for_end();
            log()->warn(
                "[tarnwick-agent] agent_update: the swap script ended while the agent runs: "
                "nothing was swapped (its log: {})",
                (marks.logs / "tarnwick-update.log").string());
            if (marks.handover_ms) record_update_not_swapped(marks.logs, *marks.handover_ms);
            if (marks.taken_at) release_update_busy_taken_at(marks.busy_marker, *marks.taken_at);
        }).detach();
    } catch (const std::system_error& e) {
        log()->error("[tarnwick-agent] agent_update: the swap script cannot be watched: {}",
                     e.what());
    }
}

}  // namespace

Result<void> stage_executable(const fs::path& packaged, const fs::path& staged) {
    auto in = platform::File::open_regular_read(packaged, platform::LinkPolicy::Refuse);
    if (!in) return fail(in.error());
    auto out = AtomicFileWriter::begin_fresh(staged);
    if (!out) return fail(out.error());
    std::string block(STAGE_COPY_BLOCK, '\0');
    for (std::uint64_t offset = 0;;) {
        auto got = in->read_at(offset, block.data(), block.size());
        if (!got) return fail(got.error());
        if (*got == 0) break;
        if (auto written = out->write(std::string_view(block.data(), *got)); !written)
            return written;
        offset += *got;
    }
    if (auto made = out->make_executable(); !made) return made;
    return out->commit();
}

InstallTarget default_install_target() {
    return InstallTarget{install_dir(), etc_dir(), logs_dir(), components_dir(), scripts_dir()};
}

fs::path staging_folder(const fs::path& install) {
    return install / ".tarnwick-update";
}

std::optional<std::string> install_folder_refusal(const fs::path& install) {
    const auto trusted = platform::check_code(platform::CodeToRun{{}, {install}, {}});
    if (trusted) return std::nullopt;
    return fmt::format(
        "install folder {}: {}; the update is refused: make the folder the agent's own and "
        "closed to other accounts, then update again",
        install.string(), trusted.error().text());
}

boost::asio::awaitable<bool> install_update(fs::path tarball, std::string version,
                                            InstallTarget target, fs::path busy_marker) {
    // Unpacking and the hand-over wait for child processes, for minutes at worst: a thread
    // of their own does that, not the blocking pool.
    const auto install = [&] {
        if (!stage_release(tarball, target)) return false;
        // The swap copies what lies in the install folder: judged again right before.
        if (!install_folder_passes(target.install)) return false;
        // Read before the script may remove it: a marker taken after that is another update's.
        const auto taken_at = update_busy_taken_at(busy_marker);
        platform::UpdateHandover handover{version,    target.install,    target.logs,
                                          target.etc, target.components, target.scripts,
                                          busy_marker};
        auto script = platform::hand_over_update_script(handover);
        if (!script) return false;
        const auto handover_ms =
            record_update_attempt(target.logs, current_release(target.etc), version, true);
        watch_swap_script(std::move(*script),
                          SwapMarks{target.logs, handover_ms, busy_marker, taken_at});
        return true;
    };
    co_return co_await run_on_own_thread(install);
}

}  // namespace tarnwick::update
