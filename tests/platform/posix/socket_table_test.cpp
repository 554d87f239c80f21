// The kernel's TCP socket tables: the owner of a socket is found by both of its ends, in IPv4,
// IPv6 and IPv4-mapped form, never from a socket that no process holds; and the real check
// tells another account's connection from this account's.
#include "platform/posix/socket_table.h"
#include "platform/posix/sock_diag.h"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "support/other_account.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TcpEndpoint end(const char* address, std::uint16_t port) {
    return {asio::ip::make_address(address), port};
}

// Rows as a little-endian machine prints them. The peer is 127.0.0.1:40000 (9C40) or
// [::1]:40000, the listener 127.0.0.1:8080 (1F90) or [::1]:8080.
const char* HEADING =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";
const char* LISTENER =
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "111 1 0000000000000000 100 0 0 10 0\n";
const char* SERVER_SIDE =
    "   1: 0100007F:1F90 0100007F:9C40 01 00000000:00000000 00:00000000 00000000  1000        0 "
    "222 1 0000000000000000 20 4 30 10 -1\n";
const char* TIME_WAIT =
    "   2: 0100007F:9C40 0100007F:1F90 06 00000000:00000000 03:0000156A 00000000     0        0 "
    "0 3 0000000000000000\n";
const char* PEER_SIDE =
    "   3: 0100007F:9C40 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 "
    "333 1 0000000000000000 20 4 30 10 -1\n";
const char* PEER_SIDE_V6 =
    "   0: 00000000000000000000000001000000:9C40 00000000000000000000000001000000:1F90 01 "
    "00000000:00000000 00:00000000 00000000 65533        0 444 1 0000000000000000 20 4 30 10 -1\n";
const char* PEER_SIDE_MAPPED =
    "   1: 0000000000000000FFFF00000100007F:9C40 0000000000000000FFFF00000100007F:1F90 01 "
    "00000000:00000000 00:00000000 00000000 65532        0 555 1 0000000000000000 20 4 30 10 -1\n";

