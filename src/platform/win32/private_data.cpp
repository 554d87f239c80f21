// Win32 private data: the data folder's own folders get a protected access list of SYSTEM, the
// administrators and, when neither lets it in, the agent's own account, which what a folder
// holds inherits; a folder inside whose own entries let another account in gets the same list,
// and a file whose list lets another account in is replaced by a new file made with that list.
// New files need no mask: they take their folder's list.
#include "platform/private_data.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <sddl.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/file.h"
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

/// Block of the copy of a file into its private replacement.
constexpr DWORD COPY_BLOCK = 64 * 1024;

/// The staged copy at `path`, removed unless it was put in place.
class StagedCopy {
  public:
    explicit StagedCopy(std::filesystem::path path) : path_(std::move(path)) {}
    StagedCopy(const StagedCopy&) = delete;
    StagedCopy& operator=(const StagedCopy&) = delete;
    ~StagedCopy() {
        if (!placed_) ::DeleteFileW(path_.wstring().c_str());
    }
    const std::filesystem::path& path() const { return path_; }
    void placed() { placed_ = true; }

  private:
    std::filesystem::path path_;
    bool placed_ = false;
};

/// FileRenameInfoEx of FILE_INFO_BY_HANDLE_CLASS, which the headers name only for newer targets.
constexpr int FILE_RENAME_INFO_EX = 22;

/// Renames the file open as `file` (with DELETE access), staged at `staged`, over `target`.
/// Where the system can, the rename replaces `target` even while others hold it open, their
/// handles keeping the old file; elsewhere (older systems, file systems without it) it is
/// MoveFileEx's, which fails while `target` is open.
Result<void> rename_over(win32::UniqueHandle file, const std::filesystem::path& staged,
                         const std::filesystem::path& target) {
    const std::wstring name = target.wstring();
    const std::size_t name_bytes = name.size() * sizeof(wchar_t);
    std::vector<unsigned char> block(sizeof(FILE_RENAME_INFO) + name_bytes);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(block.data());
    info->Flags = FILE_RENAME_FLAG_REPLACE_IF_EXISTS | FILE_RENAME_FLAG_POSIX_SEMANTICS;
    info->RootDirectory = nullptr;
    info->FileNameLength = static_cast<DWORD>(name_bytes);
    std::copy(name.begin(), name.end(), info->FileName);
    if (::SetFileInformationByHandle(file.get(),
                                     static_cast<FILE_INFO_BY_HANDLE_CLASS>(FILE_RENAME_INFO_EX),
                                     info, static_cast<DWORD>(block.size())))
        return {};
    const DWORD error = ::GetLastError();
    if (error != ERROR_INVALID_PARAMETER && error != ERROR_NOT_SUPPORTED &&
        error != ERROR_INVALID_FUNCTION && error != ERROR_CALL_NOT_IMPLEMENTED)
        return fail(win32::error_from_code(error));
    file.reset();
    return rename_replace(staged, target);
}

