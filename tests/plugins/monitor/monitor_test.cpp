// The reachability monitor: target ids and the checks of an add request, the watch list and
// monitors.json, the series with its "monitor-change" notifications, summaries and state
// changes, TCP probes of a loopback listener and a closed port, and the probe loop.
#include "plugins/monitor/monitor.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// Runs one coroutine to its end on a private io_context and returns its value, so a plain test
// body can call asynchronous code. An exception from the coroutine is thrown again by get(). The
// context is gone on return, so the result must not depend on it.
template <class T>
T run(asio::awaitable<T> work) {
    asio::io_context io;
    auto result = asio::co_spawn(io, std::move(work), asio::use_future);
    io.run();
    return result.get();
}

// Builds the request without checking or trimming anything, which lets the validation tests pass
// in bad values. An empty path or expect means that none was given.
MonitorAddRequest request(std::string host, std::uint64_t port, std::string path = "",
                          std::string expect = "") {
    return {.host = std::move(host),
            .port = port,
            .path = std::move(path),
            .expect = std::move(expect)};
}

// For requests that are meant to pass. It goes through validate_monitor_target, so the tests below
// add targets in the same trimmed form that a real request would have.
ValidatedMonitorTarget checked(std::string host, std::uint64_t port, std::string path = "",
                               std::string expect = "") {
    auto validated = validate_monitor_target({.host = std::move(host),
                                              .port = port,
                                              .path = std::move(path),
                                              .expect = std::move(expect)});
    // The streamed error is only evaluated when the check fails, so error() is not called on a
    // valid result.
    EXPECT_TRUE(validated.has_value()) << validated.error();
    // After a failure the test continues with an empty target, the failure having been recorded
    // already.
    return validated.value_or(ValidatedMonitorTarget{});
}

// An up record with a fixed latency of 5 ms and neither status nor expect_ok, which is also what a
// plain TCP probe yields.
ProbeResult up_at(std::uint64_t ts) {
    return {.ts_ms = ts, .ok = true, .ms = 5, .status = std::nullopt, .expect_ok = std::nullopt};
}

// A down record carries no latency, so it adds nothing to the latency figures of a summary.
ProbeResult down_at(std::uint64_t ts) {
    return {.ts_ms = ts,
            .ok = false,
            .ms = std::nullopt,
            .status = std::nullopt,
            .expect_ok = std::nullopt};
}

// Probe records from a pattern such as "udd": u up, d down, at 1000, 2000, ...
std::vector<ProbeResult> series_of(std::string_view pattern) {
    std::vector<ProbeResult> series;
    std::uint64_t ts = 0;
    // The time is advanced before it is used, so the first record is at 1000 and not at 0. Any
    // character other than 'u' gives a down record.
    for (const char c : pattern)
        series.push_back(c == 'u' ? up_at(ts += 1000) : down_at(ts += 1000));
    return series;
}

// The notifications a bus received so far.
std::vector<json> received(async::BroadcastReceiver<json>& receiver) {
    std::vector<json> values;
    for (;;) {
        // Takes the waiting values without blocking and stops at any status other than Value. The
        // values are consumed, so a second call returns only what was published after the first.
        auto next = receiver.try_recv();
        if (next.status != async::RecvStatus::Value) return values;
        values.push_back(std::move(*next.value));
    }
}

