// The console gateway connect route against a scripted console and a recording provisioner.
#include "web/gateway.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <mutex>

#include "support/raw_http.h"
#include "support/temp_dir.h"

namespace tarnwick::web {
namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using json = nlohmann::json;

// Answers each request with the status and reply set at that moment and keeps what was asked.
// Tests change both between requests to script the next answer.
struct Console {
    // Atomic because the server answers on another thread while connect blocks in its own loop.
    std::atomic<int> status{200};
    std::string reply = R"({"apiToken":"cf-token"})";
    std::mutex mutex;
    std::vector<std::pair<std::string, std::string>> seen;  // target, body

    http::HttpHandler handler() {
        return [this](http::HttpExchange& exchange) -> asio::awaitable<void> {
            {
                // The inner scope releases the lock before the co_await below, so it is not held
                // while the coroutine is suspended.
                std::lock_guard lock(mutex);
                seen.emplace_back(std::string(exchange.request().target()),
                                  exchange.request().body());
            }
            http::Response response{static_cast<bhttp::status>(status.load()), 11};
            response.body() = reply;
            // Sets the Content-Length from the body, so it has to come after the body is assigned.
            response.prepare_payload();
            co_await exchange.respond(std::move(response));
        };
    }
};

class GatewayConnect : public ::testing::Test {
  protected:
    // Saves go to a file in the temporary directory. A test can point this path elsewhere to make
    // saving fail.
    GatewayConnect() : config_(initial()) { config_.set_config_path(dir_.path() / "config.yaml"); }

    static Config initial() {
        Config c;
        c.server.port = 18555;
        c.platform.console_url = "https://saved.example";
        c.platform.download_url = "https://downloads.example";
        return c;
    }

    std::string console() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

    GatewayReply connect(const std::string& body) {
        // Stands in for the real tunnel set-up: it notes its arguments and reports success. A
        // missing download URL is noted as an empty string.
        TunnelProvisioner provision = [this](std::optional<std::string> download, std::string token,
                                             std::uint16_t port) -> asio::awaitable<std::string> {
            provisioned_.push_back(
                json{{"download", download.value_or("")}, {"token", token}, {"port", port}});
            co_return "tunnel ok";
        };
        asio::io_context io;
        auto future =
            asio::co_spawn(io, gateway_connect(body, config_, provision), asio::use_future);
        // Must run before get(): the coroutine advances only inside run(), so waiting on the
        // future first would never end. get() also rethrows whatever the route threw.
        io.run();
        return future.get();
    }

