// The panel's index decision, token page, asset replies and grants (with a scripted console
// on a loopback server).
#include "web/panel.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>
#include <filesystem>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "async/cancellation_asio.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "web/panel_assets.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;

// Exercises the index page, the assets and the grant record by direct calls, with no whole agent
// behind them: each test fills a PanelIndexInputs by hand, and the page that comes back is judged
// by whether the token script is in it. The grant tests join a RedeemedGrants kept in a temporary
// folder, a GrantRedemptions that runs the exchanges and a scripted Console behind a loopback
// server. The server's handler keeps a pointer to the Console, so the Console is declared first
// and outlives it. Opening a second RedeemedGrants on the same path plays the part of a restart.
const std::string GATEWAY = std::string(CONSOLE_GATEWAY_DOMAIN);

// Two separate ways lead to the token. A local owner needs a loopback host name and no header; a
// relayed request needs the exact secret in its header and a host that is localhost or a gateway
// name. Being the owner does not help under a gateway name: that row has local_owner set, lacks
// the header and is refused.
TEST(PanelIndex, TokenConditionByHostHeaderAndPeer) {
    struct Case {
        const char* name;
        std::optional<std::string> host;
        std::optional<std::string> header;
        bool local_owner;
        bool token;
    };
    // Under the gateway domain, "agent." itself and one label starting with d before it are
    // accepted, so d42.agent passes while x42.agent and a.d42.agent fail. The last two rows miss
    // the secret in different ways: "s3cret!" is one character longer, "s3creT" has the right
    // length and differs in its last letter.
    const Case cases[] = {
        {"owner on loopback, 127.0.0.1", "127.0.0.1", std::nullopt, true, true},
        {"owner on loopback, localhost", "localhost", std::nullopt, true, true},
        {"owner on loopback, other host", "example.com", std::nullopt, true, false},
        {"owner on loopback, no host", std::nullopt, std::nullopt, true, false},
        {"relayed, localhost, no header", "localhost", std::nullopt, false, false},
        {"relayed, localhost, header", "localhost", "s3cret", false, true},
        {"gateway host, header", "agent." + GATEWAY, "s3cret", false, true},
        {"gateway agent host, header", "d42.agent." + GATEWAY, "s3cret", false, true},
        {"gateway agent host, no header", "d42.agent." + GATEWAY, std::nullopt, true, false},
        {"gateway agent host, not d", "x42.agent." + GATEWAY, "s3cret", false, false},
        {"gateway agent host, extra label", "a.d42.agent." + GATEWAY, "s3cret", false, false},
        {"header of another length", "localhost", "s3cret!", false, false},
        {"header differing", "localhost", "s3creT", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The values are positional: token, proxy secret, console url, host, header, local owner.
        // Host and header have the same type here, so swapping them would still compile and
        // quietly test something else.
        PanelIndexInputs in{"token", "s3cret", std::nullopt, c.host, c.header, c.local_owner};
        EXPECT_EQ(panel_token_condition(in), c.token);
    }
    // An empty proxy secret never matches, not even an empty header.
    EXPECT_FALSE(panel_token_condition({"t", "", std::nullopt, "localhost", "", false}));
}

TEST(PanelIndex, TokenPageEscapesTheTokenAndVersionsTheAssets) {
    const std::string version(PANEL_ASSET_VERSION);
    ASSERT_EQ(version.size(), 16u);
    const std::string plain = panel_index_template();
    EXPECT_NE(plain.find("panel.css?v=" + version), std::string::npos);
    EXPECT_NE(plain.find("panel.js?v=" + version), std::string::npos);
    // The plain page must not even mention the variable's name, because has_token() tells the two
    // kinds of page apart by that name alone.
    EXPECT_EQ(plain.find("__PANEL_TOKEN__"), std::string::npos);

    const std::string page = panel_index_page("a\"b</script><x>");
    const std::string script =
        R"(<script>window.__PANEL_TOKEN__="a\"b\u003c/script\u003e\u003cx\u003e";</script></head>)";
    EXPECT_NE(page.find(script), std::string::npos) << page;
}