/// Replaces the file `path`, whose volume and id are `volume` and `file_id`, by a new file of
/// a fresh name created with the owner's list `file_list`, holding its content and its times;
/// the old file goes with its last name, so a handle opened on it before reads nothing written
/// after. The file is opened as itself (a reparse point is refused) and copied only when it is
/// still the one found and a file on a disk.
Result<void> replace_with_private_copy(const std::filesystem::path& path, DWORD volume,
                                       std::uint64_t file_id, PSECURITY_DESCRIPTOR file_list) {
    win32::UniqueHandle source(::CreateFileW(
        path.wstring().c_str(), GENERIC_READ,
        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!source) return fail(last_error());
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(source.get(), &info)) return fail(last_error());
    const std::uint64_t opened_id =
        (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    if (::GetFileType(source.get()) != FILE_TYPE_DISK ||
        (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) ||
        info.dwVolumeSerialNumber != volume || opened_id != file_id)
        return fail("another file was put in its place meanwhile", ErrorKind::Other);
    auto fresh = fresh_staged_file_path(path, ".tmp");
    if (!fresh) return fail(fresh.error());
    SECURITY_ATTRIBUTES attributes{sizeof(SECURITY_ATTRIBUTES), file_list, FALSE};
    win32::UniqueHandle copy(::CreateFileW(fresh->wstring().c_str(), GENERIC_WRITE | DELETE, 0,
                                           &attributes, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT,
                                           nullptr));
    if (!copy) return fail(last_error());
    StagedCopy staged(std::move(*fresh));
    std::vector<char> block(COPY_BLOCK);
    for (;;) {
        DWORD got = 0;
        if (!::ReadFile(source.get(), block.data(), COPY_BLOCK, &got, nullptr))
            return fail(last_error());
        if (got == 0) break;
        for (DWORD done = 0; done < got;) {
            DWORD put = 0;
            if (!::WriteFile(copy.get(), block.data() + done, got - done, &put, nullptr))
                return fail(last_error());
            done += put;
        }
    }
    // The times too: retention and the evidence lists go by the last write.
    if (!::SetFileTime(copy.get(), &info.ftCreationTime, &info.ftLastAccessTime,
                       &info.ftLastWriteTime) ||
        !::FlushFileBuffers(copy.get()))
        return fail(last_error());
    source.reset();
    if (auto renamed = rename_over(std::move(copy), staged.path(), path); !renamed) return renamed;
    staged.placed();
    return {};
}

/// A walk through a data folder's contents: what it needs of the agent, what it closed, and
/// the first failure it met.
struct Walk {
    const TokenFacts& facts;
    std::vector<std::wstring> owners;
    PSECURITY_DESCRIPTOR file_list;
    PSECURITY_DESCRIPTOR folder_list;
    std::size_t closed = 0;
    std::optional<Error> failure = std::nullopt;
    /// The file the agent holds open itself, closed in place.
    std::filesystem::path held = {};

    void failed(const std::filesystem::path& path, const Error& error) {
        if (!failure)
            failure = error.with_text(fmt::format("{}: {}", path.string(), error.message));
    }
};

/// Replaces the file `path`, open as `entry`, by a private copy (replace_with_private_copy with
/// `file_list`) when its list lets in an account not among `owners`; true when it did.
Result<bool> replace_when_open(const std::filesystem::path& path, win32::OpenedEntry& entry,
                               const std::vector<std::wstring>& owners,
                               PSECURITY_DESCRIPTOR file_list) {
    if (!win32::opens_to_others(win32::listed_access(entry), owners)) return false;
    // Its own handle would keep the old file's name from being replaced.
    entry.handle.reset();
    if (auto replaced = replace_with_private_copy(path, entry.volume, entry.file_id, file_list);
        !replaced)
        return fail(replaced.error());
    return true;
}

/// Replaces each file of the owner's in the folder `folder` (shown as `shown`) whose access
/// list lets others in by a private copy, goes down into its folders and then gives each whose
/// own list lets others in the owner's list: a folder's new list passes on to the files it
/// holds, which are judged by the list they had before. The held file gets the owner's list
/// in place. Links (reparse points) are left as they are and never gone through; so is
/// whatever belongs to another account.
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
        if (!is_folder && path != walk.held) {
            if (auto replaced = replace_when_open(path, *entry, walk.owners, walk.file_list);
                !replaced)
                walk.failed(path, replaced.error());
            else if (*replaced)
                ++walk.closed;
            continue;
        }
        if (is_folder && depth < MAX_DEPTH) close_contents(walk, *entry, path, depth + 1);
        if (!win32::opens_to_others(win32::listed_access(*entry), walk.owners)) continue;
        if (auto set =
                win32::set_access_list(*entry, is_folder ? walk.folder_list : walk.file_list);
            set)
            ++walk.closed;
        else
            walk.failed(path, set.error());
    }
}

}  // namespace

void make_new_files_private() {}

Result<std::size_t> make_data_folder_private(const std::filesystem::path& path,
                                             MissingFolder missing_folder,
                                             const std::filesystem::path& held) {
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
    walk.held = held;
    // The files are judged by the lists they have before the folder passes its own on.
    close_contents(walk, *entry, path, 0);
    if (walk.failure) return fail(std::move(*walk.failure));
    // Setting the list again would walk every file inside to pass it on; only an open folder
    // needs it.
    if (!win32::has_access_list(*entry, descriptor->get())) {
        if (auto set = win32::set_access_list(*entry, descriptor->get()); !set)
            return fail(set.error());
        ++walk.closed;
    }
    return walk.closed;
}

Result<std::size_t> make_data_file_private(const std::filesystem::path& path) {
    auto entry = win32::open_entry(path);
    if (!entry) {
        if (entry.error().kind == ErrorKind::NotFound) return std::size_t{0};
        return fail(entry.error());
    }
    auto facts = token_facts();
    if (!facts) return fail(facts.error());
    if (win32::data_entry_refusal(entry->attributes, false, entry->owner, facts->user(),
                                  facts->default_owner()))
        return std::size_t{0};
    auto descriptor = data_descriptor(*facts, false);
    if (!descriptor) return fail(descriptor.error());
    auto replaced =
        replace_when_open(path, *entry, win32::owner_accounts(facts->account), descriptor->get());
    if (!replaced) return fail(replaced.error());
    return std::size_t{*replaced ? 1u : 0u};
}

Result<bool> replace_if_open_to_others(const std::filesystem::path& path) {
    auto entry = win32::open_entry_for(path, READ_CONTROL | FILE_READ_ATTRIBUTES);
    if (!entry) return fail(entry.error());
    if (entry->attributes & FILE_ATTRIBUTE_REPARSE_POINT)
        return fail("the file is a link (reparse point)", ErrorKind::InvalidInput);
    if (entry->attributes & FILE_ATTRIBUTE_DIRECTORY)
        return fail("not a regular file", ErrorKind::InvalidInput);
    auto facts = token_facts();
    if (!facts) return fail(facts.error());
    auto descriptor = data_descriptor(*facts, false);
    if (!descriptor) return fail(descriptor.error());
    return replace_when_open(path, *entry, win32::owner_accounts(facts->account),
                             descriptor->get());
}

}  // namespace tarnwick::platform
