// Bearer authentication: the back-off schedule and its record, the token test, the 401
// answers, and the two entry points with their shared record. Time comes from a test clock
// and sleeps are recorded, not waited.
#include "web/auth.h"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/field.hpp>

#include "plugins/mod.h"
#include "support/plugin_state.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using asio::ip::make_address;

// The result also fits the optional peer that the map takes, where nullopt stands for no address.
// Malformed text makes make_address throw.
PeerIp ip(const char* text) {
    return make_address(text);
}

// A clock the test moves by hand.
struct TestClock {
    // Shared, so that a clock function handed out earlier sees later advances. The start is well
    // above zero and has no other meaning to the tests.
    std::shared_ptr<std::uint64_t> now = std::make_shared<std::uint64_t>(1'000'000);
    AuthFailureMap::Clock clock() const {
        // The pointer is copied into the function, so the function does not depend on this
        // TestClock staying in place.
        return [now = now] { return *now; };
    }
    void advance(std::uint64_t ms) const { *now += ms; }
};

TEST(AuthBackoff, GrowsFrom100To1600ThenStaysAt2000) {
    // The index is the number of failures. The delay doubles from 100, and the sixth failure,
    // which would give 3200, is held at 2000.
    const std::uint64_t expected[] = {0, 100, 200, 400, 800, 1600, 2000, 2000};
    for (std::uint32_t failures = 0; failures < std::size(expected); ++failures)
        EXPECT_EQ(auth_backoff_ms(failures), expected[failures]) << failures;
    // The largest count must still give the cap, so the doubling may not overflow or wrap to a
    // short delay.
    EXPECT_EQ(auth_backoff_ms(UINT32_MAX), 2000u);
}

TEST(AuthFailureMap, RefusalsRightAfterEachOtherFollowTheSchedule) {
    TestClock t;
    AuthFailureMap map(t.clock());
    const auto peer = ip("192.0.2.7");
    EXPECT_EQ(map.delay_ms(peer), 0u);  // no entry yet

    // Each refusal sets the block for the next one: 100, 200, 400, 800, 1600, then 2000.
    const std::uint64_t blocks[] = {100, 200, 400, 800, 1600, 2000, 2000, 2000};
    for (std::size_t i = 0; i < std::size(blocks); ++i) {
        // A new block runs from the current time and is not added to what is left of the old one.
        // In the second round 70 ms remain, and the delay becomes 200, not 270.
        map.record(peer);
        const auto entry = map.entry(peer);
        ASSERT_TRUE(entry);
        EXPECT_EQ(entry->failures, i + 1);
        EXPECT_EQ(map.delay_ms(peer), blocks[i]) << "after refusal " << i + 1;
        t.advance(30);  // the next refusal comes inside the block and waits what is left
        EXPECT_EQ(map.delay_ms(peer), blocks[i] - 30);
    }
}

TEST(AuthFailureMap, ARunOutBlockGivesNoDelayButTheCountStays) {
    TestClock t;
    AuthFailureMap map(t.clock());
    const auto peer = ip("192.0.2.7");
    for (int i = 0; i < 3; ++i) map.record(peer);
    // Three refusals set a block of 400 ms, so this lands exactly on its end. The end itself no
    // longer counts as blocked.
    t.advance(400);
    EXPECT_EQ(map.delay_ms(peer), 0u);
    map.record(peer);
    EXPECT_EQ(map.entry(peer)->failures, 4u);
    // The fourth step of the schedule: had the count been dropped with the block, this would be
    // 100.
    EXPECT_EQ(map.delay_ms(peer), 800u);
}

TEST(AuthFailureMap, ClearForgetsTheAddressSoTheNextRefusalStartsAgain) {
    TestClock t;
    AuthFailureMap map(t.clock());
    const auto peer = ip("2001:db8::1");
    // Seven refusals reach the 2000 ms cap, so the 100 ms at the end can only come from a
    // forgotten count.
    for (int i = 0; i < 7; ++i) map.record(peer);
    map.clear(peer);
    EXPECT_FALSE(map.entry(peer));
    EXPECT_EQ(map.delay_ms(peer), 0u);
    map.record(peer);
    EXPECT_EQ(map.delay_ms(peer), 100u);
}

