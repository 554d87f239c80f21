// The status route: its reply text and its snapshot of the file-backed values.
#include <gtest/gtest.h>

#include "command-core/config.h"
#include "remote/relay.h"
#include "support/plugin_state.h"
#include "support/temp_dir.h"
#include "web/api.h"

namespace tarnwick::web {
namespace {

using nlohmann::json;

// Checks the status reply at two levels: the snapshot that keeps values read from the install
// folder's etc files, and api_status(), which joins such values with the configuration, relay and
// session state into one JSON text. Both tests point install_dir into a temporary folder before
// the first read, since the files are found through the state passed in. The snapshot is also
// handed the current time, so the first test can age it without sleeping.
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
    // At 999 ms the old reading still serves, at exactly 1000 ms it does not. The versions file no
    // longer parses, so its member disappears instead of keeping the old value or failing the
    // whole reading.
    EXPECT_EQ(snapshot.values(*state, t0 + std::chrono::seconds(1)), (json{{"release", "1.0.2"}}))
        << "after it the files are read again";

    test::TempDir other;
    auto second = test::build_state_in(other);
    second->install_dir = other / "install";
    // The time is the same as in the last reading, so only the different folder can cause a new
    // one. Neither file exists there, and each missing file just leaves out its member.
    EXPECT_EQ(snapshot.values(*second, t0 + std::chrono::seconds(1)), json::object())
        << "another agent's folders are never served from the first one's reading";
}

// The reply is written as text: it must be the compact, key-ordered JSON every reply is, with
// strings escaped and invalid UTF-8 replaced as the JSON writer does it.
TEST(StatusRoute, TheReplyIsCompactKeyOrderedJsonWithEveryMemberItHas) {
    test::TempDir dir;
    Config config;
    config.server.port = 18123;
    config.server.proxy_secret = "s\"e\\c";
    auto state = test::build_state_in(dir, config);
    state->install_dir = dir / "install";
    const auto etc = state->install_dir / "etc";
    std::filesystem::create_directories(etc);
    test::write_file(etc / ".tarnwick-release", "1.0.9\r\n");
    test::write_file(etc / "boxed-versions.json", R"([{"node":"20"},1.5])");
    state->relay = std::make_shared<SharedRelayStatus>();
    state->relay->set_configured();
    state->relay->record_success(1234);
    // The byte \xff is never valid UTF-8, and the quotes and newline need escaping. The failure is
    // recorded twice so that the counter has to reach 2.
    state->relay->record_failure("bad \xff \"x\"\n");
    state->relay->record_failure("bad \xff \"x\"\n");

    const http::Response reply = api_status(*state);
    EXPECT_EQ(reply.result_int(), 200u);
    EXPECT_EQ(reply[boost::beast::http::field::content_type], "application/json");
    const std::string& body = reply.body();
    const json value = json::parse(body);
    // The library keeps object keys sorted and dump() adds no blanks, so writing the parsed value
    // out again gives the same text only if the reply was already compact and ordered.
    EXPECT_EQ(body, value.dump()) << "compact, keys in ascending order";
    EXPECT_EQ(value["boxed_versions"], json::parse(R"([{"node":"20"},1.5])"));
    EXPECT_EQ(value["release"], "1.0.9");
    EXPECT_EQ(value["proxy_secret"], "s\"e\\c");
    EXPECT_EQ(value["host"], "127.0.0.1");
    EXPECT_EQ(value["port"], 18123);
    // A failure clears `connected` but keeps the time of the last success, 1234. The bad byte has
    // become the three bytes of the replacement character U+FFFD.
    EXPECT_EQ(value["relay"], (json{{"configured", true},
                                    {"connected", false},
                                    {"consecutive_failures", 2},
                                    {"last_error", "bad \xEF\xBF\xBD \"x\"\n"},
                                    {"last_ok_ms", 1234}}));
    EXPECT_EQ(value["serial_ports"], json::array());
    EXPECT_EQ(value["live_sessions"], 0);
    EXPECT_EQ(value["ok"], true);
    EXPECT_FALSE(value.contains("pending_approvals"));
    EXPECT_TRUE(value["uptime_secs"].is_number_unsigned());
    EXPECT_TRUE(value["config_path"].get<std::string>().ends_with("config.yaml"));
}

}  // namespace
}  // namespace tarnwick::web
