// The peer account check: the Windows owner decision from plain facts, and the real check on
// connections this process makes to itself (the owner's own account), to a closed one and to
// one that does not exist, and on the listeners of a loopback port.
#include "platform/peer_account.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "support/wine.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

TEST(WindowsPeerOwner, OwnUserSystemAndAdministratorsOnly) {
    const std::string agent = "S-1-5-21-1-2-3-1001";
    const std::string other = "S-1-5-21-1-2-3-1002";
    struct Case {
        const char* name;
        std::string peer;
        bool system;
        std::optional<std::uint32_t> admins;
        std::string agent;
        bool owner;
    };
    // The attributes of an elevated administrator's group and of one before elevation.
    constexpr std::uint32_t ELEVATED = 0x7 | 0x8;  // mandatory, enabled by default, enabled, owner
    constexpr std::uint32_t FILTERED = TOKEN_GROUP_USE_FOR_DENY_ONLY;
    const Case cases[] = {
        {"the agent's own user", agent, false, std::nullopt, agent, true},
        {"LocalSystem", "S-1-5-18", true, std::nullopt, agent, true},
        {"LocalSystem peer of an agent running as SYSTEM", "S-1-5-18", true, ELEVATED, "S-1-5-18",
         true},
        {"administrator, elevated", other, false, ELEVATED, agent, true},
        {"administrator, deny-only", other, false, FILTERED, agent, true},
        {"standard user", other, false, std::nullopt, agent, false},
        {"standard user of an agent running as SYSTEM", other, false, std::nullopt, "S-1-5-18",
         false},
        {"administrators group neither enabled nor deny-only", other, false, 0x1u, agent, false},
        {"unknown SIDs never match", "", false, std::nullopt, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_peer_is_owner({.peer_user_sid = c.peer,
                                         .peer_is_local_system = c.system,
                                         .peer_administrators_attributes = c.admins,
                                         .agent_user_sid = c.agent,
                                         .peer_integrity = TOKEN_INTEGRITY_MEDIUM}),
                  c.owner);
    }
}

TEST(WindowsPeerOwner, SandboxedTokensOfTheOwnerAreNotTheOwner) {
    const std::string agent = "S-1-5-21-1-2-3-1001";
    const std::string admin = "S-1-5-21-1-2-3-1002";
    constexpr std::uint32_t LOW = 0x1000;
    constexpr std::uint32_t MEDIUM_PLUS = 0x2100;
    constexpr std::uint32_t HIGH = 0x3000;
    constexpr std::uint32_t SYSTEM = 0x4000;
    constexpr std::uint32_t ELEVATED = 0xF;
    constexpr std::uint32_t FILTERED = TOKEN_GROUP_USE_FOR_DENY_ONLY;
    struct Case {
        const char* name;
        std::string peer;
        bool system;
        std::optional<std::uint32_t> admins;
        std::optional<std::uint32_t> integrity;
        bool app_container;
        bool restricted;
        bool owner;
    };
    const Case cases[] = {
        {"the agent's own user at medium integrity",
         agent,
         false,
         {},
         TOKEN_INTEGRITY_MEDIUM,
         false,
         false,
         true},
        {"the agent's own user at medium-plus integrity",
         agent,
         false,
         {},
         MEDIUM_PLUS,
         false,
         false,
         true},
        {"an elevated administrator at high integrity", admin, false, ELEVATED, HIGH, false, false,
         true},
        {"LocalSystem at system integrity", "S-1-5-18", true, ELEVATED, SYSTEM, false, false, true},
        {"the agent's own user at low integrity", agent, false, {}, LOW, false, false, false},
        {"an administrator before elevation at low integrity", admin, false, FILTERED, LOW, false,
         false, false},
        {"an elevated administrator's token lowered to low integrity", admin, false, ELEVATED, LOW,
         false, false, false},
        {"just below medium", agent, false, {}, TOKEN_INTEGRITY_MEDIUM - 1, false, false, false},
        {"integrity unknown", agent, false, {}, std::nullopt, false, false, false},
        {"an AppContainer of the agent's own user",
         agent,
         false,
         {},
         TOKEN_INTEGRITY_MEDIUM,
         true,
         false,
         false},
        {"an AppContainer of an administrator", admin, false, FILTERED, TOKEN_INTEGRITY_MEDIUM,
         true, false, false},
        {"a restricted token of the agent's own user",
         agent,
         false,
         {},
         TOKEN_INTEGRITY_MEDIUM,
         false,
         true,
         false},
        {"a restricted token of an elevated administrator", admin, false, ELEVATED, HIGH, false,
         true, false},
        {"a restricted LocalSystem token", "S-1-5-18", true, ELEVATED, SYSTEM, false, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_peer_is_owner({.peer_user_sid = c.peer,
                                         .peer_is_local_system = c.system,
                                         .peer_administrators_attributes = c.admins,
                                         .agent_user_sid = agent,
                                         .peer_integrity = c.integrity,
                                         .peer_in_app_container = c.app_container,
                                         .peer_restricted = c.restricted}),
                  c.owner);
    }
}

