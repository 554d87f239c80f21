// The SFTP tool's handler against a real OpenSSH server with its internal SFTP server: each
// operation, its failures, downloads at and past the 100 MiB limit and remote files that are
// not files, and answers that come with the call's tick on a slow runtime; and against a
// server that never answers a request: the time-out and the client's cancellation, both of
// which end the call's connection and the remote server.
#include "plugins/terminal/tools/files.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <future>
#include <random>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "files/transfer.h"
#include "plugins/tool_call.h"
#include "support/sshd.h"
#include "support/temp_dir.h"
#include "text/base64.h"
#include "tools/ssh/known_hosts.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

boost::asio::thread_pool& runtime() {
    static boost::asio::thread_pool pool(2);
    return pool;
}

class SftpToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        TARNWICK_REQUIRE_SSHD();
        sshd_ = std::make_unique<test::Sshd>("Subsystem sftp internal-sftp");
        fs::create_directories(remote_);
    }

    /// The call's arguments with the connection filled in.
    json args(json extra) const {
        json a = {{"host", "127.0.0.1"},
                  {"user", "root"},
                  {"port", sshd_->port()},
                  {"key_path", sshd_->client_key().string()}};
        a.update(extra);
        return a;
    }
    /// The tool's answer: its JSON result, or {"failed": the error's display text}.
    json call(json arguments) const {
        const auto route =
            sftp_tool_definition("terminal_sftp", local_ / std::string(ssh::KNOWN_HOSTS_FILE));
        auto outcome = boost::asio::co_spawn(
                           runtime(), route.handler(std::move(arguments), CancellationToken()),
                           boost::asio::use_future)
                           .get();
        if (!outcome) return json{{"failed", outcome.error().to_string()}};
        return *outcome;
    }
    std::string remote(const std::string& name) const { return (remote_ / name).string(); }

    test::TempDir local_;
    test::TempDir remote_dir_;
    fs::path remote_ = remote_dir_ / "srv";
    std::unique_ptr<test::Sshd> sshd_;
};

TEST_F(SftpToolTest, UploadListDownloadDeleteAndMkdir) {
    const std::string bytes = std::string("hello\0world", 11) + std::string(200000, 'q');
    EXPECT_EQ(
        call(args(
            {{"op", "upload"}, {"remote_path", remote("a.bin")}, {"data", base64_encode(bytes)}})),
        (json{{"remote_path", remote("a.bin")}, {"uploaded_bytes", bytes.size()}}));
    EXPECT_EQ(test::read_file(remote_ / "a.bin"), bytes);
    EXPECT_EQ(call(args({{"op", "upload"}, {"remote_path", remote("empty")}})),
              (json{{"remote_path", remote("empty")}, {"uploaded_bytes", 0}}));

    EXPECT_EQ(call(args({{"op", "mkdir"}, {"remote_path", remote("sub")}})),
              (json{{"created", remote("sub")}}));
    EXPECT_TRUE(fs::is_directory(remote_ / "sub"));
    test::write_file(remote_ / "five", "12345");

    // The entries come in the server's own order, which is the folder's reading order.
    struct Entry {
        std::string name;
        bool is_dir;
        std::uint64_t size;
    };
    std::vector<Entry> expected;
    for (const auto& entry : fs::directory_iterator(remote_)) {
        const bool dir = entry.is_directory();
        expected.push_back({entry.path().filename().string(), dir, dir ? 0 : entry.file_size()});
    }
    const json listed = call(args({{"op", "list"}, {"remote_path", remote_.string()}}));
    ASSERT_TRUE(listed.contains("entries")) << listed;
    ASSERT_EQ(listed["entries"].size(), expected.size()) << listed;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const json& got = listed["entries"][i];
        EXPECT_EQ(got["name"], expected[i].name) << listed;
        EXPECT_EQ(got["is_dir"], expected[i].is_dir) << listed;
        if (!expected[i].is_dir) {
            EXPECT_EQ(got["size"], expected[i].size) << listed;
        }
    }

    const auto local = local_ / "new" / "folders" / "a.bin";
    EXPECT_EQ(call(args({{"op", "download"},
                         {"remote_path", remote("a.bin")},
                         {"local_path", local.string()}})),
              (json{{"downloaded_bytes", bytes.size()}, {"local_path", local.string()}}));
    EXPECT_EQ(test::read_file(local), bytes);

    EXPECT_EQ(call(args({{"op", "delete"}, {"remote_path", remote("a.bin")}})),
              (json{{"deleted", remote("a.bin")}}));
    EXPECT_FALSE(fs::exists(remote_ / "a.bin"));
}

