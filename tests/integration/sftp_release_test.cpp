// The SFTP tool of the agent as released, over MCP: an upload to a remote FIFO, which would
// hold the remote server (and the call) until someone opened the FIFO's other end, answers
// an error at once, and the agent keeps answering.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>

#include <nlohmann/json.hpp>

#include "support/agent_install.h"
#include "support/node_peer.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(SftpAsReleased, AnUploadToARemoteFifoAnswersAnErrorAtOnce) {
    TARNWICK_REQUIRE_SSHD();
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::Sshd sshd("Subsystem sftp internal-sftp");
    test::TempDir remote;
    const auto pipe = remote / "pipe";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    test::AgentInstall agent(test::RELEASE_AGENT);
    agent.start();
    ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();

    const json upload = {{"op", "upload"},
                         {"host", "127.0.0.1"},
                         {"user", "root"},
                         {"port", sshd.port()},
                         {"key_path", sshd.client_key().string()},
                         {"remote_path", pipe.string()},
                         {"data", "aGk="}};
    const json calls = json::array(
        {json::array({"terminal_sftp", upload}), json::array({"terminal_list", json::object()})});
    const auto started = std::chrono::steady_clock::now();
    const json out = test::last_json_line(test::run_node_script(
        "tool_calls.mjs", {agent.url(), test::AGENT_TOKEN, calls.dump()}, 120s));
    const auto took = std::chrono::steady_clock::now() - started;
    ASSERT_TRUE(out.is_object() && !out.contains("fatal")) << out.dump(2);
    ASSERT_EQ(out["answers"].size(), 2u) << out.dump(2);
    EXPECT_TRUE(out["answers"][0]["isError"]) << out["answers"][0];
    EXPECT_EQ(out["answers"][0]["text"],
              "Internal error: sftp create " + pipe.string() + ": not a regular file (a FIFO)");
    EXPECT_EQ(out["answers"][1]["text"], json::array());
    EXPECT_LT(took, 20s);
}

}  // namespace
}  // namespace tarnwick
