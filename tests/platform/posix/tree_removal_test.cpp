// POSIX removal through descriptors against another account's moves: while a thread swaps
// the folder being cleared with a link to, or with a folder holding, files that must survive
// (renameat2 with RENAME_EXCHANGE, as anyone who may write the folder holding it can), clearing
// or removing it many times deletes nothing outside the agent's own folder; and a folder that
// is not the agent's own and private is never cleared.
#include "platform/tree_removal.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

#include "doors/helper_temp.h"
#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace fs = std::filesystem;

/// Someone else: the traditional "nobody" account.
constexpr uid_t OTHER_UID = 65534;
/// Clearings per case, each while the swaps go on: a removal by path loses files within a few.
constexpr int ROUNDS = 50;

RemovalBudget plenty() {
    return {1000, 16};
}

// A thread of its own that exchanges two names over and over while it runs, and leaves them as
// they were when it pauses.
class Swapper {
  public:
    Swapper() : thread_([this] { loop(); }) {}
    ~Swapper() {
        pause();
        stop_ = true;
        thread_.join();
    }

    /// Exchanges `a` and `b` from now on; returns once the first exchange is done, so that
    /// what follows runs while they go on.
    void run(fs::path a, fs::path b) {
        pause();
        a_ = std::move(a);
        b_ = std::move(b);
        const std::size_t before = swaps_;
        running_ = true;
        while (swaps_ == before) std::this_thread::yield();
    }

    /// Stops the exchanges and puts the names back as they were.
    void pause() {
        running_ = false;
        while (busy_) std::this_thread::yield();
        if (swaps_ % 2 == 1) {
            ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
            ++swaps_;
        }
    }

    std::size_t swaps() const { return swaps_; }

  private:
    void loop() {
        while (!stop_) {
            // Busy before running is looked at: pause() waits for an exchange already begun,
            // and one not begun sees it paused.
            busy_ = true;
            if (running_ &&
                ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0)
                ++swaps_;
            busy_ = false;
            if (!running_) std::this_thread::yield();
        }
    }

    fs::path a_, b_;
    std::atomic<bool> running_{false};
    std::atomic<bool> busy_{false};
    std::atomic<bool> stop_{false};
    std::atomic<std::size_t> swaps_{0};
    std::thread thread_;
};

// What must survive: a few files and a folder of them.
void fill_victim(const fs::path& victim) {
    fs::create_directories(victim / "inner");
    for (const char* name : {"one", "two", "inner/three"}) test::write_file(victim / name, name);
}

void expect_victim_whole(const fs::path& victim) {
    for (const char* name : {"one", "two", "inner/three"})
        EXPECT_EQ(test::read_file(victim / name), name) << "deleted outside: " << name;
}

// What the agent's own folder holds before each clearing.
void fill_own(const fs::path& own) {
    fs::create_directories(own / "profile" / "Cache");
    test::write_file(own / "profile" / "Cache" / "data", "x");
    test::write_file(own / "socket-like", "x");
}

// Puts the partner the swapper exchanges with the agent's folder at `partner`: a link to
// `victim`, or `victim` itself moved there; `victim` names where its files then are.
enum class Partner { LinkToVictim, VictimFolder };

fs::path place_partner(Partner kind, const fs::path& victim, const fs::path& partner) {
    if (kind == Partner::LinkToVictim) {
        fs::create_directory_symlink(victim, partner);
        return victim;
    }
    fs::rename(victim, partner);
    return partner;
}

