// The network test of the system plugin: a TCP connection to host:port under a deadline and
// one `ping` of the host, both reported in one answer. Both wait on the runtime, never on the
// blocking pool, each with its own deadline; cancelling the call ends them at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "plugins/mod.h"
#include "plugins/system/child_env.h"

namespace tarnwick::system_tools {

/// Connect and reply wait used when the call names none, in seconds.
inline constexpr std::uint64_t NET_TEST_DEFAULT_TIMEOUT_SECS = 5;
/// Largest wait, in seconds; 0 is taken as 1.
inline constexpr std::uint64_t NET_TEST_MAX_TIMEOUT_SECS = 60;
/// How much longer than its own reply wait a `ping` is given to finish.
inline constexpr std::chrono::seconds PING_GRACE{2};
/// How long the output of a `ping` that has ended is read on: a process it left behind may
/// hold its pipe open.
inline constexpr std::chrono::milliseconds PING_LATE_OUTPUT_WAIT{500};
/// Most bytes of a `ping`'s output kept; one round trip writes a few lines.
inline constexpr std::size_t PING_OUTPUT_MAX_BYTES = 64 * 1024;

/// True for a host both tests may be given: an IP address, or a name of letters, digits,
/// ".", "-" and "_" that does not start with "-" (so it can never read as an option).
bool is_testable_host(std::string_view host);

/// The round-trip time in a ping's output: in the first line holding "time", the first run
/// of digits after it (time=14ms gives 14, time<1ms gives 1).
std::optional<std::uint64_t> parse_ping_ms(std::string_view output);

/// What the TCP test found.
struct TcpOutcome {
    bool reachable = false;
    std::uint64_t ms = 0;
    std::string error;
};

/// Connects to `host`:`port` (resolved by the system unless it is an IP address) within
/// `timeout`, then closes the connection at once. Cancelling the awaiting coroutine ends the
/// attempt at once and throws operation_aborted.
boost::asio::awaitable<TcpOutcome> tcp_probe(std::string host, std::uint16_t port,
                                             std::chrono::seconds timeout);

/// `system_net_test`: the TCP test when `port` is 1 to 65535, and one `ping`; a `ping` that
/// has not finished `timeout_secs` + 2 s after its start is killed, and so is one whose call
/// is cancelled.
boost::asio::awaitable<ToolOutcome> net_test(nlohmann::json args, ChildEnv env = {});

}  // namespace tarnwick::system_tools
