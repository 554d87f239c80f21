// Win32 peer account check: the process that owns the peer's end of each connection, or a
// loopback port's listeners, found in the TCP tables with owning process ids and creation times
// (IPv4 and IPv6, read once for all the connections asked about at once), and the facts of its
// token that the owner decision reads.
#include "platform/peer_account.h"

// winsock2.h before windows.h, and windows.h before the other system headers.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>
#include <wtsapi32.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "platform/win32/peer_token.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::UniqueHandle;
using Bytes = std::vector<unsigned char>;

// The table may grow between the size query and the read; a few tries are plenty.
constexpr int TABLE_ATTEMPTS = 4;

std::array<unsigned char, 16> v4_mapped(DWORD address) {
    std::array<unsigned char, 16> out{};
    out[10] = out[11] = 0xFF;
    // The address is in network order: its bytes in memory are the address's bytes.
    std::memcpy(out.data() + 12, &address, 4);
    return out;
}

std::array<unsigned char, 16> v6_bytes(const UCHAR (&address)[16]) {
    std::array<unsigned char, 16> out{};
    std::memcpy(out.data(), address, 16);
    return out;
}

std::uint16_t table_port(DWORD port) {
    return ::ntohs(static_cast<u_short>(port));
}

/// A time the system gives in 100-nanosecond ticks; none for 0, which stands for none.
std::optional<std::uint64_t> known_time(std::uint64_t ticks) {
    if (ticks == 0) return std::nullopt;
    return ticks;
}

/// The facts of a row of either family's table, given its addresses in IPv6 form.
template <class Row>
SocketTableRow row_facts(const Row& row, const std::array<unsigned char, 16>& local,
                         const std::array<unsigned char, 16>& remote, IpFamily table) {
    const auto created = static_cast<std::uint64_t>(row.liCreateTimestamp.QuadPart);
    return {local,           table_port(row.dwLocalPort), remote, table_port(row.dwRemotePort),
            row.dwOwningPid, known_time(created),         table};
}

SocketTableRow row_facts(const MIB_TCPROW_OWNER_MODULE& row) {
    return row_facts(row, v4_mapped(row.dwLocalAddr), v4_mapped(row.dwRemoteAddr), IpFamily::V4);
}

SocketTableRow row_facts(const MIB_TCP6ROW_OWNER_MODULE& row) {
    return row_facts(row, v6_bytes(row.ucLocalAddr), v6_bytes(row.ucRemoteAddr), IpFamily::V6);
}

/// One TCP table with owning processes and creation times, as the block the system fills; none
/// on failure.
std::optional<Bytes> tcp_table(ULONG family, TCP_TABLE_CLASS kind) {
    Bytes block;
    DWORD size = 0;
    for (int attempt = 0; attempt < TABLE_ATTEMPTS; ++attempt) {
        const DWORD rc = ::GetExtendedTcpTable(block.empty() ? nullptr : block.data(), &size, FALSE,
                                               family, kind, 0);
        if (rc == NO_ERROR) return block;
        if (rc != ERROR_INSUFFICIENT_BUFFER || size == 0) return std::nullopt;
        block.assign(size, 0);
    }
    return std::nullopt;
}

/// Appends the rows of `family`'s table of the given kind to `rows`.
template <class Table>
void append_rows(ULONG family, TCP_TABLE_CLASS kind, std::vector<SocketTableRow>& rows) {
    const auto block = tcp_table(family, kind);
    if (!block || block->size() < offsetof(Table, table)) return;
    const auto* table = reinterpret_cast<const Table*>(block->data());
    const std::size_t room = (block->size() - offsetof(Table, table)) / sizeof(table->table[0]);
    for (std::size_t i = 0; i < table->dwNumEntries && i < room; ++i)
        rows.push_back(row_facts(table->table[i]));
}

/// The rows of the IPv4 and the IPv6 table of the given kind (a TCP_TABLE_OWNER_MODULE_*
/// class, the ones that tell when each socket was made), read once.
std::vector<SocketTableRow> tcp_rows(TCP_TABLE_CLASS kind) {
    std::vector<SocketTableRow> rows;
    append_rows<MIB_TCPTABLE_OWNER_MODULE>(AF_INET, kind, rows);
    append_rows<MIB_TCP6TABLE_OWNER_MODULE>(AF_INET6, kind, rows);
    return rows;
}

/// When the open process started, in 100-nanosecond ticks since 1601; none when unknown.
std::optional<std::uint64_t> process_start(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!::GetProcessTimes(process, &created, &exited, &kernel, &user)) return std::nullopt;
    return known_time((static_cast<std::uint64_t>(created.dwHighDateTime) << 32) |
                      created.dwLowDateTime);
}

std::optional<Bytes> token_information(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    DWORD size = 0;
    ::GetTokenInformation(token, what, nullptr, 0, &size);
    if (size == 0) return std::nullopt;
    Bytes block(size);
    if (!::GetTokenInformation(token, what, block.data(), size, &size)) return std::nullopt;
    return block;
}

std::optional<UniqueHandle> process_token(HANDLE process) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
    return UniqueHandle(raw);
}