TEST(PanelAssets, TypesCachingAndCrossOriginHeaders) {
    struct Case {
        const char* name;
        bhttp::status status;
        const char* type;
        bool cross_origin;
    };
    // Names are looked up exactly as given: a parent step, a leading slash or another letter case
    // finds nothing. Scripts and styles may be loaded from another origin, the HTML page and the
    // not-found replies may not.
    const Case cases[] = {
        {"panel.js", bhttp::status::ok, "text/javascript; charset=utf-8", true},
        {"panel.css", bhttp::status::ok, "text/css; charset=utf-8", true},
        {"vendor/xterm.min.js", bhttp::status::ok, "text/javascript; charset=utf-8", true},
        {"vendor/xterm.css", bhttp::status::ok, "text/css; charset=utf-8", true},
        {"index.html", bhttp::status::ok, "text/html; charset=utf-8", false},
        {"../panel.js", bhttp::status::not_found, "text/plain; charset=utf-8", false},
        {"/panel.js", bhttp::status::not_found, "text/plain; charset=utf-8", false},
        {"PANEL.JS", bhttp::status::not_found, "text/plain; charset=utf-8", false},
        {"missing.css", bhttp::status::not_found, "text/plain; charset=utf-8", false},
        {"", bhttp::status::not_found, "text/plain; charset=utf-8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply = serve_panel_asset(c.name, panel_asset_content_type(c.name));
        EXPECT_EQ(reply.result(), c.status);
        EXPECT_EQ(reply[bhttp::field::content_type], c.type);
        // count() gives the number of header lines with that name, so expecting 1 also rules out a
        // header that was added twice.
        EXPECT_EQ(reply.count(bhttp::field::access_control_allow_origin), c.cross_origin ? 1u : 0u);
        EXPECT_EQ(reply.count("Access-Control-Allow-Private-Network"), c.cross_origin ? 1u : 0u);
        if (c.status == bhttp::status::ok) {
            // With no-cache a browser may keep its copy but has to ask again before using it.
            EXPECT_EQ(reply[bhttp::field::cache_control], "no-cache");
        } else {
            EXPECT_EQ(reply.body(), "not found");
        }
    }
    EXPECT_EQ(serve_panel_asset("panel.css", "x").body(), find_panel_asset("panel.css").value());
}

// A grant is exactly 32 characters, and the uppercase A in the last check is refused although the
// length fits. The record takes its time from the clock passed in, so moving `now` ages entries
// without waiting.
TEST(PanelGrants, WellFormedGrantsAndTheRecordAcrossRestarts) {
    EXPECT_TRUE(is_valid_grant(std::string(32, 'a')));
    EXPECT_FALSE(is_valid_grant(std::string(31, 'a')));
    EXPECT_FALSE(is_valid_grant(std::string(33, 'a')));
    EXPECT_FALSE(is_valid_grant(std::string(31, 'a') + "A"));

    test::TempDir dir;
    // The etc folder does not exist yet, so the record has to create it before its first write.
    const auto file = dir.path() / "etc" / "panel-grants-redeemed.txt";
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'000'000));
    const auto clock = [&] { return now; };
    const std::string grant(32, 'b');
    {
        RedeemedGrants grants(file, clock);
        EXPECT_FALSE(grants.contains(grant));
        grants.spend(grant);
        EXPECT_TRUE(grants.contains(grant));
    }
    EXPECT_EQ(test::read_file(file), "1000000 " + grant + "\n");
    // An entry lives for 600 seconds, end excluded: stamped 1000000, it is still known at 1000599
    // and gone at 1000600. Each check builds a new record, so the age is judged on what was loaded
    // from the file.
    now += 599s;
    EXPECT_TRUE(RedeemedGrants(file, clock).contains(grant));
    now += 1s;
    EXPECT_FALSE(RedeemedGrants(file, clock).contains(grant));

    // Lines that do not parse are skipped one by one; the grant text is taken as written.
    test::write_file(file,
                     "1000600 kept with spaces\r\nno-space\n 1000600 x\n+ y\n-5 z\n1000600 \n"
                     "+1000600 plus\n");
    // The clock now stands at 1000600, so these stamps have age zero and only parsing decides. A
    // line is split at its first space: " 1000600 x" therefore has an empty stamp, "1000600 " an
    // empty grant, and "kept with spaces" keeps its inner blanks but loses the carriage return. A
    // plus sign before digits is accepted, a lone plus or a negative number is not. Loading does
    // not ask for the 32-character form.
    RedeemedGrants loaded(file, clock);
    EXPECT_TRUE(loaded.contains("kept with spaces"));
    EXPECT_TRUE(loaded.contains("plus"));
    for (const char* skipped : {"x", "y", "z", ""}) EXPECT_FALSE(loaded.contains(skipped));
}