TEST(AuthFailureMap, AddressesAreKeyedByVersionAndBytes) {
    TestClock t;
    AuthFailureMap map(t.clock());
    map.record(ip("127.0.0.1"));
    EXPECT_EQ(map.delay_ms(ip("127.0.0.1")), 100u);
    // The IPv4-mapped IPv6 form is a different key from the plain IPv4 address, so it carries no
    // delay.
    EXPECT_EQ(map.delay_ms(ip("::ffff:127.0.0.1")), 0u);
    EXPECT_EQ(map.delay_ms(ip("127.0.0.2")), 0u);
    // Asking for a delay adds no entry: three addresses were looked up, but only the recorded one
    // is held.
    EXPECT_EQ(map.size(), 1u);
}

TEST(AuthFailureMap, AnAbsentPeerIsNeitherDelayedNorRecorded) {
    TestClock t;
    AuthFailureMap map(t.clock());
    // All three operations accept a missing address and do nothing with it, so requests without a
    // peer cannot share one entry and slow each other down.
    map.record(std::nullopt);
    map.clear(std::nullopt);
    EXPECT_EQ(map.delay_ms(std::nullopt), 0u);
    EXPECT_EQ(map.size(), 0u);
}

TEST(AuthFailureMap, TheBlockSaturatesAtTheEndOfTime) {
    // Adding the first block of 100 ms would wrap round to 49, a time long past, and the block
    // would vanish. The end time must stop at the largest value instead.
    auto now = std::make_shared<std::uint64_t>(UINT64_MAX - 50);
    AuthFailureMap map([now] { return *now; });
    map.record(ip("192.0.2.1"));
    EXPECT_EQ(map.entry(ip("192.0.2.1"))->blocked_until_ms, UINT64_MAX);
}

asio::ip::address nth_address(std::size_t n) {
    return asio::ip::make_address_v4(static_cast<asio::ip::address_v4::uint_type>(0x0A000000 + n));
}

TEST(AuthFailureMap, HoldsAtMost512AddressesAndMakesRoomOnlyFromRunOutBlocks) {
    TestClock t;
    AuthFailureMap map(t.clock());
    ASSERT_EQ(AUTH_FAILURE_MAP_CAPACITY, 512u);
    // 10 addresses blocked until +100 ms, 502 more until +150 ms.
    for (std::size_t i = 0; i < 10; ++i) map.record(nth_address(i));
    t.advance(50);
    for (std::size_t i = 10; i < 512; ++i) map.record(nth_address(i));
    ASSERT_EQ(map.size(), 512u);

    // While every block runs, a new address is refused unrecorded; known ones still count.
    t.advance(10);
    const auto early = ip("192.0.2.200");
    // The time is now +60 ms and the earliest block ends at +100, so no entry may be dropped. A
    // full map turns the newcomer away rather than forget a running block.
    map.record(early);
    EXPECT_FALSE(map.entry(early));
    // An address already held needs no room, so its count rises to 2 and its block now runs until
    // +260 ms.
    map.record(nth_address(100));
    EXPECT_EQ(map.entry(nth_address(100))->failures, 2u);
    EXPECT_EQ(map.size(), 512u);

    // The first ten blocks have run out, the others have not: the ten make room.
    t.advance(60);
    const auto late = ip("192.0.2.201");
    map.record(late);
    EXPECT_TRUE(map.entry(late));
    // All run-out entries go at once, not just the one whose place is needed: 512 - 10 + 1 = 503.
    EXPECT_EQ(map.size(), 503u);
    EXPECT_FALSE(map.entry(nth_address(0)));
    EXPECT_TRUE(map.entry(nth_address(10)));

    // Full again with blocks that all still run.
    for (std::size_t i = 1000; map.size() < 512; ++i) map.record(nth_address(i));
    const auto refused = ip("192.0.2.202");
    map.record(refused);
    EXPECT_FALSE(map.entry(refused));
    EXPECT_EQ(map.size(), 512u);
}

