// Input and output of SSH terminal sessions against an OpenSSH server of its own on a free
// loopback port, through the session manager as the terminal tools use it: one 8 MiB write
// into `cat > file` and into `tee file` (which prints every line as it reads), Ctrl+C during
// `yes` (the time until the shell answers again and the bytes that still came), and `cat` of
// a 100 MB file through a session beside OpenSSH's own client running `cat` on the same file,
// in the same run.
#include <benchmark/benchmark.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "support/counted_output.h"
#include "support/sshd.h"
#include "tools/ssh/known_hosts.h"
#include "tools/terminal/mod.h"

namespace {

using namespace tarnwick;
using Clock = std::chrono::steady_clock;

constexpr std::size_t WRITE_BYTES = 8 * 1024 * 1024;
constexpr std::size_t CAT_BYTES = 100 * 1000 * 1000;
/// Output of `yes` taken before Ctrl+C, so that the flood is in full swing.
constexpr std::uint64_t FLOOD_BYTES = 16 * 1024 * 1024;
constexpr auto RUN_LIMIT = std::chrono::seconds(120);

/// The server, the file `cat` reads and the session manager, for the whole run.
struct Bench {
    Bench() {
        std::ofstream(dir / "payload.txt", std::ios::binary) << test::numbered_lines(CAT_BYTES);
        terminal::SessionManagerOptions options;
        options.ssh.known_hosts = dir / std::string(ssh::KNOWN_HOSTS_FILE);
        manager = terminal::new_session_manager(std::move(options));
    }
    test::TempDir dir;
    test::Sshd sshd;
    terminal::SessionManager manager = terminal::new_session_manager();
    boost::asio::thread_pool runtime{2};
};

Bench& bench() {
    static Bench b;
    return b;
}

template <class T>
std::future<T> start(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(bench().runtime, std::move(work), boost::asio::use_future);
}

/// One open session and its output.
struct Session {
    Session(std::string session_id, terminal::OutputReceiver output)
        : id(std::move(session_id)), out(std::move(output)) {}
    ~Session() {
        if (auto entry = bench().manager.remove_session(id, terminal::SessionEnd{}))
            entry->backend->close();
    }
    Session(Session&&) = default;

    std::string id;
    test::CountedOutput out;

    static std::optional<Session> open() {
        terminal::OpenSessionRequest request;
        request.kind = "ssh";
        request.target = "root@127.0.0.1:" + std::to_string(bench().sshd.port());
        request.key_path = bench().sshd.client_key().string();
        auto opened = start(bench().manager.open_session(request)).get();
        if (!opened) return std::nullopt;
        return std::optional<Session>(std::in_place, opened->id, std::move(opened->output));
    }

    bool write(std::string bytes) {
        return start(bench().manager.write_session(id, std::move(bytes))).get().has_value();
    }
    /// Takes output until `text` comes; false at the end of output or after RUN_LIMIT.
    bool until(const std::string& text) {
        out.look();
        return out.until(text, RUN_LIMIT);
    }
};

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

/// One write of 8 MiB into `cat > file` (arg 0) or `tee file` (arg 1), timed from the call to
/// its success, while the output is read.
void BM_Write8MiB(benchmark::State& state) {
    const std::string reader = state.range(0) == 0 ? "cat > " : "tee ";
    const std::string data = test::numbered_lines(WRITE_BYTES);
    const auto file = bench().dir / "received";
    for (auto _ : state) {
        auto session = Session::open();
        if (!session) return state.SkipWithError("open failed");
        if (!session->write("echo re''ady; " + reader + file.string() + "\n") ||
            !session->until("ready\r\n"))
            return state.SkipWithError("reader did not start");
        const auto t0 = Clock::now();
        auto written = start(bench().manager.write_session(session->id, data));
        while (written.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               !session->out.ended)
            session->out.take();
        if (!written.get()) return state.SkipWithError("write failed");
        state.SetIterationTime(seconds_since(t0));
        session->write("\x04");
        if (!session->write("echo fi''nished\n") || !session->until("finished\r\n"))
            return state.SkipWithError("no answer after the write");
        if (std::filesystem::file_size(file) != data.size())
            return state.SkipWithError("the file is not whole");
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(data.size()) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(BM_Write8MiB)
    ->Arg(0)
    ->Arg(1)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

/// Ctrl+C once `yes` has printed 16 MiB: timed until the shell answers the next command, with
/// the bytes that came after the interrupt (the last `y` line among them).
void BM_InterruptYes(benchmark::State& state) {
    double after = 0;
    double last_y = 0;
    for (auto _ : state) {
        auto session = Session::open();
        if (!session) return state.SkipWithError("open failed");
        session->write("yes\n");
        while (session->out.bytes < FLOOD_BYTES && !session->out.ended) session->out.take();
        auto backend = bench().manager.session_backend(session->id, false);
        if (!backend) return state.SkipWithError("session gone");
        const std::uint64_t before = session->out.bytes;
        const auto t0 = Clock::now();
        (*backend)->interrupt();
        auto next = start(bench().manager.write_session(session->id, "echo st''opped\n"));
        session->out.look();
        const auto deadline = t0 + RUN_LIMIT;
        while (!session->out.seen("stopped\r\n") && !session->out.ended &&
               Clock::now() < deadline) {
            if (session->out.take().find("y\r\n") != std::string::npos) last_y = seconds_since(t0);
        }
        if (!next.get()) return state.SkipWithError("write failed");
        state.SetIterationTime(seconds_since(t0));
        after = static_cast<double>(session->out.bytes - before);
    }
    state.counters["bytes_after"] = after;
    state.counters["last_y_ms"] = last_y * 1000;
}
BENCHMARK(BM_InterruptYes)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

/// `cat` of the 100 MB file in a session, timed from the write to the answer of the next
/// command.
void BM_SessionCat(benchmark::State& state) {
    for (auto _ : state) {
        auto session = Session::open();
        if (!session) return state.SkipWithError("open failed");
        const auto t0 = Clock::now();
        if (!session->write("cat " + (bench().dir / "payload.txt").string() + "; echo do''ne\n"))
            return state.SkipWithError("write failed");
        if (!session->until("done\r\n")) return state.SkipWithError("cat did not end");
        state.SetIterationTime(seconds_since(t0));
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(CAT_BYTES) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

/// The same `cat` through OpenSSH's client, its output thrown away.
void BM_OpenSshCat(benchmark::State& state) {
    const std::string command =
        "ssh -p " + std::to_string(bench().sshd.port()) + " -i '" +
        bench().sshd.client_key().string() +
        "' -o BatchMode=yes -o StrictHostKeyChecking=no -o UserKnownHostsFile=/dev/null "
        "-o LogLevel=ERROR root@127.0.0.1 cat '" +
        (bench().dir / "payload.txt").string() + "' >/dev/null";
    for (auto _ : state) {
        const auto t0 = Clock::now();
        if (std::system(command.c_str()) != 0) return state.SkipWithError("ssh failed");
        state.SetIterationTime(seconds_since(t0));
    }
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(CAT_BYTES) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// Alternated, so that both see the same load.
BENCHMARK(BM_SessionCat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshCat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SessionCat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OpenSshCat)->Iterations(3)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
