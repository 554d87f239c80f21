// Win32 peer account check: the process that owns the peer's end of the connection, or a
// loopback port's listeners, found in the TCP tables with owning process ids (IPv4 and IPv6),
// and the facts of its token that the owner decision reads.
#include "platform/peer_account.h"

// winsock2.h before windows.h, and windows.h before the other system headers.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <iphlpapi.h>
#include <sddl.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace {

using win32::UniqueHandle;
using Bytes = std::vector<unsigned char>;

// The table may grow between the size query and the read; a few tries are plenty.
constexpr int TABLE_ATTEMPTS = 4;

/// The ends and owner of one row, addresses in IPv6 form.
struct RowFacts {
    std::array<unsigned char, 16> local{};
    std::uint16_t local_port = 0;
    std::array<unsigned char, 16> remote{};
    std::uint16_t remote_port = 0;
    DWORD pid = 0;
};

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

RowFacts row_facts(const MIB_TCPROW_OWNER_PID& row) {
    return {v4_mapped(row.dwLocalAddr), table_port(row.dwLocalPort), v4_mapped(row.dwRemoteAddr),
            table_port(row.dwRemotePort), row.dwOwningPid};
}

RowFacts row_facts(const MIB_TCP6ROW_OWNER_PID& row) {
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

/// The rows of `family`'s table of the given kind.
template <class Table>
std::vector<RowFacts> table_rows(ULONG family, TCP_TABLE_CLASS kind) {
    std::vector<RowFacts> rows;
    const auto block = tcp_table(family, kind);
    if (!block || block->size() < offsetof(Table, table)) return rows;
    const auto* table = reinterpret_cast<const Table*>(block->data());
    const std::size_t room = (block->size() - offsetof(Table, table)) / sizeof(table->table[0]);
    for (std::size_t i = 0; i < table->dwNumEntries && i < room; ++i)
        rows.push_back(row_facts(table->table[i]));
    return rows;
}

/// The owner of the row of `family`'s table whose local end is `own` and remote end `other`.
template <class Table>
std::optional<DWORD> owner_in_table(ULONG family, const TcpEndpoint& own,
                                    const TcpEndpoint& other) {
    const auto own_address = ipv6_form(own.address);
    const auto other_address = ipv6_form(other.address);
    for (const RowFacts& row : table_rows<Table>(family, TCP_TABLE_OWNER_PID_ALL)) {
        if (row.local == own_address && row.local_port == own.port && row.remote == other_address &&
            row.remote_port == other.port)
            return row.pid;
    }
    return std::nullopt;
}

/// The process that owns the peer's socket: its local end is the agent's remote end.
std::optional<DWORD> peer_process_id(const TcpConnection& connection) {
    if (auto pid =
            owner_in_table<MIB_TCPTABLE_OWNER_PID>(AF_INET, connection.remote, connection.local))
        return pid;
    return owner_in_table<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, connection.remote, connection.local);
}

/// The processes listening where a connection to `address`:`port` may arrive.
std::vector<DWORD> listener_pids(std::uint16_t port, const boost::asio::ip::address& address) {
    std::vector<DWORD> pids;
    auto keep = [&](const std::vector<RowFacts>& rows) {
        for (const RowFacts& row : rows) {
            if (row.local_port == port && listener_reaches(row.local, address))
                pids.push_back(row.pid);
        }
    };
    keep(table_rows<MIB_TCPTABLE_OWNER_PID>(AF_INET, TCP_TABLE_OWNER_PID_LISTENER));
    keep(table_rows<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, TCP_TABLE_OWNER_PID_LISTENER));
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
std::optional<WindowsPeerFacts> peer_facts(HANDLE peer_token, std::string agent_user_sid) {
    const auto user = token_information(peer_token, TokenUser);
    const auto groups = token_information(peer_token, TokenGroups);
    if (!user || !groups) return std::nullopt;
    PSID user_sid = reinterpret_cast<const TOKEN_USER*>(user->data())->User.Sid;
    auto user_text = sid_text(user_sid);
    if (!user_text) return std::nullopt;

    WindowsPeerFacts facts;
    facts.peer_user_sid = std::move(*user_text);
    facts.agent_user_sid = std::move(agent_user_sid);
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

/// Whether the open process runs as the device's owner.
bool process_is_owner(HANDLE process) {
    const auto own_token = process_token(::GetCurrentProcess());
    const auto peer_token = process_token(process);
    if (!own_token || !peer_token) return false;
    auto agent_sid = token_user_sid(own_token->get());
    if (!agent_sid) return false;
    const auto facts = peer_facts(peer_token->get(), std::move(*agent_sid));
    return facts && windows_peer_is_owner(*facts);
}

}  // namespace

bool peer_is_device_owner(const TcpConnection& connection) {
    if (connection.local.port == 0 || connection.remote.port == 0 ||
        connection.remote.address.is_unspecified())
        return false;
    const auto pid = peer_process_id(connection);
    if (!pid || *pid == 0) return false;
    UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, *pid));
    if (!process) return false;
    // The open handle keeps the id from being given to another process: asked again, the
    // table must still name it, or the id may have been reused before it was opened.
    if (peer_process_id(connection) != pid) return false;
    return process_is_owner(process.get());
}

ListenerOwner loopback_listener_owner(std::uint16_t port, const boost::asio::ip::address& address,
                                      ListenerRule rule) {
    (void)rule;
    const std::vector<DWORD> pids = listener_pids(port, address);
    if (pids.empty()) return ListenerOwner::None;
    std::vector<UniqueHandle> held;
    for (const DWORD pid : pids) {
        // A listener whose process cannot be named or opened cannot be vouched for.
        if (pid == 0) return ListenerOwner::Other;
        UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
        if (!process || !process_is_owner(process.get())) return ListenerOwner::Other;
        held.push_back(std::move(process));
    }
    // The open handles keep the ids from being given to other processes: asked again, the
    // table must name the same listeners, or an id may have been reused before it was opened.
    return listener_pids(port, address) == pids ? ListenerOwner::Owner : ListenerOwner::Other;
}

std::vector<bool> peers_are_device_owner(std::span<const TcpConnection> connections) {
    std::vector<bool> owners;
    owners.reserve(connections.size());
    for (const TcpConnection& connection : connections)
        owners.push_back(peer_is_device_owner(connection));
    return owners;
}

}  // namespace tarnwick::platform
