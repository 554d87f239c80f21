// Win32 machine folder: made with a protected access list, opened as itself (a reparse point as
// the reparse point), judged by the folder rule through that handle, moved aside through that
// folder's own handle and made anew when another account made it (a reparse point in its place
// deleted as itself), and every file in it made, read and deleted with NtCreateFile relative
// to that handle, never by path.
#include "platform/machine_folder.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <winternl.h>

#include <fmt/format.h>

#include <string>
#include <utility>

#include "platform/code_rule.h"
#include "platform/folder_rule.h"
#include "platform/win32/access_list.h"
#include "platform/win32/folder_security.h"
#include "platform/win32/private_folder.h"
#include "platform/win32/take_over.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace fs = std::filesystem;
using win32::UniqueHandle;

struct MachineFolder::Handle {
    UniqueHandle folder;
};

namespace {

/// What the folder is held open for: its checks, and listing it, which relative opens need.
constexpr DWORD FOLDER_ACCESS =
    win32::FOLDER_RULE_ACCESS | FILE_LIST_DIRECTORY | FILE_TRAVERSE | SYNCHRONIZE;

/// 100-nanosecond intervals between 1601-01-01, where FILETIME counts from, and 1970-01-01.
constexpr long long FILETIME_UNIX_EPOCH = 116444736000000000LL;

Error refused(const fs::path& path, ForeignChange why) {
    return Error(fmt::format("{}: {}", path.string(), foreign_change_text(why)),
                 why == ForeignChange::Owner || why == ForeignChange::Access
                     ? ErrorKind::PermissionDenied
                     : ErrorKind::InvalidInput,
                 std::string(FOLDER_REFUSED));
}

Error about(const fs::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

/// Replaces the access list of the folder open as `folder` with the machine folder's own, when
/// the agent may; the folder is opened again by its path for that, and used only when it is the
/// same folder.
Result<void> close_folder(const fs::path& path, const win32::OpenedEntry& folder,
                          PSECURITY_DESCRIPTOR wanted) {
    auto writable = win32::open_entry(path);
    if (!writable) return fail(writable.error());
    if (writable->volume != folder.volume || writable->file_id != folder.file_id)
        return fail("the folder was replaced", ErrorKind::Other);
    return win32::set_access_list(*writable, wanted);
}

/// The machine folder's own list: SYSTEM, the administrators and the agent's account, protected.
Result<win32::LocalPtr<void>> machine_folder_list(const win32::TokenOwners& owners) {
    auto user = win32::sid_text(owners.user());
    if (!user) return fail(user.error());
    return win32::descriptor_from_sddl(win32::private_folder_sddl(*user));
}

/// Opens the entry `name` of the folder open as `folder` itself (win32::open_below), for
/// `access`, with the `disposition` and `options` of NtCreateFile.
Result<UniqueHandle> open_relative(HANDLE folder, std::string_view name, ACCESS_MASK access,
                                   ULONG disposition, ULONG options) {
    return win32::open_below(folder, win32::to_wide(name), access, options, disposition);
}

}  // namespace

Result<MachineFolder> MachineFolder::open(const fs::path& path, MissingMachineFolder missing) {
    auto owners = win32::token_owners();
    if (!owners) return fail(owners.error());
    auto descriptor = machine_folder_list(*owners);
    if (!descriptor) return fail(descriptor.error());
    auto trusted = win32::trusted_owners();
    if (!trusted) return fail(trusted.error());

    const auto make = [&]() -> Result<void> {
        if (missing == MissingMachineFolder::Fail) return {};
        std::error_code ec;
        if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
        if (!::CreateDirectoryW(path.wstring().c_str(), &attributes) &&
            ::GetLastError() != ERROR_ALREADY_EXISTS)
            return fail(about(path, win32::last_error()));
        return {};
    };
    // What is at the path, opened as itself; one whose list keeps the agent out is opened with
    // the take-over privileges.
    const auto look = [&]() -> Result<win32::OpenedEntry> {
        auto found = win32::open_entry_for(path, FOLDER_ACCESS);
        if (!found && found.error().kind == ErrorKind::PermissionDenied)
            found = win32::open_privileged(path, FOLDER_ACCESS);
        if (!found) return fail(about(path, found.error()));
        return found;
    };

    if (auto made = make(); !made) return fail(made.error());
    auto folder = look();
    if (!folder) return fail(folder.error());
    auto why = foreign_change(win32::folder_security(*folder), *trusted);
    if (why) {
        const MachineFolderStep step = machine_folder_step(why);
        Result<void> done;
        switch (step) {
            case MachineFolderStep::Use:
                break;
            case MachineFolderStep::Close:
                // A folder of the agent's own or the system's, made before its list was the
                // agent's (an older build made it with what the program-data folder passes on).
                done = close_folder(path, *folder, descriptor->get());
                break;
            case MachineFolderStep::MoveAside: {
                auto aside = machine_folder_aside_path(path);
                if (aside)
                    done = win32::move_folder_aside(path, *folder, *aside);
                else
                    done = fail(aside.error());
                folder->handle.reset();
                if (done) done = make();
                break;
            }
            case MachineFolderStep::Replace:
                done = win32::remove_entry_itself(path, *folder);
                folder->handle.reset();
                if (done) done = make();
                break;
            case MachineFolderStep::Refuse:
                done = fail("left in place", ErrorKind::InvalidInput);
                break;
        }
        if (!done) return fail(refused(path, *why));
        folder = look();
        if (!folder) return fail(folder.error());
        why = foreign_change(win32::folder_security(*folder), *trusted);
        if (why) return fail(refused(path, *why));
    }
    return MachineFolder(path, std::make_unique<Handle>(Handle{std::move(folder->handle)}));
}

Result<MachineFolder> MachineFolder::open_existing(const fs::path& path) {
    auto trusted = win32::trusted_owners();
    if (!trusted) return fail(trusted.error());
    auto folder = win32::open_entry_for(path, FOLDER_ACCESS);
    if (!folder) return fail(about(path, folder.error()));
    if (auto why = foreign_change(win32::folder_security(*folder), *trusted))
        return fail(refused(path, *why));
    return MachineFolder(path, std::make_unique<Handle>(Handle{std::move(folder->handle)}));
}

Result<bool> close_own_folder(const fs::path& path) {
    auto trusted = win32::trusted_owners();
    if (!trusted) return fail(trusted.error());
    auto folder = win32::open_entry_for(path, FOLDER_ACCESS);
    if (!folder) {
        if (folder.error().kind == ErrorKind::NotFound) return false;
        return fail(about(path, folder.error()));
    }
    auto why = foreign_change(win32::folder_security(*folder), *trusted);
    if (!why) return false;
    if (machine_folder_step(why) != MachineFolderStep::Close) return fail(refused(path, *why));
    auto owners = win32::token_owners();
    if (!owners) return fail(owners.error());
    auto descriptor = machine_folder_list(*owners);
    if (!descriptor) return fail(descriptor.error());
    if (!close_folder(path, *folder, descriptor->get())) return fail(refused(path, *why));
    auto again = win32::describe_entry(std::move(folder->handle));
    if (!again) return fail(about(path, again.error()));
    if (auto still = foreign_change(win32::folder_security(*again), *trusted))
        return fail(refused(path, *still));
    return true;
}

Result<bool> remove_link_itself(const fs::path& path) {
    auto found = win32::open_entry_for(path, DELETE | win32::FOLDER_RULE_ACCESS);
    if (!found) {
        if (found.error().kind == ErrorKind::NotFound) return false;
        return fail(about(path, found.error()));
    }
    if ((found->attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) return false;
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(found->handle.get(), FileAttributeTagInfo, &tag,
                                        sizeof tag))
        return fail(about(path, win32::last_error()));
    if (tag.ReparseTag != REPARSE_TAG_JUNCTION && tag.ReparseTag != REPARSE_TAG_SYMBOLIC_LINK)
        return false;
    // Deleted through the handle of the reparse point itself: what it leads to stays.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(found->handle.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition))
        return fail(about(path, win32::last_error()));
    return true;
}

MachineFolder::MachineFolder(fs::path path, std::unique_ptr<Handle> handle)
    : path_(std::move(path)), handle_(std::move(handle)) {}
MachineFolder::MachineFolder(MachineFolder&&) noexcept = default;
MachineFolder& MachineFolder::operator=(MachineFolder&&) noexcept = default;
MachineFolder::~MachineFolder() = default;

Result<bool> MachineFolder::create_new(std::string_view name) {
    auto file = open_relative(handle_->folder.get(), name, GENERIC_WRITE, FILE_CREATE,
                              FILE_NON_DIRECTORY_FILE);
    if (file) return true;
    if (file.error().kind == ErrorKind::AlreadyExists) return false;
    return fail(about(path_ / win32::to_wide(name), file.error()));
}

bool MachineFolder::contains(std::string_view name) const {
    return open_relative(handle_->folder.get(), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0)
        .has_value();
}

Result<std::chrono::system_clock::time_point> MachineFolder::modified(std::string_view name) const {
    auto entry = open_relative(handle_->folder.get(), name, FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!entry) return fail(about(path_ / win32::to_wide(name), entry.error()));
    FILE_BASIC_INFO basic{};
    if (!::GetFileInformationByHandleEx(entry->get(), FileBasicInfo, &basic, sizeof basic))
        return fail(about(path_ / win32::to_wide(name), win32::last_error()));
    const long long since_epoch = basic.LastWriteTime.QuadPart - FILETIME_UNIX_EPOCH;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::duration<long long, std::ratio<1, 10'000'000>>(since_epoch)));
}

Result<void> MachineFolder::remove(std::string_view name) {
    auto entry =
        open_relative(handle_->folder.get(), name, DELETE | FILE_READ_ATTRIBUTES, FILE_OPEN, 0);
    if (!entry) return fail(about(path_ / win32::to_wide(name), entry.error()));
    // Deleted through its own handle: the entry itself goes when the handle closes.
    FILE_DISPOSITION_INFO disposition{TRUE};
    if (!::SetFileInformationByHandle(entry->get(), FileDispositionInfo, &disposition,
                                      sizeof disposition))
        return fail(about(path_ / win32::to_wide(name), win32::last_error()));
    return {};
}

}  // namespace tarnwick::platform