TEST(PeerAccount, IPv4AddressesCompareInTheirMappedForm) {
    const auto v4 = asio::ip::make_address("127.0.0.1");
    EXPECT_EQ(ipv6_form(v4), ipv6_form(asio::ip::make_address("::ffff:127.0.0.1")));
    EXPECT_NE(ipv6_form(v4), ipv6_form(asio::ip::make_address("::1")));
}

TEST(ListenerReach, TheAddressesAListenerTakes) {
    constexpr auto V4 = IpFamily::V4;
    constexpr auto V6 = IpFamily::V6;
    constexpr auto NO = V6Only::No;
    constexpr auto YES = V6Only::Yes;
    constexpr auto UNKNOWN = V6Only::Unknown;
    struct Case {
        const char* bound;
        IpFamily family;
        V6Only v6only;
        const char* target;
        Reach reach;
    };
    const Case cases[] = {
        // IPv4 sockets: their own address or every one, IPv4 alone.
        {"127.0.0.1", V4, UNKNOWN, "127.0.0.1", Reach::Yes},
        {"0.0.0.0", V4, UNKNOWN, "127.0.0.1", Reach::Yes},
        {"127.0.0.2", V4, UNKNOWN, "127.0.0.1", Reach::No},
        {"127.0.0.1", V4, UNKNOWN, "::ffff:127.0.0.1", Reach::Yes},
        {"0.0.0.0", V4, UNKNOWN, "::1", Reach::No},
        {"0.0.0.0", V4, UNKNOWN, "::", Reach::No},
        // An IPv6 wildcard takes IPv4 only while dual-stack; IPv6 whatever the option.
        {"::", V6, NO, "127.0.0.1", Reach::Yes},
        {"::", V6, YES, "127.0.0.1", Reach::No},
        {"::", V6, UNKNOWN, "127.0.0.1", Reach::Unknown},
        {"::", V6, NO, "::ffff:127.0.0.1", Reach::Yes},
        {"::", V6, YES, "::ffff:127.0.0.1", Reach::No},
        {"::", V6, YES, "::1", Reach::Yes},
        {"::", V6, NO, "::1", Reach::Yes},
        {"::", V6, UNKNOWN, "::1", Reach::Yes},
        // IPv6 loopback and other addresses: their own IPv6 address alone.
        {"::1", V6, NO, "::1", Reach::Yes},
        {"::1", V6, NO, "127.0.0.1", Reach::No},
        {"::1", V6, UNKNOWN, "127.0.0.1", Reach::No},
        {"::2", V6, NO, "::1", Reach::No},
        // A mapped address: its IPv4 address, whatever the option is said to be.
        {"::ffff:127.0.0.1", V6, NO, "127.0.0.1", Reach::Yes},
        {"::ffff:127.0.0.1", V6, UNKNOWN, "127.0.0.1", Reach::Yes},
        {"::ffff:127.0.0.1", V6, YES, "127.0.0.1", Reach::Yes},
        {"::ffff:0.0.0.0", V6, UNKNOWN, "127.0.0.1", Reach::Yes},
        {"::ffff:127.0.0.2", V6, NO, "127.0.0.1", Reach::No},
        {"::ffff:127.0.0.1", V6, NO, "::1", Reach::No},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.family == V4 ? "IPv4 " : "IPv6 ") + c.bound + " v6only " +
                     std::to_string(static_cast<int>(c.v6only)) + " to " + c.target);
        const ListeningSocket socket{ipv6_form(asio::ip::make_address(c.bound)), c.family,
                                     c.v6only};
        EXPECT_EQ(listener_reach(socket, asio::ip::make_address(c.target)), c.reach);
    }
}

