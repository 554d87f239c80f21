// The whole-tree judgement of the agent's own folders at start.
#include "agent/own_trees.h"

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "agent/data_folder_access.h"
#include "agent/layout_migration.h"
#include "agent/self_heal.h"
#include "doors/helper_temp.h"
#include "files/atomic.h"
#include "files/paths.h"
#include "platform/code_trust.h"
#include "platform/machine_folder.h"
#include "platform/process_info.h"
#include "platform/tree_removal.h"
#include "platform/update_handover.h"
#include "plugins/terminal/output.h"
#include "plugins/update/install.h"
#include "plugins/update/markers.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

/// How much of one entry taken away is removed; what is left stays aside.
constexpr platform::RemovalBudget REMOVAL_BUDGET{100'000, 64};

constexpr std::string_view STOP_END =
    "the agent does not start: another account made it or may change it (remove it, or make "
    "it the agent's own and closed to others)";
/// After a file of the agent's with a second name.
constexpr std::string_view SECOND_NAME_END =
    "the agent does not start: what it writes there would change the file by that other name "
    "too (remove the other name, or put a copy of the file in its place)";
/// After a file with a second name where the agent takes the file as its own.
constexpr std::string_view ONE_NAME_END =
    "the agent does not start: the file is also what that other name leads to, so it is not "
    "the agent's alone (remove the other name, or put a copy of the file in its place)";
/// After a bound of the judgement reached.
constexpr std::string_view BOUND_END =
    "the agent does not start: it judges no more than that at a start (move out what need not "
    "stay there)";
/// After an entry that could not be read or listed.
constexpr std::string_view UNREAD_END =
    "the agent does not start: it cannot judge what it cannot read";

std::string_view noun_of(platform::CodeEntryKind kind) {
    switch (kind) {
        case platform::CodeEntryKind::File:
            return "file";
        case platform::CodeEntryKind::Folder:
            return "folder";
        case platform::CodeEntryKind::Link:
            return "link";
        case platform::CodeEntryKind::Other:
            break;
    }
    return "entry";
}

// "<what> (<detail>)", or the text alone without a detail.
std::string with_detail(std::string_view what, const platform::CodeEntry& entry) {
    return entry.detail.empty() ? std::string(what) : fmt::format("{} ({})", what, entry.detail);
}

// " (and N more <what>)" after the first of `count`, nothing for one.
std::string more(std::size_t count, std::string_view what) {
    return count > 1 ? fmt::format(" (and {} more {})", count - 1, what) : std::string();
}

// Why an entry fails its rule, and what the stop says after it.
struct Refusal {
    std::string why;
    std::string_view end = STOP_END;
};

// What is done with one tree, and what it found.
class TreeJudgement {
  public:
    TreeJudgement(const OwnTree& tree, const OwnTreeCalls& calls,
                  const platform::CodeTreeLimits& limits, std::size_t& entries,
                  std::vector<fs::path>& stale)
        : tree_(tree), calls_(calls), limits_(limits), entries_(entries), stale_(stale) {}

    // Judges the tree; false when the start stops (stop()).
    bool run() {
        if (!visit(tree_.path, tree_.fate, 0)) return false;
        // A single file of the agent's was judged whole by the visit.
        if (tree_.links != OwnLinks::Followed ||
            (top_ != platform::CodeEntryKind::Folder && top_ != platform::CodeEntryKind::Link))
            return true;
        // Its links, and the ways to what they lead to, by the rule for code.
        if (auto checked = calls_.check_tree(tree_.path); !checked) {
            stop_ = stop_line(checked.error().text(), STOP_END);
            return false;
        }
        return true;
    }

    const std::optional<std::string>& stop() const { return stop_; }

    // The lines of what was closed and taken away.
    void add_lines(std::vector<std::string>& lines) const {
        if (closed_ > 0)
            lines.push_back(fmt::format("{} {}: closed to other accounts ({}){}", tree_.role,
                                        tree_.path.string(), first_closed_,
                                        more(closed_, "folders")));
        if (removed_ > 0)
            lines.push_back(fmt::format("{} {}: {}{}", tree_.role, tree_.path.string(),
                                        first_removed_, more(removed_, "entries")));
        if (left_ > 0)
            lines.push_back(fmt::format("{} {}: {}{}", tree_.role, tree_.path.string(), first_left_,
                                        more(left_, "entries left under such names")));
    }

  private:
    std::string stop_line(std::string_view why, std::string_view end) const {
        return fmt::format("{} {}: {}; {}", tree_.role, tree_.path.string(), why, end);
    }

    // Whether a link met `depth` levels below the top may be one the agent's own helpers made:
    // below the helpers' folder, never the folder itself.
    bool helpers_link(std::size_t depth) const {
        return tree_.links == OwnLinks::HelpersMade && depth > 0;
    }

    // Why the entry, `depth` levels below the tree's top, fails when met in a tree: none when
    // it passes or is left to the rule for code (a link in an install tree), or a folder that
    // still has to be closed.
    std::optional<Refusal> refusal(const fs::path& path, const platform::CodeEntry& entry,
                                   std::size_t depth) const {
        if (entry.kind == platform::CodeEntryKind::Link && tree_.links != OwnLinks::Kept &&
            !helpers_link(depth))
            return std::nullopt;
        if (!entry.trusted_owner)
            return Refusal{fmt::format(
                "{}: {}", path.string(),
                with_detail(fmt::format("the {} belongs to another account", noun_of(entry.kind)),
                            entry))};
        if (entry.kind != platform::CodeEntryKind::File) return std::nullopt;
        if (entry.others_change)
            return Refusal{
                fmt::format("{}: {}", path.string(), with_detail(*entry.others_change, entry))};
        if (entry.links > 1 && (tree_.written || (depth == 0 && tree_.top_written)))
            return Refusal{
                fmt::format("{}: the file has another name elsewhere (a hard link, {} names)",
                            path.string(), entry.links),
                tree_.written ? SECOND_NAME_END : ONE_NAME_END};
        return std::nullopt;
    }

    // Takes the entry away as itself; false when the start stops.
    bool take_away(const fs::path& path, const Refusal& refused) {
        auto removed = calls_.remove(path);
        if (!removed) {
            stop_ = stop_line(fmt::format("{}; it could not be taken away: {}", refused.why,
                                          removed.error().text()),
                              refused.end);
            return false;
        }
        if (removed_++ == 0)
            first_removed_ =
                fmt::format("{}; taken away as itself and made anew when used", refused.why);
        if (!removed->gone && left_++ == 0)
            first_left_ = fmt::format("what could not be removed of {} stays at {}", path.string(),
                                      removed->aside.string());
        return true;
    }

    bool visit(const fs::path& path, OwnEntryFate fate, std::size_t depth) {
        auto read = calls_.read(path);
        if (!read) {
            if (read.error().kind == ErrorKind::NotFound) return true;
            stop_ =
                stop_line(fmt::format("{}: {}", path.string(), read.error().text()), UNREAD_END);
            return false;
        }
        if (++entries_ > limits_.max_entries) {
            stop_ = stop_line(fmt::format("more than {} entries to judge", limits_.max_entries),
                              BOUND_END);
            return false;
        }
        const platform::CodeEntry& entry = *read;
        if (depth == 0) top_ = entry.kind;
        if (is_remade_name(path.filename().string())) fate = OwnEntryFate::Remake;

        if (entry.kind == platform::CodeEntryKind::Link &&
            (tree_.links == OwnLinks::Removed ||
             (fate == OwnEntryFate::Remake && !helpers_link(depth)))) {
            return take_away(path, {fmt::format("{} was a link, not the agent's", path.string())});
        }
        if (auto refused = refusal(path, entry, depth)) {
            if (fate == OwnEntryFate::Remake) return take_away(path, *refused);
            stop_ = stop_line(refused->why, refused->end);
            return false;
        }
        if (entry.kind == platform::CodeEntryKind::File && tree_.own_names &&
            is_temporary_name(path.filename().string()))
            stale_.push_back(path);
        if (entry.kind != platform::CodeEntryKind::Folder) return true;
        // The top is depth 0: a folder `max_depth` levels below it is still gone into.
        if (depth > limits_.max_depth) {
            stop_ = stop_line(
                fmt::format("{}: more than {} folders deep", path.string(), limits_.max_depth),
                BOUND_END);
            return false;
        }

        if (const auto& open = entry.others_change ? entry.others_change : entry.others_add) {
            const std::string why = fmt::format("{}: {}", path.string(), *open);
            auto closed = calls_.close(path);
            if (!closed) {
                if (fate == OwnEntryFate::Remake) return take_away(path, {why});
                stop_ = stop_line(closed.error().text(), STOP_END);
                return false;
            }
            if (*closed && closed_++ == 0) first_closed_ = why;
        }
        auto names = calls_.list(path);
        if (!names) {
            stop_ =
                stop_line(fmt::format("{}: {}", path.string(), names.error().text()), UNREAD_END);
            return false;
        }
        for (const fs::path& name : *names) {
            OwnEntryFate inner = fate;
            if (depth == 0 && std::find(tree_.remade.begin(), tree_.remade.end(), name.string()) !=
                                  tree_.remade.end())
                inner = OwnEntryFate::Remake;
            if (!visit(path / name, inner, depth + 1)) return false;
        }
        return true;
    }

    const OwnTree& tree_;
    const OwnTreeCalls& calls_;
    const platform::CodeTreeLimits& limits_;
    std::size_t& entries_;
    std::vector<fs::path>& stale_;
    std::optional<std::string> stop_;
    // What the tree's top turned out to be (Other: nothing there).
    platform::CodeEntryKind top_ = platform::CodeEntryKind::Other;
    std::size_t closed_ = 0;
    std::size_t removed_ = 0;
    // Removals that left something under a fresh name.
    std::size_t left_ = 0;
    std::string first_closed_;
    std::string first_removed_;
    std::string first_left_;
};

}  // namespace