TEST_F(SftpToolTest, RefusalsAndFailuresCarryTheirTexts) {
    test::write_file(remote_ / "file", "x");
    fs::create_directories(remote_ / "dir");
    test::write_file(local_ / "plain", "");
    // Each call's answer, or the start of its failure's text.
    struct Case {
        const char* what;
        json arguments;
        json answer;
        std::string failure = {};
    };
    const Case cases[] = {
        {"port out of range",
         {{"op", "list"}, {"remote_path", "/"}, {"port", 70000}},
         {{"failed", "Invalid parameters: port must be 1..=65535 (got 70000)"}}},
        {"port zero",
         {{"op", "list"}, {"remote_path", "/"}, {"port", 0}},
         {{"failed", "Invalid parameters: port must be 1..=65535 (got 0)"}}},
        {"op in capitals", {{"op", "LIST"}, {"remote_path", "/"}}, {{"error", "unknown op: LIST"}}},
        {"download without local_path",
         {{"op", "download"}, {"remote_path", remote("file")}},
         {{"error", "local_path required for download"}}},
        {"no credentials",
         {{"op", "list"}, {"remote_path", "/"}, {"key_path", ""}, {"password", ""}},
         {{"failed",
           "SSH connection failed to 127.0.0.1: no authentication method provided "
           "(password or key_path required)"}}},
        {"bad base64",
         {{"op", "upload"}, {"remote_path", remote("file")}, {"data", "eA"}},
         nullptr,
         "Internal error: base64 decode: "},
        {"list a file",
         {{"op", "list"}, {"remote_path", remote("file")}},
         nullptr,
         "Internal error: sftp read_dir " + remote("file") + ": "},
        {"delete a folder",
         {{"op", "delete"}, {"remote_path", remote("dir")}},
         nullptr,
         "Internal error: sftp remove " + remote("dir") + ": "},
        {"mkdir an existing folder",
         {{"op", "mkdir"}, {"remote_path", remote("dir")}},
         nullptr,
         "Internal error: sftp mkdir " + remote("dir") + ": "},
        {"read a missing file",
         {{"op", "download"},
          {"remote_path", remote("missing")},
          {"local_path", (local_ / "m").string()}},
         nullptr,
         "Internal error: sftp read " + remote("missing") + ": No such file"},
        {"local parent is a file",
         {{"op", "download"},
          {"remote_path", remote("file")},
          {"local_path", (local_ / "plain" / "f").string()}},
         nullptr,
         "Internal error: local write " + (local_ / "plain" / "f").string() + ": create parent "},
    };
    const json missing_op = call(json{{"remote_path", "/"}});
    EXPECT_EQ(missing_op, (json{{"failed", "Invalid parameters: missing required field: op"}}));
    for (const auto& c : cases) {
        const json answer = call(args(c.arguments));
        if (c.failure.empty()) {
            EXPECT_EQ(answer, c.answer) << c.what;
        } else {
            EXPECT_TRUE(answer.value("failed", "").starts_with(c.failure))
                << c.what << ": " << answer;
        }
    }
    EXPECT_EQ(test::read_file(remote_ / "file"), "x") << "a refused upload changes nothing";
    EXPECT_FALSE(fs::exists(local_ / "m"));
}