TEST(WindowsListenerRows, AnIPv4AddressCountsTheIPv4TableAlone) {
    const auto row = [](const char* address, std::uint16_t port, IpFamily table) {
        SocketTableRow listener{};
        listener.local = ipv6_form(asio::ip::make_address(address));
        listener.local_port = port;
        listener.pid = 10;
        listener.table = table;
        return listener;
    };
    constexpr auto V4 = IpFamily::V4;
    constexpr auto V6 = IpFamily::V6;
    const std::vector<SocketTableRow> many = {
        row("127.0.0.1", 9333, V4),
        row("0.0.0.0", 9333, V4),
        row("::", 9333, V6),
        row("::1", 9333, V6),
        row("::ffff:127.0.0.1", 9333, V6),
        row("127.0.0.1", 9334, V4),
        row("127.0.0.2", 9333, V4),
        row("::2", 9333, V6),
    };
    struct Case {
        const char* name;
        std::vector<SocketTableRow> rows;
        std::uint16_t port;
        const char* target;
        std::vector<std::size_t> found;
    };
    const Case cases[] = {
        {"IPv4 loopback: the IPv4 table's own address and wildcard, and a mapped address",
         many,
         9333,
         "127.0.0.1",
         {0, 1, 4}},
        {"IPv6 loopback: the IPv6 table's own address and wildcard", many, 9333, "::1", {2, 3}},
        {"an IPv6-only wildcard alone does not hold IPv4 loopback",
         {row("::", 9333, V6)},
         9333,
         "127.0.0.1",
         {}},
        {"a dual-stack wildcard holds IPv4 loopback through its IPv4 row",
         {row("::", 9333, V6), row("0.0.0.0", 9333, V4)},
         9333,
         "127.0.0.1",
         {1}},
        {"another port", many, 9334, "127.0.0.1", {5}},
        {"a port nobody listens on", many, 9335, "127.0.0.1", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_listener_rows(c.rows, c.port, asio::ip::make_address(c.target)), c.found);
    }
}

