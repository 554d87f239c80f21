// SSH terminal sessions through the session manager against a real OpenSSH server: the
// label, typed commands and their output, window changes, interrupts, the backend's fixed
// answers, and a close that ends the remote side and the session's output.
#include "tools/terminal/mod.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/sshd.h"
#include "tools/ssh/known_hosts.h"
#include "tools/ssh/shell.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

// The sessions' output pumps run on this pool for the whole test, as on the agent's runtime.
boost::asio::thread_pool& runtime() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

template <class T>
T run_coro(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime(), std::move(work), boost::asio::use_future).get();
}

std::optional<test::OutputCollector> open_ssh(const SessionManager& manager,
                                              OpenSessionRequest request) {
    auto opened = run_coro(manager.open_session(std::move(request)));
    EXPECT_TRUE(opened.has_value()) << (opened ? "" : opened.error().to_string());
    if (!opened) return std::nullopt;
    test::OutputCollector c;
    c.session_id = opened->id;
    c.rx = std::move(opened->output);
    return c;
}

void close_all(const SessionManager& manager) {
    for (const auto& info : manager.list_sessions())
        if (auto gone = manager.remove_session(info.id, SessionEnd{})) gone->backend->close();
}

class SshSessionTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_REQUIRE_SSHD();
        sshd_ = std::make_unique<test::Sshd>();
        SessionManagerOptions options;
        options.ssh.known_hosts = dir_ / std::string(ssh::KNOWN_HOSTS_FILE);
        manager_ = new_session_manager(std::move(options));
    }
    void TearDown() override {
        close_all(manager_);
        // The channel threads finish before the process ends, so none is still in libssh
        // while the process tears its libraries down.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (ssh::running_channel_threads() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(ssh::running_channel_threads(), 0u);
    }

    OpenSessionRequest request() const {
        OpenSessionRequest r;
        r.kind = "ssh";
        r.target = "root@127.0.0.1:" + std::to_string(sshd_->port());
        r.key_path = sshd_->client_key().string();
        return r;
    }

    test::TempDir dir_;
    std::unique_ptr<test::Sshd> sshd_;
    SessionManager manager_ = new_session_manager();
};

