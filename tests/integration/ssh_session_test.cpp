// SSH terminal sessions through the session manager against a real OpenSSH server: the
// label, typed commands and their output, window changes, interrupts, the backend's fixed
// answers, a close that ends the remote side and the session's output, input that meets a
// flood of output or a remote that stops reading, and an interrupt that cuts input short.
#include "tools/terminal/mod.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <regex>
#include <thread>
#include <vector>

#include <sys/stat.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "support/counted_output.h"
#include "support/files.h"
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

template <class T>
std::future<T> start_coro(boost::asio::awaitable<T> work) {
    return boost::asio::co_spawn(runtime(), std::move(work), boost::asio::use_future);
}

std::uint64_t file_size_or_zero(const std::filesystem::path& path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(path, ec);
    return ec ? 0 : size;
}

// An SSH session whose remote shell echoed "ready" and then went on with a command line:
// its id and its counted output.
struct ReadyShell {
    std::string id;
    test::CountedOutput out;
};

std::optional<ReadyShell> ready_shell(const SessionManager& manager, OpenSessionRequest request,
                                      const std::string& then) {
    auto session = open_ssh(manager, std::move(request));
    if (!session) return std::nullopt;
    ReadyShell shell{session->session_id, test::CountedOutput(std::move(session->rx))};
    auto typed = run_coro(manager.write_session(shell.id, "echo re''ady; " + then + "\n"));
    EXPECT_TRUE(typed) << typed.error().to_string();
    if (!typed || !shell.out.until("ready\r\n")) return std::nullopt;
    return shell;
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

    // A FIFO named `name` in the test's folder.
    std::filesystem::path fifo(const std::string& name) const {
        const auto path = dir_ / name;
        EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
        return path;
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
    EXPECT_EQ(after.error().text(),
              "ssh write channel closed: the session was closed (0 of 1 bytes sent)");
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

// One large write into a remote terminal that echoes it: 8 MiB read by `cat` into a file,
// and 4 MiB read by `tee`, which also prints every line and stops reading while its output
// is not taken, so the output has to be read while the write goes on. Every byte lands in
// the file in order, and the session takes the next command.
TEST_F(SshSessionTest, ALargeWriteArrivesWholeWhileTheRemotePrintsIt) {
    struct Case {
        std::string reader;
        std::size_t bytes;
    };
    for (const Case& c : {Case{"cat > ", 8 * 1024 * 1024}, Case{"tee ", 4 * 1024 * 1024}}) {
        SCOPED_TRACE(c.reader);
        const std::string data = test::numbered_lines(c.bytes);
        const auto file = dir_ / "received";
        auto shell = ready_shell(manager_, request(), c.reader + file.string());
        ASSERT_TRUE(shell);
        auto& out = shell->out;
        const std::string id = shell->id;
        auto written = start_coro(manager_.write_session(id, data));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (written.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < deadline && !out.ended)
            out.take();
        ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the write never finished; output ended: " << out.ended;
        auto result = written.get();
        ASSERT_TRUE(result) << result.error().to_string();

        // End of file for the reader, then a command of the shell.
        ASSERT_TRUE(run_coro(manager_.write_session(id, "\x04")));
        out.look();
        ASSERT_TRUE(run_coro(manager_.write_session(id, "echo fi''nished\n")));
        ASSERT_TRUE(out.until("finished\r\n", std::chrono::seconds(60))) << out.recent;
        EXPECT_EQ(file_size_or_zero(file), data.size());
        EXPECT_TRUE(test::read_file(file) == data) << "the file differs from what was written";
        EXPECT_FALSE(out.ended);
        close_all(manager_);
    }
}

// Ctrl+C during `yes`: the interrupt goes out while output floods in, so what still arrives
// after it is bounded by what the queues and the windows at both ends hold, and the shell
// answers the next command. Read at full speed, and read slowly so that every queue stays
// full and output never pauses.
TEST_F(SshSessionTest, AnInterruptStopsAFloodOfOutput) {
    // Chunks of the largest read in the channel's output queue and in the session's output
    // channel, plus a window of data on its way at each end of the connection.
    const std::uint64_t bound =
        (ssh::SSH_OUTPUT_QUEUE + OUTPUT_CHANNEL_CAPACITY + 2) * ssh::SSH_READ_BYTES +
        4 * 1024 * 1024;
    struct Case {
        const char* name;
        /// Bytes per second the test reads at; 0: as fast as it can.
        std::uint64_t pace;
        bool written;
    };
    for (const Case& c : {Case{"full speed, interrupt()", 0, false},
                          Case{"slowly, a written Ctrl+C", 16 * 1024 * 1024, true}}) {
        SCOPED_TRACE(c.name);
        auto session = open_ssh(manager_, request());
        ASSERT_TRUE(session);
        test::CountedOutput out(std::move(session->rx));
        const std::string id = session->session_id;
        auto backend = manager_.session_backend(id, false);
        ASSERT_TRUE(backend);

        const auto started = std::chrono::steady_clock::now();
        auto take_at_pace = [&] {
            if (c.pace > 0) {
                const auto elapsed =
                    std::chrono::duration<double>(std::chrono::steady_clock::now() - started)
                        .count();
                if (static_cast<double>(out.bytes) > elapsed * static_cast<double>(c.pace)) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    return;
                }
            }
            out.take();
        };
        ASSERT_TRUE(run_coro(manager_.write_session(id, "yes\n")));
        const auto flooding = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (out.bytes < 12 * 1024 * 1024 && !out.ended &&
               std::chrono::steady_clock::now() < flooding)
            take_at_pace();
        ASSERT_GE(out.bytes, 12u * 1024 * 1024) << "yes did not flood the session";

        const std::uint64_t before = out.bytes;
        std::future<CommandResult<void>> ctrl_c;
        if (c.written)
            ctrl_c = start_coro(manager_.write_session(id, "\x03"));
        else
            (*backend)->interrupt();
        // The remote terminal flushes the input that is still unread when the interrupt is
        // taken, so a command typed right behind the Ctrl+C can be dropped there: it is typed
        // again while no answer has come.
        std::vector<std::future<CommandResult<void>>> typed_commands;
        const auto type_next = [&] {
            typed_commands.push_back(start_coro(manager_.write_session(id, "echo st''opped\n")));
        };
        type_next();
        out.look();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        auto typed_at = std::chrono::steady_clock::now();
        while (!out.seen("stopped\r\n") && !out.ended && out.bytes - before <= bound &&
               std::chrono::steady_clock::now() < deadline) {
            take_at_pace();
            if (std::chrono::steady_clock::now() - typed_at > std::chrono::seconds(5)) {
                type_next();
                typed_at = std::chrono::steady_clock::now();
            }
        }
        EXPECT_TRUE(out.seen("stopped\r\n")) << "no answer to the next command";
        EXPECT_LE(out.bytes - before, bound);
        if (c.written) {
            auto sent = ctrl_c.get();
            EXPECT_TRUE(sent) << sent.error().to_string();
        }
        for (auto& next : typed_commands) {
            auto typed = next.get();
            EXPECT_TRUE(typed) << typed.error().to_string();
        }
        close_all(manager_);
    }
}

// A remote that does not read: the shell waits on a FIFO before it starts `cat`, so the
// remote window closes and a large write fails after the write limit with how much of it
// went out. The session stays usable: once cat runs, exactly those bytes arrive, and the
// shell takes the next command.
TEST_F(SshSessionTest, AWriteTheRemoteStopsTakingFailsWithWhatWentOut) {
    SessionManagerOptions options;
    options.ssh.known_hosts = dir_ / std::string(ssh::KNOWN_HOSTS_FILE);
    options.ssh.write_stall = std::chrono::seconds(2);
    auto manager = new_session_manager(std::move(options));
    const auto file = dir_ / "received";
    const auto go = fifo("go");
    const std::string data = test::numbered_lines(8 * 1024 * 1024);
    auto shell =
        ready_shell(manager, request(), "read line < " + go.string() + "; cat > " + file.string());
    ASSERT_TRUE(shell);
    auto& out = shell->out;
    const std::string id = shell->id;

    const auto started = std::chrono::steady_clock::now();
    auto written = start_coro(manager.write_session(id, data));
    while (written.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() - started < std::chrono::seconds(60))
        out.take();
    ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - started;
    auto result = written.get();
    ASSERT_FALSE(result);
    const std::string error = result.error().to_string();
    std::smatch m;
    ASSERT_TRUE(
        std::regex_match(error, m,
                         std::regex("Internal error: ssh write timed out after 2s \\(remote "
                                    "not draining\\): ([0-9]+) of 8388608 bytes sent")))
        << error;
    const std::size_t sent = std::stoull(m[1]);
    EXPECT_GT(sent, 0u);
    EXPECT_LT(sent, data.size());
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_FALSE(out.ended);

    // cat starts and takes what went out; its last line is ended for it, then cat ends.
    std::ofstream(go) << "go\n";
    const auto draining = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (file_size_or_zero(file) + 64 < sent && std::chrono::steady_clock::now() < draining)
        out.take();
    out.look();
    ASSERT_TRUE(run_coro(manager.write_session(id, "\n\x04")));
    ASSERT_TRUE(run_coro(manager.write_session(id, "echo fi''nished\n")));
    ASSERT_TRUE(out.until("finished\r\n", std::chrono::seconds(60))) << out.recent;
    EXPECT_EQ(file_size_or_zero(file), sent + 1);
    EXPECT_TRUE(test::read_file(file) == data.substr(0, sent) + "\n")
        << "the file is not the part of the write that went out";
    close_all(manager);
}

// A remote that takes its input slowly (a line per 10 ms, each appended to a file, in a loop
// of builtins only, so that the shell itself takes the Ctrl+C): input goes only a little
// ahead of what the remote has answered, and an interrupt drops the rest of the write under
// way, which fails with what went out, before Ctrl+C stops the loop. The file then holds no
// more than went out, and the next command runs as a command.
TEST_F(SshSessionTest, AnInterruptDropsTheInputTheRemoteHasNotTakenYet) {
    const auto file = dir_ / "taken";
    auto shell =
        ready_shell(manager_, request(),
                    "exec 9<>" + fifo("tick").string() + "; while read l; do echo \"$l\" >> " +
                        file.string() + "; read -t 0.01 -u 9; done");
    ASSERT_TRUE(shell);
    auto& out = shell->out;
    const std::string id = shell->id;
    auto backend = manager_.session_backend(id, false);
    ASSERT_TRUE(backend);

    const std::string data = test::numbered_lines(8 * 1024 * 1024);
    auto written = start_coro((*backend)->write_async(data));
    const auto started = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - started < std::chrono::milliseconds(500)) out.take();
    (*backend)->interrupt();
    auto after = start_coro(manager_.write_session(id, "echo af''ter\n"));
    ASSERT_EQ(written.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "the write went on after the interrupt";
    auto result = written.get();
    ASSERT_FALSE(result);
    std::smatch m;
    const std::string error = result.error().text();
    ASSERT_TRUE(std::regex_match(
        error, m, std::regex("ssh write cut by an interrupt: ([0-9]+) of 8388608 bytes sent")))
        << error;
    const std::size_t sent = std::stoull(m[1]);
    EXPECT_LE(sent, 2 * ssh::SSH_INPUT_AHEAD_BYTES + 64 * 1024)
        << "input went far ahead of the remote";

    ASSERT_EQ(after.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto typed = after.get();
    EXPECT_TRUE(typed) << typed.error().to_string();
    out.look();
    ASSERT_TRUE(out.until("after\r\n", std::chrono::seconds(15))) << out.recent;
    const std::string taken = test::read_file(file);
    EXPECT_LE(taken.size(), sent);
    EXPECT_TRUE(data.starts_with(taken)) << "lines out of order or not whole";
}

// The remote shell ends while a write waits for its window, or at once, so that the write
// reaches the channel as it ends or after: in every timing the write fails with the reason
// and how much of it went out, and the session's output ends.
TEST_F(SshSessionTest, AWriteCutShortByTheRemoteEndSaysWhy) {
    for (const char* then : {"sleep 1; exit", "exit"}) {
        SCOPED_TRACE(then);
        auto shell = ready_shell(manager_, request(), then);
        ASSERT_TRUE(shell);
        auto& out = shell->out;
        const std::string id = shell->id;
        auto written =
            start_coro(manager_.write_session(id, test::numbered_lines(8 * 1024 * 1024)));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!out.ended && std::chrono::steady_clock::now() < deadline) out.take();
        EXPECT_TRUE(out.ended);
        ASSERT_EQ(written.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        auto result = written.get();
        ASSERT_FALSE(result);
        EXPECT_TRUE(std::regex_match(
            result.error().to_string(),
            std::regex("Internal error: ssh write channel closed: the remote shell ended "
                       "\\([0-9]+ of 8388608 bytes sent\\)")))
            << result.error().to_string();
    }
}

}  // namespace
}  // namespace tarnwick::terminal