/// The grants of a record file: the text after each line's stamp.
std::set<std::string> recorded_grants(const std::filesystem::path& file) {
    // A set forgets order and repeats, so comparisons with it show which grants reached the file,
    // not in what order the threads wrote them.
    std::set<std::string> grants;
    std::istringstream lines(test::read_file(file));
    for (std::string line; std::getline(lines, line);)
        if (const auto space = line.find(' '); space != std::string::npos)
            grants.insert(line.substr(space + 1));
    return grants;
}

// Grants recorded from many threads at once all reach the file, each write through a staged
// file of its own that does not stay behind; a write that fails keeps the grant, and the next
// record writes it.
TEST(PanelGrants, RecordsFromManyThreadsAllReachTheFile) {
    test::TempDir dir;
    const auto folder = dir.path() / "etc";
    const auto file = folder / "panel-grants-redeemed.txt";
    RedeemedGrants grants(file);
    constexpr int THREADS = 8;
    constexpr int EACH = 25;
    // The 8 threads record 25 grants each, 200 in all, and t * EACH + i keeps them distinct:
    // thread 2 at step 3 gives 53, written as hex 35 padded with zeros to 32 digits.
    std::set<std::string> expected;
    for (int t = 0; t < THREADS; ++t)
        for (int i = 0; i < EACH; ++i) expected.insert(fmt::format("{:032x}", t * EACH + i));
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < THREADS; ++t) {
            // The thread number is captured by value because the loop goes on changing t while the
            // threads run; the record is shared by reference, which is the point of the test.
            threads.emplace_back([&grants, t] {
                for (int i = 0; i < EACH; ++i) grants.spend(fmt::format("{:032x}", t * EACH + i));
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(recorded_grants(file), expected);

    // A folder in the file's place: the write fails, the grant is kept, and once the way is
    // clear the next record writes it with the rest.
    std::filesystem::remove(file);
    // A regular file cannot be renamed onto a directory, so the staged file cannot take its place
    // and the write fails.
    std::filesystem::create_directory(file);
    const std::string kept(32, 'c');
    grants.spend(kept);
    EXPECT_TRUE(grants.contains(kept));
    std::filesystem::remove(file);
    const std::string next(32, 'd');
    // The file with the first 200 grants was deleted above, so they can come back only from
    // memory: recording one grant writes out the whole list, here 202 entries, rather than
    // appending a line.
    grants.spend(next);
    expected.insert({kept, next});
    EXPECT_EQ(recorded_grants(file), expected);
    // The folder must hold one entry, the record itself. This also covers the failed write, whose
    // staged file has to be removed too.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder),
                            std::filesystem::directory_iterator()),
              1)
        << "a staged file stayed behind";
}

/// A console that answers redemptions as scripted and counts them; with `hold`, it answers
/// only once that is cancelled, and says when a request has arrived.
struct Console {
    // The counters are atomic because the handler runs on the server's side while the test thread
    // is busy in index(). The two strings below are not, so a test may touch them only between
    // requests.
    std::atomic<int> requests{0};
    std::atomic<int> status{200};
    std::string body = R"({"ok":true})";
    std::string authorization;
    std::optional<CancellationToken> hold;
    // A promise can be fulfilled once, and a second set_value() would throw, so a console with
    // `hold` set serves a single request.
    std::promise<void> arrived;

