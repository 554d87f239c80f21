// The cloudflared supervisor in the agent: with a tunnel file staged and a cloudflared that
// is not the pinned one, the agent fetches the verified copy, never runs the other, runs the
// verified one with the tunnel file, and ends it when the agent ends; the agent as released
// runs no cloudflared another account may change, until that is undone.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <thread>

#include "remote/tunnel_cloudflared.h"
#include "support/agent_calls.h"
#include "support/agent_install.h"
#include "support/fake_cloudflared.h"
#include "support/fake_http.h"
#include "support/node_peer.h"
#include "support/posix_shell.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// Waits until `done` holds; false after `timeout`.
template <class F>
bool eventually(F done, std::chrono::milliseconds timeout = 15s) {
    for (auto until = std::chrono::steady_clock::now() + timeout;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
        if (done()) return true;
    }
    return done();
}

TEST(AgentTunnelSupervisor, ReplacesATamperedCloudflaredAndRunsTheVerifiedOne) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir work;
    test::FakeCloudflared fake(work / "control");
    const fs::path payload = work / "payload" / "cloudflared";
    fake.install(payload);
    test::FakeHttp files(work / "files");
    ASSERT_TRUE(files.started());
    files.set_scenario({{"GET /cloudflared", {{"file", payload.string()}}}});

    test::AgentInstall install;
    const fs::path exe = install.dir() / "components" / "cloudflared";
    const fs::path tunnel_file = install.dir() / "etc" / "tunnel.yml";
    const fs::path marker = work / "tampered-ran";
    fs::create_directories(exe.parent_path());
    test::write_file(exe, "#!/bin/sh\necho ran > '" + marker.string() + "'\nexec sleep 100000\n");
    fs::permissions(exe, fs::perms::owner_all);
    test::write_file(tunnel_file, "tunnel: x\n");
    install.set_env("TARNWICK_TEST_CLOUDFLARED_URL", files.base() + "/cloudflared");
    install.set_env("TARNWICK_TEST_CLOUDFLARED_SHA256", sha256_hex(fake.script()));
    install.start();

    const std::string run_call = "tunnel --config " + tunnel_file.string() + " run";
    ASSERT_TRUE(eventually([&] { return !fake.calls().empty() && fake.pid(1); }))
        << install.output();
    EXPECT_EQ(fake.calls().front(), run_call);
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_EQ(test::read_file(exe), fake.script());
    const std::string startup = test::read_file(install.logs() / "startup.log");
    EXPECT_THAT(startup, HasSubstr("cloudflared tunnel: " + exe.string() +
                                   " does not match the pinned cloudflared 2026.8.3 (want "));
    EXPECT_THAT(startup, HasSubstr("cloudflared tunnel: launched from install dir (supervised)"));
    EXPECT_THAT(startup, Not(HasSubstr("spawn failed")));

    // cloudflared ends with the agent.
    const int pid = *fake.pid(1);
    install.stop();
    EXPECT_TRUE(eventually([pid] { return ::kill(pid, 0) != 0; }, 5s));
}

TEST(AgentTunnelSupervisor, RunsNoCloudflaredAnotherAccountMayChange) {
    TARNWICK_SKIP_WITHOUT_POSIX_SHELL();
    ASSERT_EQ(::geteuid(), 0u) << "the tests run as root, to act as another account";
    test::TempDir work;
    test::AgentInstall install(test::RELEASE_AGENT);
    const fs::path exe = install.dir() / "components" / "cloudflared";
    const fs::path marker = work / "ran";
    fs::create_directories(exe.parent_path());
    test::write_file(exe, "#!/bin/sh\necho ran > '" + marker.string() + "'\nexec sleep 100000\n");
    ASSERT_EQ(::chmod(exe.c_str(), 0755), 0);
    ASSERT_EQ(::chown(exe.c_str(), 65534, 65534), 0);
    test::write_file(install.dir() / "etc" / "tunnel.yml", "tunnel: x\n");
    // A component another account owns keeps the agent from starting, naming it.
    install.start();
    ASSERT_EQ(install.wait(20s), std::optional<int>(1)) << install.output();
    EXPECT_THAT(install.output(), HasSubstr("components folder " + exe.parent_path().string() +
                                            ": " + exe.string() +
                                            ": the file belongs to another account"));
    EXPECT_FALSE(fs::exists(marker));

    // Once the owner has made it the agent's own, it runs.
    ASSERT_EQ(::chown(exe.c_str(), 0, 0), 0);
    install.start();
    ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 30s)) << install.output();
}

}  // namespace
}  // namespace tarnwick
