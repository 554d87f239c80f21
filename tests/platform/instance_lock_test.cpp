// The instance lock on every platform: one holder at a time, free again once released, and a
// file that cannot be opened is an error rather than a lock held elsewhere.
#include "platform/instance_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

TEST(InstanceLock, OneHolderAtATimeUntilItLetsGo) {
    test::TempDir dir;
    const auto path = dir / "agent.lock";
    auto first = InstanceLock::try_acquire(path);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_TRUE(first->has_value()) << "a fresh file is free";
    EXPECT_TRUE(std::filesystem::exists(path));

    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = InstanceLock::try_acquire(path);
        ASSERT_TRUE(again) << again.error().message;
        EXPECT_FALSE(again->has_value()) << "taken twice, attempt " << attempt;
    }

    // Moving the lock keeps it held; dropping it lets it go.
    std::optional<InstanceLock> moved = std::move(*first);
    first->reset();
    auto while_moved = InstanceLock::try_acquire(path);
    ASSERT_TRUE(while_moved);
    EXPECT_FALSE(while_moved->has_value());
    moved.reset();
    auto after = InstanceLock::try_acquire(path);
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_TRUE(after->has_value()) << "free again once released";
}

TEST(InstanceLock, AFileThatCannotBeOpenedIsAnError) {
    test::TempDir dir;
    auto missing_folder = InstanceLock::try_acquire(dir / "no-such-folder" / "agent.lock");
    EXPECT_FALSE(missing_folder);
}

}  // namespace
}  // namespace tarnwick::platform
