// Reading the kernel's TCP socket tables. A row reads
//   sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode …
// where an address is the in-memory words of the socket address printed as hexadecimal
// numbers (one word for IPv4, four for IPv6) and a port is a hexadecimal number.
#include "platform/posix/socket_table.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

namespace tarnwick::platform::posix {

namespace {

// The columns of a row.
constexpr int LOCAL_COLUMN = 1;
constexpr int REMOTE_COLUMN = 2;
constexpr int STATE_COLUMN = 3;
constexpr int UID_COLUMN = 7;
constexpr int INODE_COLUMN = 9;
constexpr int COLUMNS_READ = INODE_COLUMN + 1;

struct TableEnd {
    std::array<unsigned char, 16> address{};
    std::uint16_t port = 0;
    // The table's family: /proc/net/tcp holds IPv4 sockets, /proc/net/tcp6 IPv6 ones.
    IpFamily family = IpFamily::V4;
};

template <class T>
std::optional<T> parse_number(std::string_view text, int base) {
    T value{};
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "0100007F:1F90" or 32 hexadecimal digits, ":" and the port.
std::optional<TableEnd> parse_end(std::string_view text) {
    const auto colon = text.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view words = text.substr(0, colon);
    if (words.size() != 8 && words.size() != 32) return std::nullopt;
    const auto port = parse_number<std::uint16_t>(text.substr(colon + 1), 16);
    if (!port) return std::nullopt;
    TableEnd end;
    end.port = *port;
    // An IPv4 address takes the last four bytes of its mapped form.
    std::size_t at = 0;
    if (words.size() == 8) {
        end.address[10] = end.address[11] = 0xFF;
        at = 12;
    } else {
        end.family = IpFamily::V6;
    }
    for (std::size_t i = 0; i < words.size(); i += 8, at += 4) {
        const auto word = parse_number<std::uint32_t>(words.substr(i, 8), 16);
        if (!word) return std::nullopt;
        // The kernel prints each word of the address as it lies in memory.
        std::memcpy(end.address.data() + at, &*word, 4);
    }
    return end;
}

bool same_end(const TableEnd& row, const TcpEndpoint& end) {
    return row.port == end.port && row.address == ipv6_form(end.address);
}

// The kernel's number for a listening socket.
constexpr std::string_view LISTEN_STATE = "0A";

// The columns of one row, up to the inode; false for the heading or a short line.
bool split_row(std::string_view line, std::string_view (&columns)[COLUMNS_READ]) {
    int count = 0;
    while (count < COLUMNS_READ) {
        const auto start = line.find_first_not_of(' ');
        if (start == std::string_view::npos) break;
        line.remove_prefix(start);
        const auto stop = std::min(line.find(' '), line.size());
        columns[count++] = line.substr(0, stop);
        line.remove_prefix(stop);
    }
    return count == COLUMNS_READ;
}

// The owner of a row's socket; none for a socket that no process holds.
std::optional<uid_t> row_owner(const std::string_view (&columns)[COLUMNS_READ]) {
    const auto inode = parse_number<std::uint64_t>(columns[INODE_COLUMN], 10);
    if (!inode || *inode == 0) return std::nullopt;
    return parse_number<uid_t>(columns[UID_COLUMN], 10);
}

}  // namespace

std::optional<uid_t> socket_owner_in_table(std::istream& table, const TcpEndpoint& own,
                                           const TcpEndpoint& far) {
    std::string line;
    while (std::getline(table, line)) {
        std::string_view columns[COLUMNS_READ];
        if (!split_row(line, columns)) continue;
        const auto local = parse_end(columns[LOCAL_COLUMN]);
        const auto remote = parse_end(columns[REMOTE_COLUMN]);
        if (!local || !remote || !same_end(*local, own) || !same_end(*remote, far)) continue;
        if (const auto uid = row_owner(columns)) return uid;
    }
    return std::nullopt;
}

std::vector<uid_t> listener_owners_in_table(std::istream& table, std::uint16_t port,
                                            const boost::asio::ip::address& address) {
    std::vector<uid_t> owners;
    std::string line;
    while (std::getline(table, line)) {
        std::string_view columns[COLUMNS_READ];
        if (!split_row(line, columns) || columns[STATE_COLUMN] != LISTEN_STATE) continue;
        const auto local = parse_end(columns[LOCAL_COLUMN]);
        if (!local || local->port != port) continue;
        // The text does not show an IPv6 socket's IPV6_V6ONLY option.
        const ListeningSocket socket{local->address, local->family, V6Only::Unknown};
        if (!listener_counts(listener_reach(socket, address))) continue;
        if (const auto uid = row_owner(columns)) owners.push_back(*uid);
    }
    return owners;
}

}  // namespace tarnwick::platform::posix
