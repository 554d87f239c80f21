// Win32 tunnel platform: the Windows release asset, the service profiles' cloudflared folders
// under the system's Windows folder, and the reading of a file adopted from them, which the
// system, the agent's account or the profile's own service account owns.
#include "platform/cloudflared.h"

#include <windows.h>

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "platform/win32/access_list.h"
#include "platform/win32/file_kind.h"
#include "platform/win32/folder_security.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

// Lists three service profile folders and reads a certificate file, refusing one that fails a
// check. Both uses draw on one table pairing each folder with an account SID, so the folders
// offered as sources are the ones whose account is later accepted as an owner. A read opens the
// file once and makes its checks and reads through that handle, so a rename or swap at the path
// meanwhile cannot change which file is judged.
const std::string_view CLOUDFLARED_RELEASE_ASSET = "cloudflared-windows-amd64.exe";

namespace {

// On success the call returns the length without the terminator, and when the buffer is too small
// the size it needs, so a result above MAX_PATH means nothing usable was written.
std::filesystem::path windows_dir() {
    wchar_t buffer[MAX_PATH + 1] = {};
    UINT n = ::GetSystemWindowsDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows");
    return std::filesystem::path(std::wstring(buffer, n));
}

/// One service profile's cloudflared folder and the account (SID text) whose profile it is.
struct ServiceProfile {
    std::filesystem::path folder;
    const wchar_t* account;
};

std::vector<ServiceProfile> service_profiles() {
    const auto windows = windows_dir();
    return {
        {windows / L"ServiceProfiles" / L"LocalService" / L".cloudflared", L"S-1-5-19"},
        {windows / L"ServiceProfiles" / L"NetworkService" / L".cloudflared", L"S-1-5-20"},
        {windows / L"System32" / L"config" / L"systemprofile" / L".cloudflared", L"S-1-5-18"},
    };
}

/// The account of the service profile whose cloudflared folder holds `file`, if one does.
std::optional<std::wstring> profile_account_of(const std::filesystem::path& file) {
    // The comparison is of text alone, ignoring case, and of the whole parent folder: a file in a
    // subfolder of a profile's folder matches none.
    const std::wstring folder = file.parent_path().lexically_normal().wstring();
    for (const auto& profile : service_profiles()) {
        const std::wstring known = profile.folder.lexically_normal().wstring();
        if (::CompareStringOrdinal(folder.c_str(), static_cast<int>(folder.size()), known.c_str(),
                                   static_cast<int>(known.size()), TRUE) == CSTR_EQUAL)
            return std::wstring(profile.account);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::filesystem::path> origin_certificate_source_folders() {
    std::vector<std::filesystem::path> folders;
    for (auto& profile : service_profiles()) folders.push_back(std::move(profile.folder));
    return folders;
}

Result<std::string> read_certificate_source_file(const std::filesystem::path& file,
                                                 std::uint64_t max_bytes) {
    // Puts the file's path before each reason; the default kind marks a refusal by rule, while
    // failed system calls pass Other.
    auto refused = [&](std::string why, ErrorKind kind = ErrorKind::PermissionDenied) {
        return fail(fmt::format("{}: {}", file.string(), why), kind);
    };
    // The entry itself: a reparse point is opened as the reparse point, never followed.
    auto opened = win32::open_entry_for(file, win32::FOLDER_RULE_ACCESS | FILE_READ_DATA);
    if (!opened) return refused(opened.error().message, opened.error().kind);
    if ((opened->attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        return refused("a link (reparse point), not followed");
    if ((opened->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        win32::device_kind_of_handle(opened->handle.get()))
        return refused("not a regular file");
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(opened->handle.get(), &info))
        return refused(win32::last_error().message, ErrorKind::Other);
    if (info.nNumberOfLinks != 1) return refused("a file with a second name (a hard link)");
    auto owners = win32::trusted_owners();
    if (!owners) return refused(owners.error().message, ErrorKind::Other);
    // The profile's account counts as an owner only for a file directly in that profile's own
    // folder.
    if (auto profile = profile_account_of(file)) owners->push_back(*profile);
    // A missing owner or a SID that cannot be turned into text becomes an empty string, which is
    // refused below as unknown.
    const std::wstring owner =
        opened->owner ? win32::sid_text(opened->owner).value_or(std::wstring()) : std::wstring();
    if (owner.empty() || std::find(owners->begin(), owners->end(), owner) == owners->end())
        return refused(
            fmt::format("owner {}, neither the system, the agent's account nor the "
                        "profile's",
                        owner.empty() ? std::string("unknown") : win32::to_utf8(owner)));
    // The size comes in two 32-bit halves: high 1 and low 0 make 4294967296 bytes.
    const std::uint64_t size =
        (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    if (size > max_bytes)
        return refused(fmt::format("too large ({} bytes, max {})", size, max_bytes));
    std::string content;
    char buffer[8192];
    for (;;) {
        DWORD n = 0;
        if (!::ReadFile(opened->handle.get(), buffer, sizeof buffer, &n, nullptr))
            return refused(win32::last_error().message, ErrorKind::Other);
        if (n == 0) return content;
        // Checked again because the file may grow after its size was read. Testing before the
        // append keeps content within the limit: with max_bytes 10000, a first read of 8192 passes
        // and a second of 1809 is refused.
        if (content.size() + n > max_bytes)
            return refused(fmt::format("too large (more than {} bytes)", max_bytes));
        content.append(buffer, n);
    }
}

const bool RUNS_FIX_TUNNEL_SCRIPT = true;

}  // namespace tarnwick::platform