    http::HttpHandler handler() {
        return [this](http::HttpExchange& exchange) -> asio::awaitable<void> {
            // Counted before any waiting, so a request that is still held is already included.
            ++requests;
            authorization = std::string(exchange.request()[bhttp::field::authorization]);
            if (hold) {
                arrived.set_value();
                co_await wait_cancelled(*hold);
            }
            http::Response response{static_cast<bhttp::status>(status.load()), 11};
            response.body() = body;
            response.prepare_payload();
            co_await exchange.respond(std::move(response));
        };
    }
};

// Runs one index request to its end on a private io_context and blocks the caller meanwhile. run()
// returns once no work is left, so the future is ready by then, and get() rethrows whatever the
// coroutine threw. Because of the blocking, the path and query views may point into temporaries of
// the calling expression.
http::Response index(std::string_view path, std::string_view query, PanelIndexInputs in,
                     RedeemedGrants& grants, GrantRedemptions& redemptions) {
    asio::io_context io;
    auto future =
        asio::co_spawn(io, panel_index_response(path, query, std::move(in), grants, redemptions),
                       asio::use_future);
    io.run();
    return future.get();
}

bool has_token(const http::Response& page) {
    return page.body().find("__PANEL_TOKEN__") != std::string::npos;
}

// The same grant goes through every step up to the replay, so each step also checks what the one
// before left in the record: a failed attempt must give the grant back, or the later success could
// not happen.
TEST(PanelGrants, AGrantIsRedeemedOnceWithTheConsole) {
    Console console;
    test::TestServer server(console.handler());
    test::TempDir dir;
    RedeemedGrants grants(dir.path() / "grants.txt");
    GrantRedemptions redemptions;
    const std::string grant(32, 'c');
    // Neither the host, the missing header nor the owner flag earns the token here, so only a
    // grant can bring it. The console url has blanks around it and two trailing slashes, and the
    // exchange must still work.
    PanelIndexInputs in{
        "dev-token",   std::nullopt, " http://127.0.0.1:" + std::to_string(server.port()) + "// ",
        "example.com", std::nullopt, false};

    // The desktop view and malformed grants never reach the console.
    EXPECT_FALSE(has_token(index("/desktop/", "grant=" + grant, in, grants, redemptions)));
    EXPECT_FALSE(has_token(index("/panel/", "grant=" + grant.substr(1), in, grants, redemptions)));
    EXPECT_EQ(console.requests, 0);

    // The string "true" is not the boolean true and counts as a refusal. That the next attempt,
    // answered with 403, reaches the console as well shows the grant was taken off the record
    // again.
    console.body = R"({"ok":"true"})";
    EXPECT_FALSE(has_token(index("/panel/", "grant=" + grant, in, grants, redemptions)));
    console.status = 403;
    EXPECT_FALSE(has_token(index("/panel/", "grant=" + grant, in, grants, redemptions)));
    EXPECT_EQ(console.requests, 2);

    console.status = 200;
    console.body = R"({"ok":true})";
    // Left undecoded, "%20" and the grant make 35 characters, which is no valid grant, so nothing
    // is sent. The count therefore rises from 2 to 3 only through the call after it.
    const auto page = index("/panel", "x=1&grant=%20" + grant, in, grants, redemptions);
    EXPECT_FALSE(has_token(page)) << "the raw value is not percent-decoded";
    const auto redeemed = index("/panel", "x=1&grant=" + grant, in, grants, redemptions);
    EXPECT_TRUE(has_token(redeemed));
    // This page carries the token, so no cache may store it.
    EXPECT_EQ(redeemed[bhttp::field::cache_control], "no-store");
    EXPECT_EQ(console.authorization, "Bearer dev-token");
    EXPECT_EQ(console.requests, 3);
    // Replayed: the plain page, without asking the console.
    EXPECT_FALSE(has_token(index("/panel/", "grant=" + grant, in, grants, redemptions)));
    EXPECT_EQ(console.requests, 3);

    // The token never goes over plain http to another host: no request at all.
    in.console_url = "http://console.invalid";
    // A new grant is needed, since the spent one would get the plain page whatever the url.
    EXPECT_FALSE(
        has_token(index("/panel/", "grant=" + std::string(32, 'd'), in, grants, redemptions)));
}

