// The network test.
#include "plugins/system/net_test.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "async/blocking.h"
#include "async/tcp_connect.h"
#include "files/text_file.h"
#include "platform/async_child.h"
#include "platform/process.h"
#include "platform/process_control.h"
#include "platform/system_program.h"
#include "plugins/results.h"

namespace tarnwick::system_tools {

namespace {

namespace asio = boost::asio;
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

// What a `ping` that ended within its wait came to.
struct PingRun {
    int exit_code = 0;
    std::string output;
};

// The output a ping writes, taken on its drain's strand and read once the drain has stopped.
struct PingOutput {
    std::mutex mutex;
    std::string text;
};

// Runs one `ping` on the runtime: its exit and its output are waited for without holding a
// thread. None when it could not start or has not ended within `wait`; such a ping, and one
// whose waiting coroutine is cancelled, is ended with everything it started.
asio::awaitable<std::optional<PingRun>> run_ping(platform::SpawnOptions options,
                                                 std::chrono::steady_clock::duration wait) {
    const auto executor = co_await asio::this_coro::executor;
    // The start alone is bounded work; what follows waits on the runtime.
    auto start = [&options, &executor] { return platform::AsyncChild::spawn(executor, options); };
    auto spawned = co_await run_blocking(std::move(start));
    if (!spawned) co_return std::nullopt;
    platform::AsyncChild child = std::move(*spawned);
    child.set_end_tree_on_drop(true);
    auto output = std::make_shared<PingOutput>();
    const platform::PipeDrain drain =
        platform::PipeDrain::start(executor, child.take_stdout(), [output](std::string_view piece) {
            std::lock_guard lock(output->mutex);
            const std::size_t room = PING_OUTPUT_MAX_BYTES - output->text.size();
            output->text.append(piece.substr(0, room));
            return true;
        });
    const auto ended = co_await child.wait_for(wait);
    if (!ended || !*ended) co_return std::nullopt;
    child.set_end_tree_on_drop(false);
    (void)co_await drain.wait_ended_for(PING_LATE_OUTPUT_WAIT);
    drain.stop();
    PingRun run{**ended, {}};
    {
        std::lock_guard lock(output->mutex);
        run.output = output->text;
    }
    co_return run;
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

asio::awaitable<TcpOutcome> tcp_probe(std::string host, std::uint16_t port,
                                      std::chrono::seconds timeout) {
    const auto started = std::chrono::steady_clock::now();
    const TcpConnectOutcome attempt = co_await connect_within(std::move(host), port, timeout);
    TcpOutcome outcome;
    switch (attempt.ending) {
        case TcpConnectOutcome::Ending::Connected:
            outcome.reachable = true;
            outcome.ms = elapsed_ms(started);
            break;
        case TcpConnectOutcome::Ending::Failed:
            outcome.error = attempt.error.message();
            break;
        case TcpConnectOutcome::Ending::NoAddress:
            outcome.error = "could not resolve to any address";
            break;
        case TcpConnectOutcome::Ending::TimedOut:
            outcome.error = fmt::format("connect timed out after {}s", timeout.count());
            break;
    }
    co_return outcome;
}

asio::awaitable<ToolOutcome> net_test(json args, ChildEnv env) {
    auto host = required_str_arg(args, "host");
    if (!host) co_return std::unexpected(std::move(host.error()));
    if (!is_testable_host(*host))
        co_return tool_error_owned(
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
        const auto tcp = co_await tcp_probe(*host, static_cast<std::uint16_t>(*port), timeout);
        result["tcp_reachable"] = tcp.reachable;
        if (tcp.reachable) {
            result["tcp_ms"] = tcp.ms;
        } else {
            result["tcp_error"] = tcp.error;
        }
    }

    // The system's own ping; one that is missing or may not start counts as one that failed.
    // Finding it judges files: bounded work for the pool.
    auto ping = co_await run_blocking([] { return platform::system_program_options("ping"); });
    std::optional<PingRun> run;
    if (ping) {
        ping->args = platform::ping_args(*host, static_cast<std::uint32_t>(timeout_secs));
        ping->env = std::move(env);
        ping->stdout_mode = platform::StdioMode::Pipe;
        ping->stderr_mode = platform::StdioMode::Null;
        run = co_await run_ping(std::move(*ping), timeout + PING_GRACE);
    }
    if (!run) {
        result["ping_ok"] = false;
        result["ping_error"] = "ping failed or timed out";
    } else if (run->exit_code != 0) {
        result["ping_ok"] = false;
    } else {
        result["ping_ok"] = true;
        if (auto ms = parse_ping_ms(run->output)) result["ping_ms"] = *ms;
    }
    co_return result;
}

}  // namespace tarnwick::system_tools
