// The status route's snapshot of its file-backed values.
#include <gtest/gtest.h>

#include "support/plugin_state.h"
#include "support/temp_dir.h"
#include "web/api.h"

namespace tarnwick::web {
namespace {

using nlohmann::json;

TEST(StatusFileSnapshot, ReadsTheFilesAtMostOnceASecondAndAfreshForOtherFolders) {
    test::TempDir dir;
    auto state = test::build_state_in(dir);
    state->install_dir = dir / "install";
    const auto etc = state->install_dir / "etc";
    std::filesystem::create_directories(etc);
    test::write_file(etc / ".tarnwick-release", " 1.0.1\n");
    test::write_file(etc / "boxed-versions.json", R"({"node":"20"})");

    StatusFileSnapshot snapshot;
    const auto t0 = StatusFileSnapshot::Clock::time_point{} + std::chrono::hours(1);
    EXPECT_EQ(snapshot.values(*state, t0),
              (json{{"boxed_versions", {{"node", "20"}}}, {"release", "1.0.1"}}));

    test::write_file(etc / ".tarnwick-release", "1.0.2");
    test::write_file(etc / "boxed-versions.json", "not json");
    EXPECT_EQ(snapshot.values(*state, t0 + std::chrono::milliseconds(999))["release"], "1.0.1")
        << "within the second the snapshot serves";
    EXPECT_EQ(snapshot.values(*state, t0 + std::chrono::seconds(1)), (json{{"release", "1.0.2"}}))
        << "after it the files are read again";

    test::TempDir other;
    auto second = test::build_state_in(other);
    second->install_dir = other / "install";
    EXPECT_EQ(snapshot.values(*second, t0 + std::chrono::seconds(1)), json::object())
        << "another agent's folders are never served from the first one's reading";
}

}  // namespace
}  // namespace tarnwick::web
