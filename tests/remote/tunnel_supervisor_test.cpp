// The cloudflared supervisor: waiting for the files, the back-off after launch failures and
// exits (measured with a scripted clock against a cloudflared that exits at once), the reset
// after a long run, the restart on a new tunnel file, and the repair script's skip.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/cloudflared.h"
#include "remote/tunnel.h"
#include "remote/tunnel_cloudflared.h"
#include "remote/tunnel_supervisor.h"
#include "support/fake_cloudflared.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::TempDir;
using ::testing::ElementsAre;

// Thrown from a sleep hook to get out of the supervisor's loop. A type of its own keeps the
// planned end apart from a real failure in run_until_stopped.
struct StopSupervisor {};

// Collects the supervisor's lines with the time (of the test's clock) each was written.
struct LogRecorder {
    // Guards lines: in the restart test the supervisor writes from a second thread while the test
    // polls.
    std::mutex mu;
    std::vector<std::pair<Clock::time_point, std::string>> lines;

    std::vector<std::string> texts() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (auto& [at, text] : lines) out.push_back(text);
        return out;
    }
    std::size_t count_containing(const std::string& part) {
        std::lock_guard lock(mu);
        std::size_t n = 0;
        // Adds one for each line that contains the part, however often it occurs there.
        for (auto& [at, text] : lines) n += text.find(part) != std::string::npos;
        return n;
    }
};

// Runs the loop on its own runtime until a hook throws StopSupervisor.
void run_until_stopped(TunnelSupervisorHooks hooks) {
    asio::io_context io;
    std::exception_ptr ended;
    // The completion handler receives what escaped the coroutine. A loop that simply returned
    // would leave the pointer null and fail the check below.
    asio::co_spawn(io, run_cloudflared_tunnel(std::move(hooks)),
                   [&](std::exception_ptr e) { ended = e; });
    io.run();
    // A fatal failure here leaves this helper but not the test that called it, so the caller's own
    // checks still run.
    ASSERT_TRUE(ended);
    EXPECT_THROW(std::rethrow_exception(ended), StopSupervisor);
}

// Three polls of 30 s pass before the program exists, and they share one waiting line. Then each
// failed launch doubles the wait from 5 s: 5, 10, 20, 40, and 60 in place of 80, which stays the
// ceiling. That makes nine sleeps and seven lines, the last line being written before the ninth
// sleep throws.
TEST(TunnelSupervisor, WaitsForBothFilesAndBacksOffAfterLaunchFailures) {
    TempDir dir;
    const fs::path exe = dir / "components" / "cloudflared";
    const fs::path tunnel_file = dir / "etc" / "tunnel.yml";
    fs::create_directories(tunnel_file.parent_path());
    test::write_file(tunnel_file, "tunnel: x\n");

    Clock::time_point now{};
    std::vector<long long> sleeps;
    std::vector<std::string> lines;
    TunnelSupervisorHooks hooks;
    hooks.now = [&] { return now; };
    // No real time passes: the hook notes the wait and moves the clock by it. It notes before it
    // throws, so the ninth wait is in the list too.
    hooks.sleep = [&](Clock::duration d) -> asio::awaitable<void> {
        sleeps.push_back(std::chrono::duration_cast<std::chrono::seconds>(d).count());
        now += d;
        // The program appears during the third poll; the ninth wait ends the test.
        if (sleeps.size() == 3) {
            fs::create_directories(exe.parent_path());
            test::write_file(exe, "not cloudflared");
        }
        if (sleeps.size() == 9) throw StopSupervisor{};
        co_return;
    };
    hooks.log = [&](std::string_view line) { lines.emplace_back(line); };
    hooks.exe_path = [&] { return exe; };
    hooks.tunnel_file_path = [&] { return tunnel_file; };
    hooks.generation = [] { return std::uint64_t{0}; };
    // An error from verify is reported as a failed launch with its text in the line, so the
    // back-off can be driven with a file that is no program.
    hooks.verify = [](const fs::path&) -> Result<void> { return fail("digest differs"); };
    run_until_stopped(hooks);

    EXPECT_THAT(sleeps, ElementsAre(30, 30, 30, 5, 10, 20, 40, 60, 60));
    EXPECT_THAT(lines,
                ElementsAre("cloudflared tunnel: not staged yet — waiting for " + exe.string() +
                                " and " + tunnel_file.string() + " (polling every 30s)",
                            "cloudflared tunnel: spawn failed: digest differs — retry in 5s",
                            "cloudflared tunnel: spawn failed: digest differs — retry in 10s",
                            "cloudflared tunnel: spawn failed: digest differs — retry in 20s",
                            "cloudflared tunnel: spawn failed: digest differs — retry in 40s",
                            "cloudflared tunnel: spawn failed: digest differs — retry in 60s",
                            "cloudflared tunnel: spawn failed: digest differs — retry in 60s"));
}

