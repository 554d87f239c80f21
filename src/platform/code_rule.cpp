// The decision on one entry, the walk from the filesystem's root through links and trees, and
// the reading of Windows owners, access lists and reparse data, the same on every platform.
#include "platform/code_rule.h"

#include <algorithm>
#include <deque>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "platform/folder_rule.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;

namespace {

// The names of a relative path, "." and empty ones left out.
std::deque<fs::path> names_of(const fs::path& relative) {
    // Dropping "." and the empty name a trailing slash leaves makes the last element a real name,
    // which resolve needs because it takes an empty queue to mean that the end is reached:
    // "bin/./node/" gives "bin", "node". A ".." is kept for resolve to handle.
    std::deque<fs::path> names;
    for (const fs::path& name : relative)
        if (!name.empty() && name != ".") names.push_back(name);
    return names;
}

std::string_view noun_of(CodeEntryKind kind) {
    switch (kind) {
        case CodeEntryKind::File:
            return "file";
        case CodeEntryKind::Folder:
            return "folder";
        case CodeEntryKind::Link:
            return "link";
        case CodeEntryKind::Other:
            break;
    }
    return "entry";
}

// One check's walk: what passed is remembered, so that the ways shared by many entries are
// read once.
class CodeWalk {
  public:
    CodeWalk(CodeEntryReader& reader, const CodeTreeLimits& limits)
        : reader_(reader), limits_(limits) {}

    // A missing file or folder passes too: resolve then returns no path but no error, once it has
    // judged the folder that would hold it.
    Result<void> entry(const fs::path& path, CodePlace place) {
        auto resolved = resolve(path, place);
        if (!resolved) return fail(resolved.error());
        return {};
    }

    // Walks from the resolved path, so that names found below are joined to a path without links,
    // while limit errors still name `top` as the caller gave it. A missing tree passes with
    // nothing to walk.
    Result<void> tree(const fs::path& top) {
        auto resolved = resolve(top, CodePlace::Folder);
        if (!resolved) return fail(resolved.error());
        if (!resolved->path) return {};
        return walk(*resolved->path, top, 0);
    }

  private:
    // What one entry turned out to be.
    struct Visit {
        // Passed means the entry was judged at its place. Link means only that the link itself
        // passed; its target is still to be resolved. Missing says nothing yet about who could
        // create the entry, which resolve settles.
        enum class What { Passed, Missing, Link } what = What::Passed;
        CodeEntryKind kind = CodeEntryKind::Folder;
        fs::path target;
    };

    // The real path an entry leads to; none when nothing is there (and no other account may
    // make it).
    struct Resolved {
        std::optional<fs::path> path;
        CodeEntryKind kind = CodeEntryKind::Folder;
    };

    // With a detail the text reads "/opt/x: the file belongs to another account (owner 65534, mode
    // 0755)"; without one the brackets are left out.
    static Error refused(const fs::path& path, const std::string& why, const CodeEntry& entry) {
        return Error(entry.detail.empty()
                         ? fmt::format("{}: {}", path.string(), why)
                         : fmt::format("{}: {} ({})", path.string(), why, entry.detail),
                     ErrorKind::PermissionDenied);
    }

    // What `path` is when it passed already where `place` asks at least as much (none: a file
    // or a folder of a tree, whichever it is).
    std::optional<CodeEntryKind> passed(const fs::path& path,
                                        std::optional<CodePlace> place) const {
        const auto found = passed_.find(path.native());
        if (found == passed_.end()) return std::nullopt;
        const CodePlace was = found->second;
        // Folder is the stricter test, so a folder that passed it also serves as a Way, but not
        // the reverse: a Way may let others add entries. For a tree's entry the place is none, and
        // a File or Folder result is enough.
        const bool enough =
            place ? (*place == was || (*place == CodePlace::Way && was == CodePlace::Folder))
                  : was != CodePlace::Way;
        if (!enough) return std::nullopt;
        return was == CodePlace::File ? CodeEntryKind::File : CodeEntryKind::Folder;
    }

