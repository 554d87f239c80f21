// The redemptions of panel grants, through the panel's index with the exchange the agent ships
// and a console on a loopback server that holds every request until it is told to answer: at
// most GRANT_REDEMPTIONS_MAX run at once, and a grant past them gets the plain page at once
// without the console hearing of it; a grant asked for by several requests at once is sent
// once and opens one page; an exchange ends once every request waiting for it has gone, and at
// stop, long before its own time limit, and the console sees its connection close.
#include "web/grant_redemptions.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/field.hpp>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "async/cancellation_asio.h"
#include "support/raw_http.h"
#include "support/temp_dir.h"
#include "web/panel.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;

/// Well inside the exchange's own limit (GRANT_REDEEM_TIMEOUT): an exchange that ends within
/// it was cancelled, not timed out.
constexpr auto ENDS_SOON = 3s;

/// A console that holds every redemption until `answer` is cancelled, then takes the grant;
/// it counts the requests by grant and those whose sender went away while held.
class HeldConsole {
  public:
    HeldConsole() : server_(handler()) {}
    ~HeldConsole() { answer.cancel(); }

    std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    int asked(const std::string& grant) {
        std::lock_guard lock(mutex_);
        return asked_[grant];
    }
    int asked_total() {
        std::lock_guard lock(mutex_);
        int total = 0;
        for (const auto& [grant, count] : asked_) total += count;
        return total;
    }
    int left() {
        std::lock_guard lock(mutex_);
        return left_;
    }

    CancellationToken answer;

  private:
    http::HttpHandler handler() {
        return [this](http::HttpExchange& exchange) -> asio::awaitable<void> {
            const auto body = nlohmann::json::parse(exchange.request().body(), nullptr, false);
            {
                std::lock_guard lock(mutex_);
                ++asked_[body.value("grant", "")];
            }
            auto answering = wait_cancelled(answer);
            auto departed = exchange.wait_peer_closed();
            if ((co_await (std::move(answering) || std::move(departed))).index() == 1) {
                std::lock_guard lock(mutex_);
                ++left_;
                co_return;
            }
            http::Response response{bhttp::status::ok, 11};
            response.body() = R"({"ok":true})";
            response.prepare_payload();
            co_await exchange.respond(std::move(response));
        };
    }

    std::mutex mutex_;
    std::map<std::string, int> asked_;
    int left_ = 0;
    test::TestServer server_;
};

/// Index requests for grants on a runtime of their own, each either waiting for its page or
/// leaving after a while as a browser that gives up does.
class Browsers {
  public:
    Browsers(const std::string& console_url, GrantRedemptions& redemptions)
        : inputs_{"dev-token", std::nullopt, console_url, "example.com", std::nullopt, false},
          grants_(dir_.path() / "grants.txt"),
          redemptions_(redemptions),
          work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Browsers() {
        work_.reset();
        for (auto& thread : threads_) thread.join();
    }

    /// The page for `grant`; none when the browser left after `leave_after` first.
    std::future<std::optional<http::Response>> open(const std::string& grant,
                                                    std::chrono::milliseconds leave_after = 1h) {
        return asio::co_spawn(io_, page_or_leave(grant, leave_after), asio::use_future);
    }

  private:
    asio::awaitable<std::optional<http::Response>> page_or_leave(
        std::string grant, std::chrono::milliseconds leave_after) {
        const std::string query = "grant=" + grant;
        asio::steady_timer timer(co_await asio::this_coro::executor, leave_after);
        auto answering = panel_index_response("/panel/", query, inputs_, grants_, redemptions_);
        auto leaving = timer.async_wait(asio::use_awaitable);
        auto first = co_await (std::move(answering) || std::move(leaving));
        if (first.index() == 1) co_return std::nullopt;
        co_return std::get<0>(std::move(first));
    }