    test::TempDir dir_;
    SharedConfig config_;
    Console console_;
    // Declared after console_ because its handler points into it: the server is built later and
    // destroyed first.
    test::TestServer server_{console_.handler()};
    std::vector<json> provisioned_;
};

TEST_F(GatewayConnect, RegistersAndProvisionsWithTheConsolesToken) {
    // The spaces around the URL and the key are trimmed. The three trailing slashes stay in the
    // reply and the saved value, but are left out when the request target is formed.
    const auto reply = connect(json{
        {"console_url", " " + console() + "/// "},
        {"reg_key", " K1 "},
        {"tunnel", true}}.dump());
    EXPECT_EQ(reply.status, 200u);
    EXPECT_EQ(reply.body, (json{{"console_url", console() + "///"},
                                {"ok", true},
                                {"registered", true},
                                {"tunnel", "tunnel ok"}}));
    ASSERT_EQ(console_.seen.size(), 1u);
    EXPECT_EQ(console_.seen[0].first, "/api/install/tunnel-token");
    EXPECT_EQ(console_.seen[0].second, R"({"key":"K1"})");
    ASSERT_EQ(provisioned_.size(), 1u);
    EXPECT_EQ(
        provisioned_[0],
        (json{{"download", "https://downloads.example"}, {"token", "cf-token"}, {"port", 18555}}));
    EXPECT_EQ(server_config_snapshot(config_).platform.console_url, console() + "///");
}

TEST_F(GatewayConnect, BodiesWithoutWhatTheConsoleNeeds) {
    struct Case {
        const char* name;
        std::string body;
        json reply;
        // The URL expected in the configuration afterwards; nullopt means the request cleared it.
        std::optional<std::string> saved_url;
    };
    // The same reply fits all cases. console_url is null even where a saved URL is kept, because
    // it reflects the request and not the configuration.
    const json skipped = {
        {"console_url", nullptr}, {"ok", true}, {"registered", false}, {"tunnel", "skipped"}};
    const std::vector<Case> cases = {
        {"blank console_url clears it", R"({"console_url":"   ","reg_key":"K"})", skipped,
         std::nullopt},
        {"no console_url key keeps it", R"({"reg_key":"K"})", skipped, "https://saved.example"},
        {"not an object", "[1,2]", skipped, "https://saved.example"},
        {"tunnel as a string is false", R"({"tunnel":"true"})", skipped, "https://saved.example"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts the saved URL back, since the first case clears it and the later ones expect to
        // find it.
        persist_config(config_, initial());
        const auto reply = connect(c.body);
        EXPECT_EQ(reply.body, c.reply);
        EXPECT_EQ(server_config_snapshot(config_).platform.console_url, c.saved_url);
    }
    // Checked after the loop, so it covers all the cases: without both a URL and a key the console
    // is not contacted, and no tunnel is set up.
    EXPECT_TRUE(console_.seen.empty());
    EXPECT_TRUE(provisioned_.empty());

    const auto bad = connect("{");
    EXPECT_EQ(bad.status, 400u);
    // Compared as text; the library's default object type sorts its keys, so the order is fixed.
    EXPECT_EQ(bad.body.dump(), R"({"code":"invalid_params","error":"invalid JSON","ok":false})");
}

TEST_F(GatewayConnect, ConsoleAnswersAndAFailedSave) {
    // Any JSON with a string apiToken registers, whatever the status; an empty token
    // registers but provisions nothing.
    console_.status = 500;
    auto reply = connect(json{{"console_url", console()}, {"reg_key", "K"}}.dump());
    EXPECT_EQ(reply.body["registered"], true);
    // The request did not ask for a tunnel, so the token is obtained but not used.
    EXPECT_EQ(reply.body["tunnel"], "skipped");

    console_.status = 200;
    console_.reply = R"({"apiToken":""})";
    reply = connect(json{{"console_url", console()}, {"reg_key", "K"}, {"tunnel", true}}.dump());
    EXPECT_EQ(reply.body["registered"], true);
    EXPECT_EQ(reply.body["tunnel"], "no cf token (register first or set CLOUDFLARE_API_TOKEN)");
    EXPECT_TRUE(provisioned_.empty());

    console_.reply = "not json";
    reply = connect(json{{"console_url", console()}, {"reg_key", "K"}}.dump());
    // A reply that cannot be parsed counts as not registered, but the request itself does not
    // fail.
    EXPECT_EQ(reply.body["registered"], false);
    EXPECT_FALSE(reply.body.contains("saved"));

    // A console URL the configuration file cannot record fails the request before anything
    // goes to the console; without one, the request goes on.
    const auto blocked = dir_.path() / "blocked" / "config.yaml";
    // Makes config.yaml a directory with an entry in it, so no file can be written at that path or
    // moved over it.
    std::filesystem::create_directories(blocked / "entry");
    config_.set_config_path(blocked);
    console_.reply = R"({"apiToken":"t"})";
    // Earlier steps already reached the console, so the check below compares with this count and
    // not with zero.
    const std::size_t asked = console_.seen.size();
    reply = connect(json{{"console_url", console()}, {"reg_key", "K"}}.dump());
    EXPECT_EQ(reply.status, 500u);
    EXPECT_EQ(reply.body["ok"], false);
    EXPECT_EQ(reply.body["code"], "internal");
    EXPECT_TRUE(reply.body["error"].get<std::string>().starts_with(
        "the console connection was NOT saved: failed to persist config to " + blocked.string()))
        << reply.body;
    EXPECT_EQ(console_.seen.size(), asked);
    EXPECT_EQ(server_config_snapshot(config_).platform.console_url, console()) << "as before";
    // With no console_url in the body there is nothing new to save, so the unusable path does not
    // matter and the reply is ok.
    reply = connect(json{{"reg_key", "K"}}.dump());
    EXPECT_EQ(reply.body["ok"], true);
    EXPECT_FALSE(reply.body.contains("error"));
}

}  // namespace
}  // namespace tarnwick::web