// A grant is spent before it leaves, and taken off again only when the console refused it or
// nothing reached it: an answer that may have been lost leaves it spent, in the process and in
// the file.
TEST(PanelGrants, AGrantStaysSpentUnlessTheConsoleRefusedItOrItReachedNobody) {
    // The first row's body says ok while its status refuses, so the status has to win. The last
    // two rows leave open whether the console took the grant, and such doubt counts as spent.
    const struct {
        const char* name;
        int status;
        std::string body;
        bool spent;
    } cases[] = {
        {"refused", 403, R"({"ok":true})", false},
        {"rejected", 200, R"({"ok":false})", false},
        {"failed on the console's side", 502, "", true},
        {"an answer that does not parse", 200, "<html>", true},
    };
    const std::string grant(32, 'e');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Console, folder and record are new for each row because all rows use one grant, and a
        // row that leaves it spent would decide the next.
        Console console;
        console.status = c.status;
        console.body = c.body;
        test::TestServer server(console.handler());
        test::TempDir dir;
        RedeemedGrants grants(dir.path() / "grants.txt");
        GrantRedemptions redemptions;
        PanelIndexInputs in{
            "dev-token",   std::nullopt, "http://127.0.0.1:" + std::to_string(server.port()),
            "example.com", std::nullopt, false};
        EXPECT_FALSE(has_token(index("/panel/", "grant=" + grant, in, grants, redemptions)));
        EXPECT_EQ(console.requests, 1);
        EXPECT_EQ(grants.contains(grant), c.spent);
        // A record loaded afresh must agree with the one in memory, so giving a grant back has to
        // reach the file as well.
        EXPECT_EQ(RedeemedGrants(dir.path() / "grants.txt").contains(grant), c.spent);
    }

    // Nothing listens where the console should be: nothing was sent, nothing is spent.
    test::TempDir dir;
    RedeemedGrants grants(dir.path() / "grants.txt");
    GrantRedemptions redemptions;
    const PanelIndexInputs nobody{"dev-token",   std::nullopt, "http://127.0.0.1:1",
                                  "example.com", std::nullopt, false};
    EXPECT_FALSE(has_token(index("/panel/", "grant=" + grant, nobody, grants, redemptions)));
    // The grant was marked before the connection was tried, so its absence means the failed
    // connection took the mark off again.
    EXPECT_FALSE(grants.contains(grant));
}

// A stop while the console holds its answer: the request waiting for it gets the plain page at
// once, the grant stays spent, and the line says the stop.
TEST(PanelGrants, AGrantInFlightAtAStopStaysSpent) {
    test::LogCapture log("web::panel");
    Console console;
    CancellationToken release;
    console.hold = release;
    test::TestServer server(console.handler());
    test::TempDir dir;
    RedeemedGrants grants(dir.path() / "grants.txt");
    const std::string grant(32, 'f');
    {
        // This scope ends the redemptions while the console is still holding its answer; `release`
        // is cancelled only afterwards, so no late answer can have decided the outcome.
        GrantRedemptions redemptions;
        const PanelIndexInputs in{
            "dev-token",   std::nullopt, "http://127.0.0.1:" + std::to_string(server.port()),
            "example.com", std::nullopt, false};
        // index() blocks, so it needs a thread of its own. Without launch::async the call could be
        // deferred until get(), and the wait for the request's arrival would never end.
        auto page = std::async(std::launch::async, [&] {
            return index("/panel/", "grant=" + grant, in, grants, redemptions);
        });
        // Stopping before the request has reached the console would test another case, in which
        // nothing is sent.
        console.arrived.get_future().wait();
        redemptions.stop();
        EXPECT_FALSE(has_token(page.get()));
    }
    release.cancel();
    EXPECT_TRUE(grants.contains(grant));
    EXPECT_TRUE(RedeemedGrants(dir.path() / "grants.txt").contains(grant));
    const auto lines = log.messages();
    // A space follows the eighth f, so the line shows just the first 8 of the grant's 32
    // characters.
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find(
                   "panel grant redeem errored grant_prefix=ffffffff error=stopped: the "
                   "agent is stopping") != std::string::npos;
    })) << ::testing::PrintToString(lines);
}

}  // namespace
}  // namespace tarnwick::web
