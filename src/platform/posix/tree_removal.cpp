// POSIX removal through descriptors: every folder is opened with openat relative to the one
// holding it and O_NOFOLLOW, listed through its own descriptor (fdopendir) and emptied with
// unlinkat, so no path is ever resolved again once the top folder is open and checked.
#include "platform/tree_removal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
#include "platform/unique_fd.h"

namespace tarnwick::platform {

namespace {

Error refused(const std::filesystem::path& path, std::string_view why,
              ErrorKind kind = ErrorKind::InvalidInput) {
    return Error(fmt::format("{}: {}", path.string(), why), kind, std::string(REMOVAL_REFUSED));
}

Error system_error(const std::filesystem::path& path, int err) {
    const Error error = Error::from_errno(err);
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

// Opens the entry `name` of the folder open as `dir` as a folder itself, never what a link
// there leads to.
unique_fd open_folder_at(int dir, const char* name) {
    return unique_fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// Opens the entry `name` of the folder open as `dir` (AT_FDCWD: a path) as a folder itself, shown
// as `path`, and checks through that descriptor that it may be cleared: it must be the
// agent's own and private, so that nothing under it is anyone else's. Its status in `st`.
Result<unique_fd> open_own_private(int dir, const char* name, const std::filesystem::path& path,
                                   struct stat& st) {
    unique_fd folder = open_folder_at(dir, name);
    if (!folder) {
        const int err = errno;
        // Linux answers a link to a folder with ENOTDIR, others with ELOOP.
        if (err == ELOOP || err == ENOTDIR) return fail(refused(path, "a link or not a folder"));
        return fail(system_error(path, err));
    }
    if (::fstat(folder.get(), &st) != 0) return fail(system_error(path, errno));
    if (st.st_uid != ::geteuid())
        return fail(
            refused(path, "the folder belongs to another account", ErrorKind::PermissionDenied));
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        return fail(
            refused(path, "the folder is open to other accounts", ErrorKind::PermissionDenied));
    return folder;
}

struct Listed {
    std::string name;
    bool folder = false;
};

// The entries of the folder open as `dir`, each taking one of the budget.
std::vector<Listed> list_entries(int dir, RemovalBudget& budget, TreeRemoval& done) {
    std::vector<Listed> entries;
    // fdopendir takes over the descriptor it is given; the copy shares the position, which
    // rewinddir sets to the start.
    const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return entries;
    DIR* listing = ::fdopendir(copy);
    if (!listing) {
        ::close(copy);
        return entries;
    }
    ::rewinddir(listing);
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (budget.entries == 0) {
            done.limit_reached = true;
            break;
        }
        --budget.entries;
        bool folder = entry->d_type == DT_DIR;
        if (entry->d_type == DT_UNKNOWN) {
            struct stat st {};
            folder =
                ::fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        entries.push_back({std::string(name), folder});
    }
    ::closedir(listing);
    return entries;
}

// Removes what the folder open as `dir` holds, depth first.
void remove_below(int dir, unsigned depth, RemovalBudget& budget, TreeRemoval& done) {
    for (const Listed& entry : list_entries(dir, budget, done)) {
        const char* name = entry.name.c_str();
        if (entry.folder) {
            if (depth < budget.max_depth) {
                // What is there now is opened, not what was listed: a link put in the
                // folder's place meanwhile fails to open and is removed below as a link.
                if (unique_fd inner = open_folder_at(dir, name))
                    remove_below(inner.get(), depth + 1, budget, done);
            }
            if (::unlinkat(dir, name, AT_REMOVEDIR) == 0) {
                ++done.removed;
                continue;
            }
            if (errno != ENOTDIR) continue;
        }
        if (::unlinkat(dir, name, 0) == 0) ++done.removed;
    }
}

}  // namespace

Result<TreeRemoval> clear_private_folder(const std::filesystem::path& path, RemovalBudget& budget) {
    struct stat st {};
    auto folder = open_own_private(AT_FDCWD, path.c_str(), path, st);
    if (!folder) return fail(folder.error());
    TreeRemoval done;
    remove_below(folder->get(), 0, budget, done);
    return done;
}

TreeRemoval clear_held_folder(std::intptr_t folder, RemovalBudget& budget) {
    TreeRemoval done;
    remove_below(static_cast<int>(folder), 0, budget, done);
    return done;
}

Result<void> check_fresh_folder(const std::filesystem::path& path, const FolderId& id) {
    struct stat st {};
    auto folder = open_own_private(AT_FDCWD, path.c_str(), path, st);
    if (!folder) return fail(folder.error());
    if (FolderId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)} !=
        id)
        return fail(refused(path, "another folder than the one that was made"));
    return {};
}

Result<TreeRemoval> remove_fresh_folder(const std::filesystem::path& path, const FolderId& id,
                                        RemovalBudget& budget) {
    const std::filesystem::path parent = path.parent_path();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(refused(path, "not a folder name"));
    unique_fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(system_error(parent, errno));
    struct stat st {};
    auto folder = open_own_private(dir.get(), name.c_str(), path, st);
    if (!folder) return fail(folder.error());
    const FolderId found{static_cast<std::uint64_t>(st.st_dev),
                         static_cast<std::uint64_t>(st.st_ino)};
    if (found != id) return fail(refused(path, "another folder than the one that was made"));

    TreeRemoval done;
    remove_below(folder->get(), 0, budget, done);
    // A folder goes only by its name: it does so when that name still leads to this very
    // folder, and then only when it is empty, so whatever else is put there meanwhile stays.
    struct stat now {};
    if (!done.limit_reached && ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(now.st_mode) && now.st_dev == st.st_dev && now.st_ino == st.st_ino &&
        ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0)
        done.gone = true;
    return done;
}

Result<AsideRemoval> remove_entry_aside(const std::filesystem::path& path, RemovalBudget& budget) {
    const std::filesystem::path parent = path.parent_path();
    const std::string name = path.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(refused(path, "not an entry's name"));
    unique_fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail(system_error(parent, errno));
    auto fresh = fresh_staged_file_path(path, ".removed");
    if (!fresh) return fail(fresh.error());
    AsideRemoval done{*fresh, false};
    const std::string aside = fresh->filename().string();
    // Renamed as itself (a link is renamed, never followed), never over anything else.
    if (::renameat2(dir.get(), name.c_str(), dir.get(), aside.c_str(), RENAME_NOREPLACE) != 0)
        return fail(system_error(path, errno));
    struct stat st {};
    if (::fstatat(dir.get(), aside.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return done;
    if (S_ISDIR(st.st_mode)) {
        unique_fd folder = open_folder_at(dir.get(), aside.c_str());
        if (!folder) return done;
        TreeRemoval below;
        remove_below(folder.get(), 0, budget, below);
        done.gone = !below.limit_reached && ::unlinkat(dir.get(), aside.c_str(), AT_REMOVEDIR) == 0;
    } else {
        done.gone = ::unlinkat(dir.get(), aside.c_str(), 0) == 0;
    }
    return done;
}

}  // namespace tarnwick::platform