// An absent argument leaves its header out altogether, which is a different case from an empty
// header.
http::Request request_with(std::optional<std::string> authorization,
                           std::optional<std::string> host = std::nullopt,
                           std::optional<std::string> forwarded_proto = std::nullopt) {
    http::Request request(beast_http::verb::post, "/mcp", 11);
    if (authorization) request.set(beast_http::field::authorization, *authorization);
    if (host) request.set(beast_http::field::host, *host);
    if (forwarded_proto) request.set("x-forwarded-proto", *forwarded_proto);
    return request;
}

// Header values reach the test with surrounding white space already removed by the HTTP
// layer, so a configured token that ends in a space can never match.
TEST(BearerTokenMatches, AcceptsOnlyTheBearerFormWithTheExactToken) {
    // Exactly one space separates scheme and token, so a second space counts as part of the token
    // and fails the match. A configured token that is empty or only white space lets nobody in,
    // even when the header repeats it exactly.
    const std::optional<std::string> token = "s3cret-token";
    const struct {
        std::optional<std::string> configured;
        std::optional<std::string> header;
        bool passes;
    } cases[] = {
        {token, "Bearer s3cret-token", true},
        // The scheme name is case-insensitive, the token is not.
        {token, "bearer s3cret-token", true},
        {token, "BEARER s3cret-token", true},
        {token, "bEaReR s3cret-token", true},
        {token, "bearer S3CRET-TOKEN", false},
        {token, "Bearer\ts3cret-token", false},
        {token, "Bearers3cret-token", false},
        {token, "Bearer  s3cret-token", false},
        {token, "Bearer s3cret-tokeN", false},
        {token, "Bearer s3cret-toke", false},
        {token, "Bearer ", false},
        {token, "Bearer", false},
        {token, "Basic s3cret-token", false},
        {token, "s3cret-token", false},
        {token, "Bearer s3cret-token\xC3\xA9", false},
        {token, std::nullopt, false},
        {std::nullopt, "Bearer s3cret-token", false},
        {std::string("tok "), "Bearer tok", false},
        {std::string(" \t "), "Bearer  \t ", false},
        {std::string(""), "Bearer ", false},
    };
    for (const auto& c : cases) {
        // The request goes in whole, so a missing Authorization header is tested as well as a
        // wrong one.
        EXPECT_EQ(bearer_token_matches(c.configured, request_with(c.header)), c.passes)
            << (c.configured ? *c.configured : "<none>") << " / "
            << (c.header ? *c.header : "<none>");
    }
}

