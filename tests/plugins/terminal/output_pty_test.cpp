// The output drainer on a real shell in a pseudo console that prints a burst through a small
// buffer cap and exits on its own with code 3: what is published, buffered, spilled,
// remembered and audited, and the session's removal from the table.
#include <gtest/gtest.h>

#include "files/text_file.h"
#include "plugins/terminal/output.h"
#include "plugins/terminal/output_harness.h"
#include "support/posix_shell.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using test::run_coro;

/// Bytes of 'x' the shell prints before it exits.
constexpr std::size_t BURST = 300'000;
/// Small enough that the burst goes through the spill file.
constexpr std::uint64_t CAP = 64 * 1024;

class PtyDrainer : public ::testing::Test {
  protected:
    void SetUp() override { TARNWICK_SKIP_WITHOUT_POSIX_SHELL(); }
    void TearDown() override { test::close_all(manager_); }

    // Opens a shell, drains it into the store and lets it print the burst and exit with 3.
    void run_shell_to_exit(const SessionLog& log) {
        auto opened = run_coro(manager_.open_session(OpenSessionRequest{}));
        ASSERT_TRUE(opened) << opened.error().to_string();
        id_ = opened->id;
        drainer_.emplace(session_output_drainer(id_, log, manager_, std::move(opened->output),
                                                output_, cap_, hub_));
        ASSERT_TRUE(wait_for_output("\x1b]633;B\x07")) << "no prompt";
        auto written = run_coro(manager_.write_session(
            id_, "head -c " + std::to_string(BURST) + " /dev/zero | tr '\\0' x; exit 3\r"));
        ASSERT_TRUE(written) << written.error().to_string();
        ASSERT_TRUE(drainer_->finish());
    }

    // Waits until the session's window holds `text`.
    bool wait_for_output(const std::string& text) {
        auto deadline = std::chrono::steady_clock::now() + test::SESSION_WAIT;
        while (std::chrono::steady_clock::now() < deadline) {
            {
                std::lock_guard lock(output_->mutex);
                auto* b = output_->state.find_buffer(id_);
                if (b && b->bytes.find(text) != std::string::npos) return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Every chunk's bytes, in order, checking that each starts where the previous ended.
    std::string published_stream() {
        std::string all;
        for (const auto& note : hub_->chunk_notes()) {
            EXPECT_EQ(note["session_id"], id_);
            EXPECT_EQ(note["start"].get<std::uint64_t>(), all.size());
            for (const auto& byte : note["data"]) all.push_back(static_cast<char>(byte.get<int>()));
        }
        return all;
    }

    test::ShellSetup setup_;
    SessionManager manager_ = new_session_manager(setup_.manager_options());
    test::TempDir dir_;
    SharedOutput output_ = new_output_store(dir_.path() / "spill");
    BufferCap cap_ = std::make_shared<std::atomic<std::uint64_t>>(CAP);
    std::shared_ptr<test::RecordingHub> hub_ = std::make_shared<test::RecordingHub>();
    std::string id_;
    std::optional<test::TaskThread> drainer_;
};

TEST_F(PtyDrainer, ShellExitingOnItsOwnIsClosedOut) {
    run_shell_to_exit(session_log_open(dir_.path() / "sessions"));
    if (HasFatalFailure()) return;

    EXPECT_FALSE(manager_.session_info(id_)) << "still in the table";
    std::string stream = published_stream();
    ASSERT_GT(stream.size(), BURST);
    EXPECT_NE(stream.find(std::string(BURST, 'x')), std::string::npos);

    std::lock_guard lock(output_->mutex);
    const auto& state = output_->state;
    EXPECT_TRUE(state.live.empty());
    ASSERT_TRUE(state.history.contains(id_));
    const auto& closed = state.history.at(id_);
    EXPECT_EQ(closed.exit_code, 3);
    EXPECT_EQ(closed.kind, "pty");
    EXPECT_EQ(closed.buffer.end(), stream.size());
    EXPECT_LE(closed.buffer.bytes.size(), CAP);
    // Read back by offset from the start, across the spill file and memory.
    auto window = test::read_window(state, id_, closed.buffer, 0);
    EXPECT_EQ(window.start, 0u);
    EXPECT_TRUE(window.bytes == stream);

    auto published = hub_->published();
    ASSERT_GE(published.size(), 2u);
    EXPECT_EQ(published[published.size() - 2].event, AgentEvent(AgentEvent::TermClose{id_}));
    EXPECT_EQ(published.back().notification, (nlohmann::json{{"ev", "sessions-changed"}}));
}

TEST_F(PtyDrainer, AuditHoldsEveryChunkThenTheFinalStatus) {
    const auto folder = dir_.path() / "sessions";
    run_shell_to_exit(session_log_open(folder));
    if (HasFatalFailure()) return;

    auto records = read_session_records(folder, id_);
    ASSERT_TRUE(records);
    ASSERT_FALSE(records->records.empty());
    std::string audited;
    std::size_t outputs = 0;
    for (std::size_t i = 0; i + 1 < records->records.size(); ++i) {
        const auto& r = records->records[i];
        EXPECT_EQ(r["kind"], "output") << r.dump();
        audited += r["text"].get<std::string>();
        ++outputs;
    }
    EXPECT_EQ(outputs, hub_->chunk_notes().size()) << "one output record per chunk";
    EXPECT_EQ(audited, utf8_lossy(published_stream()));
    const auto& last = records->records.back();
    EXPECT_EQ(last["kind"], "status");
    EXPECT_EQ(last["status"], "exited:3");
}

}  // namespace
}  // namespace tarnwick::terminal
