// The data folder lock as start-up takes it: the first claim holds the folder, a second one is
// refused with a text that names the folder and the way out, and a folder whose lock file
// cannot be made is not refused, the line for the start-up log saying why.
#include "doors/data_folder_lock.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick {
namespace {

TEST(DataFolderLock, ASecondClaimOnAHeldFolderIsRefused) {
    test::TempDir dir;
    auto first = claim_data_folder(dir.path());
    ASSERT_TRUE(first) << first.error();
    ASSERT_TRUE(first->lock.has_value());
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "agent.lock"));

    auto second = claim_data_folder(dir.path());
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "the data folder " + dir.path().string() +
                                  " is in use by another tarnwick-agent (it holds " +
                                  data_folder_lock_path(dir.path()).string() +
                                  ") — stop that agent first, or give this one a data folder of "
                                  "its own");

    first->lock.reset();
    auto third = claim_data_folder(dir.path());
    ASSERT_TRUE(third) << third.error();
    EXPECT_TRUE(third->lock.has_value());
}

TEST(DataFolderLock, AnUnusableLockFileDoesNotStopTheStart) {
    test::TempDir dir;
    // A file where the logs folder belongs: no lock file can be made.
    test::write_file(dir / "logs", "");
    auto claim = claim_data_folder(dir.path());
    ASSERT_TRUE(claim) << claim.error();
    EXPECT_FALSE(claim->lock.has_value());
    ASSERT_TRUE(claim->unusable);
    EXPECT_EQ(
        claim->unusable->rfind("data folder lock " + data_folder_lock_path(dir.path()).string() +
                                   " unavailable — a second agent on this folder is not "
                                   "kept out: ",
                               0),
        0u)
        << *claim->unusable;
}

}  // namespace
}  // namespace tarnwick