TEST(MonitorTargetId, LowersReplacesAndJoins) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string path;
        std::string expected;
    };
    // The host is trimmed and lowered, and characters such as brackets become "_", while colons,
    // dots, dashes and underscores stay. The path is trimmed and given a leading slash but keeps
    // its case and inner spaces, so "  /A b " ends up as "/A b". A host of blanks alone is
    // replaced by "target".
    const Case cases[] = {
        {"NAS-01", 80, "status", "nas-01:80/status"},
        {"192.168.1.1", 80, "/status", "192.168.1.1:80/status"},
        {"192.168.1.1", 80, "", "192.168.1.1:80"},
        {"fe80::1", 22, "", "fe80::1:22"},
        {"[::1]", 8080, "", "_::1_:8080"},
        {"  Host_Name \t", 1, "  /A b ", "host_name:1/A b"},
        // One "_" per character, not per byte.
        {"h\xC3\xA9llo", 2, "", "h_llo:2"},
        {"   ", 3, "", "target:3"},
        // Full lower-casing: the Kelvin sign becomes an ASCII k; a dotted capital I becomes
        // an i and a combining dot.
        {"\xE2\x84\xAA"
         "ELVIN",
         4, "", "kelvin:4"},
        {"\xC4\xB0"
         "X",
         5, "", "i_x:5"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(monitor_target_id(c.host, c.port, c.path), c.expected) << c.host;
}

TEST(ValidateMonitorTarget, ChecksInOrderWithTheirTexts) {
    // One character over the limit; 253 characters are accepted further down.
    const std::string long_host(254, 'a');
    const std::string e_acute = "\xC3\xA9";
    std::string expect_200;
    // Two hundred characters that take 400 bytes. This text is accepted below and refused with one
    // more "x", so the limit counts characters and not bytes.
    for (int i = 0; i < 200; ++i) expect_200 += e_acute;
    struct Case {
        MonitorAddRequest request;
        std::string error;
    };
    // The first request has an empty host as well as port 0 and is refused for the port, which
    // shows that the port is checked first. In the last one the path is blank, which counts as no
    // path, so the expected text has nothing to be read from.
    const Case refused[] = {
        {request("", 0), "0 is not a port"},
        {request("h", 70000), "70000 is not a port"},
        {request(" \t ", 1), "a host is required (an IP address or a name)"},
        {request(long_host, 1), "that host name is longer than DNS allows"},
        {request("a b", 1), "a host cannot contain spaces or slashes"},
        {request("a/b", 1), "a host cannot contain spaces or slashes"},
        {request("a\\b", 1), "a host cannot contain spaces or slashes"},
        {request("h", 1, "/a b"), "a path cannot contain spaces"},
        {request("h", 1, "https://h/x"),
         "give the path only (\"/status\") — the host and port are their own fields"},
        {request("h", 1, "/", expect_200 + "x"),
         "the expected text is too long (200 characters is the limit)"},
        {request("h", 1, "  ", "OK"),
         "an expected text needs an HTTP path to read — add one (e.g. \"/\")"},
    };
    for (const auto& c : refused) {
        const auto result = validate_monitor_target(c.request);
        ASSERT_FALSE(result.has_value()) << c.error;
        EXPECT_EQ(result.error(), c.error);
    }

    const auto host_253 = validate_monitor_target(request(std::string(253, 'a'), 1));
    EXPECT_TRUE(host_253.has_value());
    const auto capitals = validate_monitor_target(
        {.host = " h ", .port = 65535, .path = "HTTPS://x", .expect = "  "});
    ASSERT_TRUE(capitals.has_value());
    EXPECT_EQ(capitals->host, "h");
    EXPECT_EQ(capitals->port, 65535);
    EXPECT_EQ(capitals->path, "/HTTPS://x");
    EXPECT_EQ(capitals->expect, "");
    // With its leading space the text has 201 characters, yet it passes, so trimming comes before
    // the length check.
    const auto long_expect = validate_monitor_target(request("h", 1, "/", " " + expect_200));
    ASSERT_TRUE(long_expect.has_value());
    EXPECT_EQ(long_expect->expect, expect_200);
}

class WatchList : public ::testing::Test {
  protected:
    // Reads the file again on every call, so the tests see what was really written and not what
    // the table holds.
    std::string file_text() const { return read_file(dir_ / "monitors.json"); }
    TempDir dir_;
    MonitorTable table_;
};

TEST_F(WatchList, AddWritesTheFileAndReplacesTheSameIdInPlace) {
    const auto added = add_monitor(dir_.path(), checked("192.168.1.1", 22), table_);
    ASSERT_TRUE(added.has_value());
    EXPECT_EQ(added->id, "192.168.1.1:22");
    EXPECT_EQ(
        file_text(),
        R"({"targets":[{"expect":null,"host":"192.168.1.1","id":"192.168.1.1:22","path":null,"port":22}]})");

    ASSERT_TRUE(add_monitor(dir_.path(), checked("NAS-01", 80, "status"), table_).has_value());
    // Recorded before the replacement, so that the check on the series tail can tell a kept series
    // from a new one.
    record_probe("nas-01:80/status", up_at(1), table_);
    // "NAS-01" with "status" and "nas-01" with "/status" both give the id nas-01:80/status, so
    // this replaces the entry and adds none.
    const auto replaced = add_monitor(dir_.path(), checked("nas-01", 80, "/status", "OK"), table_);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->host, "nas-01");
    EXPECT_EQ(replaced->expect, "OK");

    const auto targets = monitor_targets_snapshot(table_);
    ASSERT_EQ(targets.size(), 2u);
    // Index 1 is the place the old entry had: a replacement does not move to another position.
    EXPECT_EQ(targets[1], *replaced);
    EXPECT_EQ(monitor_series_tail("nas-01:80/status", 240, table_).size(), 1u) << "series kept";
    // Reading the written file back gives the same targets in the same order.
    EXPECT_EQ(parse_monitors_file(file_text()), targets);
}