TEST_F(SftpToolTest, TheLimitItselfDownloadsAndOneByteMoreIsRefused) {
    const auto make_sparse = [&](const std::string& name, std::uint64_t size) {
        test::write_file(remote_ / name, "head");
        fs::resize_file(remote_ / name, size);
    };
    make_sparse("exact", TRANSFER_LIMIT_BYTES);
    make_sparse("over", TRANSFER_LIMIT_BYTES + 1);

    const auto exact = local_ / "exact";
    EXPECT_EQ(call(args({{"op", "download"},
                         {"remote_path", remote("exact")},
                         {"local_path", exact.string()}})),
              (json{{"downloaded_bytes", TRANSFER_LIMIT_BYTES}, {"local_path", exact.string()}}));
    EXPECT_EQ(fs::file_size(exact), TRANSFER_LIMIT_BYTES);
    std::ifstream in(exact, std::ios::binary);
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, "head");

    const auto over = local_ / "over";
    EXPECT_EQ(
        call(args(
            {{"op", "download"}, {"remote_path", remote("over")}, {"local_path", over.string()}})),
        (json{{"failed", "Internal error: file too large (104857601 bytes, max 104857600): " +
                             over.string()}}));
    EXPECT_FALSE(fs::exists(over));
    EXPECT_FALSE(fs::exists(part_file_path(over)));
}

// A remote FIFO would hold the server's open until someone opened its other end, and the
// call with it: uploads and downloads refuse it before opening it, at once.
TEST_F(SftpToolTest, ARemoteFifoIsRefusedBeforeItIsOpened) {
    const auto pipe = remote_ / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const auto local = local_ / "from-pipe";
    struct Case {
        json arguments;
        std::string failure;
    };
    const Case cases[] = {
        {{{"op", "upload"}, {"remote_path", pipe.string()}, {"data", base64_encode("hi")}},
         "Internal error: sftp create " + pipe.string() + ": not a regular file (a FIFO)"},
        {{{"op", "download"}, {"remote_path", pipe.string()}, {"local_path", local.string()}},
         "Internal error: sftp read " + pipe.string() + ": not a regular file (a FIFO)"},
    };
    const auto route =
        sftp_tool_definition("terminal_sftp", local_ / std::string(ssh::KNOWN_HOSTS_FILE));
    for (const auto& c : cases) {
        auto answer =
            boost::asio::co_spawn(runtime(), route.handler(args(c.arguments), CancellationToken()),
                                  boost::asio::use_future);
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready)
            << c.arguments["op"] << " waits on the FIFO";
        const auto outcome = answer.get();
        ASSERT_FALSE(outcome) << *outcome;
        EXPECT_EQ(outcome.error().to_string(), c.failure);
    }
    EXPECT_FALSE(fs::exists(local));
}

/// An executor of a pool that pauses for a random while before it runs each handler, as a
/// busy machine would: completions due at about the same time (the call's answer and its
/// tick) then come out in either order, and a step between two of them may be late. Like the
/// pool's own executor it runs a handler at once when allowed to and already on the pool.
class PausingExecutor {
  public:
    explicit PausingExecutor(boost::asio::thread_pool& pool) : pool_(&pool) {}

    boost::asio::execution_context& query(boost::asio::execution::context_t) const noexcept {
        return *pool_;
    }
    boost::asio::execution::blocking_t query(boost::asio::execution::blocking_t) const noexcept {
        if (never_) return boost::asio::execution::blocking.never;
        return boost::asio::execution::blocking.possibly;
    }
    PausingExecutor require(boost::asio::execution::blocking_t::never_t) const {
        auto copy = *this;
        copy.never_ = true;
        return copy;
    }
    PausingExecutor require(boost::asio::execution::blocking_t::possibly_t) const {
        auto copy = *this;
        copy.never_ = false;
        return copy;
    }
    bool operator==(const PausingExecutor&) const noexcept = default;

    template <class F>
    void execute(F f) const {
        if (!never_ && pool_->get_executor().running_in_this_thread()) {
            pause();
            std::move(f)();
            return;
        }
        boost::asio::post(*pool_, [f = std::move(f)]() mutable {
            pause();
            std::move(f)();
        });
    }

  private:
    static void pause() {
        thread_local std::minstd_rand random{std::random_device{}()};
        std::this_thread::sleep_for(
            std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(random)));
    }

    boost::asio::thread_pool* pool_;
    bool never_ = false;
};

