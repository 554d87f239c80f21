// The busy marker's taking and expiry, the staged leftovers, the hand-over record and the
// check slot.
#include "plugins/update/markers.h"

#include <gtest/gtest.h>

#include "platform/machine_folder.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::TempDir;
using test::write_file;

std::string failure_text(const std::expected<fs::path, CommandError>& result) {
    return result ? std::string("taken") : result.error().to_string();
}

TEST(BusyMarker, IsTakenOnceAndCreatesItsFolder) {
    TempDir dir;
    const fs::path marker = dir / "TarnwickAgent" / "update-busy";
    EXPECT_FALSE(update_busy(marker));
    EXPECT_EQ(failure_text(acquire_update_busy(marker)), "taken");
    EXPECT_TRUE(update_busy(marker));
    EXPECT_EQ(failure_text(acquire_update_busy(marker)),
              "Internal error: another update is already in progress");
}

TEST(BusyMarker, AMarkerOlderThanTheLimitOrDatedInTheFutureIsTakenOver) {
    TempDir dir;
    const fs::path marker = dir / "update-busy";
    const auto now = std::chrono::system_clock::now();
    const auto ms = [](std::chrono::system_clock::time_point t) {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
    };
    const struct {
        std::chrono::seconds age;
        const char* outcome;
    } cases[] = {
        {std::chrono::seconds(600), "Internal error: another update is already in progress"},
        {std::chrono::seconds(601), "taken"},
        {std::chrono::seconds(-3600 * 24 * 365), "taken"},
        {std::chrono::seconds(-1), "taken"},
    };
    for (const auto& c : cases) {
        write_file(marker, "");
        test::set_modified_ms(marker, ms(now - c.age));
        EXPECT_EQ(failure_text(acquire_update_busy(marker, now)), c.outcome) << c.age.count();
        EXPECT_TRUE(fs::exists(marker));
    }
}

// What holds the marker folder's place and stays (here a file, which the agent never removes)
// holds no update back: the marker goes to a private folder of the agent's beside it, which
// every reader of the marker finds and later takings use again, and which keeps the folder
// itself from being taken while its marker is live there.
TEST(BusyMarker, WhatHoldsItsFolderPlaceSendsItToAPrivateFolder) {
    TempDir dir;
    const fs::path place = dir / "TarnwickAgent";
    const fs::path marker = place / "update-busy";
    write_file(place, "theirs");
    test::LogCapture capture("update");

    auto taken = acquire_update_busy(marker);
    ASSERT_TRUE(taken) << taken.error().to_string();
    EXPECT_EQ(taken->filename(), "update-busy");
    EXPECT_EQ(taken->parent_path().parent_path(), dir.path());
    EXPECT_TRUE(platform::is_machine_folder_private_name(place, taken->parent_path().filename()))
        << *taken;
    EXPECT_EQ(test::read_file(place), "theirs");
    EXPECT_TRUE(update_busy(marker));
    EXPECT_TRUE(update_busy_fresh(marker));
    EXPECT_EQ(failure_text(acquire_update_busy(marker)),
              "Internal error: another update is already in progress");
    release_update_busy(*taken);
    EXPECT_FALSE(update_busy(marker));
    auto again = acquire_update_busy(marker);
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(*again, *taken);
    const auto said = capture.messages();
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find(place.string()), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("the busy marker goes to a folder of the agent's own: " +
                           taken->parent_path().string()),
              std::string::npos)
        << said[0];

    // Once the place is free the folder itself is made, yet the live marker in the private
    // folder keeps the update from starting until it goes.
    fs::remove(place);
    EXPECT_EQ(failure_text(acquire_update_busy(marker)),
              "Internal error: another update is already in progress");
    EXPECT_FALSE(fs::exists(marker));
    release_update_busy(*again);
    auto own = acquire_update_busy(marker);
    ASSERT_TRUE(own) << own.error().to_string();
    EXPECT_EQ(*own, marker);

    // Where not even a folder beside it can be made, the taking fails and names the place.
    write_file(dir / "file", "");
    EXPECT_TRUE(failure_text(acquire_update_busy(dir / "file" / "sub" / "update-busy"))
                    .starts_with("Internal error: update busy marker: "));
}

// The watch over a swap script removes the marker taken for its update, never one another
// update took since.
TEST(BusyMarker, IsReleasedByTheTimeItWasTakenOnlyWhileItIsThatMarker) {
    TempDir dir;
    const fs::path marker = dir / "TarnwickAgent" / "update-busy";
    EXPECT_FALSE(update_busy_taken_at(marker));
    const auto taken = acquire_update_busy(marker);
    ASSERT_TRUE(taken);
    const auto at = update_busy_taken_at(*taken);
    ASSERT_TRUE(at);
    release_update_busy_taken_at(*taken, *at - std::chrono::seconds(1));
    EXPECT_TRUE(update_busy(marker));
    release_update_busy_taken_at(*taken, *at);
    EXPECT_FALSE(update_busy(marker));
}