// The order is: waiting line, sleeps 1 and 2, the tunnel file appears, a failed launch, sleep 3
// removes the file, a second waiting line, sleeps 4 and 5. The waiting line is thus written once
// per stretch of waiting, and a stretch in which both files were there starts it afresh.
TEST(TunnelSupervisor, FilesThatDisappearAreWaitedForAgainWithANewLine) {
    TempDir dir;
    const fs::path exe = dir / "cloudflared";
    const fs::path tunnel_file = dir / "tunnel.yml";
    test::write_file(exe, "x");
    int sleeps = 0;
    std::vector<std::string> lines;
    TunnelSupervisorHooks hooks;
    hooks.now = [] { return Clock::time_point{}; };
    hooks.sleep = [&](Clock::duration) -> asio::awaitable<void> {
        ++sleeps;
        if (sleeps == 2) test::write_file(tunnel_file, "t");  // staged: one launch attempt
        if (sleeps == 3) fs::remove(tunnel_file);             // gone again
        if (sleeps == 5) throw StopSupervisor{};
        co_return;
    };
    hooks.log = [&](std::string_view line) { lines.emplace_back(line); };
    hooks.exe_path = [&] { return exe; };
    hooks.tunnel_file_path = [&] { return tunnel_file; };
    hooks.generation = [] { return std::uint64_t{0}; };
    hooks.verify = [](const fs::path&) -> Result<void> { return fail("no"); };
    run_until_stopped(hooks);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("cloudflared tunnel: not staged yet"));
    EXPECT_EQ(lines[1], "cloudflared tunnel: spawn failed: no — retry in 5s");
    EXPECT_THAT(lines[2], ::testing::StartsWith("cloudflared tunnel: not staged yet"));
}

// A real (fake) cloudflared under the test's clock.
class SupervisedFake : public ::testing::Test {
  protected:
    void SetUp() override {
        // The installed cloudflared is a script, so without a POSIX shell the tests of this
        // fixture are skipped before their bodies run.
        TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
        fake_.install(exe_);
        fs::create_directories(tunnel_file_.parent_path());
        test::write_file(tunnel_file_, "tunnel: x\n");
    }

    // The sleep hook is left for each test to set. The returned hooks refer to the recorder and to
    // this fixture, so both must outlive the supervisor that uses them.
    TunnelSupervisorHooks hooks(LogRecorder& log, std::function<Clock::time_point()> now) {
        TunnelSupervisorHooks h;
        h.now = now;
        h.log = [&log, now](std::string_view line) {
            // The time is read under the same lock as the line is added, so the list stays in the
            // order of its times.
            std::lock_guard lock(log.mu);
            log.lines.emplace_back(now(), std::string(line));
        };
        h.exe_path = [this] { return exe_; };
        h.tunnel_file_path = [this] { return tunnel_file_; };
        h.generation = [] { return tunnel_generation(); };
        // The pinned digest is computed from the fake's own script, so the real digest check runs
        // and passes.
        const std::string pinned = sha256_hex(fake_.script());
        h.verify = [pinned](const fs::path& exe) { return check_cloudflared_digest(exe, pinned); };
        return h;
    }

