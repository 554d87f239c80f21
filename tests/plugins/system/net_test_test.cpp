// The network test: host checks, reading ping output, the TCP probe against a closed port
// and a listener that never answers, whole tests against a real listener, a closed port, the
// real ping on 127.0.0.1 and stand-in pings, and calls cancelled while they wait.
#include "plugins/system/net_test.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <future>
#include <thread>
#include <optional>

#include "support/agent_config.h"
#include "support/async_child_run.h"
#include "support/posix_shell.h"
#include "support/stalled_listener.h"
#include "support/stub_programs.h"

namespace tarnwick::system_tools {
namespace {

namespace asio = boost::asio;
using nlohmann::json;
using namespace std::chrono_literals;

// Runs a single net_test to its end on an io_context of its own, so that a test can use the
// coroutine like a plain function and read its outcome at once.
ToolOutcome net_test_now(json args, ChildEnv env = {}) {
    asio::io_context io;
    return test::run_on(io, net_test(std::move(args), std::move(env)));
}

// The host is fixed to loopback, so only the port and the deadline decide how the probe ends.
TcpOutcome tcp_probe_now(std::uint16_t port, std::chrono::seconds timeout) {
    asio::io_context io;
    return test::run_on(io, tcp_probe("127.0.0.1", port, timeout));
}

TEST(IsTestableHost, Table) {
    const std::pair<std::string, bool> cases[] = {
        {"example.org", true}, {"my_host-1.lan", true}, {"10.0.0.1", true},  {"::1", true},
        {"fe80::1", true},     {"-c", false},           {"", false},         {"a b", false},
        {"host;rm", false},    {"[::1]", false},        {"-1.2.3.4", false}, {"h\xC3\xA9", false},
    };
    for (const auto& [host, ok] : cases) EXPECT_EQ(is_testable_host(host), ok) << host;
}

TEST(ParsePingMs, Table) {
    // The number after "time=" or "time<" is taken and its fraction cut off, so 0.052 gives 0 and
    // "<1ms" gives 1. "timed" and "timeout" hold the word but no number, so they yield nothing. A
    // number too large for 64 bits is passed over and the search goes on, which is why the sixth
    // row gives 3.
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

// A refused connection answers at once with the system's text, long before its deadline; one
// that is never answered gives the deadline's text once the deadline has passed.
TEST(NetTestTcpProbe, RefusedAtOnceAndUnansweredAtTheDeadline) {
    asio::io_context io;
    auto refused =
        asio::co_spawn(io, tcp_probe("127.0.0.1", test::free_port(), 60s), asio::use_future);
    // run_for returns as soon as no work is left, so 20 s is a ceiling and not a wait. It lies
    // well below the probe's 60 s deadline, so a probe that sat out its deadline would not be
    // finished here.
    io.run_for(20s);
    // The readiness check has to stop the test before get(): nothing runs the io_context any more,
    // so get() on an unfinished future would block forever.
    ASSERT_EQ(refused.wait_for(0s), std::future_status::ready) << "waited for the deadline";
    const TcpOutcome closed = refused.get();
    EXPECT_FALSE(closed.reachable);
    EXPECT_EQ(closed.error, make_error_code(asio::error::connection_refused).message());

    test::StalledListener stalled;
    const auto started = std::chrono::steady_clock::now();
    const TcpOutcome unanswered = tcp_probe_now(stalled.port(), 1s);
    EXPECT_FALSE(unanswered.reachable);
    EXPECT_EQ(unanswered.error, "connect timed out after 1s");
    // The clock starts before the probe, so this lower bound catches a probe that gives the
    // timeout text too early.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 1s);
}

// Whether the process `pid` has ended (gone, or a zombie not yet reaped).
bool process_ended(const std::string& pid) {
    // The stat line holds the pid, the name in parentheses and then the state letter. In "4242
    // (sleep) Z 1" the search finds the closing parenthesis, and the letter stands two characters
    // after it.
    const std::string stat = test::read_file("/proc/" + pid + "/stat");
    const auto state = stat.find(") ");
    return stat.empty() || (state != std::string::npos && stat[state + 2] == 'Z');
}

// A call cancelled while it waits, for a connect that is never answered or for a ping that
// never ends, ends at once and leaves nothing of itself running: no timer, no socket, no ping.
TEST(NetTest, ACancelledCallEndsAtOnceWithWhatItStarted) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StalledListener stalled;
    test::StubPrograms stubs;
    const auto pid_file = stubs.dir() / "pid";
    // The shell writes its own pid and then exec turns it into sleep under that same pid. Without
    // exec the file would name the shell, while sleep ran on as a child with another pid.
    stubs.add("ping", "echo $$ > '" + pid_file.string() + "'; exec /bin/sleep 100");
    const test::StandInSystemPrograms stand_ins(stubs);
    // Both timeouts are 60 s, far beyond the 20 s the loop below may run, so only the cancellation
    // can end a call in time. The ping case gives no port, so no connect is made.
    const std::pair<std::string, json> cases[] = {
        {"connect", {{"host", "127.0.0.1"}, {"port", stalled.port()}, {"timeout_secs", 60}}},
        {"ping", {{"host", "127.0.0.1"}, {"timeout_secs", 60}}},
    };
    for (const auto& [waiting_for, args] : cases) {
        SCOPED_TRACE(waiting_for);
        // Removes the file of an earlier round, so the pid read below can only come from this
        // round's ping.
        std::filesystem::remove(pid_file);
        asio::io_context io;
        asio::cancellation_signal cancel;
        // The slot is bound to the completion token, through which co_spawn passes an emitted
        // signal on to whatever the coroutine is waiting for.
        auto done = asio::co_spawn(io, net_test(args, {}),
                                   asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
        // The delay gives the call time to reach its wait. The timer runs on the same io_context,
        // so the signal is emitted on the thread that runs the coroutine; a cancellation_signal
        // may not be used from two threads at once.
        asio::steady_timer later(io, 300ms);
        later.async_wait([&cancel](const boost::system::error_code&) {
            // A spawned coroutine reacts by default only to terminal cancellation; a weaker type
            // would be filtered out and the call would go on.
            cancel.emit(asio::cancellation_type::terminal);
        });
        io.run_for(20s);
        // The context counts as stopped only when it ran out of work before the 20 s were over. A
        // timer or socket operation left behind would keep it busy to the limit and make this
        // false.
        EXPECT_TRUE(io.stopped()) << "the cancelled call left work waiting";
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "the call went on";
        EXPECT_ANY_THROW(done.get()) << "a cancelled call ends as aborted";
        if (waiting_for == "ping") {
            const std::string pid = test::read_file(pid_file);
            ASSERT_FALSE(pid.empty()) << "the stand-in ping never ran";
            const std::string id = pid.substr(0, pid.find('\n'));
            // The kill may take effect a little after the call has ended, so this polls for up to
            // 500 x 20 ms = 10 s.
            for (int i = 0; i < 500 && !process_ended(id); ++i) std::this_thread::sleep_for(20ms);
            EXPECT_TRUE(process_ended(id)) << "the ping of a cancelled call runs on";
        }
    }
}

TEST(NetTest, RefusesWhatIsNoHostAndRunsNothing) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    test::StubPrograms stubs;
    const test::StandInSystemPrograms stand_ins(stubs);
    stubs.add("ping", "touch '" + (stubs.dir() / "ran").string() + "'");
    EXPECT_EQ(
        net_test_now({{"host", "-c"}, {"port", 22}}).value(),
        json({{"error", "refusing host \"-c\": not a host name or IP address"}, {"ok", false}}));
    EXPECT_FALSE(std::filesystem::exists(stubs.dir() / "ran"));
    // A missing host is an error outcome without a value, unlike a refused host, which is a normal
    // answer with "ok" false.
    auto missing = net_test_now({{"port", 22}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Invalid parameters: missing required field: host");
}

TEST(NetTest, OpenAndClosedPortsAndARealPing) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();  // the real ping of Debian's iputils
    boost::asio::io_context io;
    // Port 0 lets the system choose a free port. The acceptor listens from its construction on,
    // and the kernel completes connects to it, so neither accept() nor running this io_context is
    // needed.
    boost::asio::ip::tcp::acceptor open(io, {boost::asio::ip::address_v4::loopback(), 0});
    const auto port = open.local_endpoint().port();
    const json reached = net_test_now({{"host", "127.0.0.1"}, {"port", port}}).value();
    EXPECT_EQ(reached["tcp_reachable"], true) << reached;
    EXPECT_TRUE(reached["tcp_ms"].is_number_unsigned()) << reached;
    EXPECT_FALSE(reached.contains("tcp_error"));
    EXPECT_EQ(reached["ping_ok"], true) << reached;
    EXPECT_TRUE(reached["ping_ms"].is_number_unsigned()) << reached;

    const auto closed = test::free_port();
    const json refused = net_test_now({{"host", "127.0.0.1"}, {"port", closed}}).value();
    EXPECT_EQ(refused["tcp_reachable"], false);
    EXPECT_EQ(refused["tcp_error"], "Connection refused") << refused;
    EXPECT_FALSE(refused.contains("tcp_ms"));

    // Values just outside 1..65535, and a port given as text, count as no port: the TCP part is
    // left out and the rest of the test still runs.
    for (const json& skipped : {json(0), json(65536), json("22")}) {
        const json out = net_test_now({{"host", "127.0.0.1"}, {"port", skipped}}).value();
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
    EXPECT_EQ(net_test_now({{"host", "10.9.8.7"}, {"timeout_secs", 0}}).value(),
              json({{"host", "10.9.8.7"}, {"ok", true}, {"ping_ms", 1}, {"ping_ok", true}}));

    // A ping that ran and got no reply gives just "ping_ok" false; "ping_error" is kept for one
    // that was killed or could not start.
    stubs.add("ping", "echo 'Request timed out.'; exit 1");
    EXPECT_EQ(net_test_now({{"host", "10.9.8.7"}}).value(),
              json({{"host", "10.9.8.7"}, {"ok", true}, {"ping_ok", false}}));

    stubs.add("ping", "exec /bin/sleep 100");
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(net_test_now({{"host", "10.9.8.7"}, {"timeout_secs", 1}}).value(),
              json({{"host", "10.9.8.7"},
                    {"ok", true},
                    {"ping_error", "ping failed or timed out"},
                    {"ping_ok", false}}));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(4))
        << "a ping that never ends is killed after its wait (1 s + 2 s)";

    // No ping in the system's folders.
    test::StubPrograms none;
    // A ping that cannot be started gives the same answer as one killed for taking too long.
    stand_ins.emplace(none, true);
    EXPECT_EQ(net_test_now({{"host", "10.9.8.7"}}).value(),
              json({{"host", "10.9.8.7"},
                    {"ok", true},
                    {"ping_error", "ping failed or timed out"},
                    {"ping_ok", false}}));
}

}  // namespace
}  // namespace tarnwick::system_tools