bool is_temporary_name(std::string_view name) {
    return name.ends_with(".tmp") || name.find(".tmp-") != std::string_view::npos;
}

bool is_remade_name(std::string_view name) {
    return is_temporary_name(name) || name.find(".removed-") != std::string_view::npos;
}

OwnTreeCalls platform_own_tree_calls() {
    OwnTreeCalls calls;
    // One reader for the whole judgement (on Windows it holds the trusted owners).
    auto reader = std::make_shared<Result<std::unique_ptr<platform::CodeEntryReader>>>(
        platform::system_code_entry_reader());
    calls.read = [reader](const fs::path& path) -> Result<platform::CodeEntry> {
        if (!*reader) return fail(reader->error());
        return (**reader)->read(path);
    };
    calls.list = [reader](const fs::path& folder) -> Result<std::vector<fs::path>> {
        if (!*reader) return fail(reader->error());
        return (**reader)->list(folder);
    };
    calls.close = [](const fs::path& folder) { return platform::close_own_folder(folder); };
    calls.remove = [](const fs::path& path) {
        platform::RemovalBudget budget = REMOVAL_BUDGET;
        return platform::remove_entry_aside(path, budget);
    };
    calls.check_tree = [](const fs::path& tree) {
        return platform::check_code(platform::CodeToRun{{}, {}, {tree}});
    };
    return calls;
}