TEST_F(WatchList, ANinthTargetIsRefusedButAWatchedOneIsStillReplaced) {
    for (std::uint16_t port = 1; port <= 8; ++port)
        ASSERT_TRUE(add_monitor(dir_.path(), checked("h", port), table_).has_value());
    const auto before = file_text();
    const auto ninth = add_monitor(dir_.path(), checked("h", 9), table_);
    ASSERT_FALSE(ninth.has_value());
    EXPECT_EQ(ninth.error().text, "this device watches at most 8 targets");
    // not_saved separates a failed write from a refusal of the request itself, which is what
    // happens here.
    EXPECT_FALSE(ninth.error().not_saved);
    EXPECT_EQ(monitor_targets_snapshot(table_).size(), 8u);
    EXPECT_EQ(file_text(), before);
    // The capital is lowered in the id, so this is h:8 again and the limit does not apply to it.
    EXPECT_TRUE(add_monitor(dir_.path(), checked("H", 8), table_).has_value());
}

TEST_F(WatchList, RemoveTakesExactIdsOnly) {
    ASSERT_TRUE(add_monitor(dir_.path(), checked("Host", 22), table_).has_value());
    // With the file deleted, any rewrite in the loop below would show up as a new file.
    std::filesystem::remove(dir_ / "monitors.json");
    // The stored id is "host:22". The three variants differ in case, by a leading space and by a
    // missing last digit, and none of them may match.
    for (const std::string other : {"HOST:22", " host:22", "host:2"}) {
        // The result holds either a bool or an error, so comparing it with false also fails if the
        // call returned an error.
        EXPECT_EQ(remove_monitor(dir_.path(), other, table_), false) << other;
    }
    EXPECT_FALSE(std::filesystem::exists(dir_ / "monitors.json")) << "nothing removed, no rewrite";
    EXPECT_EQ(remove_monitor(dir_.path(), "host:22", table_), true);
    EXPECT_EQ(file_text(), R"({"targets":[]})");
    EXPECT_EQ(remove_monitor(dir_.path(), "host:22", table_), false);
}

TEST_F(WatchList, AChangeTheFileCannotRecordIsNotMade) {
    // Each way of blocking the write gets its own table and data folder, so that a failure under
    // one does not carry over to the next. The trace names the way in any failure message.
    for (const test::Unwritable how : test::unwritable_ways()) {
        SCOPED_TRACE(test::unwritable_name(how));
        MonitorTable table;
        const auto data = dir_ / "data";
        std::filesystem::create_directories(data);
        ASSERT_TRUE(add_monitor(data, checked("h", 1), table).has_value());
        // This record lets the end of the loop check that a failed removal keeps the series as
        // well as the target.
        record_probe("h:1", up_at(1), table);
        test::make_unwritable(data / "monitors.json", how);
        // Started after the successful add. From here three changes fail, an add, a replacement
        // and a removal, and each must log one message.
        test::LogCapture logs("monitor");

        const auto added = add_monitor(data, checked("other", 2), table);
        ASSERT_FALSE(added.has_value());
        EXPECT_TRUE(added.error().not_saved);
        EXPECT_TRUE(added.error().text.starts_with(
            "the watch list was NOT changed: " + (data / "monitors.json").string() +
            " could not be written ("))
            << added.error().text;
        ASSERT_EQ(logs.messages().size(), 1u);
        EXPECT_TRUE(logs.messages()[0].starts_with("could not save the watch list to " +
                                                   (data / "monitors.json").string() + ": "))
            << logs.messages()[0];
        // "H" gives the id h:1 again, so this would replace the host "h" by "H". The host checked
        // below must still be the lower-case one.
        EXPECT_FALSE(add_monitor(data, checked("H", 1), table).has_value()) << "a replacement";

        const auto removed = remove_monitor(data, "h:1", table);
        ASSERT_FALSE(removed.has_value());
        EXPECT_TRUE(removed.error().text().starts_with("the watch list was NOT changed: "));
        EXPECT_EQ(logs.messages().size(), 3u);
        const auto targets = monitor_targets_snapshot(table);
        ASSERT_EQ(targets.size(), 1u) << "the table is as before";
        EXPECT_EQ(targets[0].host, "h");
        EXPECT_EQ(monitor_series_tail("h:1", 240, table).size(), 1u);
        // Takes away the blocked path, so the next round can create the folder and write its first
        // target.
        std::filesystem::remove_all(data);
    }
}

