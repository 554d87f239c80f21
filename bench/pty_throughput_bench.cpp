// Output throughput of a terminal session: `cat` of a 100 MB file inside an integrated bash
// session, counted as bytes reaching the receiving side of the session's output channel (taken
// by a coroutine, as the output drainer takes them), beside the same `cat` on a bare pseudo
// console read directly, in the same run: each on its own, and both alternately for their
// ratio; and the same session through the agent's output drainer into its buffer.
#include <benchmark/benchmark.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "async/bounded_channel_asio.h"
#include "files/session_log.h"
#include "platform/pty.h"
#include "plugins/terminal/output.h"
#include "tools/terminal/mod.h"
#include "tools/terminal/shell_integration.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr std::size_t FILE_BYTES = 100 * 1024 * 1024;
constexpr std::size_t LINE_BYTES = 1024;
constexpr std::string_view END_MARKER = "\x1b]633;D";

/// A folder with the 100 MB file, the integration scripts and a home, removed at exit.
struct BenchFiles {
    BenchFiles() {
        dir = std::filesystem::temp_directory_path() /
              ("tarnwick-pty-bench-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "home");
        file = dir / "payload.txt";
        std::string line(LINE_BYTES - 1, 'x');
        line += '\n';
        std::ofstream out(file, std::ios::binary);
        for (std::size_t n = 0; n < FILE_BYTES; n += LINE_BYTES) out << line;
        terminal::write_shell_integration_script(dir / "scripts");
    }
    ~BenchFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::path dir;
    std::filesystem::path file;
};

BenchFiles& files() {
    static BenchFiles f;
    return f;
}

/// Bytes that arrived and the time they took; an error text when the run could not be made.
struct Run {
    std::uint64_t bytes = 0;
    double seconds = 0;
    std::string error;
};

/// `cat` of the file on a bare console, read directly, timed from the spawn to the end of
/// output.
Run raw_cat() {
    auto pair = platform::open_console_pair(platform::ConsoleSize{});
    if (!pair) return {.error = "no pty"};
    terminal::ShellCommand cmd("cat");
    cmd.arg(files().file.string());
    auto start = Clock::now();
    auto child = pair->second.spawn(cmd);
    auto reader = pair->first.clone_reader();
    if (!child || !reader) return {.error = "spawn failed"};
    // With the agent's own slave released, the output ends when cat does.
    { auto slave = std::move(pair->second); }
    char buf[terminal::PTY_READ_BYTES];
    Run run;
    for (;;) {
        auto n = reader->read(buf);
        if (n && *n == 0) break;
        if (n) {
            run.bytes += *n;
        } else if (platform::is_would_block(n.error())) {
            reader->wait_readable(std::chrono::milliseconds(10));
        } else {
            break;
        }
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    (void)child->try_wait();
    return run;
}

/// Takes chunks until the end marker of the running command, counting their bytes.
boost::asio::awaitable<std::uint64_t> take_until_end_marker(terminal::OutputReceiver& rx) {
    std::uint64_t bytes = 0;
    std::string tail;
    while (auto chunk = co_await async::async_recv(rx)) {
        bytes += chunk->data.size();
        // Only the last few bytes of the previous chunk can begin a split marker.
        tail += chunk->data.substr(0, std::min(chunk->data.size(), END_MARKER.size()));
        if (tail.find(END_MARKER) != std::string::npos ||
            chunk->data.find(END_MARKER) != std::string::npos)
            break;
        tail = chunk->data.substr(chunk->data.size() -
                                  std::min(chunk->data.size(), END_MARKER.size() - 1));
    }
    co_return bytes;
}

/// Runs `work` on `ctx`, which another thread runs, and waits for its result.
template <class T>
T run_on_future(boost::asio::awaitable<T> work, boost::asio::io_context& ctx) {
    return boost::asio::co_spawn(ctx, std::move(work), boost::asio::use_future).get();
}

template <class T>
T run_on(boost::asio::io_context& ctx, boost::asio::awaitable<T> work) {
    auto done = boost::asio::co_spawn(ctx, std::move(work), boost::asio::use_future);
    ctx.restart();
    ctx.run();
    return done.get();
}

/// A session manager whose bash sessions get the integration script and a private home.
terminal::SessionManager bench_manager() {
    terminal::SessionManagerOptions options;
    options.pty.integration_dir = files().dir / "scripts";
    options.pty.environment = [home = (files().dir / "home").string()] {
        auto env = terminal::fresh_environment();
        env[terminal::normalize_env_name("HOME")] = terminal::EnvVar{"HOME", home};
        return env;
    };
    return terminal::new_session_manager(options);
}

/// `cat` of the file in a fresh integrated bash session, timed from writing the command to
/// its end marker reaching the output channel (the shell's own work per command included).
Run session_cat_run(const terminal::SessionManager& manager, boost::asio::io_context& ctx) {
    auto opened = run_on(ctx, manager.open_session(terminal::OpenSessionRequest{}));
    if (!opened) return {.error = "open failed"};
    // Up to the first prompt.
    std::string seen;
    while (seen.find("\x1b]633;B\x07") == std::string::npos) {
        auto chunk = run_on(ctx, async::async_recv(opened->output));
        if (!chunk) return {.error = "session ended"};
        seen += chunk->data;
    }
    Run run;
    auto start = Clock::now();
    auto written =
        run_on(ctx, manager.write_session(opened->id, "cat " + files().file.string() + "\r"));
    if (!written) return {.error = "write failed"};
    run.bytes = run_on(ctx, take_until_end_marker(opened->output));
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (auto entry = manager.remove_session(opened->id, terminal::SessionEnd{}))
        entry->backend->close();
    return run;
}

/// `cat` of the file in a fresh integrated bash session whose output goes through the agent's
/// own drainer (audit record, buffer with spilling, no panel listening), timed from writing the
/// command to its end marker reaching the session's buffer.
Run drained_cat_run(const terminal::SessionManager& manager) {
    boost::asio::io_context ctx;
    auto opened = run_on(ctx, manager.open_session(terminal::OpenSessionRequest{}));
    if (!opened) return {.error = "open failed"};
    auto output = terminal::new_output_store(files().dir / "spill");
    auto cap = std::make_shared<std::atomic<std::uint64_t>>(8 * 1024 * 1024);
    auto drained =
        boost::asio::co_spawn(ctx,
                              terminal::session_output_drainer(
                                  opened->id, session_log_open(files().dir / "sessions"), manager,
                                  std::move(opened->output), output, cap, event_bus_new()),
                              boost::asio::use_future);
    // The drainer's wait for output is no work the context counts: keep it running.
    auto guard = boost::asio::make_work_guard(ctx);
    ctx.restart();
    std::thread runner([&ctx] { ctx.run(); });
    // The end of what the buffer holds, and whether `text` stands after `from` in it.
    const auto seen_after = [&](std::uint64_t from, std::string_view text) {
        std::lock_guard lock(output->mutex);
        const auto* buffer = output->state.find_buffer(opened->id);
        if (!buffer) return std::pair<std::uint64_t, bool>{0, false};
        const std::uint64_t skip = from > buffer->mem_start ? from - buffer->mem_start : 0;
        const bool found =
            skip < buffer->bytes.size() &&
            std::string_view(buffer->bytes).substr(skip).find(text) != std::string_view::npos;
        return std::pair{buffer->end(), found};
    };
    Run run;
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!seen_after(0, "\x1b]633;B\x07").second && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::uint64_t before = seen_after(0, "").first;
    auto start = Clock::now();
    auto written = run_on_future(
        manager.write_session(opened->id, "cat " + files().file.string() + "\r"), ctx);
    if (!written) run.error = "write failed";
    std::pair<std::uint64_t, bool> now{before, false};
    while (run.error.empty() && !(now = seen_after(before, END_MARKER)).second) {
        if (Clock::now() > deadline) run.error = "no end marker";
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    run.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    run.bytes = now.first - before;
    if (auto entry = manager.remove_session(opened->id, terminal::SessionEnd{}))
        entry->backend->close();
    drained.wait();
    guard.reset();
    ctx.stop();
    runner.join();
    return run;
}

void raw_pty_cat(benchmark::State& state) {
    std::uint64_t total = 0;
    for (auto _ : state) {
        Run run = raw_cat();
        if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
        state.SetIterationTime(run.seconds);
        total += run.bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void session_cat(benchmark::State& state) {
    auto manager = bench_manager();
    boost::asio::io_context ctx;
    std::uint64_t total = 0;
    for (auto _ : state) {
        Run run = session_cat_run(manager, ctx);
        if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
        state.SetIterationTime(run.seconds);
        total += run.bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

void drained_session_cat(benchmark::State& state) {
    auto manager = bench_manager();
    std::uint64_t total = 0;
    for (auto _ : state) {
        Run run = drained_cat_run(manager);
        if (!run.error.empty()) return state.SkipWithError(run.error.c_str());
        state.SetIterationTime(run.seconds);
        total += run.bytes;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(total));
}

/// Both runs alternately, so that a change of machine load between the two benchmarks above
/// does not skew their ratio: counters raw_MBps, session_MBps and session_pct_of_raw.
void session_vs_raw(benchmark::State& state) {
    auto manager = bench_manager();
    boost::asio::io_context ctx;
    Run raw_sum;
    Run session_sum;
    for (auto _ : state) {
        Run raw = raw_cat();
        Run session = session_cat_run(manager, ctx);
        if (!raw.error.empty()) return state.SkipWithError(raw.error.c_str());
        if (!session.error.empty()) return state.SkipWithError(session.error.c_str());
        state.SetIterationTime(raw.seconds + session.seconds);
        raw_sum.bytes += raw.bytes;
        raw_sum.seconds += raw.seconds;
        session_sum.bytes += session.bytes;
        session_sum.seconds += session.seconds;
    }
    double raw_rate = static_cast<double>(raw_sum.bytes) / raw_sum.seconds / 1e6;
    double session_rate = static_cast<double>(session_sum.bytes) / session_sum.seconds / 1e6;
    state.counters["raw_MBps"] = raw_rate;
    state.counters["session_MBps"] = session_rate;
    state.counters["session_pct_of_raw"] = 100.0 * session_rate / raw_rate;
}

BENCHMARK(raw_pty_cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(session_cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(drained_session_cat)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(session_vs_raw)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace
