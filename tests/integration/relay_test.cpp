// The relay poller in the agent binary against a scripted relay: relayed requests served
// through the agent's own router and authenticated by their own headers, the back-off after
// failed pulls, a redirect from the relay that is never followed, and a relay token with a
// line break that is never sent.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "http/client.h"
#include "platform/process.h"
#include "remote/relay.h"
#include "support/agent_config.h"
#include "support/agent_install.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "text/base64.h"

namespace tarnwick::test {
namespace {

using json = nlohmann::json;

/// tests/peers/fake_relay.py on a free loopback port, stopped with the fixture.
class FakeRelay {
  public:
    // Starts the script and learns its port from the first line it prints. A failed spawn returns
    // early with port_ still 0, which SetUp checks, since a constructor cannot report failure
    // through ASSERT.
    FakeRelay() {
        platform::SpawnOptions options;
        options.program = "python3";
        options.args = {(peers_dir() / "fake_relay.py").string()};
        options.stdout_mode = platform::StdioMode::Pipe;
        options.stdin_mode = platform::StdioMode::Null;
        auto child = platform::spawn(std::move(options));
        if (!child) return;
        child_.emplace(std::move(*child));
        auto out = child_->take_stdout();
        std::string line;
        char c = 0;
        // Reads one byte at a time and stops at the newline, end of output, a read error or 16
        // characters, so a script that dies early or prints no newline cannot make this loop
        // endless.
        while (line.size() < 16) {
            auto n = out.read(std::span<char>(&c, 1));
            if (!n || *n == 0 || c == '\n') break;
            line += c;
        }
        // atoi gives 0 for an empty or non-numeric line, so a script that printed no port looks
        // the same to SetUp as one that never started.
        port_ = static_cast<unsigned short>(std::atoi(line.c_str()));
    }
    // child_ is empty when the spawn failed. The wait after the kill reaps the process.
    ~FakeRelay() {
        if (child_) {
            (void)child_->kill();
            (void)child_->wait();
        }
    }

    unsigned short port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }

    // Takes an array of replies, one per pull. ASSERT_TRUE returns from this function only: the
    // failure is recorded, but the calling test runs on.
    void script(const json& replies) const {
        auto r = http_client::perform(
            {.method = "POST", .url = url("/control/script"), .body = replies.dump()});
        ASSERT_TRUE(r && r->status == 200);
    }

    // Gives null when the request fails. A body that is not JSON makes parse throw.
    json seen() const {
        auto r = http_client::perform({.url = url("/control/seen")});
        return r ? json::parse(r->body) : json();
    }

    /// Waits until the relay holds `count` answers; the answers.
    json answers(std::size_t count) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < until) {
            // Indexing a null value by key turns it into an object holding a null, whose size is
            // 0. A failed request therefore counts as no answers yet and the loop tries again.
            json got = seen()["answers"];
            if (got.size() >= count) return got;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On timeout the result may be shorter than `count`, so callers assert the size before
        // they index into it. It can also be longer, as the loop only waits for at least `count`.
        return seen()["answers"];
    }

  private:
    std::optional<platform::Child> child_;
    unsigned short port_ = 0;
};

/// A loopback listener that must never hear from the agent: it accepts nothing, so a
/// connection attempt stays pending on it.
class SilentListener {
  public:
    // sin_port stays 0, so the kernel picks a free port and getsockname reads it back. If the
    // socket, bind or listen fails, port_ stays 0 and the tests assert on that.
    SilentListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(fd_, 4) != 0) {
            return;
        }
        socklen_t length = sizeof address;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
        port_ = ntohs(address.sin_port);
    }
    ~SilentListener() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;

    unsigned short port() const { return port_; }
    std::string url(std::string_view path = "") const {
        return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
    }
    /// Whether a connection has come.
    bool contacted() const {
        // The zero timeout makes this a snapshot, so ask only after the agent has logged the step
        // that might have connected. A poll error (-1) also counts as contact, which fails the
        // test instead of passing it.
        pollfd pending{fd_, POLLIN, 0};
        return ::poll(&pending, 1, 0) != 0;
    }

  private:
    int fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    unsigned short port_ = 0;
};

// Builds a job in the form the agent pulls. Callers dump it to a string and script that as the
// body of a 200 reply.
json job(std::string id, std::string method, std::string path, json headers, std::string body) {
    return {{"id", id},
            {"method", method},
            {"path", path},
            {"headers", headers},
            {"bodyB64", base64_encode(body)}};
}

class Relay : public ::testing::Test {
  protected:
    // The config needs both ports, so it is written after the relay is up and before the agent
    // starts. Waiting for the dial-out line means each test begins with the poller running.
    void SetUp() override {
        ASSERT_NE(relay_.port(), 0);
        write_file(agent_.config(),
                   "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(agent_.port()) +
                       "\n  device_token: \"" + AGENT_TOKEN + "\"\n  relay_url: \"" +
                       relay_.url("/") + "\"\n  relay_token: \"rt\"\n" +
                       "platform:\n  console_url: null\n  download_url: null\n");
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("relay: dialling out to " + relay_.url()))
            << agent_.output();
    }

    // Declared before agent_, so it is constructed first and destroyed last: the relay outlives
    // the agent that polls it.
    FakeRelay relay_;
    AgentInstall agent_;
};

TEST_F(Relay, RelayedRequestsAreServedAndAuthenticatedByTheirOwnHeaders) {
    const std::string initialize =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"relay-test","version":"1"}}})";
    const json mcp_headers = {{"content-type", "application/json"},
                              {"accept", "application/json, text/event-stream"}};
    json with_token = mcp_headers;
    with_token["authorization"] = "Bearer " + AGENT_TOKEN;
    // j1 and j2 differ only in the authorization header, so the 401 for j2 shows that the relay
    // token on the pull does not stand in for the agent's own. j3 has a good token but asks for an
    // event stream, which is refused with 501.
    relay_.script(json::array(
        {{{"status", 200}, {"body", job("j1", "POST", "/mcp", with_token, initialize).dump()}},
         {{"status", 200}, {"body", job("j2", "POST", "/mcp", mcp_headers, initialize).dump()}},
         {{"status", 200}, {"body", job("j3", "GET", "/api/events", with_token, "").dump()}}}));
    const json answers = relay_.answers(3);
    ASSERT_EQ(answers.size(), 3u) << agent_.output();
    EXPECT_EQ(answers[0]["id"], "j1");
    EXPECT_EQ(answers[0]["status"], 200);
    // An initialize result names the server under serverInfo, so finding it shows that the MCP
    // endpoint itself produced the body.
    EXPECT_NE(decode_relay_body(answers[0]["bodyB64"].get<std::string>()).find("serverInfo"),
              std::string::npos);
    EXPECT_EQ(answers[1]["id"], "j2");
    EXPECT_EQ(answers[1]["status"], 401);
    EXPECT_EQ(answers[2]["status"], 501);
    // Every pull and answer carried the relay token, and only that.
    for (const auto& auth : relay_.seen()["auth"]) EXPECT_EQ(auth, "Bearer rt");

    // A refused answer is logged and not sent again; polling goes on.
    ASSERT_TRUE(http_client::perform(
        {.method = "POST", .url = relay_.url("/control/answer-status"), .body = "500"}));
    // Scripted only after the answer status is set to 500; the other way round, j4 could be
    // answered while the relay still accepts answers.
    relay_.script(json::array(
        {{{"status", 200}, {"body", job("j4", "GET", "/nowhere", with_token, "").dump()}}}));
    EXPECT_TRUE(agent_.wait_for_output(
        "relay: could not deliver an answer: answer rejected: 500 Internal Server Error"));
    // The relay records the answer it refused as well, so the total is j1 to j4; a second copy of
    // j4 by this point would make it five.
    EXPECT_EQ(relay_.answers(4).size(), 4u);
}

