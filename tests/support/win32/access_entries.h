// Win32 access lists as tests read them: sample accounts and this process's own, SIDs from their
// texts, and each entry of a list with its account, type, rights and inheritance.
#pragma once

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/win32/win32_support.h"

namespace tarnwick::test {

/// Accounts of the tests' access lists: two users of a sample domain, SYSTEM and the
/// administrators.
namespace accounts {
inline const wchar_t* const USER = L"S-1-5-21-1-2-3-1001";
inline const wchar_t* const OTHER_USER = L"S-1-5-21-1-2-3-1002";
inline const wchar_t* const SYSTEM = L"S-1-5-18";
inline const wchar_t* const ADMINISTRATORS = L"S-1-5-32-544";
}  // namespace accounts

struct LocalFreeDeleter {
    void operator()(void* p) const {
        if (p) ::LocalFree(p);
    }
};
using LocalSid = std::unique_ptr<void, LocalFreeDeleter>;

/// The SID that `text` names; a test failure when it names none.
inline LocalSid sid(const wchar_t* text) {
    PSID out = nullptr;
    EXPECT_TRUE(::ConvertStringSidToSidW(text, &out)) << ::GetLastError();
    return LocalSid(out);
}

/// The account this process runs as, as SID text.
inline std::wstring own_account() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    platform::win32::UniqueHandle guard(token);
    std::vector<unsigned char> block(256);
    DWORD size = 0;
    EXPECT_TRUE(::GetTokenInformation(token, TokenUser, block.data(),
                                      static_cast<DWORD>(block.size()), &size));
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(block.data())->User.Sid, &text);
    std::wstring out = text ? text : L"";
    ::LocalFree(text);
    return out;
}

/// One entry of an access list.
struct AccessEntry {
    std::wstring account;
    BYTE type;
    ACCESS_MASK rights;
    BYTE flags;

    bool operator==(const AccessEntry&) const = default;
};

/// The entries of `acl`, in order.
inline std::vector<AccessEntry> entries(const ACL* acl) {
    std::vector<AccessEntry> out;
    for (DWORD i = 0; acl && i < acl->AceCount; ++i) {
        void* raw = nullptr;
        if (!::GetAce(const_cast<ACL*>(acl), i, &raw)) break;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        LPWSTR text = nullptr;
        ::ConvertSidToStringSidW(&ace->SidStart, &text);
        out.push_back({text ? text : L"?", ace->Header.AceType, ace->Mask, ace->Header.AceFlags});
        ::LocalFree(text);
    }
    return out;
}

/// The entries of the access list of the file or folder `path`.
inline std::vector<AccessEntry> entries_of(const std::filesystem::path& path) {
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    EXPECT_EQ(
        ::GetNamedSecurityInfoW(path.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &acl, nullptr, &raw),
        ERROR_SUCCESS);
    std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    return entries(acl);
}

/// Gives `path` the access list that `sddl` describes: protected from what its folder passes on
/// when `protect`, else inheriting from it as well.
inline void set_access_list(const std::filesystem::path& path, const std::wstring& sddl,
                            bool protect) {
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
        << ::GetLastError();
    std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    ASSERT_TRUE(::GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted));
    const SECURITY_INFORMATION inheritance =
        protect ? PROTECTED_DACL_SECURITY_INFORMATION : UNPROTECTED_DACL_SECURITY_INFORMATION;
    ASSERT_EQ(::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.wstring().c_str()), SE_FILE_OBJECT,
                                      DACL_SECURITY_INFORMATION | inheritance, nullptr, nullptr,
                                      acl, nullptr),
              static_cast<DWORD>(ERROR_SUCCESS));
}

/// The security descriptor that `sddl` describes: whether its access list is protected, and
/// the list's entries. A test failure when `sddl` describes none or no list.
struct DescribedAccess {
    bool protected_list = false;
    std::vector<AccessEntry> entries;
};

inline DescribedAccess described_access(const std::wstring& sddl) {
    DescribedAccess out;
    PSECURITY_DESCRIPTOR raw = nullptr;
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(
        sddl.c_str(), SDDL_REVISION_1, &raw, nullptr))
        << ::GetLastError();
    std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    if (!raw) return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    EXPECT_TRUE(::GetSecurityDescriptorControl(raw, &control, &revision));
    out.protected_list = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    EXPECT_TRUE(::GetSecurityDescriptorDacl(raw, &present, &acl, &defaulted));
    EXPECT_TRUE(present && acl);
    out.entries = entries(acl);
    return out;
}

/// Gives `path` the access list that `sddl` describes: protected from what is above when it
/// says so ("D:P"), else inheriting from its folder as well.
inline void give_access_list(const std::filesystem::path& path, const std::wstring& sddl) {
    set_access_list(path, sddl, sddl.starts_with(L"D:P"));
}

/// Whether any entry of `path`'s list allows `account` in.
inline bool lets_in(const std::filesystem::path& path, const std::wstring& account) {
    for (const AccessEntry& entry : entries_of(path)) {
        if (entry.account == account && entry.type == ACCESS_ALLOWED_ACE_TYPE && entry.rights != 0)
            return true;
    }
    return false;
}

}  // namespace tarnwick::test