    void remember(const fs::path& path, CodePlace place) {
        auto [at, added] = passed_.emplace(path.native(), place);
        // A folder first met on the way and later judged as Folder is raised to the stricter
        // place. It is never lowered, since passed() already answers a Way request for it.
        if (!added && place == CodePlace::Folder) at->second = place;
    }

    // Reads and judges the entry `path` met at `place` (none: a file or a folder of a tree).
    Result<Visit> visit(const fs::path& path, std::optional<CodePlace> place) {
        // Only files and folders are remembered. A link is read each time it is met, so it counts
        // towards the link limit on every resolve.
        if (auto kind = passed(path, place)) return Visit{Visit::What::Passed, *kind, {}};
        auto entry = reader_.read(path);
        if (!entry) {
            if (entry.error().kind == ErrorKind::NotFound)
                return Visit{Visit::What::Missing, CodeEntryKind::Other, {}};
            return fail(entry.error().with_text(
                fmt::format("{}: {}", path.string(), entry.error().text())));
        }
        // This comes before the judgement at `place`, since a link may stand where a file or
        // folder is wanted; what it leads to is judged at that place later.
        if (entry->kind == CodeEntryKind::Link) {
            if (auto why = code_entry_refusal(*entry, CodePlace::Link))
                return fail(refused(path, *why, *entry));
            return Visit{Visit::What::Link, CodeEntryKind::Link, entry->link_target};
        }
        // Without a given place, a tree's entry is judged by its own kind. Other falls to File and
        // is refused as "not a file", so a device or socket in a tree fails the check.
        const CodePlace judged = place.value_or(
            entry->kind == CodeEntryKind::Folder ? CodePlace::Folder : CodePlace::File);
        if (auto why = code_entry_refusal(*entry, judged)) return fail(refused(path, *why, *entry));
        remember(path, judged);
        return Visit{Visit::What::Passed, entry->kind, {}};
    }

