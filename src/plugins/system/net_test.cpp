// The network test.
#include "plugins/system/net_test.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "files/text_file.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "platform/system_program.h"
#include "plugins/results.h"

namespace tarnwick::system_tools {

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;

bool is_host_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_';
}

std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - since)
                                          .count());
}

}  // namespace

bool is_testable_host(std::string_view host) {
    if (host.empty() || host.front() == '-') return false;
    // IP addresses add ":" and a "%" zone to the name characters; nothing else (no brackets,
    // which some systems' address parsers accept).
    const bool plain = std::all_of(host.begin(), host.end(), [](char c) {
        return is_host_name_char(c) || c == ':' || c == '%';
    });
    if (!plain) return false;
    boost::system::error_code ec;
    (void)asio::ip::make_address(std::string(host), ec);
    if (!ec) return true;
    return std::all_of(host.begin(), host.end(), is_host_name_char);
}

std::optional<std::uint64_t> parse_ping_ms(std::string_view output) {
    const std::string text = utf8_lossy(output);
    for (std::string_view line : split_lines(text)) {
        const auto at = line.find("time");
        if (at == std::string_view::npos) continue;
        const auto rest = line.substr(at + 4);
        const auto start = rest.find_first_of("0123456789");
        if (start == std::string_view::npos) continue;
        const auto end = rest.find_first_not_of("0123456789", start);
        const auto digits = rest.substr(start, end == std::string_view::npos ? end : end - start);
        std::uint64_t value = 0;
        bool fits = true;
        for (char c : digits) {
            const auto digit = static_cast<std::uint64_t>(c - '0');
            if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
                fits = false;
                break;
            }
            value = value * 10 + digit;
        }
        if (fits) return value;
    }
    return std::nullopt;
}

TcpOutcome tcp_probe(const std::string& host, std::uint16_t port, std::chrono::seconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    asio::io_context io;
    tcp::socket socket(io);
    tcp::resolver resolver(io);
    std::optional<boost::system::error_code> ended;
    std::optional<std::string> resolve_error;

    boost::system::error_code not_ip;
    const auto address = asio::ip::make_address(host, not_ip);
    if (!not_ip) {
        socket.async_connect({address, port},
                             [&](const boost::system::error_code& ec) { ended = ec; });
    } else {
        resolver.async_resolve(
            host, std::to_string(port),
            [&](const boost::system::error_code& ec, const tcp::resolver::results_type& found) {
                if (ec) {
                    ended = ec;
                } else if (found.empty()) {
                    resolve_error = "could not resolve to any address";
                    ended = asio::error::host_not_found;
                } else {
                    asio::async_connect(socket, found,
                                        [&](const boost::system::error_code& connect_ec,
                                            const tcp::endpoint&) { ended = connect_ec; });
                }
            });
    }
    io.run_for(timeout);

    TcpOutcome outcome;
    if (!ended) {
        outcome.error = fmt::format("connect timed out after {}s", timeout.count());
    } else if (*ended) {
        outcome.error = resolve_error ? *resolve_error : ended->message();
    } else {
        outcome.reachable = true;
        outcome.ms = elapsed_ms(started);
    }
    boost::system::error_code ignored;
    socket.close(ignored);
    return outcome;
}

ToolOutcome net_test(const json& args, const ChildEnv& env) {
    auto host = required_str_arg(args, "host");
    if (!host) return std::unexpected(std::move(host.error()));
    if (!is_testable_host(*host))
        return tool_error_owned(
            fmt::format("refusing host {}: not a host name or IP address", json(*host).dump()));
    const auto port = non_negative_int_arg(args, "port");
    const auto timeout_secs = std::clamp<std::uint64_t>(
        non_negative_int_arg(args, "timeout_secs").value_or(NET_TEST_DEFAULT_TIMEOUT_SECS), 1,
        NET_TEST_MAX_TIMEOUT_SECS);
    const std::chrono::seconds timeout(timeout_secs);

    json result = json::object();
    result["ok"] = true;
    result["host"] = *host;
    if (port && *port >= 1 && *port <= 65535) {
        const auto tcp = tcp_probe(*host, static_cast<std::uint16_t>(*port), timeout);
        result["tcp_reachable"] = tcp.reachable;
        if (tcp.reachable) {
            result["tcp_ms"] = tcp.ms;
        } else {
            result["tcp_error"] = tcp.error;
        }
    }

    // The system's own ping; one that is missing or may not start counts as one that failed.
    const auto run = [&]() -> Result<platform::CapturedRun> {
        auto ping = platform::system_program_options("ping");
        if (!ping) return fail(ping.error());
        ping->args = platform::ping_args(*host, static_cast<std::uint32_t>(timeout_secs));
        ping->env = env;
        ping->stdout_mode = platform::StdioMode::Pipe;
        ping->stderr_mode = platform::StdioMode::Pipe;
        // run_capture kills a ping that outlives its wait.
        return platform::run_capture(
            std::move(*ping),
            std::chrono::duration_cast<std::chrono::milliseconds>(timeout + PING_GRACE));
    }();
    if (!run) {
        result["ping_ok"] = false;
        result["ping_error"] = "ping failed or timed out";
    } else if (run->exit_code != 0) {
        result["ping_ok"] = false;
    } else {
        result["ping_ok"] = true;
        if (auto ms = parse_ping_ms(run->output)) result["ping_ms"] = *ms;
    }
    return result;
}

}  // namespace tarnwick::system_tools
