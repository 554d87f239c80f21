// Event-stream fan-out: 64 viewers follow /api/events on the agent's web service (served in
// this process on a loopback port, with the agent's own router) while 10,000 agent events are
// published as fast as the hub takes them. Every viewer must account for every event, either
// received or counted in a lag chunk; the program prints the counts and the times.
//
// Usage: sse_fanout [viewers] [events] [events per millisecond, 0 = as fast as possible]
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "async/cancellation.h"
#include "http/server.h"
#include "plugins/mod.h"
#include "web/mod.h"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using asio::ip::tcp;
using namespace tarnwick;

namespace {

constexpr const char* TOKEN = "fanout-bench-token";
// Each viewer starts this clock once it has the response header, so waiting for the other viewers
// and paced publishing both use it up: 10,000 events at 1 per millisecond take 10 of the 60
// seconds.
constexpr auto DEADLINE = std::chrono::seconds(60);

// Tally of one viewer thread, which alone writes it; main reads it after joining that thread, so
// it needs no lock. A refused viewer leaves the defaults, with ok false.
struct ViewerResult {
    std::uint64_t received = 0;
    std::uint64_t lagged = 0;
    std::uint64_t lag_chunks = 0;
    bool ok = false;
    double done_ms = 0;
};

// Reads the stream until `expected` events are accounted for (or the deadline passes).
void view(unsigned short port, std::uint64_t expected, std::atomic<int>& ready,
          const std::atomic<std::int64_t>& start_ns, ViewerResult& result) {
    // Needed to construct the socket; every call on it here is blocking, so the context is never
    // run.
    asio::io_context io;
    tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), port});
    bhttp::request<bhttp::empty_body> request{bhttp::verb::get, "/api/events", 11};
    request.set(bhttp::field::host, "127.0.0.1");
    request.set(bhttp::field::authorization, std::string("Bearer ") + TOKEN);
    bhttp::write(socket, request);
    beast::flat_buffer buffer;
    bhttp::response_parser<bhttp::string_body> parser;
    // Beast limits a response body by default, and this one keeps growing for as long as events
    // arrive.
    parser.body_limit(boost::none);
    // May read past the header; the surplus stays in buffer, so the reads below must go on with
    // the same buffer and parser.
    bhttp::read_header(socket, buffer, parser);
    if (parser.get().result_int() != 200) {
        // A refused viewer still counts as ready, otherwise main would wait for it forever.
        ready.fetch_add(1);
        return;
    }
    std::size_t scanned = 0;
    bool counted_ready = false;
    const auto until = std::chrono::steady_clock::now() + DEADLINE;
    while (result.received + result.lagged < expected && std::chrono::steady_clock::now() < until) {
        beast::error_code ec;
        bhttp::read_some(socket, buffer, parser, ec);
        if (ec || parser.is_done()) break;
        std::string& body = parser.get().body();
        // Takes every whole block that has arrived. An unfinished one stays in body until a later
        // read completes it: with "a\n\nb", scanned moves to 3 and "b" waits.
        for (;;) {
            const auto end = body.find("\n\n", scanned);
            if (end == std::string::npos) break;
            const std::string_view chunk(body.data() + scanned, end - scanned);
            scanned = end + 2;
            // The first ping marks this viewer as ready, and main publishes nothing until all
            // viewers are counted. The flag keeps later pings from counting it twice.
            if (chunk.starts_with(": ping") && !counted_ready) {
                counted_ready = true;
                ready.fetch_add(1);
            } else if (chunk.find("\"lagged\":") != std::string_view::npos) {
                // The key with its quotes and colon is 9 characters long, so parsing starts at the
                // number: "lagged":25 adds 25 missed events but a single lag chunk.
                result.lagged +=
                    std::strtoull(chunk.data() + chunk.find("\"lagged\":") + 9, nullptr, 10);
                ++result.lag_chunks;
            } else if (chunk.find("\"seq\":") != std::string_view::npos) {
                ++result.received;
            }
        }
        // Erasing from the front moves the rest of the string, so it waits until more than 1 MiB
        // has been scanned. Offsets then start again at 0.
        if (scanned > 1 << 20) {
            body.erase(0, scanned);
            scanned = 0;
        }
    }
    // Must match exactly: 9,990 received and 10 lagged make 10,000, while a total above the
    // expected one fails as well.
    result.ok = result.received + result.lagged == expected;
    // Both values are raw steady_clock ticks; where a tick is a nanosecond, 2,500,000 of them give
    // 2.5 ms.
    result.done_ms =
        static_cast<double>(std::chrono::steady_clock::now().time_since_epoch().count() -
                            start_ns.load()) /
        1e6;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
}

}  // namespace

