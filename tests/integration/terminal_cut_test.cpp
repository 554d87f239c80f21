// Commands cut at their deadline in SSH and serial sessions of the agent as released: what the
// cut command had not yet sent goes no further once the interrupt is asked for, the interrupt
// goes out ahead of anything typed later, and the next command is typed once the remote has
// gone quiet, so that it never lands inside the cut one (here inside a here-document).
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "support/agent_install.h"
#include "support/files.h"
#include "support/node_peer.h"
#include "support/socat_pair.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Bytes of the here-document that the cut command types: far more than its 1 s lets through.
constexpr std::size_t HERE_DOCUMENT_BYTES = 1024 * 1024;

// The end of a result, for a failure's message: a cut here-document's text is large.
std::string tail_of(const json& result) {
    const std::string text = result.dump();
    return text.size() > 1500 ? "…" + text.substr(text.size() - 1500) : text;
}

// A started agent as released.
class TerminalCut : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    // Opens a session with `open`, runs `setup`, cuts the here-document into `target` and runs
    // `next`: what terminal_cut.mjs reports.
    json cut_then(const json& open, const std::string& setup, const std::string& target,
                  const std::string& next) {
        const std::string output =
            test::run_node_script("terminal_cut.mjs",
                                  {agent_.url(), test::AGENT_TOKEN, open.dump(), setup, target,
                                   std::to_string(HERE_DOCUMENT_BYTES), next},
                                  120s);
        json out = test::last_json_line(output);
        EXPECT_TRUE(out.is_object() && !out.contains("fatal")) << output;
        return out;
    }

    test::TempDir dir_;
    test::AgentInstall agent_{test::RELEASE_AGENT};
};

// The remote shell reports each command's end with an OSC 133 marker, so the next command
// answers "done" only when its own output and marker come after the cut here-document.
TEST_F(TerminalCut, AnSshHereDocumentCutAtItsDeadlineLeavesTheNextCommandItsOwn) {
    TARNWICK_REQUIRE_SSHD();
    test::Sshd sshd;
    const auto file = dir_ / "heredoc.txt";
    const json out = cut_then({{"kind", "ssh"},
                               {"target", "root@127.0.0.1:" + std::to_string(sshd.port())},
                               {"key_path", sshd.client_key().string()}},
                              R"(PROMPT_COMMAND='printf "\033]133;D;%s\007" $?')", file.string(),
                              "echo cut-$((6*7))");
    ASSERT_EQ(out["setup"]["state"], "done") << tail_of(out);

    EXPECT_EQ(out["cut"]["wait_reason"], "timeout") << tail_of(out["cut"]);
    const json& next = out["next"];
    EXPECT_EQ(next["state"], "done") << tail_of(next);
    EXPECT_EQ(next["exit_code"], 0) << tail_of(next);
    EXPECT_NE(next.value("text", "").find("cut-42"), std::string::npos) << tail_of(next);
    EXPECT_LT(next.value("ms", 0), 15000) << tail_of(next);
    // The here-document never ended, so its command never ran.
    EXPECT_FALSE(std::filesystem::exists(file)) << test::read_file(file).substr(0, 200);
}

// The device reads the line at about 64 KiB/s. Of the cut command it receives what was on
// the line when the deadline came, then Ctrl+C, then the next command: nothing of the cut
// command's rest, which the agent had queued.
TEST_F(TerminalCut, ASerialCommandCutAtItsDeadlineSendsNoMoreOfItsInput) {
    test::SocatPair line(dir_.path());
    ASSERT_TRUE(line.running());
    std::mutex mu;
    std::string received;
    std::atomic<bool> done{false};
    std::thread device([&] {
        constexpr std::size_t PACE_BYTES_PER_SECOND = 64 * 1024;
        const auto started = std::chrono::steady_clock::now();
        std::size_t got = 0;
        while (!done.load()) {
            const auto allowed = static_cast<std::size_t>(
                std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count() *
                PACE_BYTES_PER_SECOND);
            if (got >= allowed) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            char buf[1024];
            const auto n = ::read(line.device(), buf, std::min(sizeof buf, allowed - got));
            if (n <= 0) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            got += static_cast<std::size_t>(n);
            std::lock_guard lock(mu);
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    const json out = cut_then({{"kind", "serial"}, {"target", line.a().string()}}, "",
                              (dir_ / "unused").string(), "echo next");
    const auto arrived = [&] {
        std::lock_guard lock(mu);
        return received.find("echo next\r") != std::string::npos;
    };
    for (auto until = std::chrono::steady_clock::now() + 40s;
         !arrived() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    done.store(true);
    device.join();

    EXPECT_EQ(out["cut"]["wait_reason"], "timeout") << tail_of(out["cut"]);
    EXPECT_TRUE(out["next"].contains("state")) << tail_of(out["next"]);
    const auto ctrl_c = received.find('\x03');
    ASSERT_NE(ctrl_c, std::string::npos)
        << "no interrupt reached the device; received " << received.size() << " bytes";
    EXPECT_EQ(received.substr(ctrl_c),
              "\x03"
              "echo next\r");
    EXPECT_TRUE(received.starts_with("cat > ")) << received.substr(0, 100);
    EXPECT_LT(ctrl_c, HERE_DOCUMENT_BYTES / 2) << "the cut command's rest went out first";
}

}  // namespace
}  // namespace tarnwick
