// Win32 private folders: the access list they get (the agent's account, SYSTEM and the
// administrators, nothing inherited) and which folder found at their path is refused: a
// reparse point, anything but a folder, another account's folder.
#include "platform/temp_folder.h"

#include <windows.h>

#include <aclapi.h>
#include <sddl.h>
#include <winioctl.h>

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"
#include "support/temp_dir.h"
#include "support/win32/access_entries.h"
#include "support/wine.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

using Entry = test::AccessEntry;
using test::entries;
using test::LocalFreeDeleter;
using test::LocalSid;
using test::sid;

using namespace test::accounts;

TEST(PrivateFolderRefusal, OnlyTheAgentsOwnFoldersPass) {
    struct Case {
        const char* name;
        DWORD attributes;
        const wchar_t* owner;  // null: none could be read
        const wchar_t* user;
        const wchar_t* default_owner;
        std::optional<std::string> refusal;
    };
    const DWORD dir = FILE_ATTRIBUTE_DIRECTORY;
    const Case cases[] = {
        {"the agent's own folder", dir, USER, USER, USER, std::nullopt},
        {"an elevated administrator's, owned by the administrators", dir, ADMINISTRATORS, USER,
         ADMINISTRATORS, std::nullopt},
        {"the service's own, as SYSTEM", dir, SYSTEM, SYSTEM, SYSTEM, std::nullopt},
        {"another account's", dir, OTHER_USER, USER, USER, "the folder belongs to another account"},
        {"another account's, for the service", dir, OTHER_USER, SYSTEM, ADMINISTRATORS,
         "the folder belongs to another account"},
        {"the administrators', for a standard account", dir, ADMINISTRATORS, USER, USER,
         "the folder belongs to another account"},
        {"no owner", dir, nullptr, USER, USER, "the folder belongs to another account"},
        {"a link of the agent's own", dir | FILE_ATTRIBUTE_REPARSE_POINT, USER, USER, USER,
         "the folder is a link (reparse point)"},
        {"a file", FILE_ATTRIBUTE_ARCHIVE, USER, USER, USER, "not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const LocalSid owner = c.owner ? sid(c.owner) : LocalSid();
        const LocalSid user = sid(c.user);
        const LocalSid default_owner = sid(c.default_owner);
        const auto refusal = win32::private_folder_refusal(c.attributes, owner.get(), user.get(),
                                                           default_owner.get());
        ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
        if (refusal) {
            EXPECT_EQ(refusal->message, *c.refusal);
        }
    }
}

std::vector<Entry> expected_entries(const std::wstring& user) {
    const BYTE inherited = OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE;
    return {{SYSTEM, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
            {ADMINISTRATORS, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited},
            {user, ACCESS_ALLOWED_ACE_TYPE, FILE_ALL_ACCESS, inherited}};
}

TEST(PrivateFolderAccess, TheAgentsAccountSystemAndTheAdministratorsAlone) {
    const auto access = test::described_access(win32::private_folder_sddl(USER));
    EXPECT_TRUE(access.protected_list) << "entries inherited from above would stay";
    EXPECT_EQ(access.entries, expected_entries(USER));
}

// The account this process runs as.
std::wstring own_account() {
    HANDLE token = nullptr;
    EXPECT_TRUE(::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token));
    win32::UniqueHandle guard(token);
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

TEST(EnsurePrivateFolder, ANewFolderGetsThePrivateAccessList) {
    TARNWICK_SKIP_UNDER_WINE("wine keeps no administrators' entry in a stored access list");
    test::TempDir dir;
    const fs::path folder = dir.path() / "private";
    ASSERT_TRUE(ensure_private_folder(folder));
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR raw = nullptr;
    ASSERT_EQ(
        ::GetNamedSecurityInfoW(folder.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, &acl, nullptr, &raw),
        ERROR_SUCCESS);
    std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    EXPECT_EQ(entries(acl), expected_entries(own_account()));
}

// Makes `link` a junction (a reparse point any account may create) leading to `target`.
bool make_junction(const fs::path& link, const fs::path& target) {
    if (!::CreateDirectoryW(link.wstring().c_str(), nullptr)) return false;
    win32::UniqueHandle handle(
        ::CreateFileW(link.wstring().c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!handle) return false;
    const std::wstring substitute = L"\\??\\" + target.wstring();
    const auto name_bytes = static_cast<WORD>(substitute.size() * sizeof(wchar_t));
    // The mount point reparse buffer: tag, data length, a reserved word, then the substitute
    // and print names' offsets and lengths and the names themselves, each ending in a null.
    std::vector<unsigned char> buffer(8 + 8 + name_bytes + 2 * sizeof(wchar_t));
    const DWORD tag = IO_REPARSE_TAG_MOUNT_POINT;
    const auto data_length = static_cast<WORD>(buffer.size() - 8);
    const WORD names[4] = {0, name_bytes, static_cast<WORD>(name_bytes + sizeof(wchar_t)), 0};
    std::memcpy(buffer.data(), &tag, sizeof tag);
    std::memcpy(buffer.data() + 4, &data_length, sizeof data_length);
    std::memcpy(buffer.data() + 8, names, sizeof names);
    std::memcpy(buffer.data() + 16, substitute.c_str(), name_bytes);
    DWORD returned = 0;
    return ::DeviceIoControl(handle.get(), FSCTL_SET_REPARSE_POINT, buffer.data(),
                             static_cast<DWORD>(buffer.size()), nullptr, 0, &returned, nullptr);
}

TEST(EnsurePrivateFolder, AJunctionIsRefusedAndWhatItLeadsToKept) {
    TARNWICK_SKIP_UNDER_WINE("wine cannot make junctions");
    test::TempDir dir;
    const fs::path target = dir.path() / "target";
    fs::create_directory(target);
    ASSERT_TRUE(make_junction(dir.path() / "junction", target)) << ::GetLastError();
    auto refused = ensure_private_folder(dir.path() / "junction");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "the folder is a link (reparse point)");
    PSECURITY_DESCRIPTOR raw = nullptr;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ASSERT_EQ(
        ::GetNamedSecurityInfoW(target.wstring().c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                nullptr, nullptr, nullptr, nullptr, &raw),
        ERROR_SUCCESS);
    std::unique_ptr<void, LocalFreeDeleter> descriptor(raw);
    ASSERT_TRUE(::GetSecurityDescriptorControl(raw, &control, &revision));
    EXPECT_FALSE(control & SE_DACL_PROTECTED) << "the junction's target was restricted";
}

}  // namespace
}  // namespace tarnwick::platform
