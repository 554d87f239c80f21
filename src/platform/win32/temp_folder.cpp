// Win32 temporary folder and private folders: owned by the agent's account, never a reparse
// point, with a protected access list that lets in only that account, SYSTEM and the
// administrators.
#include "platform/temp_folder.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <sddl.h>

#include <string>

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

std::filesystem::path system_temp_folder() { return temp_folder(); }

Result<void> ensure_private_folder(const std::filesystem::path& path, ExistingFolder existing) {
    auto user_block = win32::token_information(TokenUser);
    if (!user_block) return fail(user_block.error());
    auto owner_block = win32::token_information(TokenOwner);
    if (!owner_block) return fail(owner_block.error());
    PSID user = reinterpret_cast<TOKEN_USER*>(user_block->data())->User.Sid;
    // An elevated administrator's new objects belong to the administrators group.
    PSID default_owner = reinterpret_cast<TOKEN_OWNER*>(owner_block->data())->Owner;

    auto descriptor = private_descriptor(user);
    if (!descriptor) return fail(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    const bool created = ::CreateDirectoryW(path.wstring().c_str(), &attributes);
    if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error());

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

}  // namespace tarnwick::platform