OwnTreesVerdict judge_own_trees(const std::vector<OwnTree>& trees, const OwnTreeCalls& calls,
                                const platform::CodeTreeLimits& limits) {
    OwnTreesVerdict verdict;
    std::size_t entries = 0;
    for (const OwnTree& tree : trees) {
        TreeJudgement judgement(tree, calls, limits, entries, verdict.stale);
        const bool passed = judgement.run();
        judgement.add_lines(verdict.lines);
        if (!passed) {
            verdict.stop = judgement.stop();
            break;
        }
    }
    return verdict;
}

std::vector<std::string> remove_stale_temporaries(const std::vector<fs::path>& stale,
                                                  const OwnTreeCalls& calls) {
    // Two judgements of one tree find its files twice.
    std::vector<fs::path> files = stale;
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    std::vector<std::string> lines;
    std::size_t removed = 0;
    std::string first;
    for (const fs::path& file : files) {
        auto gone = calls.remove(file);
        if (!gone) {
            if (gone.error().kind != ErrorKind::NotFound)
                lines.push_back(fmt::format(
                    "{}: a temporary file a write cut short left could not be removed: {}",
                    file.string(), gone.error().text()));
            continue;
        }
        if (removed++ == 0) first = file.string();
        if (!gone->gone)
            lines.push_back(fmt::format("what could not be removed of {} stays at {}",
                                        file.string(), gone->aside.string()));
    }
    if (removed > 0)
        lines.insert(lines.begin(),
                     fmt::format("{}: a temporary file a write cut short left; removed{}", first,
                                 more(removed, "files")));
    return lines;
}