int main(int argc, char** argv) {
    const int viewers = argc > 1 ? std::atoi(argv[1]) : 64;
    const std::uint64_t events = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 10'000;
    const std::uint64_t per_ms = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0;

    const auto folder =
        std::filesystem::temp_directory_path() /
        ("tarnwick-sse-fanout-" +
         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(folder);
    Config config;
    config.server.device_token = TOKEN;
    auto state = build_plugin_registry(config, {.data = folder, .spill = folder / "spill"});

    asio::io_context io;
    // Port 0 lets the system pick a free port, which has to be read before the acceptor is moved
    // into the server.
    tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    const auto port = acceptor.local_endpoint().port();
    CancellationToken stop;
    http::ServerOptions options;
    options.defer_body = true;
    asio::co_spawn(io,
                   http::serve_http(std::move(acceptor), web::web_handler(state), stop, options),
                   [](std::exception_ptr, Result<void>) {});
    std::vector<std::thread> workers;
    // hardware_concurrency may return 0 when the count is unknown, hence the minimum of one
    // thread.
    const unsigned worker_count = std::max(1u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < worker_count; ++i) workers.emplace_back([&] { io.run(); });

    std::atomic<int> ready{0};
    std::atomic<std::int64_t> start_ns{0};
    // Sized once up front, because the threads hold references to its elements and growing it
    // would invalidate them.
    std::vector<ViewerResult> results(static_cast<std::size_t>(viewers));
    std::vector<std::thread> threads;
    for (int i = 0; i < viewers; ++i)
        threads.emplace_back(view, port, events, std::ref(ready), std::cref(start_ns),
                             std::ref(results[static_cast<std::size_t>(i)]));
    while (ready.load() < viewers) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    const auto started = std::chrono::steady_clock::now();
    // Stored before the first publish, so a viewer that has counted published events finds the
    // start time set.
    start_ns.store(started.time_since_epoch().count());
    for (std::uint64_t i = 0; i < events; ++i) {
        state->events->publish_event(AgentEvent::ShellExec{"echo " + std::to_string(i)});
        // Sleeps towards times counted from the start, so delays do not add up: with 10 per
        // millisecond, event 10 waits until 1 ms and event 20 until 2 ms.
        if (per_ms != 0 && (i + 1) % per_ms == 0)
            std::this_thread::sleep_until(started + std::chrono::milliseconds((i + 1) / per_ms));
    }
    const double publish_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
            .count();
    // The results may be read only after this.
    for (auto& t : threads) t.join();

    int complete = 0;
    std::uint64_t min_received = events, max_received = 0, lagged = 0, lag_chunks = 0;
    double last_ms = 0;
    for (const auto& r : results) {
        complete += r.ok ? 1 : 0;
        min_received = std::min(min_received, r.received);
        max_received = std::max(max_received, r.received);
        lagged += r.lagged;
        lag_chunks += r.lag_chunks;
        last_ms = std::max(last_ms, r.done_ms);
    }
    std::printf("viewers %d, events %llu, worker threads %u\n", viewers,
                static_cast<unsigned long long>(events), worker_count);
    std::printf("published in %.1f ms (%.0f events/s)\n", publish_ms,
                static_cast<double>(events) / publish_ms * 1000.0);
    std::printf("viewers accounting for every event: %d of %d\n", complete, viewers);
    std::printf(
        "received per viewer: min %llu, max %llu; lagged in total %llu over %llu lag chunks\n",
        static_cast<unsigned long long>(min_received),
        static_cast<unsigned long long>(max_received), static_cast<unsigned long long>(lagged),
        static_cast<unsigned long long>(lag_chunks));
    // Deliveries include lagged events: 64 viewers and 10,000 events done in 2,000 ms give 320,000
    // per second.
    std::printf("last viewer done %.1f ms after the first publish (%.0f deliveries/s)\n", last_ms,
                static_cast<double>(events) * viewers / last_ms * 1000.0);

    // The viewers are done by now. The workers must be joined before the folder is removed, since
    // they run the server that uses it.
    stop.cancel();
    io.stop();
    for (auto& t : workers) t.join();
    std::error_code ec;
    std::filesystem::remove_all(folder, ec);
    // The exit code is 0 only if every viewer accounted for every event, so a script can use the
    // program as a check.
    return complete == viewers ? 0 : 1;
}
