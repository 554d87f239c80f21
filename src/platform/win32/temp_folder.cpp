// Win32 temporary folder and private folders: owned by the agent's account, never a reparse
// point, with a protected access list that lets in only that account, SYSTEM and the
// administrators; a temporary folder is used only where no other account can delete or rename
// what is in it or in any folder on the way to it, and fresh folders are made there with a
// random name.
#include "platform/temp_folder.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <sddl.h>

#include <array>
#include <string>

#include <fmt/format.h>

#include "platform/random.h"
#include "platform/win32/access_list.h"
#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

extern const bool LOCAL_SOCKETS_IN_TEMP_FOLDER = false;

namespace win32 {

std::wstring private_folder_sddl(std::wstring_view user_sid) {
    return L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + std::wstring(user_sid) + L")";
}

std::optional<Error> private_folder_refusal(DWORD attributes, PSID owner, PSID user,
                                            PSID default_owner) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Error("the folder is a link (reparse point)", ErrorKind::InvalidInput);
    if (!(attributes & FILE_ATTRIBUTE_DIRECTORY))
        return Error("not a folder", ErrorKind::InvalidInput);
    if (!owner || (!::EqualSid(owner, user) && !::EqualSid(owner, default_owner)))
        return Error("the folder belongs to another account", ErrorKind::PermissionDenied);
    return std::nullopt;
}

}  // namespace win32

namespace {

using win32::last_error;

/// What the walk opens each folder on the way for: reading its attributes and security, and
/// going below it.
constexpr ACCESS_MASK WAY_ACCESS = READ_CONTROL | FILE_READ_ATTRIBUTES | FILE_TRAVERSE;

Error about(const std::filesystem::path& path, const Error& error) {
    return error.with_text(fmt::format("{}: {}", path.string(), error.text()));
}

/// The folder open as `handle`, reached as `path`, when temp_way_folder_refusal lets it be on
/// the way.
Result<win32::OpenedEntry> checked_way_folder(const std::filesystem::path& path,
                                              win32::UniqueHandle handle,
                                              const std::vector<std::wstring>& owners) {
    auto entry = win32::describe_entry(std::move(handle));
    if (!entry) return fail(about(path, entry.error()));
    WayFolder way;
    way.folder = (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    way.reparse_point = (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
    if (entry->owner)
        if (auto owner = win32::sid_text(entry->owner)) way.owner = std::move(*owner);
    way.access = win32::access_grants(*entry);
    if (auto refusal = temp_way_folder_refusal(way, owners))
        return fail(path.string() + ": " + *refusal, ErrorKind::PermissionDenied);
    return entry;
}

}  // namespace

namespace win32 {

Result<OpenedEntry> open_temp_way(const std::filesystem::path& full) {
    auto owners = token_owners();
    if (!owners) return fail(owners.error());
    auto user_sid = sid_text(owners->user());
    if (!user_sid) return fail(user_sid.error());
    const std::vector<std::wstring> way_owners = temp_way_owners(*user_sid);
    // From the drive's root down, each folder opened through the handle of the one holding it:
    // what is checked is what is gone through, whatever is renamed meanwhile.
    std::filesystem::path at = full.root_path();
    UniqueHandle root(::CreateFileW(
        at.wstring().c_str(), WAY_ACCESS, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
        nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
        nullptr));
    if (!root) return fail(about(at, last_error()));
    auto entry = checked_way_folder(at, std::move(root), way_owners);
    if (!entry) return fail(entry.error());
    for (const auto& part : full.relative_path()) {
        if (part.empty()) continue;
        at /= part;
        auto below = open_below(entry->handle.get(), part.wstring(), WAY_ACCESS);
        if (!below) return fail(about(at, below.error()));
        entry = checked_way_folder(at, std::move(*below), way_owners);
        if (!entry) return fail(entry.error());
    }
    return entry;
}

}  // namespace win32

namespace {

/// Names drawn before make_fresh_private_folder gives up: each is taken only by a one in 2^64
/// chance, so more than one is needed only when the random source is broken.
constexpr int FRESH_NAME_ATTEMPTS = 16;

/// The security descriptor of win32::private_folder_sddl for `user`.
Result<win32::LocalPtr<void>> private_descriptor(PSID user) {
    LPWSTR sid_text = nullptr;
    if (!::ConvertSidToStringSidW(user, &sid_text)) return fail(last_error());
    win32::LocalPtr<wchar_t> sid_guard(sid_text);
    return win32::descriptor_from_sddl(win32::private_folder_sddl(sid_text));
}

}  // namespace

std::filesystem::path temp_folder() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

std::filesystem::path system_temp_folder() {
    return temp_folder();
}

Result<void> ensure_private_folder(const std::filesystem::path& path, ExistingFolder existing) {
    auto owners = win32::token_owners();
    if (!owners) return fail(owners.error());
    PSID user = owners->user();
    // An elevated administrator's new objects belong to the administrators group.
    PSID default_owner = owners->default_owner();

    auto descriptor = private_descriptor(user);
    if (!descriptor) return fail(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    const bool created = ::CreateDirectoryW(path.wstring().c_str(), &attributes);
    if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error());
    if (!created && existing == ExistingFolder::Refuse)
        return fail(path.string() + ": something is there already", ErrorKind::AlreadyExists);

    // Every check goes through one handle opened on the path itself, not on what a reparse
    // point leads to.
    auto entry = win32::open_entry(path);
    if (!entry) return fail(entry.error());
    if (auto refused =
            win32::private_folder_refusal(entry->attributes, entry->owner, user, default_owner))
        return fail(std::move(*refused));
    // A new folder has the private list already.
    if (created || existing == ExistingFolder::Keep) return {};
    // Setting the list again would walk every file inside; only an opened-up folder needs it.
    if (win32::has_access_list(*entry, descriptor->get())) return {};
    return win32::set_access_list(*entry, descriptor->get());
}

Result<std::filesystem::path> safe_temp_parent(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(folder, ec).lexically_normal();
    if (ec) return fail(about(folder, Error::from_error_code(ec)));
    auto walked = win32::open_temp_way(full);
    if (!walked) return fail(walked.error());
    return full;
}

Result<FreshFolder> make_fresh_private_folder(const std::filesystem::path& parent,
                                              std::string_view prefix) {
    auto owners = win32::token_owners();
    if (!owners) return fail(owners.error());
    auto descriptor = private_descriptor(owners->user());
    if (!descriptor) return fail(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    for (int attempt = 0; attempt < FRESH_NAME_ATTEMPTS; ++attempt) {
        std::array<unsigned char, FRESH_NAME_RANDOM_CHARS / 2> random{};
        if (auto drawn = random_bytes(random); !drawn) return fail(drawn.error());
        const std::filesystem::path path = parent / fresh_folder_name(prefix, random);
        if (!::CreateDirectoryW(path.wstring().c_str(), &attributes)) {
            if (::GetLastError() == ERROR_ALREADY_EXISTS) continue;
            return fail(about(parent, last_error()));
        }
        auto entry = win32::open_entry(path);
        if (!entry) return fail(about(path, entry.error()));
        if (auto refused = win32::private_folder_refusal(entry->attributes, entry->owner,
                                                         owners->user(), owners->default_owner()))
            return fail(about(path, *refused));
        return FreshFolder{path, {entry->volume, entry->file_id}};
    }
    return fail(parent.string() + ": no free name for a new folder", ErrorKind::AlreadyExists);
}

}  // namespace tarnwick::platform