TEST(StagedUpdate, ClearsEveryLeftoverAndIgnoresWhatIsMissing) {
    TempDir dir;
    clear_staged_update(dir.path());
    const auto paths = staged_update_paths(dir.path());
    ASSERT_EQ(paths.size(), 4u);
    EXPECT_EQ(paths[3], dir / ".tarnwick-update");
    fs::create_directories(dir / "components");
    for (std::size_t i = 0; i < 3; ++i) write_file(paths[i], "x");
    fs::create_directories(paths[3] / "package");
    write_file(paths[3] / "package" / "tarnwick-agent", "x");
    clear_staged_update(dir.path());
    for (const auto& path : paths) EXPECT_FALSE(fs::exists(path)) << path;
    EXPECT_TRUE(fs::exists(dir / "components"));
}

TEST(UpdateAttempt, RecordsTheLaunchAndReadsOnlyAPositiveTime) {
    TempDir logs;
    record_update_attempt(logs.path(), "1.0.145", "1.0.146", true);
    const auto read = read_update_attempt(logs.path());
    ASSERT_TRUE(read);
    EXPECT_GT((*read)["at_ms"].get<std::uint64_t>(), 0u);
    EXPECT_EQ(test::read_file(logs / "update-attempt.json"),
              R"({"at_ms":)" + (*read)["at_ms"].dump() +
                  R"(,"from":"1.0.145","launched":true,"to":"1.0.146"})");

    for (const char* text : {R"({"at_ms":0})", R"({"at_ms":-5})", R"({"at_ms":1.5})",
                             R"({"at_ms":"9"})", R"({"to":"x"})", "not json", "[1]"}) {
        write_file(logs / "update-attempt.json", text);
        EXPECT_FALSE(read_update_attempt(logs.path())) << text;
    }
    write_file(logs / "update-attempt.json", R"({"at_ms":7})");
    EXPECT_EQ(read_update_attempt(logs.path()), json({{"at_ms", 7}}));
}

// The hand-over time the run journal reads: only an attempt that launched the swap script.
TEST(UpdateAttempt, TheHandOverIsTheTimeOfALaunch) {
    TempDir logs;
    EXPECT_FALSE(update_handover_ms(logs.path()));
    record_update_attempt(logs.path(), "1.0.145", "1.0.146", true);
    EXPECT_EQ(update_handover_ms(logs.path()),
              read_update_attempt(logs.path()).value()["at_ms"].get<std::uint64_t>());
    const std::vector<std::pair<std::string, std::optional<std::uint64_t>>> cases = {
        {R"({"at_ms":7,"launched":true})", 7},
        {R"({"at_ms":7,"launched":false})", std::nullopt},
        {R"({"at_ms":7,"launched":"true"})", std::nullopt},
        {R"({"at_ms":7})", std::nullopt},
        {R"({"at_ms":0,"launched":true})", std::nullopt},
        {R"({"at_ms":7,"launched":true,"swapped":false})", std::nullopt},
        {R"({"at_ms":7,"launched":true,"swapped":true})", 7},
    };
    for (const auto& [text, expected] : cases) {
        write_file(logs / "update-attempt.json", text);
        EXPECT_EQ(update_handover_ms(logs.path()), expected) << text;
    }
}

// A swap that did not happen: its record keeps what it said and says so, and is no hand-over
// any more; a record of another hand-over is left as it is.
TEST(UpdateAttempt, ASwapThatDidNotHappenIsNoHandOver) {
    TempDir logs;
    const auto at = record_update_attempt(logs.path(), "1.0.145", "1.0.146", true);
    ASSERT_TRUE(at);
    const std::string written = test::read_file(logs / "update-attempt.json");
    record_update_not_swapped(logs.path(), *at + 1);
    EXPECT_EQ(test::read_file(logs / "update-attempt.json"), written);
    EXPECT_EQ(update_handover_ms(logs.path()), at);
    record_update_not_swapped(logs.path(), *at);
    EXPECT_EQ(test::read_file(logs / "update-attempt.json"),
              R"({"at_ms":)" + std::to_string(*at) +
                  R"(,"from":"1.0.145","launched":true,"swapped":false,"to":"1.0.146"})");
    EXPECT_FALSE(update_handover_ms(logs.path()));
}

TEST(UpdateAttempt, AMissingLogsFolderIsLoggedAndNothingIsCreated) {
    TempDir dir;
    test::LogCapture capture("update");
    record_update_attempt(dir / "logs", "a", "b", true);
    EXPECT_FALSE(fs::exists(dir / "logs"));
    const auto lines = capture.messages();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[tarnwick-agent] update: could not record the launch: "))
        << lines[0];
}

TEST(UpdateCheckSlot, KeepsTheLastRecord) {
    UpdateCheckSlot slot;
    EXPECT_FALSE(slot.last());
    slot.remember({"1.0.150", "", 10});
    slot.remember({"", "boom", 20});
    ASSERT_TRUE(slot.last());
    EXPECT_EQ(slot.last()->error, "boom");
    EXPECT_EQ(slot.last()->checked_at, 20u);
}

}  // namespace
}  // namespace tarnwick::update
