// The reachability monitor's cost: the wall time of one probe round over 8 local TCP
// targets (listening loopback sockets), and the process CPU time of the probe loop with 8
// targets against an empty watch list, run with a short injected pause and scaled back to
// the real 15 s interval ("pct_core_at_15s": percent of one core).
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "plugins/monitor/monitor.h"

namespace {

namespace asio = boost::asio;
using namespace tarnwick;

constexpr std::size_t TARGETS = 8;
/// The injected pause of the loop measurement, and the cycles it runs.
constexpr std::chrono::milliseconds FAST_INTERVAL{20};
constexpr int LOOP_CYCLES = 100;

// Listening loopback sockets, watched in a table of their own (its file in a temporary
// folder). With `accept`, a thread accepts and drops every connection, so the accept queues
// never fill; without, the fixture uses no CPU of its own while the loop is measured.
struct Targets {
    Targets(std::size_t count, bool accept)
        : folder(std::filesystem::temp_directory_path() /
                 ("tarnwick-monitor-bench-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(folder);
        for (std::size_t i = 0; i < count; ++i) {
            listeners.emplace_back(io,
                                   asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
            const auto port = listeners.back().local_endpoint().port();
            (void)add_monitor(
                folder,
                ValidatedMonitorTarget{.host = "127.0.0.1", .port = port, .path = "", .expect = ""},
                table);
            if (accept) accept_next(listeners.back());
        }
        if (accept) acceptor_thread = std::thread([this] { io.run(); });
    }
    ~Targets() {
        io.stop();
        if (acceptor_thread.joinable()) acceptor_thread.join();
        std::error_code ec;
        std::filesystem::remove_all(folder, ec);
    }

    void accept_next(asio::ip::tcp::acceptor& listener) {
        listener.async_accept(
            [this, &listener](boost::system::error_code ec, asio::ip::tcp::socket) {
                if (!ec) accept_next(listener);
            });
    }

    std::filesystem::path folder;
    asio::io_context io;
    std::deque<asio::ip::tcp::acceptor> listeners;
    MonitorTable table;
    std::thread acceptor_thread;
};

asio::awaitable<void> one_round(MonitorTable& table) {
    for (const auto& target : monitor_targets_snapshot(table)) {
        const auto probe = co_await probe_target(target.id, table);
        if (probe) record_probe(target.id, *probe, table);
    }
}

void BM_ProbeRound8Tcp(benchmark::State& state) {
    Targets targets(TARGETS, true);
    asio::io_context io;
    for (auto _ : state) {
        auto done = asio::co_spawn(io, one_round(targets.table), asio::use_future);
        io.restart();
        io.run();
        done.get();
    }
    state.counters["targets"] = static_cast<double>(TARGETS);
}
BENCHMARK(BM_ProbeRound8Tcp)->Unit(benchmark::kMillisecond)->UseRealTime();

double process_cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the probe loop for LOOP_CYCLES cycles with the fast pause; CPU seconds used.
double loop_cpu_seconds(MonitorTable& table) {
    struct Done {};
    int cycles = 0;
    MonitorSleep sleep = [&](std::chrono::steady_clock::duration) -> asio::awaitable<void> {
        if (++cycles == LOOP_CYCLES) throw Done{};
        asio::steady_timer timer(co_await asio::this_coro::executor, FAST_INTERVAL);
        co_await timer.async_wait(asio::use_awaitable);
    };
    asio::io_context io;
    const double before = process_cpu_seconds();
    auto done = asio::co_spawn(io, monitor_probe_loop(table, sleep), asio::use_future);
    io.run();
    try {
        done.get();
    } catch (const Done&) {
    }
    return process_cpu_seconds() - before;
}

// CPU per cycle with `count` targets, scaled to one cycle every 15 s.
void BM_ProbeLoopCpu(benchmark::State& state) {
    // The loop's connections stay in the accept queues (a few hundred per listener).
    Targets targets(static_cast<std::size_t>(state.range(0)), false);
    double cpu = 0;
    for (auto _ : state) cpu += loop_cpu_seconds(targets.table);
    const double per_cycle = cpu / (static_cast<double>(state.iterations()) * LOOP_CYCLES);
    const double interval = static_cast<double>(MONITOR_INTERVAL.count());
    state.counters["cpu_us_per_cycle"] = per_cycle * 1e6;
    state.counters["pct_core_at_15s"] = per_cycle / interval * 100.0;
}
BENCHMARK(BM_ProbeLoopCpu)->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