    // Members are built in the order they are declared; the paths and the fake below are made from
    // this folder, so it has to stay first.
    TempDir dir_;
    fs::path exe_ = dir_ / "components" / "cloudflared";
    fs::path tunnel_file_ = dir_ / "etc" / "tunnel.yml";
    test::FakeCloudflared fake_{dir_ / "control"};
};

// The seventh run counts as a long one and resets the back-off, so its exit announces 5 s again
// where a quick one would have announced 60 s, and the eighth exit continues with 10 s.
TEST_F(SupervisedFake, RestartCycleUnderAScriptedClock) {
    // Six quick exits, one long run, one more quick exit. The clock is scripted: a respawn
    // wait advances it by what it asks for, the watch ticks of quick runs not at all, and the
    // first tick of the seventh run by 80 s, so the outcome does not depend on the load.
    fake_.set("run_mode", "exit");
    fake_.set("run_mode.7", "sleep:0.5");
    const auto base = Clock::now();
    // Shared, because the clock function is copied into several hooks and all copies must read the
    // time that the sleep hook advances.
    auto elapsed = std::make_shared<std::atomic<Clock::rep>>(0);
    auto now = [base, elapsed] { return base + Clock::duration(elapsed->load()); };
    LogRecorder log;
    auto h = hooks(log, now);
    auto long_run_seen = std::make_shared<std::atomic<bool>>(false);
    h.sleep = [&log, elapsed, long_run_seen](Clock::duration d) -> asio::awaitable<void> {
        // The supervisor sleeps through this hook both between runs and while watching one, and
        // the length asked for tells the two apart. The number of exits logged so far says which
        // run is on: six means the seventh has begun, and eight means the last respawn wait has
        // been announced and the test can end.
        const auto exits = log.count_containing("exited after");
        if (exits == 8) throw StopSupervisor{};
        if (d != TUNNEL_WATCH_INTERVAL) {
            *elapsed += d.count();
        } else if (exits == 6 && !long_run_seen->exchange(true)) {
            *elapsed += Clock::duration(80s).count();
        }
        // A short real wait lets the event loop notice that the child has ended; the scripted
        // clock does not depend on it.
        asio::steady_timer timer(co_await asio::this_coro::executor, 5ms);
        co_await timer.async_wait(asio::use_awaitable);
    };
    run_until_stopped(h);

    // The announced waits, and the time from each exit to the next launch.
    const std::regex exited(R"(cloudflared tunnel exited after (\d+)s — respawn in (\d+)s)");
    std::vector<int> announced, ran;
    std::vector<double> measured;
    // The mutex is not recursive, so the recorder's own methods must not be called from here to
    // the end of the test.
    std::lock_guard lock(log.mu);
    for (std::size_t i = 0; i < log.lines.size(); ++i) {
        std::smatch m;
        if (!std::regex_match(log.lines[i].second, m, exited)) continue;
        ran.push_back(std::stoi(m[1]));
        announced.push_back(std::stoi(m[2]));
        // The line after an exit is the next launch, so the difference of their times is the wait.
        // The eighth exit has no line after it, which leaves seven measured waits for eight
        // announced ones.
        if (i + 1 < log.lines.size()) {
            measured.push_back(
                std::chrono::duration<double>(log.lines[i + 1].first - log.lines[i].first).count());
        }
    }
    EXPECT_THAT(announced, ElementsAre(5, 10, 20, 40, 60, 60, 5, 10));
    ASSERT_EQ(ran.size(), 8u);
    EXPECT_GE(ran[6], 60);
    for (int i : {0, 1, 2, 3, 4, 5, 7}) EXPECT_LT(ran[i], 60) << i;
    ASSERT_EQ(measured.size(), 7u);
    std::string report = "measured waits (s):";
    for (std::size_t i = 0; i < measured.size(); ++i) {
        report += " " + std::to_string(measured[i]);
        // Exact equality holds because the clock moves by just the whole seconds that were asked
        // for.
        EXPECT_EQ(measured[i], announced[i]) << i;
    }
    report += "; runs (s):";
    for (int r : ran) report += " " + std::to_string(r);
    std::cout << report << "\n";
    for (const auto& call : fake_.calls()) {
        EXPECT_EQ(call, "tunnel --config " + tunnel_file_.string() + " run");
    }
}