TEST_F(WatchList, LoadFillsAnEmptyTableOnce) {
    // Ten entries, of which only the first eight may be loaded. The path 42 is not text and counts
    // as absent, and the unknown key "extra" does not make an entry invalid.
    json targets = json::array();
    for (int port = 1; port <= 10; ++port) {
        targets.push_back({{"id", "t" + std::to_string(port)},
                           {"host", " h "},
                           {"port", port},
                           {"path", port == 1 ? json("  /x ") : json(42)},
                           {"extra", true}});
    }
    write_file(dir_ / "monitors.json", json{{"targets", targets}}.dump());
    load_monitors(dir_.path(), table_);
    const auto loaded = monitor_targets_snapshot(table_);
    ASSERT_EQ(loaded.size(), 8u);
    // The host and path are trimmed, but the id is taken from the file as it stands: "t1" is kept
    // and not rebuilt as h:1/x.
    EXPECT_EQ(
        loaded[0],
        (MonitorTarget{.id = "t1", .host = "h", .port = 1, .path = "/x", .expect = std::nullopt}));
    EXPECT_EQ(loaded[7].id, "t8");
    // The file holds no probe records, so a loaded target starts with an empty series.
    EXPECT_TRUE(monitor_series_tail("t1", 240, table_).empty());

    // A table that holds entries is left as it is.
    write_file(dir_ / "monitors.json", R"({"targets":[{"id":"x","host":"x","port":1}]})");
    // The file now names a different target, so a load that replaced or extended the table would
    // be noticed by the comparison.
    load_monitors(dir_.path(), table_);
    EXPECT_EQ(monitor_targets_snapshot(table_), loaded);
}

TEST(MonitorsFile, SkipsElementsThatAreNotTargets) {
    test::LogCapture logs("monitor");
    // Only the last entry is usable. The others lack an id or a host, have a port that is no whole
    // number from 1 to 65535, or are not objects at all.
    const auto parsed = parse_monitors_file(R"({"targets":[
        {"host":"h","port":1},
        {"id":"","host":"h","port":1},
        {"id":"a","host":"  ","port":1},
        {"id":"b","host":"h","port":0},
        {"id":"c","host":"h","port":65536},
        {"id":"d","host":"h","port":65537},
        {"id":"e","host":"h","port":"22"},
        {"id":"f","host":"h","port":-1},
        {"id":"g","host":"h","port":2.5},
        7,
        {"id":" Kept ","host":"h","port":65535,"path":"status","expect":" OK "}
    ]})");
    ASSERT_EQ(parsed.size(), 1u);
    // The id keeps its spaces and capital, while the expected text is trimmed. The path stays
    // "status" without a leading slash, unlike one that comes through an add request.
    EXPECT_EQ(parsed[0],
              (MonitorTarget{
                  .id = " Kept ", .host = "h", .port = 65535, .path = "status", .expect = "OK"}));
    // Ports outside 1-65535 are named in the log; nothing wraps 65537 onto port 1.
    const auto messages = logs.messages();
    // The three messages belong to the ports 0, 65536 and 65537. The text "22", -1 and 2.5 are
    // skipped without a message.
    ASSERT_EQ(messages.size(), 3u);
    EXPECT_EQ(messages[0], "monitors.json: skipping the target b with port 0 (a port is 1-65535)");
    EXPECT_EQ(messages[2],
              "monitors.json: skipping the target d with port 65537 (a port is 1-65535)");

    // In turn: a top level that is not an object, text that is not JSON, targets that is not an
    // array, and no targets key. Each yields an empty list and no exception.
    for (const std::string_view text : {"[]", "not json", R"({"targets":{}})", R"({"x":[]})"})
        EXPECT_TRUE(parse_monitors_file(text).empty()) << text;
}

