// terminal_execute in a real bash started with its integration script, opened with
// terminal_open: a command answers as soon as the next prompt is drawn, and a command too long
// to type before its deadline is stopped there, with the shell brought back to a fresh prompt
// that takes the next command as typed.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_future.hpp>

#include "plugins/terminal/tools/connections.h"
#include "plugins/terminal/tools/ctx.h"
#include "plugins/terminal/tools/exec.h"
#include "plugins/terminal/tools/sessions.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using nlohmann::json;

class ExecInBash : public ::testing::Test {
  protected:
    void SetUp() override { TARNWICK_SKIP_WITHOUT_POSIX_SHELL(); }

    ~ExecInBash() override {
        // Ends the drainer that terminal_open started, then waits for it.
        test::close_all(sessions_);
        pool_.join();
    }

    TerminalToolContext context() {
        return TerminalToolContext{
            session_log_open(dir_.path() / "sessions"),
            sessions_,
            events_,
            output_,
            std::make_shared<DiagRing>(),
            std::make_shared<std::atomic<std::uint64_t>>(1 << 20),
            std::make_shared<PreRestartRegistry>(dir_.path() / std::string(PRE_RESTART_FILE_NAME)),
            std::make_shared<const SavedConnectionsStore>(dir_.path() /
                                                          std::string(CONNECTIONS_FILE_NAME))};
    }

    // Runs the call on a strand of its own, as the server does, on a pool that outlives it:
    // terminal_open leaves its drainer running there.
    ToolOutcome call(const ToolRoute& route, json args) {
        return boost::asio::co_spawn(boost::asio::make_strand(pool_),
                                     route.handler(std::move(args), {}), boost::asio::use_future)
            .get();
    }

    test::TempDir dir_;
    test::ShellSetup shell_;
    SessionManager sessions_ = new_session_manager(shell_.manager_options());
    std::shared_ptr<EventBus> events_ = event_bus_new();
    SharedOutput output_ = new_output_store(dir_.path() / "spill");
    boost::asio::thread_pool pool_{2};
};

TEST_F(ExecInBash, AnswersAtTheNextPromptAndStopsTypingAtTheDeadline) {
    const auto opened = call(terminal_open_route(context()), {{"kind", "pty"}});
    ASSERT_TRUE(opened) << opened.error().to_string();
    const std::string id = *opened;
    const auto execute = terminal_execute_route(context());

    auto out = call(execute, {{"session_id", id}, {"command", "true"}});
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ((*out)["state"], "done") << *out;
    EXPECT_EQ((*out)["wait_reason"], "marker");
    EXPECT_EQ((*out)["exit_code"], 0);
    const std::string text = (*out)["text"];
    EXPECT_TRUE(text.ends_with("$ ") || text.ends_with("# ")) << "no prompt: " << *out;

    // Half a mebibyte takes the console seconds to take in, so the deadline cuts its typing
    // with the shell inside the command, reading its lines: a here-document, a line continued
    // with a backslash, a quote still open.
    struct Case {
        std::string name;
        std::string head;
        std::string line;
        std::string tail;
    };
    const Case cases[] = {
        {"here-document", "cat >/dev/null <<'END'\r", std::string(63, 'x') + "\r", "END"},
        {"continued line", ": \\\r", std::string(61, 'x') + " \\\r", "x"},
        {"open quote", "echo '\r", std::string(63, 'x') + "\r", "' >/dev/null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string long_command = c.head;
        while (long_command.size() < 512 * 1024) long_command += c.line;
        long_command += c.tail;
        out = call(execute, {{"session_id", id}, {"command", long_command}, {"timeout_secs", 1}});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ((*out)["state"], "timeout") << (*out)["wait_reason"];
        EXPECT_EQ((*out)["exit_code"], nullptr);
        const std::string cut = (*out)["text"];
        EXPECT_LT(cut.size(), long_command.size());
        // The call has brought the shell back to a fresh, empty prompt: the next command runs
        // as typed and answers at once.
        EXPECT_TRUE(cut.ends_with("$ ") || cut.ends_with("# "))
            << "no fresh prompt: "
            << cut.substr(cut.size() - std::min<std::size_t>(cut.size(), 300));
        out = call(execute,
                   {{"session_id", id}, {"command", "echo ok-$((6*7))"}, {"timeout_secs", 10}});
        ASSERT_TRUE(out) << out.error().to_string();
        EXPECT_EQ((*out)["state"], "done") << *out;
        EXPECT_EQ((*out)["exit_code"], 0) << *out;
        EXPECT_NE((*out)["text"].get<std::string>().find("ok-42"), std::string::npos) << *out;
    }
}

}  // namespace
}  // namespace tarnwick::terminal