    // Goes from the filesystem's root to `given` as the system does, each entry on the way
    // judged as a folder on the way, the last at `place`, links followed.
    Result<Resolved> resolve(const fs::path& given, std::optional<CodePlace> place) {
        std::error_code ec;
        fs::path full = fs::absolute(given, ec);
        if (ec) return fail(fmt::format("{}: {}", given.string(), ec.message()));
        // The two ways differ once links are involved. With "/a/l" leading to "/x/y", the path
        // "/a/l/../b" is "/a/b" by the text, but "/x/b" when ".." is taken from where the link
        // led.
        if (reader_.dot_dot_by_text()) full = full.lexically_normal();
        fs::path at = full.root_path();
        std::deque<fs::path> pending = names_of(full.relative_path());
        std::size_t links = 0;
        Visit last;
        // A root met anew: the first, or one a link leads to.
        const auto enter_root = [&](const fs::path& root) -> Result<bool> {
            at = root;
            // `pending` must already hold the names still to come: if it is empty the root is the
            // end of the path and is judged at `place`, otherwise only as a folder on the way.
            auto visited = visit(at, pending.empty() ? place : std::optional(CodePlace::Way));
            if (!visited) return fail(visited.error());
            if (visited->what != Visit::What::Passed)
                return fail(fmt::format("{}: not a folder", at.string()), ErrorKind::InvalidInput);
            last = *visited;
            return true;
        };
        if (auto entered = enter_root(at); !entered) return fail(entered.error());
        while (!pending.empty()) {
            const fs::path name = std::move(pending.front());
            pending.pop_front();
            if (name == "..") {
                // `at` never contains a followed link, because links are replaced by their
                // targets, so its textual parent is its real parent. At the root, parent_path
                // returns the root again.
                at = at.parent_path();
                continue;
            }
            const fs::path next = at / name;
            auto visited = visit(next, pending.empty() ? place : std::optional(CodePlace::Way));
            if (!visited) return fail(visited.error());
            // The folder may have passed only as a Way so far, so it is judged again as Folder.
            // Names after the missing one are not looked at.
            if (visited->what == Visit::What::Missing) {
                // Only an account that may add entries to the folder could make it.
                auto holder = visit(at, CodePlace::Folder);
                if (!holder) return fail(holder.error());
                return Resolved{};
            }
            if (visited->what == Visit::What::Passed) {
                at = next;
                last = *visited;
                continue;
            }
            // The count covers the whole path, including links inside link targets: the 40th is
            // followed, the 41st refused. This also ends a link that leads back to itself.
            if (++links > CODE_MAX_LINKS)
                return fail(fmt::format("{}: more than {} links on the way", given.string(),
                                        CODE_MAX_LINKS),
                            ErrorKind::InvalidInput);
            const fs::path& target = visited->target;
            if (reader_.dot_dot_by_text()) {
                // The rest of the way is taken again from the root of the joined text.
                fs::path joined = at / target;
                // An absolute target replaces `at` in the join, a relative one extends it. From
                // "C:\a" with target "..\m" and "f" still pending, the text "C:\a\..\m\f" becomes
                // "C:\m\f". Ways that passed before are answered from memory.
                for (const fs::path& rest : pending) joined /= rest;
                joined = joined.lexically_normal();
                pending = names_of(joined.relative_path());
                if (auto entered = enter_root(joined.root_path()); !entered)
                    return fail(entered.error());
            } else {
                // The target's names go in front of what was pending. A relative target continues
                // from `at`, the folder holding the link; an absolute one restarts at its own
                // root, after the insert because enter_root looks at `pending`.
                std::deque<fs::path> leads = names_of(target.relative_path());
                pending.insert(pending.begin(), leads.begin(), leads.end());
                if (target.has_root_path())
                    if (auto entered = enter_root(target.root_path()); !entered)
                        return fail(entered.error());
            }
        }
        return Resolved{at, last.kind};
    }

    // Lists `folder` and judges what it holds; the folder itself is judged by the caller's resolve
    // or visit. Depth 0 is the tree's top.
    Result<void> walk(const fs::path& folder, const fs::path& top, std::size_t depth) {
        // A folder reached twice, through a link or from an overlapping tree, is listed once,
        // which also stops a link to a parent folder from recursing forever.
        if (!walked_.insert(folder.native()).second) return {};
        auto names = reader_.list(folder);
        if (!names)
            return fail(names.error().with_text(
                fmt::format("{}: {}", folder.string(), names.error().text())));
        for (const fs::path& name : *names) {
            if (++entries_ > limits_.max_entries)
                return fail(fmt::format("{}: more than {} entries to check", top.string(),
                                        limits_.max_entries),
                            ErrorKind::InvalidInput);
            // `folder` is a resolved path, so only the last name can be a link and visiting it
            // alone is enough.
            const fs::path path = folder / name;
            auto visited = visit(path, std::nullopt);
            if (!visited) return fail(visited.error());
            fs::path below;
            if (visited->what == Visit::What::Link) {
                // Resolving starts again from the root so that the way to the target is judged
                // too. The walk goes on at the real path, so the same folder has one key in
                // `walked_` however many links lead to it.
                auto resolved = resolve(path, std::nullopt);
                if (!resolved) return fail(resolved.error());
                // A dangling link passes once resolve has judged the folder its target would be
                // in; a link to a file is finished here.
                if (!resolved->path || resolved->kind != CodeEntryKind::Folder) continue;
                below = *resolved->path;
            } else if (visited->what == Visit::What::Passed &&
                       visited->kind == CodeEntryKind::Folder) {
                below = path;
            } else {
                continue;
            }
            // With a limit of 64, a folder 64 levels below the top is still listed and one at
            // level 65 refuses the whole check, even if it is empty.
            if (depth + 1 > limits_.max_depth)
                return fail(fmt::format("{}: more than {} folders deep below {}", path.string(),
                                        limits_.max_depth, top.string()),
                            ErrorKind::InvalidInput);
            if (auto walked = walk(below, top, depth + 1); !walked) return walked;
        }
        return {};
    }