std::vector<OwnTree> data_trees(const fs::path& data) {
    // Every tree of the data folder is written and has its links taken away (in the helpers'
    // folder those of other accounts).
    const auto tree = [](fs::path path, std::string role, OwnEntryFate fate, bool own_names,
                         OwnLinks links = OwnLinks::Removed) {
        return OwnTree{.path = std::move(path),
                       .role = std::move(role),
                       .fate = fate,
                       .links = links,
                       .written = true,
                       .own_names = own_names};
    };
    // The helpers, the browser tools (in the evidence) and downloads name what they leave.
    std::vector<OwnTree> trees = {
        tree(logs_dir(data), "logs folder", OwnEntryFate::Remake, true),
        tree(helper_temp_dir(data), "helpers' temporary folder", OwnEntryFate::Remake, false,
             OwnLinks::HelpersMade),
        tree(sessions_dir(data), "sessions folder", OwnEntryFate::Keep, true),
        tree(runs_dir(data), "runs folder", OwnEntryFate::Keep, true),
        tree(pwout_dir(data), "evidence folder", OwnEntryFate::Keep, false),
        tree(memory_dir(data), "memory folder", OwnEntryFate::Keep, true),
    };
    const fs::path downloads = downloads_dir(data);
    for (auto& folder : occasional_data_folders(data)) {
        const bool own_names = folder != downloads;
        trees.push_back(tree(std::move(folder), "data folder", OwnEntryFate::Keep, own_names));
    }
    for (auto& file : data_root_files(data))
        trees.push_back(tree(std::move(file), "data folder", OwnEntryFate::Keep, true));
    // The records of the fresh folders made in shared temporary folders: the next start
    // removes what they name, so one that may be another account's is never used.
    for (const fs::path& record :
         {terminal::spill_folders_record(data), helper_stand_in_record(helper_temp_dir(data))})
        for (const fs::path& file : {record, atomic_temp_path(record)})
            trees.push_back(tree(file, "data folder", OwnEntryFate::Remake, true));
    return trees;
}

