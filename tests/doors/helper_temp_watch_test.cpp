// The stand-in folders of running helpers, watched: a stand-in found gone, replaced by another
// folder or by a link is lost for good, and the next helper gets a new one; the helpers that
// were given a lost one are stopped once and started again, at the next periodic look or at
// once when a use of the helpers asks; helpers of an intact folder, and those whose watch has
// ended, are left alone.
#include "doors/helper_temp_watch.h"

#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "doors/helper_temp.h"
#include "platform/temp_folder.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

// A stand-in of its own for the data folder `name` in `dir` (one too deep for sockets).
fs::path stand_in(const test::TempDir& dir, const std::string& name) {
    const fs::path data = dir / (std::string(80, 'd') + name);
    fs::create_directories(data);
    return usable_helper_temp(data / "helper-tmp");
}

// What the helpers under watch were told, in order.
class Told {
  public:
    void add(std::string what) {
        std::lock_guard lock(mutex_);
        said_.push_back(std::move(what));
    }
    std::vector<std::string> said() {
        std::lock_guard lock(mutex_);
        return said_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::string> said_;
};

asio::awaitable<void> record_restart(Told& told, std::string who) {
    told.add("restart " + who);
    co_return;
}

HelperTempLoss loss_told(Told& told, const std::string& who) {
    return {.stop = [&told, who](const std::string&) { told.add("stop " + who); },
            .restart = [&told, who](std::string) { return record_restart(told, who); }};
}

// The runtime of one test, on a thread of its own.
class Runtime {
  public:
    Runtime() : runner_([this] { io_.run(); }) {}
    ~Runtime() {
        io_.stop();
        runner_.join();
    }
    asio::any_io_executor executor() { return io_.get_executor(); }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread runner_;
};

TEST(HelperTempCheck, AStandInGoneOrReplacedIsLostForGoodAndTheNextHelperGetsANewOne) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) GTEST_SKIP() << "named pipes need no stand-in";
    struct Case {
        const char* name;
        std::function<void(const fs::path& folder, const fs::path& away)> lose;
    };
    const Case cases[] = {
        {"gone", [](const fs::path& folder, const fs::path&) { fs::remove_all(folder); }},
        {"another folder of the agent's own at its name",
         [](const fs::path& folder, const fs::path&) {
             fs::remove_all(folder);
             fs::create_directory(folder);
             fs::permissions(folder, fs::perms::owner_all);
         }},
        {"a link to it at its name",
         [](const fs::path& folder, const fs::path& away) {
             fs::rename(folder, away);
             fs::create_directory_symlink(away, folder);
         }},
    };
    test::TempDir dir;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::to_string(n++);
        const fs::path first = stand_in(dir, name);
        ASSERT_TRUE(is_helper_stand_in(first));
        EXPECT_TRUE(check_helper_temp(first));
        c.lose(first, dir / ("away" + name));
        const auto lost = check_helper_temp(first);
        EXPECT_FALSE(lost);
        // Lost for good: the next helper gets a new folder under a new name.
        const fs::path second = stand_in(dir, name);
        EXPECT_NE(second, first);
        EXPECT_TRUE(check_helper_temp(second));
        EXPECT_FALSE(check_helper_temp(first));
        fs::remove_all(first);
        fs::remove_all(second);
    }
    // Any other folder has nothing to lose.
    EXPECT_TRUE(check_helper_temp(dir / "plain"));
}

TEST(HelperTempWatcher, TheHelpersOfALostFolderAreStoppedOnceAtTheNextLookAndStartedAgain) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) GTEST_SKIP() << "named pipes need no stand-in";
    test::TempDir dir;
    const fs::path lost = stand_in(dir, "lost");
    const fs::path kept = stand_in(dir, "kept");
    Told told;
    {
        Runtime runtime;
        HelperTempWatcher watcher(10ms);
        HelperTempWatch a = watcher.watch(runtime.executor(), lost, loss_told(told, "a"));
        HelperTempWatch b = watcher.watch(runtime.executor(), kept, loss_told(told, "b"));
        // A helper that ended before the loss, and one whose folder is no stand-in.
        (void)watcher.watch(runtime.executor(), lost, loss_told(told, "ended"));
        EXPECT_TRUE(watcher.watch(runtime.executor(), dir / "plain", loss_told(told, "plain"))
                        .folder()
                        .empty());

        fs::remove_all(lost);
        fs::create_directory(lost);
        const auto until = std::chrono::steady_clock::now() + 20s;
        while (told.said().size() < 2 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(10ms);
        // Later looks tell nobody again.
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(told.said(), (std::vector<std::string>{"stop a", "restart a"}));
        EXPECT_TRUE(a.lost());
        EXPECT_FALSE(b.lost());
    }
    fs::remove_all(lost);
    fs::remove_all(kept);
}

TEST(HelperTempWatcher, ALookAtAUseFindsTheLossAtOnceAndReturnsOnceTheRestartEnded) {
    if (!platform::LOCAL_SOCKETS_IN_TEMP_FOLDER) GTEST_SKIP() << "named pipes need no stand-in";
    test::TempDir dir;
    const fs::path lost = stand_in(dir, "use");
    Told told;
    {
        Runtime runtime;
        // No periodic look comes in the test's time.
        HelperTempWatcher watcher(1h);
        const HelperTempWatch a = watcher.watch(runtime.executor(), lost, loss_told(told, "a"));
        std::future<void> first =
            asio::co_spawn(runtime.executor(), watcher.check_now(), asio::use_future);
        ASSERT_EQ(first.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(told.said(), std::vector<std::string>{});

        fs::remove_all(lost);
        std::future<void> second =
            asio::co_spawn(runtime.executor(), watcher.check_now(), asio::use_future);
        ASSERT_EQ(second.wait_for(20s), std::future_status::ready);
        EXPECT_EQ(told.said(), (std::vector<std::string>{"stop a", "restart a"}));
    }
}

}  // namespace
}  // namespace tarnwick