TEST(MonitorsFile, ANonUtf8FileLoadsNothing) {
    TempDir dir;
    MonitorTable table;
    // The byte 0xFF cannot occur in UTF-8. It stands in one id only, but the whole file is given
    // up, not just that entry.
    write_file(dir / "monitors.json",
               "{\"targets\":[{\"id\":\"a\xFF\",\"host\":\"h\",\"port\":1}]}");
    load_monitors(dir.path(), table);
    EXPECT_TRUE(monitor_targets_snapshot(table).empty());
    // A folder that does not exist is no error either; the table simply stays empty.
    load_monitors(dir / "absent", table);
    EXPECT_TRUE(monitor_targets_snapshot(table).empty());
}

class Series : public ::testing::Test {
  protected:
    // Runs after the members are built, so the receiver is already subscribed when the sink is
    // set, and no notification can be missed.
    void SetUp() override {
        ASSERT_TRUE(add_monitor(dir_.path(), checked("h", 80, "/x"), table_).has_value());
        set_monitor_event_sink(event_sink_for(bus_), table_);
    }
    TempDir dir_;
    MonitorTable table_;
    // Must be declared before notifications_, because members are initialised in the order of
    // declaration and the receiver is created from this bus.
    std::shared_ptr<EventBus> bus_ = event_bus_new();
    async::BroadcastReceiver<json> notifications_ = bus_->subscribe_notifications();
};

