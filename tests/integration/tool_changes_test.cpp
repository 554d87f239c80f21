// What the released agent's writing tools leave and answer, driven over MCP as clients do: a
// download the client cancels at a random point of its transfer (system_file_download from a
// local HTTP server that paces its body, terminal_sftp's download from a real OpenSSH server)
// either leaves no file, nor a staged one beside it, and is answered as cancelled, or leaves
// the whole file and is answered as done; an append that meets a full disk (a file size limit
// on the agent) leaves the file byte for byte as it was and is answered with an error.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "plugins/tool_call.h"
#include "support/agent_install.h"
#include "support/http_files.h"
#include "support/node_peer.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

/// A body of a little over 8 MiB: not a whole number of the transfer's 64 KiB pieces, so its
/// last bytes reach the staged file only in the commit.
constexpr std::uint64_t BODY_BYTES = 8 * 1024 * 1024 + 12'345;
/// The pace of the HTTP body, bytes a second: about a quarter of a second a body.
constexpr std::uint64_t BODY_RATE = 32 * 1024 * 1024;
constexpr int ROUNDS = 30;

/// The body the HTTP server's paced route sends: bytes 0 to 250, repeated.
std::string pattern_body(std::uint64_t size) {
    std::string body(size, '\0');
    for (std::uint64_t i = 0; i < size; ++i) body[i] = static_cast<char>(i % 251);
    return body;
}

/// The entries of `folder` whose names hold ".part": staged files of transfers.
std::vector<std::string> staged_entries(const fs::path& folder) {
    std::vector<std::string> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find(".part") != std::string::npos) found.push_back(name);
    }
    return found;
}

class ToolChanges : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    }

    void start(test::AgentInstall& agent) {
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
    }

    /// Makes ROUNDS calls of `tool` with `arguments(destination)`, each writing `body` to a
    /// destination of its own in `folder` and cancelled by the client once the staged file
    /// holds a random share of the body (every third one once it holds all of it: in the
    /// commit). Then checks each round: answered as done with the whole file there, or
    /// answered as cancelled with no file; no staged file stays.
    void expect_whole_or_nothing(test::AgentInstall& agent, const std::string& tool,
                                 const std::function<json(const fs::path&)>& arguments,
                                 const std::string& body, const fs::path& folder) {
        const auto seed = std::random_device{}();
        SCOPED_TRACE(fmt::format("seed {}", seed));
        std::mt19937_64 random(seed);
        std::uniform_int_distribution<std::uint64_t> share(0, body.size());
        json rounds = json::array();
        for (int i = 0; i < ROUNDS; ++i) {
            const fs::path destination = folder / fmt::format("f-{}.bin", i);
            rounds.push_back({{"name", tool},
                              {"arguments", arguments(destination)},
                              {"watch", destination.string()},
                              {"cancel_at", i % 3 == 0 ? body.size() : share(random)}});
        }
        test::TempDir scratch;
        test::write_file(scratch / "rounds.json", rounds.dump());
        const std::string output = test::run_node_script(
            "cancel_rounds.mjs",
            {agent.url(), test::AGENT_TOKEN, (agent.logs() / "mcp_diag.log").string(),
             (scratch / "rounds.json").string()},
            300s);
        const json out = test::last_json_line(output);
        ASSERT_TRUE(out.is_object()) << output;
        ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
        ASSERT_EQ(out["rounds"].size(), static_cast<std::size_t>(ROUNDS)) << out.dump(2);

        // A call answered as cancelled may still be stopping its transfer; once every staged
        // file has gone, no call writes any more and what is there is what the calls left.
        for (auto until = std::chrono::steady_clock::now() + 30s;
             !staged_entries(folder).empty() && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(20ms);
        EXPECT_EQ(staged_entries(folder), std::vector<std::string>());

        const std::string cancelled = "error=Internal error: " + std::string(TOOL_CALL_CANCELLED);
        int cancelled_rounds = 0;
        for (int i = 0; i < ROUNDS; ++i) {
            const json& round = out["rounds"][i];
            const fs::path destination = folder / fmt::format("f-{}.bin", i);
            SCOPED_TRACE(fmt::format("round {}: cancel at {} bytes, {}", i,
                                     rounds[i]["cancel_at"].get<std::uint64_t>(), round.dump()));
            const json status = round["status"];
            if (status == "ok") {
                ASSERT_TRUE(fs::exists(destination));
                EXPECT_EQ(fs::file_size(destination), body.size());
                EXPECT_TRUE(test::read_file(destination) == body);
                if (round["client"].contains("text")) {
                    const json answer = json::parse(round["client"]["text"].get<std::string>());
                    EXPECT_NE(answer.value("ok", true), false);
                }
            } else if (status == cancelled) {
                ++cancelled_rounds;
                EXPECT_FALSE(fs::exists(destination)) << "a cancelled call left its file";
            } else {
                ADD_FAILURE() << "neither done nor cancelled";
            }
        }
        // A cancellation part-way through a body comes before its commit.
        EXPECT_GT(cancelled_rounds, 0);
    }

    test::TempDir dir_;
};