TEST_F(SupervisedFake, ANewTunnelFileRestartsCloudflaredWithinASecond) {
    LogRecorder log;
    auto h = hooks(log, [] { return Clock::now(); });
    h.sleep = [](Clock::duration d) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, d);
        co_await timer.async_wait(asio::use_awaitable);
    };
    asio::io_context io;
    // The loop has no end of its own here; io.stop() below cuts it off, so there is no outcome to
    // look at.
    asio::co_spawn(io, run_cloudflared_tunnel(h), [](std::exception_ptr) {});
    std::thread runner([&io] { io.run(); });
    // Polls until the part has been logged in n lines or 5 s have passed, so a supervisor that
    // hangs fails the test and does not block it.
    auto wait_for = [&](const std::string& part, std::size_t n) {
        const auto until = Clock::now() + 5s;
        while (log.count_containing(part) < n && Clock::now() < until)
            std::this_thread::sleep_for(10ms);
        return log.count_containing(part) >= n;
    };
    EXPECT_TRUE(wait_for("launched from install dir", 1));
    const auto written = Clock::now();
    // The supervisor learns of the new file through the generation hook, which the fixture binds
    // to tunnel_generation(), so the file is written with write_tunnel_file and not with the plain
    // test helper.
    ASSERT_TRUE(write_tunnel_file(tunnel_file_, "tunnel: y\n"));
    EXPECT_TRUE(wait_for("launched from install dir", 2));
    const auto restarted = Clock::now() - written;
    // The second launch has been logged; let the fake record its call before it is ended.
    for (auto until = Clock::now() + 5s; fake_.calls().size() < 2 && Clock::now() < until;)
        std::this_thread::sleep_for(10ms);
    // The loop is stopped and its thread joined before the checks, so nothing is logged while they
    // run and the thread does not outlive the locals it uses.
    io.stop();
    runner.join();

    EXPECT_LT(restarted, 1500ms);
    // No exit line and no respawn wait appear between the two launches: a requested restart does
    // not go through the back-off.
    EXPECT_THAT(log.texts(),
                ElementsAre("cloudflared tunnel: launched from install dir (supervised)",
                            "cloudflared tunnel: restart requested (re-provisioned)",
                            "cloudflared tunnel: launched from install dir (supervised)"));
    EXPECT_THAT(fake_.calls(), ElementsAre("tunnel --config " + tunnel_file_.string() + " run",
                                           "tunnel --config " + tunnel_file_.string() + " run"));
}

// A missing script is passed over in silence, and a present one leaves a single line. Both calls
// share the list, so the second check also shows that the first call added nothing.
TEST(FixTunnelScript, AbsentDoesNothingAndPresentIsSkippedWherePowerShellDoesNotRun) {
    if (platform::RUNS_FIX_TUNNEL_SCRIPT) GTEST_SKIP() << "the script would run here";
    TempDir dir;
    std::vector<std::string> lines;
    auto log = [&lines](std::string_view line) { lines.emplace_back(line); };
    start_fix_tunnel_script(dir.path(), log);
    EXPECT_TRUE(lines.empty());
    test::write_file(dir / "fix-tunnel.ps1", "exit 3");
    start_fix_tunnel_script(dir.path(), log);
    EXPECT_THAT(lines,
                ElementsAre("fix-tunnel.ps1 skipped: PowerShell scripts run only on Windows"));
}

}  // namespace
}  // namespace tarnwick