TEST(WindowsPeerOwner, TheConsoleUsersListenerCountsOnlyWhereTheRuleSaysSo) {
    const std::string agent = "S-1-5-18";
    const std::string console = "S-1-5-21-1-2-3-1001";
    const std::string other = "S-1-5-21-1-2-3-1002";
    constexpr std::uint32_t LOW = 0x1000;
    constexpr auto OWNER = ListenerRule::DeviceOwner;
    constexpr auto CONSOLE = ListenerRule::DeviceOwnerOrConsoleUser;
    struct Case {
        const char* name;
        std::string peer;
        std::string console;
        std::uint32_t integrity;
        bool app_container;
        bool restricted;
        ListenerRule rule;
        bool owner;
    };
    const Case cases[] = {
        {"the console user's program", console, console, TOKEN_INTEGRITY_MEDIUM, false, false,
         CONSOLE, true},
        {"the console user's program, where only the device's owner counts", console, console,
         TOKEN_INTEGRITY_MEDIUM, false, false, OWNER, false},
        {"another user's program", other, console, TOKEN_INTEGRITY_MEDIUM, false, false, CONSOLE,
         false},
        {"the console user's program at low integrity", console, console, LOW, false, false,
         CONSOLE, false},
        {"the console user's AppContainer", console, console, TOKEN_INTEGRITY_MEDIUM, true, false,
         CONSOLE, false},
        {"the console user's restricted program", console, console, TOKEN_INTEGRITY_MEDIUM, false,
         true, CONSOLE, false},
        {"nobody at the console, a peer of unknown user", "", "", TOKEN_INTEGRITY_MEDIUM, false,
         false, CONSOLE, false},
        {"nobody at the console", other, "", TOKEN_INTEGRITY_MEDIUM, false, false, CONSOLE, false},
        {"the device's owner counts under either rule", agent, console, 0x4000, false, false,
         CONSOLE, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(windows_peer_is_owner({.peer_user_sid = c.peer,
                                         .peer_is_local_system = c.peer == agent,
                                         .peer_administrators_attributes = {},
                                         .agent_user_sid = agent,
                                         .peer_integrity = c.integrity,
                                         .peer_in_app_container = c.app_container,
                                         .peer_restricted = c.restricted,
                                         .console_user_sid = c.console},
                                        c.rule),
                  c.owner);
    }
}

/// The connection between 127.0.0.1:`server` and 127.0.0.1:`client` as the server sees it.
TcpConnection loopback_connection(std::uint16_t server, std::uint16_t client,
                                  const char* address = "127.0.0.1") {
    const auto a = asio::ip::make_address(address);
    return {{a, server}, {a, client}};
}

/// A table row of the socket at 127.0.0.1:`local` connected to 127.0.0.1:`remote`.
SocketTableRow loopback_row(std::uint16_t local, std::uint16_t remote, std::uint32_t pid) {
    const auto a = ipv6_form(asio::ip::make_address("127.0.0.1"));
    return {a, local, a, remote, pid, std::nullopt};
}

TEST(PeerSocketRows, EachConnectionFindsItsPeersSocketInOneTable) {
    using Found = std::vector<std::optional<std::size_t>>;
    struct Case {
        const char* name;
        std::vector<TcpConnection> connections;
        std::vector<SocketTableRow> rows;
        Found found;
    };
    const Case cases[] = {
        {"the peer's socket, not the agent's own end of the connection",
         {loopback_connection(8080, 50000)},
         {loopback_row(8080, 50000, 10), loopback_row(50000, 8080, 20)},
         {1}},
        {"many connections, rows in any order",
         {loopback_connection(8080, 50001), loopback_connection(8080, 50000),
          loopback_connection(9333, 50002)},
         {loopback_row(50000, 8080, 20), loopback_row(50002, 9333, 30),
          loopback_row(50001, 8080, 40)},
         {2, 0, 1}},
        {"a dual-stack listener's view of an IPv4 peer",
         {loopback_connection(8080, 50000, "::ffff:127.0.0.1")},
         {loopback_row(50000, 8080, 20)},
         {0}},
        {"a closed socket that names no process is passed over",
         {loopback_connection(8080, 50000)},
         {loopback_row(50000, 8080, 0), loopback_row(50000, 8080, 20)},
         {1}},
        {"two processes named for one socket: neither",
         {loopback_connection(8080, 50000)},
         {loopback_row(50000, 8080, 20), loopback_row(50000, 8080, 21)},
         {std::nullopt}},
        {"ends no row has: another port, another address, another family",
         {loopback_connection(8080, 50001), loopback_connection(8081, 50000),
          loopback_connection(8080, 50000, "::1")},
         {loopback_row(50000, 8080, 20)},
         {std::nullopt, std::nullopt, std::nullopt}},
        {"a connection without a port or a peer address",
         {loopback_connection(8080, 0), {{asio::ip::make_address("127.0.0.1"), 8080}, {}}},
         // Rows whose ends such a connection would name.
         {loopback_row(0, 8080, 20),
          {ipv6_form(asio::ip::address_v4::any()), 0,
           ipv6_form(asio::ip::make_address("127.0.0.1")), 8080, 20, std::nullopt}},
         {std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(peer_socket_rows(c.connections, c.rows), c.found);
    }
}

TEST(SocketCreatedAfterProcess, OnlyAProcessStartedBeforeItsSocketMadeIt) {
    // Times as the system clock gives them: 100-nanosecond ticks since 1601.
    constexpr std::uint64_t START = 133'000'000'000'000'000;
    constexpr std::uint64_t MS = 10'000;
    struct Case {
        const char* name;
        std::optional<std::uint64_t> socket;
        std::optional<std::uint64_t> process;
        bool made_by_it;
    };
    const Case cases[] = {
        {"a socket made after its process started", START + 500 * MS, START, true},
        {"a socket made in the clock tick its process started in", START, START, true},
        {"the maker exited and a process started since has its id", START, START + 1, false},
        {"the socket's time unknown", std::nullopt, START, false},
        {"the process's time unknown", START, std::nullopt, false},
        {"neither known", std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(socket_created_after_process(c.socket, c.process), c.made_by_it);
    }
}

/// A connection from this process to a listener of its own, as the listener sees it.
struct SelfConnection {
    asio::io_context io;
    tcp::acceptor acceptor{io, {asio::ip::address_v4::loopback(), 0}};
    tcp::socket client{io};
    tcp::socket server{io};

    SelfConnection() {
        client.connect(acceptor.local_endpoint());
        acceptor.accept(server);
    }
    TcpConnection seen_by_server() const {
        const auto local = server.local_endpoint();
        const auto remote = server.remote_endpoint();
        return {{local.address(), local.port()}, {remote.address(), remote.port()}};
    }
};

TEST(PeerAccount, ThisProcessIsTheOwnerOfItsOwnConnection) {
    SelfConnection connection;
    const TcpConnection seen = connection.seen_by_server();

    // Ends that no connection has, and ends the server does not know.
    TcpConnection elsewhere = seen;
    elsewhere.remote.port = static_cast<std::uint16_t>(seen.remote.port == 1 ? 2 : 1);
    EXPECT_FALSE(peer_is_device_owner(elsewhere));
    EXPECT_FALSE(peer_is_device_owner({}));
    TcpConnection no_port = seen;
    no_port.remote.port = 0;
    EXPECT_FALSE(peer_is_device_owner(no_port));

    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    EXPECT_TRUE(peer_is_device_owner(seen));
}

TEST(PeerAccount, AClosedPeerHasNoOwner) {
    SelfConnection connection;
    const TcpConnection seen = connection.seen_by_server();
    connection.client.close();
    // What is left of the peer's socket belongs to no process any more.
    EXPECT_FALSE(peer_is_device_owner(seen));
}

TEST(PeerAccount, TheListenersOfALoopbackPort) {
    asio::io_context io;
    tcp::acceptor probe(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = probe.local_endpoint().port();
    probe.close();
    EXPECT_EQ(loopback_listener_owner(port), ListenerOwner::None);

    tcp::acceptor own(io, {asio::ip::address_v4::loopback(), port});
    TARNWICK_SKIP_UNDER_WINE("wine's TCP table names no owning process (every row has id 0)");
    EXPECT_EQ(loopback_listener_owner(port), ListenerOwner::Owner);
}

}  // namespace
}  // namespace tarnwick::platform