TEST_F(ToolChanges, AnHttpDownloadCancelledAnywhereLeavesNothingOrIsAnsweredDone) {
    TARNWICK_REQUIRE_PYTHON3();
    fs::create_directories(dir_ / "served");
    test::HttpFiles http(dir_ / "served");
    ASSERT_NE(http.port(), 0) << "the HTTP server did not start";
    test::AgentInstall agent(test::RELEASE_AGENT);
    start(agent);
    const std::string url = http.url(fmt::format("/paced/{}/{}", BODY_BYTES, BODY_RATE));
    expect_whole_or_nothing(
        agent, "system_file_download",
        [&](const fs::path& destination) {
            return json{{"url", url}, {"path", destination.string()}};
        },
        pattern_body(BODY_BYTES), dir_ / "downloads");
}

TEST_F(ToolChanges, AnSftpDownloadCancelledAnywhereLeavesNothingOrIsAnsweredDone) {
    TARNWICK_REQUIRE_SSHD();
    test::Sshd sshd("Subsystem sftp internal-sftp");
    const std::string body = pattern_body(BODY_BYTES);
    const fs::path remote = dir_ / "remote" / "image.bin";
    fs::create_directories(remote.parent_path());
    test::write_file(remote, body);
    test::AgentInstall agent(test::RELEASE_AGENT);
    start(agent);
    expect_whole_or_nothing(
        agent, "terminal_sftp",
        [&](const fs::path& destination) {
            return json{{"op", "download"},
                        {"host", "127.0.0.1"},
                        {"user", "root"},
                        {"port", sshd.port()},
                        {"key_path", sshd.client_key().string()},
                        {"remote_path", remote.string()},
                        {"local_path", destination.string()}};
        },
        body, dir_ / "downloads");
}

// No file the agent writes may grow past 64 KiB, and SIGXFSZ is ignored, so a write past that
// fails part-way with EFBIG, as on a full disk.
TEST_F(ToolChanges, AnAppendThatMeetsAFullDiskLeavesTheFileAsItWas) {
    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.set_launcher(
        {"/bin/sh", "-c", "trap '' XFSZ; exec /usr/bin/prlimit --fsize=65536 -- \"$@\"", "sh"});
    start(agent);
    const fs::path notes = dir_ / "notes.txt";
    test::write_file(notes, "original\n");
    const auto append = [&](std::string text) {
        return json::array(
            {"system_file_write",
             {{"path", notes.string()}, {"text", std::move(text)}, {"append", true}}});
    };
    const std::string output = test::run_node_script(
        "tool_calls.mjs",
        {agent.url(), test::AGENT_TOKEN, json::array({append(std::string(100'000, 'x'))}).dump()},
        120s);
    const json out = test::last_json_line(output);
    ASSERT_TRUE(out.is_object()) << output;
    ASSERT_FALSE(out.contains("fatal")) << out.dump(2);
    ASSERT_EQ(out["answers"].size(), 1u) << out.dump(2);
    const json answer = out["answers"][0]["text"];
    EXPECT_EQ(answer.value("ok", true), false) << answer;
    EXPECT_TRUE(answer.value("error", "").starts_with("write: File too large")) << answer;
    const std::string left = test::read_file(notes);
    EXPECT_EQ(left.size(), 9u);
    EXPECT_TRUE(left == "original\n");

    // A retry that fits adds its bytes once, right after the original ones.
    const std::string again = test::run_node_script(
        "tool_calls.mjs", {agent.url(), test::AGENT_TOKEN, json::array({append("more\n")}).dump()},
        120s);
    const json retried = test::last_json_line(again);
    ASSERT_TRUE(retried.is_object()) << again;
    EXPECT_EQ(retried["answers"][0]["text"].value("ok", false), true) << retried.dump(2);
    EXPECT_EQ(test::read_file(notes), "original\nmore\n");
}

}  // namespace
}  // namespace tarnwick
