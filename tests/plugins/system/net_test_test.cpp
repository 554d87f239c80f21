// The network test: host checks, reading ping output, and whole tests against a real
// listener, a closed port, the real ping on 127.0.0.1 and stand-in pings.
#include "plugins/system/net_test.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <optional>

#include "support/agent_config.h"
#include "support/posix_shell.h"
#include "support/stub_programs.h"

namespace tarnwick::system_tools {
namespace {

using nlohmann::json;

TEST(IsTestableHost, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"example.org", true}, {"my_host-1.lan", true}, {"10.0.0.1", true},  {"::1", true},
        {"fe80::1", true},     {"-c", false},           {"", false},         {"a b", false},
        {"host;rm", false},    {"[::1]", false},        {"-1.2.3.4", false}, {"h\xC3\xA9", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(is_testable_host(host), ok) << host;
}

TEST(ParsePingMs, Table) {
    const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
        {"Reply from 10.0.0.1: bytes=32 time=14ms TTL=57\r\n", 14},
        {"Reply from 10.0.0.1: bytes=32 time<1ms TTL=128\r\n", 1},
        {"64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.052 ms\n", 0},
        {"Request timed out.\r\n", std::nullopt},
        {"timeout\nno digits\n", std::nullopt},
        {"time 99999999999999999999999\ntime=3\n", 3},
        {"", std::nullopt},
    };
    for (const auto& [output, ms] : cases) EXPECT_EQ(parse_ping_ms(output), ms) << output;
}

TEST(NetTest, RefusesWhatIsNoHostAndRunsNothing) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StubPrograms stubs;
    const test::StandInSystemPrograms stand_ins(stubs);
    stubs.add("ping", "touch '" + (stubs.dir() / "ran").string() + "'");
    EXPECT_EQ(
        net_test({{"host", "-c"}, {"port", 22}}).value(),
        json({{"error", "refusing host \"-c\": not a host name or IP address"}, {"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(stubs.dir() / "ran"));
    auto missing = net_test({{"port", 22}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Invalid parameters: missing required field: host");
}

TEST(NetTest, OpenAndClosedPortsAndARealPing) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();  // the real ping of Debian's iputils
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = open.local_endpoint().port();
    const json reached = net_test({{"host", "127.0.0.1"}, {"port", port}}).value();
    EXPECT_EQ(reached["tcp_reachable"], true) << reached;
    EXPECT_TRUE(reached["tcp_ms"].is_number_unsigned()) << reached;
    EXPECT_FALSE(reached.contains("tcp_error"));
    EXPECT_EQ(reached["ping_ok"], true) << reached;
    EXPECT_TRUE(reached["ping_ms"].is_number_unsigned()) << reached;

    const auto closed = test::free_port();
    const json refused = net_test({{"host", "127.0.0.1"}, {"port", closed}}).value();
    EXPECT_EQ(refused["tcp_reachable"], false);
    EXPECT_EQ(refused["tcp_error"], "Connection refused") << refused;
    EXPECT_FALSE(refused.contains("tcp_ms"));

    for (const json& skipped : {json(0), json(65536), json("22")}) {
        const json out = net_test({{"host", "127.0.0.1"}, {"port", skipped}}).value();
        EXPECT_FALSE(out.contains("tcp_reachable")) << skipped;
        EXPECT_EQ(out["ok"], true);
        EXPECT_EQ(out["host"], "127.0.0.1");
    }
}

TEST(NetTest, StandInPings) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StubPrograms stubs;
    std::optional<test::StandInSystemPrograms> stand_ins(std::in_place, stubs);
    stubs.add("ping",
              "[ \"$*\" = '-c 1 -W 1 10.9.8.7' ] || exit 3\n"
              "echo 'Reply from 10.9.8.7: bytes=32 time<1ms TTL=128'");
    EXPECT_EQ(net_test({{"host", "10.9.8.7"}, {"timeout_secs", 0}}).value(),
              json({{"host", "10.9.8.7"}, {"ok", true}, {"ping_ms", 1}, {"ping_ok", true}}));

    stubs.add("ping", "echo 'Request timed out.'; exit 1");
    EXPECT_EQ(net_test({{"host", "10.9.8.7"}}).value(),
              json({{"host", "10.9.8.7"}, {"ok", true}, {"ping_ok", false}}));

    stubs.add("ping", "exec /bin/sleep 100");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(net_test({{"host", "10.9.8.7"}, {"timeout_secs", 1}}).value(),
              json({{"host", "10.9.8.7"},
                    {"ok", true},
                    {"ping_error", "ping failed or timed out"},
                    {"ping_ok", false}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
        << "a ping that never ends is killed after its wait (1 s + 2 s)";

    // No ping in the system's folders.
    test::StubPrograms none;
    stand_ins.emplace(none, true);
    EXPECT_EQ(net_test({{"host", "10.9.8.7"}}).value(),
              json({{"host", "10.9.8.7"},
                    {"ok", true},
                    {"ping_error", "ping failed or timed out"},
                    {"ping_ok", false}}));
}

}  // namespace
}  // namespace tarnwick::system_tools