std::optional<std::string> sid_text(PSID sid) {
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return std::nullopt;
    std::string out = win32::to_utf8(text);
    ::LocalFree(text);
    return out;
}

/// A well-known SID in a buffer of its own.
Bytes well_known_sid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    Bytes sid(size);
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

/// The user SID of a token, as text.
std::optional<std::string> token_user_sid(HANDLE token) {
    const auto user = token_information(token, TokenUser);
    if (!user) return std::nullopt;
    return sid_text(reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid);
}

/// The integrity level of a token: the last relative id of its mandatory label's SID.
std::optional<std::uint32_t> token_integrity(HANDLE token) {
    const auto label = token_information(token, TokenIntegrityLevel);
    if (!label) return std::nullopt;
    PSID sid = reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(label->data())->Label.Sid;
    if (!sid || !::IsValidSid(sid)) return std::nullopt;
    const UCHAR count = *::GetSidSubAuthorityCount(sid);
    if (count == 0) return std::nullopt;
    return static_cast<std::uint32_t>(*::GetSidSubAuthority(sid, count - 1u));
}

/// A token's yes-or-no information of the class `what`, given as a DWORD.
std::optional<bool> token_flag(HANDLE token, TOKEN_INFORMATION_CLASS what) {
    DWORD value = 0;
    DWORD size = 0;
    if (!::GetTokenInformation(token, what, &value, sizeof value, &size)) return std::nullopt;
    return value != 0;
}

/// Whether a token holds restricting SIDs, as IsTokenRestricted tells, but with a failure to
/// read told apart from no.
std::optional<bool> token_restricted(HANDLE token) {
    const auto restricting = token_information(token, TokenRestrictedSids);
    if (!restricting || restricting->size() < sizeof(DWORD)) return std::nullopt;
    return reinterpret_cast<const TOKEN_GROUPS*>(restricting->data())->GroupCount != 0;
}

/// Who counts as the owner for one check: the agent's user, the console's user where the rule
/// lets it count, and the rule.
struct OwnerTerms {
    std::string agent_user_sid;
    std::string console_user_sid;
    ListenerRule rule = ListenerRule::DeviceOwner;
};

/// Whether the open process runs as the device's owner on `terms`.
bool process_is_owner(HANDLE process, const OwnerTerms& terms) {
    const auto peer_token = process_token(process);
    if (!peer_token) return false;
    auto facts = win32::token_peer_facts(peer_token->get(), terms.agent_user_sid);
    if (!facts) return false;
    facts->console_user_sid = terms.console_user_sid;
    return windows_peer_is_owner(*facts, terms.rule);
}

/// The user SID of the agent's own token, as text.
std::optional<std::string> agent_user_sid() {
    const auto own_token = process_token(::GetCurrentProcess());
    if (!own_token) return std::nullopt;
    return token_user_sid(own_token->get());
}

/// What the owner terms of a check need, read once for it: the agent's user, and the
/// console's under DeviceOwnerOrConsoleUser. None when the agent's own user cannot be read.
std::optional<OwnerTerms> owner_terms(ListenerRule rule) {
    auto agent = agent_user_sid();
    if (!agent) return std::nullopt;
    OwnerTerms terms{std::move(*agent), {}, rule};
    if (rule == ListenerRule::DeviceOwnerOrConsoleUser)
        terms.console_user_sid = win32::console_user_sid().value_or("");
    return terms;
}

/// The process of each pid, opened and judged once however many rows name it.
class ProcessJudge {
  public:
    explicit ProcessJudge(OwnerTerms terms) : terms_(std::move(terms)) {}

    /// Whether the socket of `row` belongs to a process that runs as the device's owner: the
    /// process now known by the row's id made it (it started before the socket was made; a
    /// process that took the id of an exited maker did not), and runs as the owner. The
    /// process stays open while the judge lives, so its id cannot pass to another meanwhile.
    bool owns(const SocketTableRow& row) {
        if (row.pid == 0) return false;
        auto [it, added] = judged_.try_emplace(row.pid);
        Judged& process = it->second;
        if (added) {
            process.handle.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, row.pid));
            if (process.handle) {
                process.started = process_start(process.handle.get());
                process.owner = process_is_owner(process.handle.get(), terms_);
            }
        }
        return process.owner && socket_created_after_process(row.created, process.started);
    }

  private:
    struct Judged {
        UniqueHandle handle;
        std::optional<std::uint64_t> started;
        bool owner = false;
    };
    OwnerTerms terms_;
    std::map<DWORD, Judged> judged_;
};

}  // namespace

