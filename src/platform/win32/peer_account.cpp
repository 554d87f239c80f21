// Win32 peer account check: the process that owns the peer's end of each connection, or a
// loopback port's listeners, found in the TCP tables with owning process ids (IPv4 and IPv6,
// read once for all the connections asked about at once), and the facts of its token that
// the owner decision reads.
#include "platform/peer_account.h"

// winsock2.h before windows.h, and windows.h before the other system headers.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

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

SocketTableRow row_facts(const MIB_TCPROW_OWNER_PID& row) {
    return {v4_mapped(row.dwLocalAddr), table_port(row.dwLocalPort), v4_mapped(row.dwRemoteAddr),
            table_port(row.dwRemotePort), row.dwOwningPid};
}

SocketTableRow row_facts(const MIB_TCP6ROW_OWNER_PID& row) {
    return {v6_bytes(row.ucLocalAddr), table_port(row.dwLocalPort), v6_bytes(row.ucRemoteAddr),
            table_port(row.dwRemotePort), row.dwOwningPid};
}

/// One TCP table with owning process ids, as the block the system fills; none on failure.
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

/// The rows of the IPv4 and the IPv6 table of the given kind, read once.
std::vector<SocketTableRow> tcp_rows(TCP_TABLE_CLASS kind) {
    std::vector<SocketTableRow> rows;
    append_rows<MIB_TCPTABLE_OWNER_PID>(AF_INET, kind, rows);
    append_rows<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, kind, rows);
    return rows;
}

/// The processes of `rows` listening where a connection to `address`:`port` may arrive.
std::vector<DWORD> listener_pids(const std::vector<SocketTableRow>& rows, std::uint16_t port,
                                 const boost::asio::ip::address& address) {
    std::vector<DWORD> pids;
    for (const SocketTableRow& row : rows) {
        if (row.local_port == port && listener_reaches(row.local, address)) pids.push_back(row.pid);
    }
    return pids;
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

/// What the decision reads of the peer's token; none when the token cannot be read.
std::optional<WindowsPeerFacts> peer_facts(HANDLE peer_token, const std::string& agent_user_sid) {
    const auto user = token_information(peer_token, TokenUser);
    const auto groups = token_information(peer_token, TokenGroups);
    if (!user || !groups) return std::nullopt;
    PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
    auto user_text = sid_text(user_sid);
    if (!user_text) return std::nullopt;

    WindowsPeerFacts facts;
    facts.peer_user_sid = std::move(*user_text);
    facts.agent_user_sid = agent_user_sid;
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

/// Whether the open process runs as the device's owner, the agent's user being
/// `agent_user_sid`.
bool process_is_owner(HANDLE process, const std::string& agent_user_sid) {
    const auto peer_token = process_token(process);
    if (!peer_token) return false;
    const auto facts = peer_facts(peer_token->get(), agent_user_sid);
    return facts && windows_peer_is_owner(*facts);
}

/// The user SID of the agent's own token, as text.
std::optional<std::string> agent_user_sid() {
    const auto own_token = process_token(::GetCurrentProcess());
    if (!own_token) return std::nullopt;
    return token_user_sid(own_token->get());
}

/// The process of each pid, opened and judged once however many rows name it.
class ProcessJudge {
  public:
    explicit ProcessJudge(std::string agent_user_sid) : agent_(std::move(agent_user_sid)) {}

    /// Whether the process `pid` runs as the device's owner; its handle stays open, which
    /// keeps the id from being given to another process while the judge lives.
    bool owner(DWORD pid) {
        auto [it, added] = judged_.try_emplace(pid);
        if (added) {
            it->second.handle.reset(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
            it->second.owner =
                it->second.handle && process_is_owner(it->second.handle.get(), agent_);
        }
        return it->second.owner;
    }

  private:
    struct Judged {
        UniqueHandle handle;
        bool owner = false;
    };
    std::string agent_;
    std::map<DWORD, Judged> judged_;
};

}  // namespace

bool peer_is_device_owner(const TcpConnection& connection) {
    return peers_are_device_owner(std::span(&connection, 1)).front();
}

std::vector<bool> peers_are_device_owner(std::span<const TcpConnection> connections) {
    std::vector<bool> owners(connections.size(), false);
    if (connections.empty()) return owners;
    const auto rows = tcp_rows(TCP_TABLE_OWNER_PID_ALL);
    const auto found = peer_socket_rows(connections, rows);
    if (std::none_of(found.begin(), found.end(), [](const auto& row) { return row.has_value(); }))
        return owners;
    auto agent = agent_user_sid();
    if (!agent) return owners;
    ProcessJudge judge(std::move(*agent));
    for (std::size_t i = 0; i < connections.size(); ++i)
        owners[i] = found[i] && judge.owner(rows[*found[i]].pid);
    // The open handles keep the ids from being given to other processes: read again, the
    // tables must still name the same processes, or an id may have been reused before it was
    // opened.
    const auto again_rows = tcp_rows(TCP_TABLE_OWNER_PID_ALL);
    const auto again = peer_socket_rows(connections, again_rows);
    for (std::size_t i = 0; i < connections.size(); ++i) {
        if (owners[i] && (!again[i] || again_rows[*again[i]].pid != rows[*found[i]].pid))
            owners[i] = false;
    }
    return owners;
}

ListenerOwner loopback_listener_owner(std::uint16_t port, const boost::asio::ip::address& address,
                                      ListenerRule rule) {
    (void)rule;
    const std::vector<DWORD> pids =
        listener_pids(tcp_rows(TCP_TABLE_OWNER_PID_LISTENER), port, address);
    if (pids.empty()) return ListenerOwner::None;
    auto agent = agent_user_sid();
    if (!agent) return ListenerOwner::Other;
    ProcessJudge judge(std::move(*agent));
    for (const DWORD pid : pids) {
        // A listener whose process cannot be named or opened cannot be vouched for.
        if (pid == 0 || !judge.owner(pid)) return ListenerOwner::Other;
    }
    // The open handles keep the ids from being given to other processes: asked again, the
    // table must name the same listeners, or an id may have been reused before it was opened.
    return listener_pids(tcp_rows(TCP_TABLE_OWNER_PID_LISTENER), port, address) == pids
               ? ListenerOwner::Owner
               : ListenerOwner::Other;
}

}  // namespace tarnwick::platform