    CodeEntryReader& reader_;
    const CodeTreeLimits limits_;
    // By the paths' texts: comparing paths part by part costs more than the check.
    std::unordered_map<fs::path::string_type, CodePlace> passed_;
    // Separate from `passed_`: a folder can have passed on the way to something without its
    // content having been walked.
    std::unordered_set<fs::path::string_type> walked_;
    // Counted over all trees of one check, not per tree: with a limit of 100,000, two separate
    // trees of 60,000 entries each are refused together.
    std::size_t entries_ = 0;
};

}  // namespace

// The kind is tested first, so an entry of kind Other is refused at every place. The first reason
// found is the one returned.
std::optional<std::string> code_entry_refusal(const CodeEntry& entry, CodePlace place) {
    switch (place) {
        case CodePlace::Way:
        case CodePlace::Folder:
            if (entry.kind != CodeEntryKind::Folder) return "not a folder";
            break;
        case CodePlace::File:
            if (entry.kind != CodeEntryKind::File) return "not a file";
            break;
        case CodePlace::Link:
            if (entry.kind != CodeEntryKind::Link) return "not a link";
            break;
    }
    if (!entry.trusted_owner)
        return fmt::format("the {} belongs to another account", noun_of(entry.kind));
    if (entry.others_change) return entry.others_change;
    // The only difference between Way and Folder: a directory where others may only add entries
    // passes on the way, but not where entries are looked up by name.
    if (place == CodePlace::Folder && entry.others_add) return entry.others_add;
    return std::nullopt;
}

Result<void> check_code_with(CodeEntryReader& reader, const CodeToRun& code,
                             const CodeTreeLimits& limits) {
    // One walk serves all three lists, so shared parent folders are read once. The first refusal
    // ends the check.
    CodeWalk walk(reader, limits);
    for (const fs::path& file : code.files)
        if (auto checked = walk.entry(file, CodePlace::File); !checked) return checked;
    for (const fs::path& folder : code.folders)
        if (auto checked = walk.entry(folder, CodePlace::Folder); !checked) return checked;
    for (const fs::path& tree : code.trees)
        if (auto checked = walk.tree(tree); !checked) return checked;
    return {};
}

Result<void> check_code_file(const fs::path& file) {
    // No trees are given, so the default limits never come into play.
    return check_code(CodeToRun{{file}, {}, {}});
}

CodeEntry windows_code_entry(const WindowsEntry& windows,
                             const std::vector<std::wstring>& trusted) {
    CodeEntry entry;
    if (windows.reparse_point) {
        auto target = reparse_link_target(windows.reparse_data);
        // When this gives none, the entry keeps kind Other and an untrusted owner, so it is
        // refused wherever it is met, with the detail giving the cause.
        if (!target) {
            entry.detail = "a reparse point that is no link";
            return entry;
        }
        entry.kind = CodeEntryKind::Link;
        entry.link_target = fs::path(*target);
    } else {
        entry.kind = windows.folder ? CodeEntryKind::Folder : CodeEntryKind::File;
    }
    entry.links = windows.links;
    // An unreadable owner arrives as empty text and counts as untrusted.
    entry.trusted_owner = !windows.owner.empty() &&
                          std::find(trusted.begin(), trusted.end(), windows.owner) != trusted.end();
    // What is only passed on gives nothing here; what lies below is looked at in its turn.
    std::optional<std::vector<AccessGrant>> effective = windows.access;
    // An absent list must stay absent and not become an empty one: on Windows no list grants
    // everyone everything, while an empty list grants nothing.
    if (effective) std::erase_if(*effective, [](const AccessGrant& e) { return e.inherit_only; });
    const std::vector<std::wstring> holders = entitled_accounts(trusted);
    if (entry.kind == CodeEntryKind::Folder) {
        // The rights to take entries are tested first because they refuse a folder at every place.
        // Rights that only add are recorded apart, so that the folder can still pass as a Way.
        if (grants_others(effective, holders, TAKE_ENTRIES_RIGHTS))
            entry.others_change = "other accounts may delete or rename what the folder holds";
        else if (grants_others(effective, holders, ADD_ENTRIES_RIGHTS))
            entry.others_add = "other accounts may add to the folder";
    } else if (grants_others(effective, holders, CHANGE_RIGHTS)) {
        entry.others_change = fmt::format("other accounts may change the {}", noun_of(entry.kind));
    }
    return entry;
}