// The valid token and the same path in every case leave the body size as the only difference, so
// 501 means the job passed the size check and 413 means it stopped there.
TEST_F(Relay, EveryJobOverTheBodyLimitIsAnswered413Unserved) {
    json with_token = {{"authorization", "Bearer " + AGENT_TOKEN}};
    const struct {
        const char* id;
        std::size_t body_bytes;
        unsigned status;
    } cases[] = {
        // A body within the limit is taken: the job goes on to the refusal of event streams.
        {"small", 1024, 501},
        {"limit+1", RELAY_MAX_BODY + 1, 413},
        {"10MiB", 10 * 1024 * 1024, 413},
    };
    json replies = json::array();
    for (const auto& c : cases) {
        // As replies is an array, the braced pairs are appended as one object. Base64 grows the
        // body by a third: the 10 MiB case travels as about 13.3 MiB, and the pull must still
        // succeed for its id to be answered.
        replies.push_back(
            {{"status", 200},
             {"body",
              job(c.id, "GET", "/api/events", with_token, std::string(c.body_bytes, 'x')).dump()}});
    }
    relay_.script(replies);
    const json answers = relay_.answers(std::size(cases));
    ASSERT_EQ(answers.size(), std::size(cases)) << agent_.output();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].id);
        EXPECT_EQ(answers[i]["id"], cases[i].id);
        EXPECT_EQ(answers[i]["status"], cases[i].status);
        // A 413 answer carries no headers and no body, only the id and status.
        if (cases[i].status == 413) {
            EXPECT_EQ(answers[i]["headers"], json::object());
            EXPECT_EQ(answers[i]["bodyB64"], "");
        }
    }
    // Every pull succeeded: no back-off, no failure.
    EXPECT_EQ(agent_.output().find("retrying in"), std::string::npos) << agent_.output();
}

TEST_F(Relay, FailedPullsBackOffAndARedirectIsNotFollowed) {
    SilentListener listener;
    ASSERT_NE(listener.port(), 0);
    const std::string elsewhere = listener.url("/agent/pull");

    // The delay doubles on each failure whatever its kind: 500 ms, 1000 ms, 2000 ms after the 401,
    // 4000 ms after the redirect.
    relay_.script(json::array({{{"status", 500}},
                               {{"status", 500}},
                               {{"status", 401}},
                               {{"status", 302}, {"location", elsewhere}}}));
    // Waiting for the last message means the three earlier ones are already in the output, and
    // that the redirect has been handled before the listener is checked.
    ASSERT_TRUE(agent_.wait_for_output("relay: the relay answered 302 — retrying in 4000ms"))
        << agent_.output();
    const std::string output = agent_.output();
    EXPECT_NE(output.find("relay: the relay answered 500 — retrying in 500ms"), std::string::npos);
    EXPECT_NE(output.find("relay: the relay answered 500 — retrying in 1000ms"), std::string::npos);
    EXPECT_NE(output.find("relay: the relay refused this token — retrying in 2000ms"),
              std::string::npos);
    EXPECT_FALSE(listener.contacted()) << "the redirect target was contacted";
}

TEST(RelayToken, ALineBreakOrNulInTheTokenSendsNothingAndSaysWhy) {
    SilentListener relay;
    ASSERT_NE(relay.port(), 0);
    // Raw strings keep the backslashes, so the config holds the escapes \r\n and \0, which YAML
    // decodes inside double quotes. In an ordinary literal, the conversion to std::string would
    // end at the NUL.
    for (const std::string token : {R"(tok\r\nX-Injected: yes)", R"(tok\0X-Injected: yes)"}) {
        SCOPED_TRACE(token);
        AgentInstall agent(test::RELEASE_AGENT);
        write_file(agent.config(),
                   "server:\n  host: \"127.0.0.1\"\n  port: " + std::to_string(agent.port()) +
                       "\n  device_token: \"" + AGENT_TOKEN + "\"\n  relay_url: \"" + relay.url() +
                       "\"\n  relay_token: \"" + token + "\"\n" +
                       "platform:\n  console_url: null\n  download_url: null\n");
        agent.start();
        const std::string why = "relay_token holds a line break or NUL; nothing was sent";
        ASSERT_TRUE(agent.wait_for_output("relay: " + why + " — retrying in 1000ms"))
            << agent.output();
        // Checked without waiting, so the HTTP client's own line must already be there when the
        // poller's line appears.
        EXPECT_NE(agent.output().find("[tarnwick-agent] http: " + why), std::string::npos)
            << agent.output();
    }
    // Both agents were given this one listener, and a connection would stay pending on it, so a
    // single check after the loop covers both tokens.
    EXPECT_FALSE(relay.contacted()) << "the relay was asked";
}

}  // namespace
}  // namespace tarnwick::test