TEST_F(SshSessionTest, TypedCommandsRunAndCloseEndsTheSession) {
    auto r = request();
    r.rows = 40;
    r.cols = 120;
    auto session = open_ssh(manager_, r);
    ASSERT_TRUE(session);
    auto info = manager_.session_info(session->session_id);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->label, "root@127.0.0.1");

    auto write = [&](const std::string& line) {
        auto written = run_coro(manager_.write_session(session->session_id, line));
        ASSERT_TRUE(written) << written.error().to_string();
    };
    write("stty size; echo h''i\n");
    EXPECT_TRUE(session->read_until_contains("40 120")) << session->output;
    EXPECT_TRUE(session->read_until_contains("hi\r\n")) << session->output;

    auto backend = manager_.session_backend(session->session_id, false);
    ASSERT_TRUE(backend);
    (*backend)->resize(50, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::size_t from = session->output.size();
    write("stty size\n");
    EXPECT_TRUE(session->read_until_contains("50 200", from)) << session->output;

    from = session->output.size();
    write("sleep 30\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    (*backend)->interrupt();
    write("echo after''break\n");
    EXPECT_TRUE(session->read_until_contains("afterbreak", from)) << session->output;

    EXPECT_FALSE((*backend)->exit_status());
    EXPECT_FALSE((*backend)->has_shell_integration());
    EXPECT_EQ((*backend)->send_break(std::chrono::milliseconds(10)).error().text(),
              NO_SERIAL_LINE_TEXT);

    (*backend)->close();
    EXPECT_TRUE(session->read_to_end());
    auto after = run_coro((*backend)->write_async("x"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().text(), "ssh write channel closed");
}

// Keep-alives at a test's pace: every 200 ms of silence, an answer waited for 100 ms, the
// session given up when one falls due with 3 unanswered.
TEST_F(SshSessionTest, AnIdleSessionWhosePeerAnswersStaysAndASilentOneIsCut) {
    SessionManagerOptions options;
    options.ssh.known_hosts = dir_ / std::string(ssh::KNOWN_HOSTS_FILE);
    options.ssh.keep_alive = {.interval = std::chrono::milliseconds(200),
                              .max_unanswered = 3,
                              .reply_wait = std::chrono::milliseconds(100)};
    auto manager = new_session_manager(std::move(options));
    auto session = open_ssh(manager, request());
    ASSERT_TRUE(session);

    // Many keep-alive intervals idle, all answered.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    ASSERT_TRUE(run_coro(manager.write_session(session->session_id, "echo al''ive\n")));
    EXPECT_TRUE(session->read_until_contains("alive\r\n")) << session->output;

    sshd_->freeze_connections(true);
    const auto frozen = std::chrono::steady_clock::now();
    EXPECT_TRUE(session->read_to_end());
    const auto took = std::chrono::steady_clock::now() - frozen;
    sshd_->freeze_connections(false);
    // Three unanswered keep-alives, then the fourth falls due: about 4 intervals.
    EXPECT_GE(took, std::chrono::milliseconds(600));
    EXPECT_LT(took, std::chrono::seconds(3));
    close_all(manager);
}

// A server that takes the connection but never sends its banner: the open gives up at its
// deadline (30 s, here 300 ms) with the timed-out text for the host alone.
TEST_F(SshSessionTest, AnOpenThatOutlivesItsDeadlineTimesOut) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::address_v4::loopback(), 0});
    SessionManagerOptions options;
    options.ssh.known_hosts = dir_ / std::string(ssh::KNOWN_HOSTS_FILE);
    options.ssh.open_deadline = std::chrono::milliseconds(300);
    auto manager = new_session_manager(std::move(options));
    auto r = request();
    r.target = "root@127.0.0.1:" + std::to_string(silent.local_endpoint().port());
    const auto started = std::chrono::steady_clock::now();
    auto opened = run_coro(manager.open_session(r));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(), "SSH connection to 127.0.0.1 timed out");
    EXPECT_GE(took, std::chrono::milliseconds(300));
    EXPECT_LT(took, std::chrono::seconds(3));
    EXPECT_TRUE(manager.list_sessions().empty());
    // Closing the listener resets the waiting connection, so the abandoned open ends too.
    silent.close();
}

TEST_F(SshSessionTest, RemoteExitEndsTheOutput) {
    auto session = open_ssh(manager_, request());
    ASSERT_TRUE(session);
    ASSERT_TRUE(run_coro(manager_.write_session(session->session_id, "exit\n")));
    EXPECT_TRUE(session->read_to_end());
}

TEST_F(SshSessionTest, FailedOpensReportTheConnectionError) {
    auto r = request();
    r.key_path.clear();
    r.password = "wrong";
    auto opened = run_coro(manager_.open_session(r));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().to_string(),
              "SSH connection failed to 127.0.0.1: password authentication rejected (password or "
              "keyboard-interactive)");
    EXPECT_TRUE(manager_.list_sessions().empty());
}

TEST_F(SshSessionTest, StoredSecretIsAskedOnlyWithoutPasswordAndKey) {
    std::vector<std::string> asked;
    SessionManagerOptions options;
    options.ssh.known_hosts = dir_ / std::string(ssh::KNOWN_HOSTS_FILE);
    options.lookup_secret = [&](std::string_view target) -> std::optional<std::string> {
        asked.emplace_back(target);
        return "stored-but-wrong";
    };
    auto manager = new_session_manager(std::move(options));
    auto r = request();
    r.key_path.clear();
    auto opened = run_coro(manager.open_session(r));
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().to_string().find("password authentication rejected"),
              std::string::npos);
    EXPECT_EQ(asked, std::vector<std::string>{r.target});
    auto keyed = open_ssh(manager, request());
    ASSERT_TRUE(keyed);
    EXPECT_EQ(asked.size(), 1u);
    close_all(manager);
}

}  // namespace
}  // namespace tarnwick::terminal
