// Windows data protection (CryptProtectData, user scope, no prompt) and the Windows
// credential store (generic credentials, enterprise persistence).
#include "platform/data_protection.h"

#include <windows.h>

#include <dpapi.h>
#include <wincred.h>

#include <fmt/format.h>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

/// Frees a buffer the system allocated with LocalAlloc.
struct LocalFreeDeleter {
    void operator()(void* p) const {
        if (p) ::LocalFree(p);
    }
};

Result<std::string> crypt(std::string_view input, bool protect) {
    DATA_BLOB in{static_cast<DWORD>(input.size()),
                 reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
    DATA_BLOB out{};
    const BOOL ok = protect ? ::CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                 CRYPTPROTECT_UI_FORBIDDEN, &out)
                            : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr,
                                                   CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!ok) return fail(win32::last_error());
    std::unique_ptr<BYTE, LocalFreeDeleter> owned(out.pbData);
    std::string bytes(reinterpret_cast<const char*>(out.pbData), out.cbData);
    ::SecureZeroMemory(out.pbData, out.cbData);
    return bytes;
}

/// The credential store's failure text for a Windows error code.
Error credential_error(DWORD code) {
    if (code == ERROR_NOT_FOUND) return Error("no credential entry", ErrorKind::NotFound);
    std::string name;
    switch (code) {
        case ERROR_NO_SUCH_LOGON_SESSION:
            return Error(
                "Couldn't access platform secure storage: Windows "
                "ERROR_NO_SUCH_LOGON_SESSION");
        case ERROR_BAD_USERNAME:
            name = "Windows ERROR_BAD_USERNAME";
            break;
        case ERROR_INVALID_FLAGS:
            name = "Windows ERROR_INVALID_FLAGS";
            break;
        case ERROR_INVALID_PARAMETER:
            name = "Windows ERROR_INVALID_PARAMETER";
            break;
        default:
            name = fmt::format("Windows error code {}", code);
            break;
    }
    return Error(fmt::format("Platform secure storage failure: {}", name));
}

class WindowsCredentialStore final : public CredentialStore {
  public:
    Result<std::string> read_password(std::string_view target_name) override {
        const std::wstring target = win32::to_wide(target_name);
        PCREDENTIALW credential = nullptr;
        if (!::CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &credential))
            return fail(credential_error(::GetLastError()));
        std::wstring wide(reinterpret_cast<const wchar_t*>(credential->CredentialBlob),
                          credential->CredentialBlobSize / sizeof(wchar_t));
        ::SecureZeroMemory(credential->CredentialBlob, credential->CredentialBlobSize);
        ::CredFree(credential);
        // A blob of odd length or with unpaired surrogates is not a UTF-16 password.
        const int needed =
            ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, wide.data(),
                                  static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
        if (needed == 0 && !wide.empty())
            return fail(Error("Platform secure storage failure: password is not UTF-16"));
        std::string password = win32::to_utf8(wide);
        ::SecureZeroMemory(wide.data(), wide.size() * sizeof(wchar_t));
        return password;
    }

    Result<void> write_password(const GenericCredential& credential) override {
        std::wstring target = win32::to_wide(credential.target_name);
        std::wstring user = win32::to_wide(credential.user_name);
        std::wstring comment = win32::to_wide(credential.comment);
        std::wstring alias;
        std::wstring blob = win32::to_wide(credential.password);
        CREDENTIALW record{};
        record.Flags = 0;
        record.Type = CRED_TYPE_GENERIC;
        record.TargetName = target.data();
        record.Comment = comment.data();
        record.CredentialBlobSize = static_cast<DWORD>(blob.size() * sizeof(wchar_t));
        record.CredentialBlob = reinterpret_cast<LPBYTE>(blob.data());
        record.Persist = CRED_PERSIST_ENTERPRISE;
        record.TargetAlias = alias.data();
        record.UserName = user.data();
        const BOOL ok = ::CredWriteW(&record, 0);
        const DWORD code = ::GetLastError();
        ::SecureZeroMemory(blob.data(), blob.size() * sizeof(wchar_t));
        if (!ok) return fail(credential_error(code));
        return {};
    }

    Result<void> delete_password(std::string_view target_name) override {
        const std::wstring target = win32::to_wide(target_name);
        if (!::CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0))
            return fail(credential_error(::GetLastError()));
        return {};
    }
};

}  // namespace

Result<std::string> protect_data(const ProtectionPaths&, std::string_view plain) {
    return crypt(plain, true);
}

Result<std::string> unprotect_data(const ProtectionPaths&, std::string_view blob) {
    return crypt(blob, false);
}

std::shared_ptr<CredentialStore> system_credential_store(ProtectionPaths) {
    return std::make_shared<WindowsCredentialStore>();
}

}  // namespace tarnwick::platform
