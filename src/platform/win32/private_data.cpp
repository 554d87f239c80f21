// Win32 private data: the data folder's own folders and files get a protected access list of
// SYSTEM, the administrators and, when neither lets it in, the agent's own account; what a
// folder holds inherits it. New files need no mask: they take their folder's list.
#include "platform/private_data.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <sddl.h>

#include <string>

#include "platform/win32/access_list.h"
#include "platform/win32/private_folder.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace win32 {

std::vector<std::wstring> data_access_accounts(const AgentAccount& agent) {
    std::vector<std::wstring> accounts{std::wstring(LOCAL_SYSTEM_SID),
                                       std::wstring(ADMINISTRATORS_SID)};
    if (agent.user_sid != LOCAL_SYSTEM_SID && !agent.administrators_enabled)
        accounts.push_back(agent.user_sid);
    return accounts;
}

std::wstring data_access_sddl(const std::vector<std::wstring>& accounts, bool folder) {
    std::wstring sddl = L"D:P";
    for (const auto& account : accounts)
        sddl += (folder ? L"(A;OICI;FA;;;" : L"(A;;FA;;;") + account + L")";
    return sddl;
}

std::optional<Error> data_entry_refusal(DWORD attributes, bool folder, PSID owner, PSID user,
                                        PSID default_owner) {
    if (attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return Error(
            folder ? "the folder is a link (reparse point)" : "the file is a link (reparse point)",
            ErrorKind::InvalidInput);
    if (folder != ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0))
        return Error(folder ? "not a folder" : "not a file", ErrorKind::InvalidInput);
    const auto is = [owner](std::wstring_view sid_text) {
        PSID sid = nullptr;
        if (!::ConvertStringSidToSidW(std::wstring(sid_text).c_str(), &sid)) return false;
        LocalPtr<void> guard(sid);
        return ::EqualSid(owner, sid) != FALSE;
    };
    if (!owner || (!::EqualSid(owner, user) && !::EqualSid(owner, default_owner) &&
                   !is(LOCAL_SYSTEM_SID) && !is(ADMINISTRATORS_SID)))
        return Error(folder ? "the folder belongs to another account"
                            : "the file belongs to another account",
                     ErrorKind::PermissionDenied);
    return std::nullopt;
}

}  // namespace win32

namespace {

using win32::last_error;

/// The agent's account and the owner its new objects get, read from its token.
struct TokenFacts {
    std::vector<unsigned char> user_block;
    std::vector<unsigned char> owner_block;
    win32::AgentAccount account;

    PSID user() const { return reinterpret_cast<const TOKEN_USER*>(user_block.data())->User.Sid; }
    PSID default_owner() const {
        return reinterpret_cast<const TOKEN_OWNER*>(owner_block.data())->Owner;
    }
};

Result<TokenFacts> token_facts() {
    TokenFacts facts;
    auto user = win32::token_information(TokenUser);
    if (!user) return fail(user.error());
    auto owner = win32::token_information(TokenOwner);
    if (!owner) return fail(owner.error());
    auto groups = win32::token_information(TokenGroups);
    if (!groups) return fail(groups.error());
    facts.user_block = std::move(*user);
    facts.owner_block = std::move(*owner);
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(facts.user(), &text)) return fail(last_error());
    win32::LocalPtr<wchar_t> text_guard(text);
    facts.account.user_sid = text;

    PSID administrators = nullptr;
    if (!::ConvertStringSidToSidW(std::wstring(win32::ADMINISTRATORS_SID).c_str(), &administrators))
        return fail(last_error());
    win32::LocalPtr<void> administrators_guard(administrators);
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
    for (DWORD i = 0; i < list->GroupCount; ++i) {
        if (::EqualSid(list->Groups[i].Sid, administrators) &&
            (list->Groups[i].Attributes & SE_GROUP_ENABLED))
            facts.account.administrators_enabled = true;
    }
    return facts;
}

Result<win32::LocalPtr<void>> data_descriptor(const TokenFacts& facts, bool folder) {
    return win32::descriptor_from_sddl(
        win32::data_access_sddl(win32::data_access_accounts(facts.account), folder));
}

}  // namespace

void make_new_files_private() {}

Result<std::size_t> make_data_folder_private(const std::filesystem::path& path,
                                             MissingFolder missing_folder) {
    auto facts = token_facts();
    if (!facts) return fail(facts.error());
    auto descriptor = data_descriptor(*facts, true);
    if (!descriptor) return fail(descriptor.error());
    if (missing_folder == MissingFolder::Create) {
        std::error_code ec;
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
        SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), descriptor->get(), FALSE};
        if (::CreateDirectoryW(path.wstring().c_str(), &attributes)) return std::size_t{0};
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return fail(last_error());
    }
    auto entry = win32::open_entry(path);
    if (!entry) {
        if (missing_folder == MissingFolder::Skip && entry.error().kind == ErrorKind::NotFound)
            return std::size_t{0};
        return fail(entry.error());
    }
    if (auto refused = win32::data_entry_refusal(entry->attributes, true, entry->owner,
                                                 facts->user(), facts->default_owner()))
        return fail(std::move(*refused));
    // Setting the list again would walk every file inside; only an open folder needs it.
    if (win32::has_access_list(*entry, descriptor->get())) return std::size_t{0};
    if (auto set = win32::set_access_list(*entry, descriptor->get()); !set)
        return fail(set.error());
    return std::size_t{1};
}

Result<std::size_t> make_data_file_private(const std::filesystem::path& path) {
    auto entry = win32::open_entry(path);
    if (!entry) {
        if (entry.error().kind == ErrorKind::NotFound) return std::size_t{0};
        return fail(entry.error());
    }
    // A protected list was set on purpose (the hardened stores have theirs).
    if (entry->control & SE_DACL_PROTECTED) return std::size_t{0};
    auto facts = token_facts();
    if (!facts) return fail(facts.error());
    if (win32::data_entry_refusal(entry->attributes, false, entry->owner, facts->user(),
                                  facts->default_owner()))
        return std::size_t{0};
    auto descriptor = data_descriptor(*facts, false);
    if (!descriptor) return fail(descriptor.error());
    if (auto set = win32::set_access_list(*entry, descriptor->get()); !set)
        return fail(set.error());
    return std::size_t{1};
}

}  // namespace tarnwick::platform