TEST(RemovalThroughDescriptors, ASwappedFolderLeadsNowhereElse) {
    if (::geteuid() != 0) GTEST_SKIP() << "giving a folder to another account needs root";
    struct Case {
        const char* name;
        Partner partner;
        // The victim folder's owner and mode.
        uid_t owner;
        mode_t mode;
        // Removes or clears the agent's own folder at `own` (made as `made`).
        std::function<void(const fs::path& own, const FreshFolder& made)> clear;
    };
    const auto remove_fresh = [](const fs::path& own, const FreshFolder& made) {
        RemovalBudget budget = plenty();
        (void)remove_fresh_folder(own, made.id, budget);
    };
    const auto clear_private = [](const fs::path& own, const FreshFolder&) {
        RemovalBudget budget = plenty();
        (void)clear_private_folder(own, budget);
    };
    const auto clear_helpers = [](const fs::path& own, const FreshFolder&) {
        (void)clear_helper_temp_folder(own);
    };
    const Case cases[] = {
        // Only the folder's identity tells this one from the agent's own.
        {"removal, a private folder of the agent's account", Partner::VictimFolder, 0, 0700,
         remove_fresh},
        {"removal, a link", Partner::LinkToVictim, 0, 0755, remove_fresh},
        {"clearing, a link", Partner::LinkToVictim, 0, 0755, clear_private},
        {"clearing, another account's folder", Partner::VictimFolder, OTHER_UID, 0700,
         clear_private},
        {"clearing, a folder open to others", Partner::VictimFolder, 0, 0755, clear_private},
        {"the helpers' clearing, a link", Partner::LinkToVictim, 0, 0755, clear_helpers},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::TempDir dir;
        fill_victim(dir / "victim");
        for (const char* name : {"victim", "victim/inner"}) {
            ASSERT_EQ(::chown((dir / name).c_str(), c.owner, c.owner), 0);
            ::chmod((dir / name).c_str(), c.mode);
        }
        const fs::path partner = dir / "partner";
        const fs::path victim = place_partner(c.partner, dir / "victim", partner);
        Swapper swapper;
        for (int round = 0; round < ROUNDS; ++round) {
            auto made = make_fresh_private_folder(dir.path(), "own-");
            ASSERT_TRUE(made) << made.error().text();
            fill_own(made->path);
            swapper.run(made->path, partner);
            c.clear(made->path, *made);
            swapper.pause();
        }
        EXPECT_GE(swapper.swaps(), static_cast<std::size_t>(ROUNDS));
        expect_victim_whole(victim);
    }
}

TEST(ClearPrivateFolder, WhatIsNotTheAgentsOwnAndPrivateIsNeverCleared) {
    struct Case {
        const char* name;
        bool needs_root;
        // Makes what is at the path to clear; where the files that must stay are.
        std::function<fs::path(const fs::path& dir)> plant;
    };
    const Case cases[] = {
        {"a link to a folder", false,
         [](const fs::path& dir) {
             fill_victim(dir / "victim");
             fs::create_directory_symlink(dir / "victim", dir / "own");
             return dir / "victim";
         }},
        {"a folder open to others", false,
         [](const fs::path& dir) {
             fill_victim(dir / "own");
             ::chmod((dir / "own").c_str(), 0755);
             return dir / "own";
         }},
        {"another account's folder", true,
         [](const fs::path& dir) {
             fill_victim(dir / "own");
             ::chmod((dir / "own").c_str(), 0700);
             EXPECT_EQ(::chown((dir / "own").c_str(), OTHER_UID, OTHER_UID), 0);
             return dir / "own";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && ::geteuid() != 0) continue;
        test::TempDir dir;
        const fs::path victim = c.plant(dir.path());
        RemovalBudget budget = plenty();
        auto cleared = clear_private_folder(dir / "own", budget);
        ASSERT_FALSE(cleared);
        EXPECT_EQ(cleared.error().code, REMOVAL_REFUSED) << cleared.error().text();
        expect_victim_whole(victim);
    }
}

TEST(ClearPrivateFolder, ALinkInsideIsRemovedAsALink) {
    test::TempDir dir;
    fill_victim(dir / "victim");
    auto made = make_fresh_private_folder(dir.path(), "own-");
    ASSERT_TRUE(made) << made.error().text();
    fs::create_directory(made->path / "sub");
    fs::create_directory_symlink(dir / "victim", made->path / "sub" / "to-victim");
    fs::create_symlink(dir / "victim" / "one", made->path / "to-one");
    RemovalBudget budget = plenty();
    auto cleared = clear_private_folder(made->path, budget);
    ASSERT_TRUE(cleared) << cleared.error().text();
    EXPECT_EQ(cleared->removed, 3u);
    EXPECT_TRUE(fs::is_empty(made->path));
    expect_victim_whole(dir / "victim");
}

}  // namespace
}  // namespace tarnwick::platform
