// A file or folder that another account owns, as the Windows tests make one: under wine, which
// names a file's Unix owner as its owner (another Unix account than its own shows as the
// anonymous account), the Unix account 65534 is given it by /bin/chown, which wine starts as it
// starts any Unix program; on Windows a sample account is made its owner, with the privilege to
// restore enabled for that.
#pragma once

#include <windows.h>

#include <aclapi.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/win32/win32_support.h"
#include "support/win32/access_entries.h"
#include "support/wine.h"

namespace tarnwick::test {

namespace another_owner_detail {

/// Under wine: starts the Unix program `program` with `args` (a Windows command line's
/// arguments). Wine gives no handle to wait for a Unix program on, nor its exit code: what it
/// did is to be checked.
inline ::testing::AssertionResult start_unix_program(const char* program,
                                                     const std::wstring& args) {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    using DosName = wchar_t*(CDECL*)(const char*);
    auto dos_name = reinterpret_cast<DosName>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_dos_file_name")));
    if (!dos_name) return ::testing::AssertionFailure() << "not wine";
    wchar_t* raw = dos_name(program);
    if (!raw) return ::testing::AssertionFailure() << "no DOS name for " << program;
    const std::wstring path = raw;
    ::HeapFree(::GetProcessHeap(), 0, raw);
    std::wstring command = L"\"" + path + L"\" " + args;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!::CreateProcessW(path.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          nullptr, &startup, &process))
        return ::testing::AssertionFailure()
               << "cannot start " << program << ": " << ::GetLastError();
    platform::win32::UniqueHandle child(process.hProcess);
    platform::win32::UniqueHandle thread(process.hThread);
    return ::testing::AssertionSuccess();
}

/// The owner of the file or folder `path` itself, as SID text.
inline std::wstring owner_of(const std::filesystem::path& path) {
    platform::win32::UniqueHandle entry(::CreateFileW(
        path.wstring().c_str(), READ_CONTROL,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!entry || ::GetSecurityInfo(entry.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                                    nullptr, nullptr, nullptr, &raw) != ERROR_SUCCESS)
        return {};
    LocalSid descriptor(raw);
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(owner, &text)) return {};
    std::wstring out = text;
    ::LocalFree(text);
    return out;
}

/// Under wine: the Unix path of `path`.
inline std::string unix_path(const std::filesystem::path& path) {
    HMODULE kernel32 = ::GetModuleHandleW(L"kernel32.dll");
    using UnixName = char*(CDECL*)(const wchar_t*);
    auto unix_name = reinterpret_cast<UnixName>(
        reinterpret_cast<void*>(::GetProcAddress(kernel32, "wine_get_unix_file_name")));
    if (!unix_name) return {};
    char* raw = unix_name(path.wstring().c_str());
    if (!raw) return {};
    std::string out = raw;
    ::HeapFree(::GetProcessHeap(), 0, raw);
    return out;
}

}  // namespace another_owner_detail

/// Makes another account the owner of the file or folder `path` itself (a link as the link).
inline ::testing::AssertionResult give_to_another_account(const std::filesystem::path& path) {
    if (running_under_wine()) {
        const std::string unix = another_owner_detail::unix_path(path);
        if (unix.empty()) return ::testing::AssertionFailure() << "no Unix path for " << path;
        auto started = another_owner_detail::start_unix_program(
            "/bin/chown", L"-h 65534:65534 \"" + platform::win32::to_wide(unix) + L"\"");
        if (!started) return started;
        // Bounded: chown ends in milliseconds.
        for (int waited = 0; waited < 200; ++waited) {
            const std::wstring owner = another_owner_detail::owner_of(path);
            if (!owner.empty() && owner != own_account()) return ::testing::AssertionSuccess();
            ::Sleep(50);
        }
        return ::testing::AssertionFailure() << "/bin/chown did not give " << path << " away";
    }
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw))
        return ::testing::AssertionFailure() << "token: " << ::GetLastError();
    platform::win32::UniqueHandle token(raw);
    TOKEN_PRIVILEGES restore{};
    restore.PrivilegeCount = 1;
    restore.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
    if (!::LookupPrivilegeValueW(nullptr, L"SeRestorePrivilege", &restore.Privileges[0].Luid) ||
        !::AdjustTokenPrivileges(token.get(), FALSE, &restore, 0, nullptr, nullptr) ||
        ::GetLastError() != ERROR_SUCCESS)
        return ::testing::AssertionFailure() << "the privilege to restore: " << ::GetLastError();
    const LocalSid other = sid(accounts::OTHER_USER);
    const DWORD status =
        ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.wstring().c_str()), SE_FILE_OBJECT,
                                OWNER_SECURITY_INFORMATION, other.get(), nullptr, nullptr, nullptr);
    if (status != ERROR_SUCCESS) return ::testing::AssertionFailure() << "owner: " << status;
    return ::testing::AssertionSuccess();
}

}  // namespace tarnwick::test