TEST(PublicBaseUrl, UsesTheForwardedSchemeAndAPlausibleHost) {
    const struct {
        std::optional<std::string> host;
        std::optional<std::string> proto;
        std::string url;
    } cases[] = {
        {"127.0.0.1:18080", "https", "https://127.0.0.1:18080"},
        {"127.0.0.1:18080", "HTTPS", "http://127.0.0.1:18080"},
        {"device.example.com", std::nullopt, "http://device.example.com"},
        {std::string(127, 'h'), std::nullopt, "http://" + std::string(127, 'h')},
        {std::string(128, 'h'), std::nullopt, "http://127.0.0.1"},
        {"evil.example/path", std::nullopt, "http://127.0.0.1"},
        {"h\xC3\xA9st", std::nullopt, "http://127.0.0.1"},
        {std::nullopt, "https", "https://127.0.0.1"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(public_base_url(request_with(std::nullopt, c.host, c.proto)), c.url);
}

TEST(UnauthorizedResponse, McpNamesTheMetadataDocumentAndTheApiDoesNot) {
    const auto mcp =
        unauthorized_response(request_with(std::nullopt, "agent.example:443", "https"));
    EXPECT_EQ(mcp.result(), beast_http::status::unauthorized);
    EXPECT_EQ(mcp.body(), R"({"ok":false,"error":"unauthorized"})");
    // Fixes the length as well as the text, so added white space or a trailing newline would be
    // noticed.
    EXPECT_EQ(mcp.body().size(), 35u);
    EXPECT_EQ(mcp[beast_http::field::content_type], "application/json");
    EXPECT_EQ(
        mcp[beast_http::field::www_authenticate],
        R"(Bearer resource_metadata="https://agent.example:443/.well-known/oauth-protected-resource")");
    // The Host header is the client's: its quotes and backslashes cannot end the quoted value.
    const struct {
        std::string host;
        std::string header;
    } hosts[] = {
        {R"(a"b)",
         R"(Bearer resource_metadata="http://a\"b/.well-known/oauth-protected-resource")"},
        {R"(x", error="y)",
         R"(Bearer resource_metadata="http://x\", error=\"y/.well-known/oauth-protected-resource")"},
        {R"(a\b)",
         R"(Bearer resource_metadata="http://a\\b/.well-known/oauth-protected-resource")"},
    };
    for (const auto& c : hosts) {
        EXPECT_EQ(unauthorized_response(request_with(
                      std::nullopt, c.host, std::nullopt))[beast_http::field::www_authenticate],
                  c.header)
            << c.host;
    }

    const auto api = unauthorized_plain_response();
    EXPECT_EQ(api.result(), beast_http::status::unauthorized);
    EXPECT_EQ(api.body(), UNAUTHORIZED_BODY);
    // The body matches the /mcp answer, but a client of the API is not pointed to the OAuth
    // metadata, so the header must be absent and not merely empty.
    EXPECT_EQ(api.find(beast_http::field::www_authenticate), api.end());
}

// An exchange that keeps the response it is given.
class FakeExchange final : public http::HttpExchange {
  public:
    FakeExchange(http::Request request, asio::ip::address peer)
        : request_(std::move(request)), peer_(std::move(peer)) {}

    const http::Request& request() const override { return request_; }
    const asio::ip::address& peer() const override { return peer_; }
    asio::awaitable<void> respond(http::Response response) override {
        // The response is stored and the coroutine ends without suspending, so the test can read
        // it as soon as the io_context has run.
        response_ = std::move(response);
        co_return;
    }
    // Streaming is refused, since the authentication paths tested here answer with one whole
    // response.
    asio::awaitable<bool> begin_stream(http::ResponseHeader) override { co_return false; }
    asio::awaitable<bool> stream_write(std::string_view) override { co_return false; }

    // Stays empty until a handler responds, which lets send tell no answer from any status.
    std::optional<http::Response> response_;

  private:
    http::Request request_;
    asio::ip::address peer_;
};

// Runs both entry points over one failure map, one hand-moved clock and one list of sleeps.
// Requests run one at a time to completion, so the recorded sleeps follow the order of the
// requests.
class AuthLayerTest : public ::testing::Test {
  protected:
    AuthLayerTest() : failures_(clock_.clock()) {}

    std::shared_ptr<ServerState> state_with_token(std::optional<std::string> token) {
        Config config;
        config.server.device_token = std::move(token);
        return test::build_state_in(dir_, std::move(config));
    }

    // Each call points to the same failures_ and the same sleep list, which is how the /mcp layer
    // and the API check come to share one record. The fixture must outlive whatever holds the
    // result.
    AuthEnv env() {
        return AuthEnv{
            &failures_,
            [sleeps = sleeps_](std::chrono::milliseconds delay) -> asio::awaitable<void> {
                // Only the length is noted and the clock does not move, so a request that waited
                // is recorded at its arrival time. The next request at once therefore meets the
                // whole new block.
                sleeps->push_back(static_cast<std::uint64_t>(delay.count()));
                co_return;
            }};
    }

    // Sends one request through the /mcp filter; returns its status (200 = reached the
    // MCP service).
    unsigned send(const http::HttpHandler& layer, std::optional<std::string> authorization,
                  const char* peer = "192.0.2.9") {
        // The host is fixed because the expected WWW-Authenticate value below is built from it.
        FakeExchange exchange(request_with(std::move(authorization), "127.0.0.1:18080"),
                              make_address(peer));
        asio::io_context io;
        asio::co_spawn(io, layer(exchange), asio::detached);
        // Returns once the coroutine has finished, so the exchange on the stack outlives its use.
        io.run();
        // 0 is no HTTP status, so a layer that never answers fails every status comparison.
        if (!exchange.response_) return 0;
        if (exchange.response_->result() == beast_http::status::unauthorized) {
            // Every refusal sent through here is checked for body and header, so the tests need to
            // compare only the status.
            EXPECT_EQ(exchange.response_->body(), UNAUTHORIZED_BODY);
            EXPECT_EQ(
                (*exchange.response_)[beast_http::field::www_authenticate],
                R"(Bearer resource_metadata="http://127.0.0.1:18080/.well-known/oauth-protected-resource")");
        }
        return exchange.response_->result_int();
    }

    http::HttpHandler layer_over(std::shared_ptr<ServerState> state) {
        auto served = served_;
        http::HttpHandler inner = [served](http::HttpExchange& exchange) -> asio::awaitable<void> {
            // Counts the requests that got past the filter, so a test can tell a refusal from one
            // that was also served.
            ++*served;
            http::Response ok(beast_http::status::ok, 11);
            co_await exchange.respond(std::move(ok));
        };
        return mcp_auth_layer(std::move(state), std::move(inner), env());
    }

    test::TempDir dir_;
    // Must stay above failures_: members are built in order of declaration, and the map takes its
    // clock from this one.
    TestClock clock_;
    AuthFailureMap failures_;
    std::shared_ptr<std::vector<std::uint64_t>> sleeps_ =
        std::make_shared<std::vector<std::uint64_t>>();
    std::shared_ptr<int> served_ = std::make_shared<int>(0);
};

TEST_F(AuthLayerTest, WithoutAConfiguredTokenEveryRequestGets401AtOnce) {
    const auto layer = layer_over(state_with_token(std::nullopt));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(layer, "Bearer anything"), 401u);
    EXPECT_EQ(send(layer, std::nullopt), 401u);
    EXPECT_TRUE(sleeps_->empty());
    // With no token configured no request could succeed, so none is held against its address: no
    // entry and no wait.
    EXPECT_EQ(failures_.size(), 0u);
    EXPECT_EQ(*served_, 0);
}

TEST_F(AuthLayerTest, RefusalsWaitTheBackOffAndTheRightTokenNeverWaits) {
    const auto layer = layer_over(state_with_token("tok-123"));
    // Six refusals in a row, each arriving at once: the first waits nothing, then each waits
    // the block the previous one set.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(send(layer, "Bearer wrong"), 401u);
    // Five waits for six refusals, since the first found no block. The sixth set the 2000 ms that
    // the next line finds.
    EXPECT_EQ(*sleeps_, (std::vector<std::uint64_t>{100, 200, 400, 800, 1600}));
    EXPECT_EQ(failures_.delay_ms(ip("192.0.2.9")), 2000u);

    sleeps_->clear();
    // The 2000 ms block is still running here. The right token passes without a wait and removes
    // the entry.
    EXPECT_EQ(send(layer, "Bearer tok-123"), 200u);
    EXPECT_TRUE(sleeps_->empty());
    EXPECT_EQ(*served_, 1);
    EXPECT_FALSE(failures_.entry(ip("192.0.2.9")));

    // The next refusal starts again from nothing.
    EXPECT_EQ(send(layer, "Bearer wrong"), 401u);
    EXPECT_TRUE(sleeps_->empty());
    EXPECT_EQ(failures_.delay_ms(ip("192.0.2.9")), 100u);
}

TEST_F(AuthLayerTest, ABlockRunsOutWithTheClock) {
    const auto layer = layer_over(state_with_token("tok-123"));
    EXPECT_EQ(send(layer, std::nullopt), 401u);
    clock_.advance(60);
    EXPECT_EQ(send(layer, std::nullopt), 401u);
    clock_.advance(500);
    EXPECT_EQ(send(layer, std::nullopt), 401u);
    // The first block ends at +100 ms, so the request at +60 waits 40. Its own block of 200 ends
    // at +260, and the third request, at +560, finds nothing left to wait for.
    EXPECT_EQ(*sleeps_, (std::vector<std::uint64_t>{40}));
}

TEST_F(AuthLayerTest, OtherAddressesAreNotSlowedDown) {
    const auto layer = layer_over(state_with_token("tok-123"));
    for (int i = 0; i < 3; ++i) send(layer, "Bearer wrong", "192.0.2.9");
    // Drops the waits of the first address, so that any sleep seen afterwards belongs to the
    // second one.
    sleeps_->clear();
    EXPECT_EQ(send(layer, "Bearer wrong", "192.0.2.10"), 401u);
    EXPECT_TRUE(sleeps_->empty());
}

TEST_F(AuthLayerTest, ARequestWithoutPeerAddressIsNeitherDelayedNorRecorded) {
    const auto layer = layer_over(state_with_token("tok-123"));
    for (int i = 0; i < 3; ++i) EXPECT_EQ(send(layer, "Bearer wrong", "0.0.0.0"), 401u);
    EXPECT_TRUE(sleeps_->empty());
    EXPECT_EQ(failures_.size(), 0u);
    EXPECT_EQ(send(layer, "Bearer tok-123", "::"), 200u);
}

TEST_F(AuthLayerTest, TheApiCheckSharesTheRecordAndRefusesAMissingToken) {
    const auto layer = layer_over(state_with_token("tok-123"));
    const auto peer = ip("192.0.2.9");
    EXPECT_EQ(send(layer, "Bearer wrong"), 401u);

    auto check = [&](std::optional<std::string> configured, std::optional<std::string> header) {
        const auto request = request_with(std::move(header));
        // The outer optional says that the check finished, the inner one holds the refusal. An
        // empty inner value means the request may go on, and value() throws if the check never
        // completed.
        std::optional<std::optional<http::Response>> outcome;
        asio::io_context io;
        asio::co_spawn(
            io, check_bearer(request, configured, peer, env()),
            [&](std::exception_ptr, std::optional<http::Response> r) { outcome = std::move(r); });
        io.run();
        return outcome.value();
    };

    // The API's refusal waits out the block that /mcp's refusal set, and raises it.
    const auto refused = check(std::string("tok-123"), "Bearer nope");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result(), beast_http::status::unauthorized);
    EXPECT_EQ(refused->body(), UNAUTHORIZED_BODY);
    EXPECT_EQ(*sleeps_, (std::vector<std::uint64_t>{100}));

    // Unlike /mcp, the API records and delays a request when no token is configured.
    EXPECT_TRUE(check(std::nullopt, "Bearer tok-123"));
    EXPECT_EQ(*sleeps_, (std::vector<std::uint64_t>{100, 200}));
    EXPECT_EQ(failures_.entry(peer)->failures, 3u);

    // And /mcp feels the API's refusals.
    EXPECT_EQ(send(layer, "Bearer wrong"), 401u);
    EXPECT_EQ(sleeps_->back(), 400u);

    // No refusal comes back, so the request is let through. Success on the API also clears the
    // record that /mcp added to.
    EXPECT_FALSE(check(std::string("tok-123"), "Bearer tok-123"));
    EXPECT_FALSE(failures_.entry(peer));
}

}  // namespace
}  // namespace tarnwick::web