TEST_F(Series, AChangeOfStatePublishesOneNotification) {
    record_probe("h:80/x", down_at(1000), table_);
    EXPECT_TRUE(received(notifications_).empty()) << "a first probe never publishes";
    const ProbeResult back{.ts_ms = 4500, .ok = true, .ms = 12, .status = 200, .expect_ok = true};
    record_probe("h:80/x", back, table_);
    // lasted_ms is 4500 - 1000 = 3500, the time the target was down. The comparison covers the
    // whole list, so the change must publish exactly once.
    EXPECT_EQ(received(notifications_),
              std::vector<json>{json::parse(R"({"at_ms":4500,"ev":"monitor-change",
                  "expect_ok":true,"host":"h","id":"h:80/x","lasted_ms":3500,"ms":12,
                  "path":"/x","port":80,"status":200,"up":true})")});
}

TEST_F(Series, TheEndedStateCountsFromItsFirstProbe) {
    // The up state begins at 1000 and ends with the down record at 3500, so it lasted 2500 ms.
    // Counting from the latest up record would give 500. The second down record changes nothing
    // and publishes nothing.
    for (std::uint64_t ts : {1000, 2000, 3000}) record_probe("h:80/x", up_at(ts), table_);
    record_probe("h:80/x", down_at(3500), table_);
    record_probe("h:80/x", down_at(4000), table_);
    const auto values = received(notifications_);
    ASSERT_EQ(values.size(), 1u);
    EXPECT_EQ(values[0]["up"], false);
    EXPECT_EQ(values[0]["lasted_ms"], 2500);
    EXPECT_EQ(values[0]["ms"], nullptr);
    // Unknown ids record and publish nothing.
    record_probe("H:80/x", up_at(5000), table_);
    EXPECT_TRUE(received(notifications_).empty());
    // Three up and two down records; the one for the unknown id was not added.
    EXPECT_EQ(monitor_series_tail("h:80/x", 240, table_).size(), 5u);
}

TEST_F(Series, KeepsTheNewest240AndCountsFromTheOldestHeld) {
    // The records are at 10, 20, up to 2410. The 241st pushes out the one at 10, so the oldest
    // left is at 20.
    for (std::uint64_t ts = 1; ts <= 241; ++ts) record_probe("h:80/x", up_at(ts * 10), table_);
    // Asking for more than is held returns what there is, with the oldest first.
    const auto tail = monitor_series_tail("h:80/x", 1000, table_);
    ASSERT_EQ(tail.size(), MONITOR_SERIES_MAX);
    EXPECT_EQ(tail.front().ts_ms, 20u);
    record_probe("h:80/x", down_at(3000), table_);
    const auto values = received(notifications_);
    ASSERT_EQ(values.size(), 1u);
    // The duration is 3000 - 20 = 2980. The new record pushes out the one at 20 as well, so the
    // duration has to be worked out with that record still counted.
    EXPECT_EQ(values[0]["lasted_ms"], 3000 - 20) << "from the oldest record held before it";
    EXPECT_EQ(monitor_series_tail("h:80/x", 2, table_), (std::vector{up_at(2410), down_at(3000)}));
}

TEST_F(Series, WithoutASinkTheSeriesStillGrows) {
    // A table of its own, because the fixture's table has had a sink since SetUp.
    MonitorTable table;
    ASSERT_TRUE(add_monitor(dir_.path(), checked("h", 1), table).has_value());
    record_probe("h:1", up_at(1), table);
    record_probe("h:1", down_at(2), table);
    EXPECT_EQ(monitor_series_tail("h:1", 240, table).size(), 2u);
}

TEST(MonitorSummary, Cases) {
    struct Case {
        std::string pattern;
        json up_pct;
        json drops;
    };
    // 2 of 3 is 66.7 and becomes 67. 1 of 8 is exactly 12.5 and becomes 13, so a half is rounded
    // up and not to the even number. A drop needs an up record before it, which is why a lone "d"
    // counts none.
    const Case cases[] = {
        {"uud", 67.0, 1},
        {"uddddddd", 13.0, 1},
        {"d", 0.0, 0},
        {"uuuuuuuu", 100.0, 0},
    };
    for (const auto& c : cases) {
        const auto summary = monitor_summary_json(series_of(c.pattern));
        EXPECT_EQ(summary["up_pct"], c.up_pct) << c.pattern;
        EXPECT_EQ(summary["drops"], c.drops) << c.pattern;
        // The JSON library treats 67 and 67.0 as equal, so the comparison above would not notice
        // an integer; the type is checked separately.
        EXPECT_TRUE(summary["up_pct"].is_number_float());
    }
    // 29 of 200: 0.145 * 100 lies just below 14.5.
    std::string pattern = std::string(29, 'u') + std::string(171, 'd');
    // The result depends on the order of calculation. 29 / 200 * 100 falls just short of 14.5 and
    // gives 14, whereas 29 * 100 / 200 would be exactly 14.5 and give 15.
    EXPECT_EQ(monitor_summary_json(series_of(pattern))["up_pct"].dump(), "14.0");
    // Without any record the counts are 0 and everything else is null, including drops, which is 0
    // once there is a record without a drop.
    EXPECT_EQ(monitor_summary_json({}).dump(),
              R"({"down":0,"drops":null,"last_expect_ok":null,"last_status":null,"latency":null,)"
              R"("probes":0,"since_ms":null,"up":0,"up_now":null,"up_pct":null})");

    auto timed = series_of("uu");
    timed[0].ms = 10;
    timed[1].ms = 11;
    timed[1].status = 503;
    // This record is down but has a latency, and it still counts in the latency figures: what
    // matters is that ms is set. The average of 10 and 11 is 10.5 and is given as 10.
    timed[1].ok = false;
    timed[1].expect_ok = false;
    const auto summary = monitor_summary_json(timed);
    EXPECT_EQ(summary["latency"], json::parse(R"({"avg":10,"max":11,"min":10})"));
    EXPECT_EQ(summary["last_status"], 503);
    EXPECT_EQ(summary["last_expect_ok"], false);
    // With no latency at all the whole object is null, so nothing is divided by zero.
    EXPECT_EQ(monitor_summary_json(series_of("dd"))["latency"], nullptr);
}

TEST(MonitorSummary, CurrentStateAndTransitions) {
    // Records at 1000 to 5000. The state changes at 2000, 4000 and 5000, which makes three
    // transitions. Two of them go down, and the last one starts the present state.
    const auto flapping = series_of("uddud");
    const auto summary = monitor_summary_json(flapping);
    EXPECT_EQ(summary["drops"], 2);
    EXPECT_EQ(summary["since_ms"], 5000);
    EXPECT_EQ(summary["up_now"], false);
    EXPECT_EQ(monitor_transitions(flapping, 20).size(), 3u);

    // A series that starts down has no drop, since nothing shows that the target was up before.
    // The recovery still counts as a transition.
    const auto recovered = series_of("du");
    EXPECT_EQ(monitor_summary_json(recovered)["drops"], 0);
    EXPECT_EQ(monitor_transitions(recovered, 20),
              (std::vector{MonitorTransition{.at_ms = 2000, .up = true, .lasted_ms = 1000}}));

    const auto fell = series_of("udd");
    // since_ms is the start of the present run at 2000, not the time of the latest probe at 3000.
    EXPECT_EQ(monitor_summary_json(fell)["since_ms"], 2000);
    EXPECT_EQ(monitor_transitions(fell, 20),
              (std::vector{MonitorTransition{.at_ms = 2000, .up = false, .lasted_ms = 1000}}));
    EXPECT_EQ(json(monitor_transitions(fell, 20)).dump(),
              R"([{"at_ms":2000,"lasted_ms":1000,"up":false}])");

    std::string changes;
    // 26 alternating records have 25 changes, at 2000 to 26000. Dropping the five oldest leaves
    // those from 7000 on.
    for (int i = 0; i < 26; ++i) changes += i % 2 ? 'd' : 'u';
    const auto kept = monitor_transitions(series_of(changes), 20);
    ASSERT_EQ(kept.size(), 20u);
    EXPECT_EQ(kept.front().at_ms, 7000u) << "the newest 20 of 25, oldest first";
    EXPECT_EQ(kept.back().at_ms, 26000u);
    // A single record has nothing before it to differ from.
    EXPECT_TRUE(monitor_transitions(series_of("u"), 20).empty());
}

TEST(MonitorViews, StatusAndProbeReport) {
    TempDir dir;
    MonitorTable table;
    EXPECT_EQ(monitors_status_json(table).dump(),
              R"({"interval_secs":15,"ok":true,"series_max":240,"targets":[]})");

    ASSERT_TRUE(add_monitor(dir.path(), checked("h", 80, "/", "OK"), table).has_value());
    record_probe("h:80/", down_at(1000), table);
    const auto status = monitors_status_json(table);
    ASSERT_EQ(status["targets"].size(), 1u);
    const auto& target = status["targets"][0];
    // The target does have an expected text, but the status view leaves it out; the probe report
    // below is where it appears.
    EXPECT_FALSE(target.contains("expect"));
    EXPECT_EQ(target["path"], "/");
    EXPECT_EQ(target["series"], json::array({down_at(1000)}));
    EXPECT_EQ(target["transitions"], json::array());
    EXPECT_EQ(target["summary"]["probes"], 1);
    EXPECT_EQ(json(down_at(1000)).dump(),
              R"({"expect_ok":null,"ms":null,"ok":false,"status":null,"ts_ms":1000})");

    // The report only reads the table: the record passed in is shown under probe, but the summary
    // still counts the one stored earlier.
    const auto report = probe_report_json("h:80/", down_at(1000), table);
    EXPECT_EQ(report["expect"], "OK");
    // This ok says that the call was answered. The probe in the same report is down.
    EXPECT_EQ(report["ok"], true);
    EXPECT_EQ(report["summary"]["probes"], 1);
    // A target that is no longer watched still gets a report, with the given probe, an expected
    // text of null and the summary of an empty series.
    const auto gone = probe_report_json("other:1", up_at(5), table);
    EXPECT_EQ(gone["expect"], nullptr);
    EXPECT_EQ(gone["summary"], monitor_summary_json({}));
    EXPECT_EQ(gone["probe"], json(up_at(5)));
}

// A listening loopback socket and a port that was bound, then released.
struct TcpPeers {
    // The second acceptor takes its port while the listener holds its own, so the two ports
    // differ. It is destroyed when the constructor ends, which leaves a port where nothing
    // listens.
    explicit TcpPeers(const tcp::endpoint& where) : listener(io, where) {
        tcp::acceptor released(io, tcp::endpoint(where.address(), 0));
        closed_port = released.local_endpoint().port();
    }
    std::uint16_t open_port() const { return listener.local_endpoint().port(); }

    // Declared before the listener that is built on it, so it is created first and destroyed last.
    // It is never run: the system accepts connections for a listening socket by itself.
    asio::io_context io;
    tcp::acceptor listener;
    std::uint16_t closed_port = 0;
};

// Without a path the probe is a bare TCP connection. The id is in no table, which does not matter
// because probe_target works from the target alone and stores nothing here.
MonitorTarget tcp_target(std::string host, std::uint16_t port) {
    return {.id = "t",
            .host = std::move(host),
            .port = port,
            .path = std::nullopt,
            .expect = std::nullopt};
}

TEST(TcpProbe, AListenerIsUpAndAClosedPortDown) {
    TcpPeers peers({asio::ip::address_v4::loopback(), 0});
    const auto up = run(probe_target(tcp_target("127.0.0.1", peers.open_port())));
    EXPECT_TRUE(up.ok);
    ASSERT_TRUE(up.ms.has_value());
    EXPECT_LT(*up.ms, 3000u);
    EXPECT_EQ(up.status, std::nullopt);
    EXPECT_EQ(up.expect_ok, std::nullopt);
    // The time is wall-clock time in milliseconds. A value in seconds would be about a thousand
    // times smaller and fail here.
    EXPECT_GT(up.ts_ms, 1'600'000'000'000u);

    const auto down = run(probe_target(tcp_target("127.0.0.1", peers.closed_port)));
    EXPECT_FALSE(down.ok);
    EXPECT_EQ(down.ms, std::nullopt);
    // The name may resolve to an IPv6 address as well, while the listener is on IPv4 only, so the
    // probe has to reach the address that answers.
    const auto by_name = run(probe_target(tcp_target("localhost", peers.open_port())));
    EXPECT_TRUE(by_name.ok);
}

TEST(TcpProbe, IPv6LoopbackWithAndWithoutBrackets) {
    // Held by a pointer because it is created inside the try block and needed after it.
    std::unique_ptr<TcpPeers> peers;
    try {
        peers = std::make_unique<TcpPeers>(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    } catch (const std::exception& e) {
        // Leaves the test at once, so peers is not used below when binding failed.
        GTEST_SKIP() << "no IPv6 loopback here: " << e.what();
    }
    EXPECT_TRUE(run(probe_target(tcp_target("::1", peers->open_port()))).ok);
    // The brackets are written form only and have to be removed before the address can be used.
    EXPECT_TRUE(run(probe_target(tcp_target("[::1]", peers->open_port()))).ok);
    EXPECT_FALSE(run(probe_target(tcp_target("::1", peers->closed_port))).ok);
}

TEST(ProbeLoop, ProbesEveryTargetPerCycleAndPausesBetween) {
    // The loop has no end of its own, so the test leaves it by throwing a type that nothing else
    // throws.
    struct Stop {};
    TcpPeers peers({asio::ip::address_v4::loopback(), 0});
    TempDir dir;
    MonitorTable table;
    ASSERT_TRUE(
        add_monitor(dir.path(), checked("127.0.0.1", peers.open_port()), table).has_value());
    ASSERT_TRUE(
        add_monitor(dir.path(), checked("127.0.0.1", peers.closed_port), table).has_value());
    const auto open_id = "127.0.0.1:" + std::to_string(peers.open_port());
    const auto closed_id = "127.0.0.1:" + std::to_string(peers.closed_port);

    std::vector<std::chrono::steady_clock::duration> pauses;
    // Takes the place of the real pause, so the test does not wait. It captures by reference,
    // which is fine because everything it uses lives until io.run() has returned.
    MonitorSleep sleep = [&](std::chrono::steady_clock::duration d) -> asio::awaitable<void> {
        pauses.push_back(d);
        // Each cycle records once per target and then pauses once, so after the nth cycle the open
        // target has n records.
        EXPECT_EQ(monitor_series_tail(open_id, 240, table).size(), pauses.size());
        if (pauses.size() == 1) {
            const auto closed = monitor_series_tail(closed_id, 240, table);
            EXPECT_EQ(closed.size(), 1u);
            // The ASSERT macros contain a plain return, which a coroutine may not have. The checks
            // here are therefore not fatal, and empty() guards the index.
            EXPECT_FALSE(closed.empty() || closed[0].ok);
            // Removed between cycles: the next cycle no longer probes it.
            EXPECT_EQ(remove_monitor(dir.path(), closed_id, table), true);
        }
        // Thrown in the second pause, so exactly two cycles have run.
        if (pauses.size() == 2) throw Stop{};
        // Also makes the lambda a coroutine, since it has no other co_ keyword.
        co_return;
    };
    asio::io_context io;
    auto done = asio::co_spawn(io, monitor_probe_loop(table, sleep), asio::use_future);
    io.run();
    // io.run() returns normally; the exception is kept in the future and only thrown again here.
    EXPECT_THROW(done.get(), Stop);
    EXPECT_EQ(pauses.size(), 2u);
    EXPECT_EQ(pauses[0], MONITOR_INTERVAL);
    const auto series = monitor_series_tail(open_id, 240, table);
    // Removing the other target between the cycles did not disturb this one, which was probed in
    // both.
    ASSERT_EQ(series.size(), 2u);
    EXPECT_TRUE(series[0].ok && series[1].ok);
}

}  // namespace
}  // namespace tarnwick