std::optional<std::wstring> reparse_link_target(std::span<const unsigned char> data) {
    // Reads a little-endian number of up to four bytes, none when it would run past the data. The
    // bytes 0C 00 00 A0 give 0xA000000C, the symbolic link tag.
    const auto number = [&](std::size_t at, std::size_t count) -> std::optional<std::uint32_t> {
        if (at + count > data.size()) return std::nullopt;
        std::uint32_t value = 0;
        for (std::size_t i = count; i-- > 0;) value = (value << 8) | data[at + i];
        return value;
    };
    // The tag, the data's length and a reserved word; then the offsets and lengths in bytes of
    // the substitute and the print name; a symbolic link has its flags next; then the names.
    constexpr std::size_t NAMES_AT = 8;
    constexpr std::uint32_t SYMLINK_FLAG_RELATIVE = 1;
    const auto tag = number(0, 4);
    if (!tag || (*tag != REPARSE_TAG_JUNCTION && *tag != REPARSE_TAG_SYMBOLIC_LINK))
        return std::nullopt;
    const bool symbolic_link = *tag == REPARSE_TAG_SYMBOLIC_LINK;
    const auto offset = number(NAMES_AT, 2);
    const auto length = number(NAMES_AT + 2, 2);
    const auto flags = symbolic_link ? number(NAMES_AT + 8, 4) : std::optional<std::uint32_t>(0);
    // The length is in bytes and the name in two-byte units, so an odd length is malformed.
    if (!offset || !length || !flags || *length % 2 != 0) return std::nullopt;
    // A junction has only the four two-byte name fields, so its names start at 16; a symbolic
    // link's four flag bytes move them to 20. The name's offset counts from there.
    const std::size_t buffer = NAMES_AT + (symbolic_link ? 12 : 8);
    // Checked before the loop, which reads each unit without testing for none. Offset and length
    // are at most 65,535 each, so the sum cannot overflow.
    if (buffer + *offset + *length > data.size()) return std::nullopt;
    std::wstring name;
    for (std::size_t at = buffer + *offset; at < buffer + *offset + *length; at += 2)
        name.push_back(static_cast<wchar_t>(*number(at, 2)));
    // Returned before the prefix test, since a relative target carries no prefix. A junction's
    // flags were set to 0 above, so it always needs one.
    if (symbolic_link && (*flags & SYMLINK_FLAG_RELATIVE) != 0) return name;
    constexpr std::wstring_view OBJECT_PREFIX = L"\\??\\";
    constexpr std::wstring_view SHARE_PREFIX = L"UNC\\";
    if (!name.starts_with(OBJECT_PREFIX)) return std::nullopt;
    std::wstring path = name.substr(OBJECT_PREFIX.size());
    if (path.starts_with(SHARE_PREFIX)) return L"\\\\" + path.substr(SHARE_PREFIX.size());
    const bool drive =
        path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'));
    // A volume name such as "Volume{...}\" has no colon in second place and ends here, so its link
    // is treated as no link and refused.
    if (!drive) return std::nullopt;
    return path;
}

}  // namespace tarnwick::platform