namespace {

// What an update stages, or leaves of a swap, directly in the install folder `install`.
std::vector<fs::path> staged_install_files(const fs::path& install) {
    const std::vector<fs::path> staged = update::staged_update_paths(install);
    return {install / std::string(HALF_SWAP_PENDING), install / std::string(HALF_SWAP_BACKUP),
            install / std::string(update::UPDATE_TARBALL), staged.front(), staged.back()};
}

// Whether `entry` is `path` or holds it.
bool is_or_holds(const fs::path& entry, const fs::path& path) {
    fs::path normal = path.lexically_normal();
    // A folder named with a separator at its end ("C:\\Temp\\") is the same folder.
    if (!normal.has_filename()) normal = normal.parent_path();
    const fs::path relative = normal.lexically_relative(entry.lexically_normal());
    return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

std::vector<OwnTree> install_trees(const fs::path& install, bool scripts, bool components) {
    const std::vector<fs::path> staged = update::staged_update_paths(install);
    std::vector<OwnTree> trees;
    for (const fs::path& file : staged_install_files(install))
        trees.push_back(
            {file, "install folder", OwnEntryFate::Remake, {}, OwnLinks::Followed, true});
    trees.push_back({.path = etc_dir(install),
                     .role = "configuration folder",
                     .written = true,
                     .own_names = true});
    if (scripts)
        trees.push_back({.path = scripts_dir(install),
                         .role = "scripts folder",
                         .remade = {shell_integration_dir(install).filename().string(),
                                    std::string(platform::UPDATE_SCRIPT_NAME)},
                         .written = true,
                         .own_names = true});
    if (components) {
        OwnTree tree{components_dir(install), "components folder"};
        // The staged downloads an update may leave there.
        for (auto it = staged.begin() + 1; it + 1 != staged.end(); ++it)
            tree.remade.push_back(it->filename().string());
        trees.push_back(std::move(tree));
    }
    return trees;
}

std::vector<OwnTree> install_top_trees(const fs::path& install, const std::vector<fs::path>& names,
                                       const std::vector<fs::path>& elsewhere) {
    // What an older layout kept here that the agent makes itself: its logs, made anew in its
    // logs folder, and its shell integration scripts.
    static constexpr std::array<std::string_view, 4> OLD_REMADE = {
        "agent.log", "startup.log", "tarnwick-update.log", "shell-integration"};
    std::vector<fs::path> judged = staged_install_files(install);
    // The files the agent and its update's swap write here, each through a fresh temporary
    // name beside it.
    const std::string exe = "tarnwick-agent" + std::string(platform::EXE_SUFFIX);
    std::vector<std::string> written = {exe,
                                        "tarnwick-agent.old" + std::string(platform::EXE_SUFFIX)};
    for (const fs::path& file : judged) written.push_back(file.filename().string());
    for (const fs::path& folder : {etc_dir(install), scripts_dir(install), components_dir(install)})
        judged.push_back(folder);
    judged.insert(judged.end(), elsewhere.begin(), elsewhere.end());
    // Where each goes does not depend on the data folder, only what lands there.
    const std::vector<LayoutMove> moves = legacy_layout_moves(install, install);
    std::vector<OwnTree> trees;
    for (const fs::path& name : names) {
        const fs::path entry = install / name;
        if (std::any_of(judged.begin(), judged.end(),
                        [&](const fs::path& path) { return is_or_holds(entry, path); }))
            continue;
        OwnTree tree{
            .path = entry, .role = "install folder", .links = OwnLinks::Kept, .top_written = true};
        // What the migration moves is judged as where it goes: all it holds is written but
        // for the components.
        const auto moved = std::find_if(moves.begin(), moves.end(), [&](const LayoutMove& move) {
            return is_or_holds(entry, move.old_path);
        });
        if (moved != moves.end()) tree.written = moved->written;
        if (std::find(OLD_REMADE.begin(), OLD_REMADE.end(), name.string()) != OLD_REMADE.end())
            tree.fate = OwnEntryFate::Remake;
        // The temporary of a file the agent or its swap writes here, which a stop cut short.
        if (std::any_of(written.begin(), written.end(), [&](const std::string& file) {
                return is_temporary_name(name.string()) && name.string().starts_with(file + ".tmp");
            }))
            tree.own_names = true;
        trees.push_back(std::move(tree));
    }
    return trees;
}

}  // namespace tarnwick
