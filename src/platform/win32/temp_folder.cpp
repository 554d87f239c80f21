// Win32 temporary folder and private folders: owned by the agent's account, never a reparse
// point, with a protected access list that lets in only that account, SYSTEM and the
// administrators.
#include "platform/temp_folder.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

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
using win32::UniqueHandle;

struct LocalFreeDeleter {
    void operator()(void* p) const {
        if (p) ::LocalFree(p);
    }
};
template <class T>
using LocalPtr = std::unique_ptr<T, LocalFreeDeleter>;

/// One information class of the process's token, as the raw block the system fills.
Result<std::vector<unsigned char>> token_information(TOKEN_INFORMATION_CLASS what) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return fail(last_error());
    UniqueHandle token(raw);
    DWORD size = 0;
    ::GetTokenInformation(token.get(), what, nullptr, 0, &size);
    if (size == 0) return fail(last_error());
    std::vector<unsigned char> block(size);
    if (!::GetTokenInformation(token.get(), what, block.data(), size, &size))
        return fail(last_error());
    return block;
}

/// The security descriptor of win32::private_folder_sddl for `user`.
Result<LocalPtr<void>> private_descriptor(PSID user) {
    LPWSTR sid_text = nullptr;
    if (!::ConvertSidToStringSidW(user, &sid_text)) return fail(last_error());
    LocalPtr<wchar_t> sid_guard(sid_text);
    const std::wstring sddl = win32::private_folder_sddl(sid_text);
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                                nullptr))
        return fail(last_error());
    return LocalPtr<void>(sd);
}

bool same_acl(const ACL* a, const ACL* b) {
    return a && b && a->AclSize == b->AclSize && std::memcmp(a, b, a->AclSize) == 0;
}

}  // namespace

std::filesystem::path temp_folder() {
    wchar_t buf[MAX_PATH + 1];
    DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
    if (n == 0 || n > MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(buf, n));
}

Result<void> ensure_private_folder(const std::filesystem::path& path, ExistingFolder existing) {
    auto user_block = token_information(TokenUser);
    if (!user_block) return fail(user_block.error());
    auto owner_block = token_information(TokenOwner);
    if (!owner_block) return fail(owner_block.error());
    PSID user = reinterpret_cast<TOKEN_USER*>(user_block->data())->User.Sid;
    // An elevated administrator's new objects belong to the administrators group.
    PSID default_owner = reinterpret_cast<TOKEN_OWNER*>(owner_block->data())->Owner;

    auto descriptor = private_descriptor(user);
    if (!descriptor) return fail(descriptor.error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
    const std::wstring wide = path.wstring();
    const bool created = ::CreateDirectoryW(wide.c_str(), &attributes);
    if (!created && ::GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error());

    // Every check goes through one handle opened on the path itself, not on what a reparse
    // point leads to.
    UniqueHandle dir(::CreateFileW(
        wide.c_str(), READ_CONTROL | WRITE_DAC | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!dir) return fail(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(dir.get(), &info)) return fail(last_error());

    PSID owner = nullptr;
    PACL current = nullptr;
    PSECURITY_DESCRIPTOR current_sd = nullptr;
    DWORD status = ::GetSecurityInfo(dir.get(), SE_FILE_OBJECT,
                                     OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                     nullptr, &current, nullptr, &current_sd);
    if (status != ERROR_SUCCESS) return fail(win32::error_from_code(status));
    LocalPtr<void> current_guard(current_sd);
    if (auto refused =
            win32::private_folder_refusal(info.dwFileAttributes, owner, user, default_owner))
        return fail(std::move(*refused));
    // A new folder has the private list already.
    if (created || existing == ExistingFolder::Keep) return {};

    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL wanted = nullptr;
    if (!::GetSecurityDescriptorDacl(descriptor->get(), &present, &wanted, &defaulted))
        return fail(last_error());
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    if (!::GetSecurityDescriptorControl(current_sd, &control, &revision)) return fail(last_error());
    // Setting the list again would walk every file inside; only an opened-up folder needs it.
    if ((control & SE_DACL_PROTECTED) && same_acl(current, wanted)) return {};
    status = ::SetSecurityInfo(dir.get(), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, wanted, nullptr);
    if (status != ERROR_SUCCESS) return fail(win32::error_from_code(status));
    return {};
}

}  // namespace tarnwick::platform