    test::TempDir dir_;
    const PanelIndexInputs inputs_;
    RedeemedGrants grants_;
    GrantRedemptions& redemptions_;
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

bool has_token(const std::optional<http::Response>& page) {
    return page && page->body().find("__PANEL_TOKEN__") != std::string::npos;
}

/// Waits up to `limit` for `done`; whether it came.
template <class Done>
bool within(std::chrono::milliseconds limit, Done done) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string grant_of(char digit) {
    return std::string(32, digit);
}

TEST(GrantRedemptions, BoundedAndOneExchangePerGrant) {
    HeldConsole console;
    GrantRedemptions redemptions;
    Browsers browsers(console.url(), redemptions);

    // Three requests for one grant and one for each of three others: four exchanges.
    std::vector<std::future<std::optional<http::Response>>> shared;
    for (int i = 0; i < 3; ++i) shared.push_back(browsers.open(grant_of('a')));
    std::vector<std::future<std::optional<http::Response>>> single;
    for (const char digit : {'b', 'c', 'd'}) single.push_back(browsers.open(grant_of(digit)));
    ASSERT_TRUE(within(ENDS_SOON, [&] { return console.asked_total() == 4; }));
    EXPECT_EQ(redemptions.in_flight(), GRANT_REDEMPTIONS_MAX);

    // One more grant, past the bound: the plain page at once, and the console never asked;
    // the grant already in flight is still joined.
    auto past = browsers.open(grant_of('e'));
    ASSERT_EQ(past.wait_for(ENDS_SOON), std::future_status::ready);
    const auto plain = past.get();
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->result(), bhttp::status::ok);
    EXPECT_FALSE(has_token(plain));
    shared.push_back(browsers.open(grant_of('a')));

    console.answer.cancel();
    int token_pages = 0;
    for (auto& page : shared) {
        const auto got = page.get();
        ASSERT_TRUE(got);
        token_pages += has_token(got);
    }
    // One grant opens one page, whoever else asked for it meanwhile.
    EXPECT_EQ(token_pages, 1);
    for (auto& page : single) EXPECT_TRUE(has_token(page.get()));
    EXPECT_EQ(console.asked(grant_of('a')), 1);
    EXPECT_EQ(console.asked(grant_of('e')), 0);
    EXPECT_EQ(console.asked_total(), 4);
    EXPECT_EQ(redemptions.in_flight(), 0u);
}

TEST(GrantRedemptions, AnExchangeEndsOnceEveryRequestForItHasGone) {
    HeldConsole console;
    GrantRedemptions redemptions;
    Browsers browsers(console.url(), redemptions);

    // Of two requests for one grant, the one that stays keeps the exchange going.
    auto leaving = browsers.open(grant_of('a'), 200ms);
    auto staying = browsers.open(grant_of('a'), 1h);
    EXPECT_FALSE(leaving.get());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(console.left(), 0);
    EXPECT_EQ(redemptions.in_flight(), 1u);
    console.answer.cancel();
    EXPECT_TRUE(has_token(staying.get()));

    // A request that alone waits for its exchange ends it when it leaves: the console sees
    // the connection close, and the place is free again.
    HeldConsole silent;
    Browsers others(silent.url(), redemptions);
    EXPECT_FALSE(others.open(grant_of('b'), 200ms).get());
    EXPECT_TRUE(within(ENDS_SOON, [&] { return silent.left() == 1; }));
    EXPECT_TRUE(within(ENDS_SOON, [&] { return redemptions.in_flight() == 0; }));
    EXPECT_EQ(silent.asked_total(), 1);
}

TEST(GrantRedemptions, AStopEndsEveryExchangeAndAnswersAtOnce) {
    HeldConsole console;
    GrantRedemptions redemptions;
    Browsers browsers(console.url(), redemptions);
    std::vector<std::future<std::optional<http::Response>>> pages;
    for (const char digit : {'a', 'a', 'b'}) pages.push_back(browsers.open(grant_of(digit)));
    ASSERT_TRUE(within(ENDS_SOON, [&] { return console.asked_total() == 2; }));

    const auto stopped = std::chrono::steady_clock::now();
    redemptions.stop();
    for (auto& page : pages) {
        ASSERT_EQ(page.wait_for(ENDS_SOON), std::future_status::ready);
        const auto got = page.get();
        ASSERT_TRUE(got);
        EXPECT_FALSE(has_token(got));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 1s) << "answered at once";
    EXPECT_TRUE(within(ENDS_SOON, [&] { return console.left() == 2; }));
    EXPECT_TRUE(within(ENDS_SOON, [&] { return redemptions.in_flight() == 0; }));

    // After a stop, nothing is sent.
    EXPECT_FALSE(has_token(browsers.open(grant_of('c')).get()));
    EXPECT_EQ(console.asked_total(), 2);
}

}  // namespace
}  // namespace tarnwick::web
