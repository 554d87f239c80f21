// Win32 private data: the data folder's own folders and files get a protected access list of
// SYSTEM, the administrators and, when neither lets it in, the agent's own account; what a
// folder holds inherits it, and a file or folder inside whose own entries let another account
// in gets the same list. New files need no mask: they take their folder's list.
#include "platform/private_data.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include <fmt/format.h>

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

std::vector<std::wstring> owner_accounts(const AgentAccount& agent) {
    return {std::wstring(LOCAL_SYSTEM_SID), std::wstring(ADMINISTRATORS_SID), agent.user_sid,
            std::wstring(CREATOR_OWNER_SID), std::wstring(OWNER_RIGHTS_SID)};
}

bool opens_to_others(const std::optional<std::vector<ListedAccess>>& list,
                     const std::vector<std::wstring>& owners) {
    if (!list) return true;
    return std::any_of(list->begin(), list->end(), [&](const ListedAccess& entry) {
        return entry.allows && entry.rights != 0 &&
               std::find(owners.begin(), owners.end(), entry.account) == owners.end();
    });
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
    auto owners = win32::token_owners();
    if (!owners) return fail(owners.error());
    auto account = win32::agent_account();
    if (!account) return fail(account.error());
    return TokenFacts{std::move(owners->user_block), std::move(owners->owner_block),
                      std::move(*account)};
}

Result<win32::LocalPtr<void>> data_descriptor(const TokenFacts& facts, bool folder) {
    return win32::descriptor_from_sddl(
        win32::data_access_sddl(win32::data_access_accounts(facts.account), folder));
}

/// Levels of folders below a data folder that the walk goes into; deeper folders are closed
/// themselves, which keeps what they hold from everyone else all the same.
constexpr int MAX_DEPTH = 32;

/// A walk through a data folder's contents: what it needs of the agent, what it closed, and
/// the first failure it met.
struct Walk {
    const TokenFacts& facts;
    std::vector<std::wstring> owners;
    PSECURITY_DESCRIPTOR file_list;
    PSECURITY_DESCRIPTOR folder_list;
    std::size_t closed = 0;
    std::optional<Error> failure = std::nullopt;

    void failed(const std::filesystem::path& path, const Error& error) {
        if (!failure)
            failure = error.with_text(fmt::format("{}: {}", path.string(), error.message));
    }
};

/// Gives each file and folder of the owner's in the folder `folder` (shown as `shown`) whose
/// own access list lets others in the owner's list, and goes down into its folders. Links
/// (reparse points) are left as they are and never gone through; so is whatever belongs to
/// another account.
void close_contents(Walk& walk, const win32::OpenedEntry& folder,
                    const std::filesystem::path& shown, int depth) {
    win32::UniqueHandle listing(::CreateFileW(
        shown.wstring().c_str(), FILE_LIST_DIRECTORY | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!listing || !::GetFileInformationByHandle(listing.get(), &opened)) {
        walk.failed(shown, last_error());
        return;
    }
    // Another folder put in its place meanwhile is not gone into.
    const std::uint64_t opened_id =
        (static_cast<std::uint64_t>(opened.nFileIndexHigh) << 32) | opened.nFileIndexLow;
    if (opened.dwVolumeSerialNumber != folder.volume || opened_id != folder.file_id) return;
    auto entries = win32::list_folder(listing.get());
    if (!entries) {
        walk.failed(shown, entries.error());
        return;
    }
    for (const win32::Listed& listed : *entries) {
        if (listed.name == L"." || listed.name == L"..") continue;
        if (listed.attributes & FILE_ATTRIBUTE_REPARSE_POINT) continue;
        const std::filesystem::path path = shown / listed.name;
        auto entry = win32::open_entry(path);
        if (!entry) {
            if (entry.error().kind != ErrorKind::NotFound) walk.failed(path, entry.error());
            continue;
        }
        // What was put at the name since it was listed is not this walk's to judge.
        if (entry->volume != folder.volume || entry->file_id != listed.file_id) continue;
        const bool is_folder = (entry->attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (win32::data_entry_refusal(entry->attributes, is_folder, entry->owner, walk.facts.user(),
                                      walk.facts.default_owner()))
            continue;
        if (win32::opens_to_others(win32::listed_access(*entry), walk.owners)) {
            if (auto set =
                    win32::set_access_list(*entry, is_folder ? walk.folder_list : walk.file_list);
                set)
                ++walk.closed;
            else
                walk.failed(path, set.error());
        }
        if (is_folder && depth < MAX_DEPTH) close_contents(walk, *entry, path, depth + 1);
    }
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
    auto file_descriptor = data_descriptor(*facts, false);
    if (!file_descriptor) return fail(file_descriptor.error());
    Walk walk{*facts, win32::owner_accounts(facts->account), file_descriptor->get(),
              descriptor->get()};
    // Setting the list again would walk every file inside to pass it on; only an open folder
    // needs it.
    if (!win32::has_access_list(*entry, descriptor->get())) {
        if (auto set = win32::set_access_list(*entry, descriptor->get()); !set)
            return fail(set.error());
        ++walk.closed;
    }
    // What the folder passes on leaves the entries its files and folders have of their own.
    close_contents(walk, *entry, path, 0);
    if (walk.failure) return fail(std::move(*walk.failure));
    return walk.closed;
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
