// The kernel's socket diagnostics of listeners: the IPV6_V6ONLY option read from the attributes
// of a reply, and the real lookup's answer for IPv6 wildcards, IPv6-only and dual-stack, of
// this account and of another one.
#include "platform/posix/sock_diag.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "support/other_account.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Bytes = std::vector<unsigned char>;

/// A netlink attribute as the kernel lays it out: its length (header and payload, without
/// padding) and type in host order, the payload, padding to four bytes unless `padded` is
/// false.
Bytes attribute(std::uint16_t type, const Bytes& payload, bool padded = true) {
    const auto length = static_cast<std::uint16_t>(NLA_HDRLEN + payload.size());
    Bytes out(sizeof length + sizeof type);
    std::memcpy(out.data(), &length, sizeof length);
    std::memcpy(out.data() + sizeof length, &type, sizeof type);
    out.insert(out.end(), payload.begin(), payload.end());
    if (padded) out.resize(NLA_ALIGN(out.size()));
    return out;
}

Bytes joined(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

TEST(SockDiag, TheV6OnlyOptionAmongTheAttributesOfAReply) {
    const Bytes v6only = attribute(INET_DIAG_SKV6ONLY, {1});
    const Bytes dual_stack = attribute(INET_DIAG_SKV6ONLY, {0});
    // Attributes a reply carries besides: the shutdown state (one byte, padded) and a mark.
    const Bytes shutdown = attribute(INET_DIAG_SHUTDOWN, {0});
    const Bytes mark = attribute(INET_DIAG_MARK, {0, 0, 0, 0});
    Bytes too_long = attribute(INET_DIAG_SHUTDOWN, {0});
    too_long[0] = 64;
    Bytes too_short = attribute(INET_DIAG_SHUTDOWN, {0});
    too_short[0] = 2;
    struct Case {
        const char* name;
        Bytes attributes;
        V6Only v6only;
    };
    const Case cases[] = {
        {"IPv6-only", v6only, V6Only::Yes},
        {"dual-stack", dual_stack, V6Only::No},
        {"after other attributes", joined({shutdown, mark, v6only}), V6Only::Yes},
        {"between others, the last one unpadded",
         joined({mark, dual_stack, attribute(INET_DIAG_SHUTDOWN, {0}, false)}), V6Only::No},
        {"its type with a flag bit set",
         attribute(static_cast<std::uint16_t>(INET_DIAG_SKV6ONLY | NLA_F_NET_BYTEORDER), {1}),
         V6Only::Yes},
        {"no attributes (a kernel that does not report it)", {}, V6Only::Unknown},
        {"others only", joined({shutdown, mark}), V6Only::Unknown},
        {"stray bytes after the others", joined({shutdown, {0, 0}}), V6Only::Unknown},
        {"one without its byte", attribute(INET_DIAG_SKV6ONLY, {}), V6Only::Unknown},
        {"a length beyond the reply", joined({too_long, v6only}), V6Only::Unknown},
        {"a length shorter than a header", joined({too_short, v6only}), V6Only::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(posix::diag_v6only(c.attributes), c.v6only);
    }
}

/// A listener of this process on [::] of a port the system picks, IPv6-only or dual-stack.
tcp::acceptor ipv6_wildcard(asio::io_context& io, bool v6only) {
    tcp::acceptor acceptor(io, tcp::v6());
    acceptor.set_option(asio::ip::v6_only(v6only));
    acceptor.bind({asio::ip::address_v6::any(), 0});
    acceptor.listen();
    return acceptor;
}

TEST(SockDiag, AnIPv6OnlyWildcardHoldsNoIPv4Address) {
    asio::io_context io;
    const auto v4 = asio::ip::make_address("127.0.0.1");
    const auto v6 = asio::ip::make_address("::1");
    const std::vector<uid_t> mine{::geteuid()};
    tcp::acceptor v6only = ipv6_wildcard(io, true);
    const auto v6only_port = v6only.local_endpoint().port();
    EXPECT_EQ(posix::diag_listener_owners(v6only_port, v4), std::vector<uid_t>{});
    EXPECT_EQ(posix::diag_listener_owners(v6only_port, v6), mine);
    tcp::acceptor dual_stack = ipv6_wildcard(io, false);
    const auto dual_stack_port = dual_stack.local_endpoint().port();
    EXPECT_EQ(posix::diag_listener_owners(dual_stack_port, v4), mine);
    EXPECT_EQ(posix::diag_listener_owners(dual_stack_port, v6), mine);
}

TEST(PeerAccount, AnotherAccountsIPv6OnlyWildcardHoldsNoIPv4Address) {
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to listen as another account";
    asio::io_context io;
    const auto v6 = asio::ip::make_address("::1");
    // Ports taken and let go, free on both families.
    const auto free_port = [&io] {
        tcp::acceptor probe = ipv6_wildcard(io, false);
        return probe.local_endpoint().port();
    };

    const auto v6only_port = free_port();
    test::ListenerAs v6only(test::NOBODY_UID, v6only_port, test::Wildcard::V6Only);
    ASSERT_TRUE(v6only.listening());
    EXPECT_EQ(loopback_listener_owner(v6only_port), ListenerOwner::None);
    EXPECT_EQ(loopback_listener_owner(v6only_port, v6), ListenerOwner::Other);
    // The owner's listener beside it, on the IPv4 address it leaves free.
    tcp::acceptor own(io, {asio::ip::address_v4::loopback(), v6only_port});
    EXPECT_EQ(loopback_listener_owner(v6only_port), ListenerOwner::Owner);
    EXPECT_EQ(loopback_listener_owner(v6only_port, v6), ListenerOwner::Other);

    const auto dual_stack_port = free_port();
    test::ListenerAs dual_stack(test::NOBODY_UID, dual_stack_port, test::Wildcard::DualStack);
    ASSERT_TRUE(dual_stack.listening());
    EXPECT_EQ(loopback_listener_owner(dual_stack_port), ListenerOwner::Other);
    EXPECT_EQ(loopback_listener_owner(dual_stack_port, v6), ListenerOwner::Other);
}

}  // namespace
}  // namespace tarnwick::platform