TEST(SocketTable, TheOwnerOfTheSocketWithBothEnds) {
    struct Case {
        const char* name;
        std::string table;
        TcpEndpoint own;
        TcpEndpoint far;
        std::optional<uid_t> owner;
    };
    const std::string v4 = std::string(HEADING) + LISTENER + SERVER_SIDE + TIME_WAIT + PEER_SIDE;
    const std::string v6 = std::string(HEADING) + PEER_SIDE_V6 + PEER_SIDE_MAPPED;
    const Case cases[] = {
        {"IPv4 peer", v4, end("127.0.0.1", 40000), end("127.0.0.1", 8080), 65534},
        {"the server's own socket is the other way round", v4, end("127.0.0.1", 8080),
         end("127.0.0.1", 40000), 1000},
        {"IPv4 peer as a dual-stack listener sees it", v4, end("::ffff:127.0.0.1", 40000),
         end("::ffff:127.0.0.1", 8080), 65534},
        {"IPv6 peer", v6, end("::1", 40000), end("::1", 8080), 65533},
        {"IPv6 socket on mapped addresses", v6, end("127.0.0.1", 40000), end("127.0.0.1", 8080),
         65532},
        {"another port", v4, end("127.0.0.1", 40001), end("127.0.0.1", 8080), std::nullopt},
        {"another address", v4, end("127.0.0.2", 40000), end("127.0.0.1", 8080), std::nullopt},
        {"only a socket that no process holds", std::string(HEADING) + TIME_WAIT,
         end("127.0.0.1", 40000), end("127.0.0.1", 8080), std::nullopt},
        {"lines that do not parse",
         "   3: 0100007F:9C40 0100007F:1F90\n   3: 0100007F 0100007F:1F90 01 0:0 0:0 0 7 0 1\n"
         "   3: 0100007F:9C40 0100007F:1F90 01 0:0 0:0 0 x 0 1\n",
         end("127.0.0.1", 40000), end("127.0.0.1", 8080), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream table(c.table);
        EXPECT_EQ(posix::socket_owner_in_table(table, c.own, c.far), c.owner);
    }
}

TEST(SocketTable, TheOwnersOfTheListenersALoopbackConnectionMayReach) {
    // Listeners on port 8080 (1F90): 127.0.0.1, 0.0.0.0, [::], [::1], [::ffff:127.0.0.1],
    // 127.0.0.2, and a connection (not a listener) on the same port.
    const std::string v4 = std::string(HEADING) + LISTENER + SERVER_SIDE +
                           "   4: 00000000:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                           "00000000  1001        0 666 1 0000000000000000 100 0 0 10 0\n"
                           "   5: 0200007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 "
                           "00000000  1002        0 777 1 0000000000000000 100 0 0 10 0\n"
                           "   6: 0100007F:1F91 00000000:0000 0A 00000000:00000000 00:00000000 "
                           "00000000  1003        0 888 1 0000000000000000 100 0 0 10 0\n";
    const std::string v6 =
        std::string(HEADING) +
        "   0: 00000000000000000000000000000000:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1004        0 999 1 0000000000000000 100 0 0 10 "
        "0\n"
        "   1: 00000000000000000000000001000000:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1005        0 1000 1 0000000000000000 100 0 0 10 "
        "0\n"
        "   2: 0000000000000000FFFF00000100007F:1F90 00000000000000000000000000000000:0000 0A "
        "00000000:00000000 00:00000000 00000000  1006        0 1001 1 0000000000000000 100 0 0 10 "
        "0\n";
    struct Case {
        const char* name;
        const std::string& table;
        std::uint16_t port;
        const char* target;
        std::vector<uid_t> owners;
    };
    const Case cases[] = {
        {"IPv4: the loopback address and every address", v4, 8080, "127.0.0.1", {0, 1001}},
        // Whether the wildcard is IPv6-only the table does not show: it counts.
        {"IPv6 table, IPv4 target: every address and the mapped one",
         v6,
         8080,
         "127.0.0.1",
         {1004, 1006}},
        {"IPv6 target: ::1 and every IPv6 address", v6, 8080, "::1", {1004, 1005}},
        {"IPv4 listeners never take ::1", v4, 8080, "::1", {}},
        {"another port", v4, 8082, "127.0.0.1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream table(c.table);
        EXPECT_EQ(posix::listener_owners_in_table(table, c.port, asio::ip::make_address(c.target)),
                  c.owners);
    }
}

TEST(PeerAccount, AListenerOfAnotherAccountIsNotTheOwners) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to listen as another account";
    asio::io_context io;
    tcp::acceptor own(io, {asio::ip::address_v4::loopback(), 0});
    EXPECT_EQ(loopback_listener_owner(own.local_endpoint().port()), ListenerOwner::Owner);
    // A port taken and let go: nobody listens there now.
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    const auto free_port = probe.local_endpoint().port();
    probe.close();
    EXPECT_EQ(loopback_listener_owner(free_port), ListenerOwner::None);
    test::ListenerAs other(test::NOBODY_UID, free_port);
    ASSERT_TRUE(other.listening());
    EXPECT_EQ(loopback_listener_owner(free_port), ListenerOwner::Other);
}

/// Accepts one connection on `family`'s loopback address and answers "owner" or "other" as the
/// check judges its peer.
std::string judged_as(std::optional<uid_t> uid, test::Loopback family = test::Loopback::V4) {
    asio::io_context io;
    tcp::acceptor acceptor(
        io, {family == test::Loopback::V6 ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback()),
             0});
    std::thread server([&] {
        tcp::socket socket(io);
        boost::system::error_code ec;
        acceptor.accept(socket, ec);
        if (ec) return;
        const auto local = socket.local_endpoint(ec);
        const auto remote = socket.remote_endpoint(ec);
        const bool owner = peer_is_device_owner(
            {{local.address(), local.port()}, {remote.address(), remote.port()}});
        asio::write(socket, asio::buffer(std::string(owner ? "owner" : "other")), ec);
    });
    const std::string answer = test::exchange_as(uid, acceptor.local_endpoint().port(), "?",
                                                 std::chrono::seconds(10), family);
    server.join();
    return answer;
}

TEST(PeerAccount, AnotherAccountsConnectionIsNotTheOwners) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to connect as another account";
    for (const auto family : {test::Loopback::V4, test::Loopback::V6}) {
        SCOPED_TRACE(family == test::Loopback::V6 ? "::1" : "127.0.0.1");
        EXPECT_EQ(judged_as(std::nullopt, family), "owner");
        EXPECT_EQ(judged_as(test::NOBODY_UID, family), "other");
    }
}

TEST(PeerAccount, TheKernelIsAskedForTheOneSocketAmongThousands) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to connect as another account";
    // Many connections of the owner's, the one asked about among them another account's: the
    // answer is about that socket alone, whatever the tables hold besides.
    asio::io_context io;
    tcp::acceptor crowd(io, {asio::ip::address_v4::loopback(), 0});
    std::vector<tcp::socket> clients, servers;
    for (int i = 0; i < 2000; ++i) {
        clients.emplace_back(io).connect(crowd.local_endpoint());
        servers.push_back(crowd.accept());
    }
    EXPECT_EQ(judged_as(test::NOBODY_UID), "other");
    EXPECT_EQ(judged_as(std::nullopt), "owner");
    const auto local = servers[1234].local_endpoint();
    const auto remote = servers[1234].remote_endpoint();
    const auto uid = posix::diag_socket_owner({remote.address(), remote.port()},
                                              {local.address(), local.port()});
    ASSERT_TRUE(uid) << uid.error();
    EXPECT_EQ(*uid, std::optional<uid_t>(::geteuid()));
}

}  // namespace
}  // namespace tarnwick::platform