namespace win32 {

std::optional<WindowsPeerFacts> token_peer_facts(HANDLE peer_token,
                                                 const std::string& agent_user_sid) {
    const auto user = token_information(peer_token, TokenUser);
    const auto groups = token_information(peer_token, TokenGroups);
    if (!user || !groups) return std::nullopt;
    PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
    auto user_text = sid_text(user_sid);
    if (!user_text) return std::nullopt;

    WindowsPeerFacts facts;
    facts.peer_user_sid = std::move(*user_text);
    facts.agent_user_sid = agent_user_sid;
    facts.peer_integrity = token_integrity(peer_token);
    // What cannot be told of the sandbox counts against the owner.
    facts.peer_in_app_container = token_flag(peer_token, TokenIsAppContainer).value_or(true);
    facts.peer_restricted = token_restricted(peer_token).value_or(true);
    Bytes system = well_known_sid(WinLocalSystemSid);
    facts.peer_is_local_system = !system.empty() && ::EqualSid(user_sid, system.data());
    Bytes admins = well_known_sid(WinBuiltinAdministratorsSid);
    const auto* list = reinterpret_cast<const TOKEN_GROUPS*>(groups->data());
    for (DWORD i = 0; !admins.empty() && i < list->GroupCount; ++i) {
        if (::EqualSid(list->Groups[i].Sid, admins.data())) {
            facts.peer_administrators_attributes = list->Groups[i].Attributes;
            break;
        }
    }
    return facts;
}

namespace {

using QuerySessionFn = BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*);
using FreeMemoryFn = void(WINAPI*)(PVOID);

/// The two session functions of wtsapi32.dll, loaded from the system folder on first use and
/// kept for the process's life; none when the system has no such library.
struct SessionApi {
    QuerySessionFn query = nullptr;
    FreeMemoryFn free = nullptr;
};

const std::optional<SessionApi>& session_api() {
    static const std::optional<SessionApi> api = []() -> std::optional<SessionApi> {
        HMODULE library = ::LoadLibraryExW(L"wtsapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr) return std::nullopt;
        SessionApi found;
        found.query = reinterpret_cast<QuerySessionFn>(
            reinterpret_cast<void*>(::GetProcAddress(library, "WTSQuerySessionInformationW")));
        found.free = reinterpret_cast<FreeMemoryFn>(
            reinterpret_cast<void*>(::GetProcAddress(library, "WTSFreeMemory")));
        if (found.query == nullptr || found.free == nullptr) return std::nullopt;
        return found;
    }();
    return api;
}

/// One text of the session's information; none when it cannot be read.
std::optional<std::wstring> session_text(const SessionApi& api, DWORD session,
                                         WTS_INFO_CLASS what) {
    LPWSTR text = nullptr;
    DWORD bytes = 0;
    if (!api.query(WTS_CURRENT_SERVER_HANDLE, session, what, &text, &bytes) || text == nullptr)
        return std::nullopt;
    std::wstring out(text);
    api.free(text);
    return out;
}

}  // namespace

std::optional<std::string> console_user_sid() {
    const DWORD session = ::WTSGetActiveConsoleSessionId();
    const auto& api = session_api();
    if (session == 0xFFFFFFFF || !api) return std::nullopt;
    const auto user = session_text(*api, session, WTSUserName);
    if (!user || user->empty()) return std::nullopt;
    const auto domain = session_text(*api, session, WTSDomainName);
    const std::wstring account = domain && !domain->empty() ? *domain + L"\\" + *user : *user;

    DWORD sid_size = 0;
    DWORD domain_size = 0;
    SID_NAME_USE use{};
    ::LookupAccountNameW(nullptr, account.c_str(), nullptr, &sid_size, nullptr, &domain_size, &use);
    if (sid_size == 0) return std::nullopt;
    Bytes sid(sid_size);
    std::wstring found_domain(domain_size, L'\0');
    if (!::LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sid_size, found_domain.data(),
                              &domain_size, &use) ||
        use != SidTypeUser)
        return std::nullopt;
    return sid_text(sid.data());
}

}  // namespace win32

std::vector<PeerAccount> peer_accounts(std::span<const TcpConnection> connections) {
    std::vector<PeerAccount> accounts(connections.size(), PeerAccount::Unknown);
    if (connections.empty()) return accounts;
    const auto rows = tcp_rows(TCP_TABLE_OWNER_MODULE_ALL);
    const auto found = peer_socket_rows(connections, rows);
    if (std::none_of(found.begin(), found.end(), [](const auto& row) { return row.has_value(); }))
        return accounts;
    auto terms = owner_terms(ListenerRule::DeviceOwner);
    std::optional<ProcessJudge> judge;
    if (terms) judge.emplace(std::move(*terms));
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (!found[i]) continue;
        accounts[i] =
            judge && judge->owns(rows[*found[i]]) ? PeerAccount::Owner : PeerAccount::Other;
    }
    return accounts;
}

ListenerOwner loopback_listener_owner(std::uint16_t port, const boost::asio::ip::address& address,
                                      ListenerRule rule) {
    const auto rows = tcp_rows(TCP_TABLE_OWNER_MODULE_LISTENER);
    const auto found = windows_listener_rows(rows, port, address);
    if (found.empty()) return ListenerOwner::None;
    auto terms = owner_terms(rule);
    if (!terms) return ListenerOwner::Other;
    ProcessJudge judge(std::move(*terms));
    for (const std::size_t row : found) {
        // A listener whose process cannot be named, opened or matched to it cannot be vouched
        // for.
        if (!judge.owns(rows[row])) return ListenerOwner::Other;
    }
    return ListenerOwner::Owner;
}

}  // namespace tarnwick::platform
