// terminal_execute against a real integrated bash whose output is drained into the store as
// the agent does it, on the real clock: a command that prints an end marker of its own still
// runs to its real end.
#include "plugins/terminal/tools/exec.h"

#include <gtest/gtest.h>

#include "plugins/terminal/output.h"
#include "plugins/terminal/output_harness.h"
#include "support/posix_shell.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using test::run_coro;

class ExecPty : public ::testing::Test {
  protected:
    void SetUp() override { TARNWICK_SKIP_WITHOUT_POSIX_SHELL(); }
    void TearDown() override { test::close_all(manager_); }

    // Opens an integrated shell whose output the drainer moves into the store.
    std::string open() {
        auto opened = run_coro(manager_.open_session(OpenSessionRequest{}));
        EXPECT_TRUE(opened) << opened.error().to_string();
        if (!opened) return {};
        drainer_.emplace(session_output_drainer(opened->id, log_, manager_,
                                                std::move(opened->output), output_, cap_, events_));
        return opened->id;
    }

    ToolOutcome execute(const std::string& id, const std::string& command) {
        const auto route = terminal_execute_route(TerminalToolContext{
            log_, manager_, events_, output_, std::make_shared<DiagRing>(), cap_});
        return run_coro(
            route.handler({{"session_id", id}, {"command", command}}, CancellationToken{}));
    }

    test::ShellSetup setup_;
    SessionManager manager_ = new_session_manager(setup_.manager_options());
    test::TempDir dir_;
    SessionLog log_ = session_log_open(dir_.path() / "sessions");
    SharedOutput output_ = new_output_store(dir_.path() / "spill");
    BufferCap cap_ = std::make_shared<std::atomic<std::uint64_t>>(1 << 20);
    std::shared_ptr<EventBus> events_ = event_bus_new();
    std::optional<test::TaskThread> drainer_;
};

TEST_F(ExecPty, AnEndMarkerPrintedByTheCommandDoesNotEndIt) {
    const std::string id = open();
    ASSERT_FALSE(id.empty());
    const auto out = execute(id, "printf '\\e]633;D;0\\a'; sleep 1; (exit 7)");
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_EQ((*out)["state"], "done") << out->dump();
    EXPECT_EQ((*out)["exit_code"], 7) << out->dump();
}

}  // namespace
}  // namespace tarnwick::terminal