// Calls whose answers come while their runtime is slow to run anything: the answer and the
// call's tick then complete in either order, close together, and each call still answers
// with its own result.
TEST_F(SftpToolTest, AnAnswerThatComesWithTheTickIsNotLost) {
    boost::asio::thread_pool pool(4);
    const auto route =
        sftp_tool_definition("terminal_sftp", local_ / std::string(ssh::KNOWN_HOSTS_FILE));
    // In rounds that the server takes without refusing connections at their start.
    constexpr int ROUNDS = 4;
    constexpr int CALLS = 8;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::future<ToolOutcome>> answers;
        for (int i = 0; i < CALLS; ++i) {
            answers.push_back(boost::asio::co_spawn(
                PausingExecutor(pool),
                route.handler(args({{"op", "mkdir"},
                                    {"remote_path", remote(fmt::format("{}-{}", round, i))}}),
                              CancellationToken()),
                boost::asio::use_future));
        }
        for (int i = 0; i < CALLS; ++i) {
            const auto folder = remote(fmt::format("{}-{}", round, i));
            const auto outcome = answers[static_cast<std::size_t>(i)].get();
            ASSERT_TRUE(outcome) << folder << ": " << outcome.error().to_string();
            EXPECT_EQ(*outcome, (json{{"created", folder}}));
        }
    }
    pool.join();
}

// A server that completes the version exchange and then takes requests without ever
// answering one (the real server behind a pipe that passes on only the first request, and
// that stays open, without an end of input, until the connection ends). A call
// it leaves waiting ends at its time-out, or at once when the client cancels it, and either
// way its connection ends and the server with it.
TEST(SftpStalledServer, ACallEndsAtItsTimeOutOrCancellationAndTakesTheServerAlong) {
    TARNWICK_REQUIRE_SSHD();
    test::TempDir dir;
    const auto server = dir / "stalled-sftp-server";
    const auto server_pid = dir / "server.pid";
    // The shell stays for `true`, and the pipe's writing end with it: a cat run in its place
    // would leave the server an end of input at once.
    test::write_file(server, "#!/bin/sh\necho $$ > " + server_pid.string() +
                                 "\n{ head -c 9; cat > /dev/null; true; } | "
                                 "/usr/lib/openssh/sftp-server\n");
    fs::permissions(server, fs::perms::owner_all);
    test::Sshd sshd("Subsystem sftp " + server.string());
    const auto route = std::make_shared<const ToolRoute>(sftp_tool_definition(
        "terminal_sftp", dir / std::string(ssh::KNOWN_HOSTS_FILE), std::chrono::seconds(2)));
    const json arguments = {{"op", "upload"},
                            {"host", "127.0.0.1"},
                            {"user", "root"},
                            {"port", sshd.port()},
                            {"key_path", sshd.client_key().string()},
                            {"remote_path", (dir / "never").string()},
                            {"data", base64_encode("hi")}};
    struct Case {
        std::string name;
        bool cancel;
        std::string answer;
    };
    const Case cases[] = {
        {"time-out", false,
         "Internal error: sftp create " + (dir / "never").string() +
             ": Timeout (no answer from the server within 2s)"},
        {"cancellation", true, "Internal error: " + std::string(TOOL_CALL_CANCELLED)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(server_pid);
        CancellationToken cancel;
        const auto started = std::chrono::steady_clock::now();
        auto answer =
            boost::asio::co_spawn(runtime(), select_tool_call_or_cancel(cancel, route, arguments),
                                  boost::asio::use_future);
        // The server is up; the request it will never answer is on its way.
        const auto until = started + std::chrono::seconds(10);
        while (!fs::exists(server_pid) && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_TRUE(fs::exists(server_pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const auto cancelled_at = std::chrono::steady_clock::now();
        if (c.cancel) cancel.cancel();

        ASSERT_EQ(answer.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        const auto ended = std::chrono::steady_clock::now();
        const auto outcome = tool_call_outcome(answer.get());
        ASSERT_FALSE(outcome) << *outcome;
        EXPECT_EQ(outcome.error().to_string(), c.answer);
        if (c.cancel)
            EXPECT_LT(ended - cancelled_at, std::chrono::seconds(1));
        else
            EXPECT_LT(ended - started, std::chrono::seconds(8));
        const int pid = std::stoi(test::read_file(server_pid));
        EXPECT_TRUE(test::process_ends_within(pid, std::chrono::seconds(10)))
            << "the remote server outlived the call";
        for (auto gone = ended + std::chrono::seconds(10);
             !sshd.connection_processes().empty() && std::chrono::steady_clock::now() < gone;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_TRUE(sshd.connection_processes().empty()) << "the connection outlived the call";
    }
}

}  // namespace
}  // namespace tarnwick::terminal
