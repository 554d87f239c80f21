// The agent_update tool against a local release site and npm registry, in process: the
// refusals, the pin, up to date, the busy marker, the registry's newer release, and the
// download task's clean-up after a digest mismatch or a tarball without the executable.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/process_info.h"
#include "plugins/update/markers.h"
#include "plugins/update/mod.h"
#include "support/fifo.h"
#include "support/log_capture.h"
#include "support/release_site.h"

namespace tarnwick::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ReleaseSite;
using test::TempDir;
using test::write_file;

const std::string SHA(64, 'a');

class UpdateToolTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        for (const char* sub : {"etc", "logs", "components", "scripts"})
            fs::create_directories(install_ / sub);
        write_file(install_ / "etc" / ".tarnwick-release", "1.0.145");
        set_channel(site_.base());
        site_.set_routes(json::object());
    }

    void set_channel(std::optional<std::string> url) {
        Config config;
        config.platform.download_url = std::move(url);
        (void)persist_config(config_, std::move(config), false);
    }

    /// The site offers `version` at `download` with `sha256`.
    void offer(const std::string& version, const std::string& download, const std::string& sha256,
               json extra_routes = json::object()) {
        extra_routes["/api/version"] = {
            {"json", {{"version", version}, {"download", download}, {"sha256", sha256}}}};
        site_.set_routes(extra_routes);
    }

    /// Runs one call and, with it, any download task it started, to their ends. The failure
    /// text of a failed call, or the reply.
    json call(json args = json::object()) {
        UpdateToolContext context{&config_,
                                  {install_.path(), install_ / "etc", install_ / "logs",
                                   install_ / "components", install_ / "scripts"},
                                  marker(),
                                  registry_base_.empty() ? site_.base() + "/npm" : registry_base_};
        auto route = update_tool_definition(std::move(context));
        boost::asio::io_context io;
        auto done =
            boost::asio::co_spawn(io, route.handler(std::move(args), {}), boost::asio::use_future);
        io.run();
        auto outcome = done.get();
        if (!outcome) return outcome.error().to_string();
        return *outcome;
    }

    fs::path marker() const { return install_ / "ProgramData" / "TarnwickAgent" / "update-busy"; }

    /// A tarball holding `name` under package/, with its SHA-256 and SHA-512 integrity.
    std::pair<std::string, std::string> tarball(const std::string& name) {
        write_file(install_ / "program", "#!/bin/sh\n");
        EXPECT_TRUE(test::pack_release(install_ / "program", name, site_.dir() / "release.tgz"));
        const std::string bytes = test::read_file(site_.dir() / "release.tgz");
        return {test::sha256_hex(bytes), test::sha512_integrity(bytes)};
    }

    TempDir install_;
    ReleaseSite site_;
    SharedConfig config_;
    std::string registry_base_;
};

TEST_F(UpdateToolTest, WithoutAChannelItIsAToolErrorAndNothingHappens) {
    set_channel(std::nullopt);
    EXPECT_EQ(call(), json({{"ok", false},
                            {"error",
                             "no update channel configured (platform.download_url unset) — this "
                             "is a purely local install"}}));
    EXPECT_TRUE(site_.requests().empty());
    EXPECT_FALSE(fs::exists(marker().parent_path()));
}

TEST_F(UpdateToolTest, RefusesWhatCannotBeVerified) {
    const std::string site = site_.base();
    const struct {
        std::string channel;
        json version;
        std::string download;
        std::string sha256;
        std::string failure;
    } cases[] = {
        {site, "1.0.146", "http://releases.example.com/r.tgz", SHA,
         "refusing non-https download URL: http://releases.example.com/r.tgz"},
        {site, "1.0.146", "https://Evil.Example/r.tgz", SHA,
         "download host evil.example != release site 127.0.0.1"},
        {site, "1.0.146", site + "/r.tgz", SHA.substr(1),
         "release server returned no/invalid sha256 — refusing unverifiable install"},
        {site, "1.0.146", site + "/r.tgz", SHA.substr(1) + "g",
         "release server returned no/invalid sha256 — refusing unverifiable install"},
        {site, "1.0.146'", site + "/r.tgz", SHA,
         "release server returned an invalid version: 1.0.146'"},
        {site, "", site + "/r.tgz", SHA, "release server returned no version/download"},
        {"http://releases.example.com", "1.0.146", site + "/r.tgz", SHA,
         "refusing non-https release site: http://releases.example.com"},
    };
    for (const auto& c : cases) {
        set_channel(c.channel);
        offer(c.version, c.download, c.sha256);
        EXPECT_EQ(call(), "Internal error: " + c.failure) << c.download;
        EXPECT_FALSE(fs::exists(marker()));
    }
}

TEST_F(UpdateToolTest, LoopbackAndRegistryDownloadsPassTheHostRules) {
    // These get as far as the download, which finds nothing there and gives the marker back.
    // The registry stands on a host of its own that answers nothing.
    registry_base_ = "http://127.0.0.2:1/npm";
    const std::vector<std::string> downloads = {"http://[::1]:1/r.tgz", "https://127.0.0.2:1/r.tgz",
                                                site_.base() + "/none.tgz"};
    for (const auto& download : downloads) {
        offer("1.0.146", download, std::string(64, 'A'));
        const json reply = call();
        EXPECT_EQ(reply["status"], "upgrading") << download << " " << reply;
        EXPECT_FALSE(fs::exists(marker()));
    }
}

TEST_F(UpdateToolTest, ThePinAndUpToDateStartNothing) {
    offer("1.0.145", site_.base() + "/r.tgz", SHA);
    EXPECT_EQ(call({{"force", "true"}}),
              json({{"status", "up_to_date"}, {"current", "1.0.145"}, {"remote", "1.0.145"}}));
    write_file(install_ / "etc" / ".rollback-pin", "1.0.140\n");
    offer("1.0.100", site_.base() + "/r.tgz", SHA);
    EXPECT_EQ(call(), json({{"status", "pinned"},
                            {"pinned_to", "1.0.140"},
                            {"remote", "1.0.100"},
                            {"current", "1.0.145"},
                            {"message", pinned_message("1.0.140")}}));
    EXPECT_FALSE(fs::exists(marker().parent_path()));

    test::LogCapture log("update");
    offer("1.0.145", site_.base() + "/none.tgz", SHA);
    EXPECT_EQ(call({{"force", true}})["status"], "upgrading");
    EXPECT_FALSE(fs::exists(install_ / "etc" / ".rollback-pin"));
    EXPECT_EQ(log.messages().front(),
              "[tarnwick-agent] agent_update: force cleared rollback pin 1.0.140");
}

TEST_F(UpdateToolTest, ALiveMarkerRefusesASecondUpdate) {
    fs::create_directories(marker().parent_path());
    write_file(marker(), "");
    offer("1.0.146", site_.base() + "/r.tgz", SHA);
    EXPECT_EQ(call(), "Internal error: another update is already in progress");
    EXPECT_TRUE(fs::exists(marker()));
}

// An install folder that other accounts may change (every account may add to it, or a group of
// others may write in it) is refused before anything is taken or fetched, the answer naming
// the folder and what to do.
TEST_F(UpdateToolTest, AnInstallFolderOthersMayChangeIsRefused) {
    const struct {
        const char* what;
        fs::perms mode;
        bool group_of_others;
    } cases[] = {
        {"open to every account, sticky", fs::perms(01777), false},
        {"open to a group of others", fs::perms(0775), true},
    };
    offer("1.0.146", site_.base() + "/r.tgz", SHA);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::permissions(install_.path(), c.mode);
        ASSERT_EQ(::chown(install_.path().c_str(), 0, c.group_of_others ? 65534 : 0), 0);
        test::LogCapture log("update");
        const json reply = call();
        ASSERT_TRUE(reply.is_string()) << reply;
        const std::string text = reply.get<std::string>();
        EXPECT_TRUE(
            text.starts_with("Internal error: install folder " + install_.path().string() + ": "))
            << text;
        EXPECT_TRUE(
            text.ends_with("; the update is refused: make the folder the agent's own and "
                           "closed to other accounts, then update again"))
            << text;
        EXPECT_EQ(log.messages(),
                  std::vector<std::string>{"[tarnwick-agent] agent_update: " +
                                           text.substr(std::string("Internal error: ").size())});
        EXPECT_FALSE(fs::exists(marker()));
        EXPECT_EQ(site_.requests(), std::vector<std::string>{"/api/version"});
        site_.forget_requests();
    }
    fs::permissions(install_.path(), fs::perms(0755));
    ASSERT_EQ(::chown(install_.path().c_str(), 0, 0), 0);
}

TEST_F(UpdateToolTest, ADigestMismatchLeavesNothingBehind) {
    const auto [sha256, integrity] = tarball("tarnwick-agent" + std::string(platform::EXE_SUFFIX));
    offer("1.0.146", site_.base() + "/release.tgz", std::string(64, '0'),
          {{"/release.tgz", {{"file", "release.tgz"}}}});
    test::LogCapture log("update");
    const json reply = call();
    EXPECT_EQ(reply, json({{"status", "upgrading"},
                           {"current", "1.0.145"},
                           {"remote", "1.0.146"},
                           {"message",
                            "downloading + installing in the background — tarnwick-agent restarts "
                            "automatically, MCP reconnects in ~1 minute"}}));
    EXPECT_FALSE(fs::exists(install_ / "tarnwick-agent-update.tgz"));
    EXPECT_FALSE(fs::exists(install_ / ".tarnwick-update"));
    EXPECT_FALSE(fs::exists(marker()));
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(),
              "[tarnwick-agent] agent_update integrity check failed: sha256 mismatch: want " +
                  std::string(64, '0') + ", got " + sha256 + " — install skipped");
}

TEST_F(UpdateToolTest, ANewerRegistryReleaseWithoutTheExecutableIsCleanedUp) {
    // The executable at the wrong place: installing fails before any hand-over.
    const auto [sha256, integrity] = tarball("agent");
    json routes = json::object();
    routes["/npm/-/package/tarnwick-agent/dist-tags"] = {{"json", {{"latest", "1.0.150"}}}};
    routes["/npm/tarnwick-agent/1.0.150"] = {{"json", {{"dist", {{"integrity", integrity}}}}}};
    routes["/npm/tarnwick-agent/-/tarnwick-agent-1.0.150.tgz"] = {{"file", "release.tgz"}};
    offer("1.0.146", site_.base() + "/release.tgz", sha256, routes);
    test::LogCapture log("update");
    const json reply = call();
    EXPECT_EQ(reply["remote"], "1.0.150");
    const auto requests = site_.requests();
    EXPECT_EQ(requests.back(), "/npm/tarnwick-agent/-/tarnwick-agent-1.0.150.tgz");
    const auto lines = log.messages();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0],
              "[tarnwick-agent] agent_update: npm has 1.0.150 (site has 1.0.146) — "
              "updating from the registry");
    EXPECT_EQ(lines[1], "[tarnwick-agent] agent_update: tgz has no package/tarnwick-agent" +
                            std::string(platform::EXE_SUFFIX));
    for (const auto& path : staged_update_paths(install_.path())) EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(install_ / "tarnwick-agent-update.tgz"));
    EXPECT_FALSE(fs::exists(marker()));
}

TEST_F(UpdateToolTest, SecondNamesAtTheNamesItWritesAreReplacedNeverWrittenThrough) {
    // Root's own files elsewhere, each with a second name (hard link) at a name the update
    // writes: the tarball, the staged executable and the hand-over record.
    const std::string staged = "tarnwick-agent.new" + std::string(platform::EXE_SUFFIX);
    const std::vector<std::string> names = {"tarnwick-agent-update.tgz", staged,
                                            "logs/update-attempt.json"};
    TempDir elsewhere;
    std::vector<fs::path> theirs;
    for (const auto& name : names) {
        theirs.push_back(elsewhere / ("root-only-" + std::to_string(theirs.size())));
        write_file(theirs.back(), "root's own");
        fs::permissions(theirs.back(), fs::perms::owner_read | fs::perms::owner_write);
        fs::create_hard_link(theirs.back(), install_ / name);
    }
    const auto [sha256, integrity] = tarball("tarnwick-agent" + std::string(platform::EXE_SUFFIX));
    offer("1.0.146", site_.base() + "/release.tgz", sha256,
          {{"/release.tgz", {{"file", "release.tgz"}}}});
    test::LogCapture log("update");
    EXPECT_EQ(call()["status"], "upgrading");

    // The update reached its hand-over (the script itself stops at once: this install has no
    // configuration file).
    const auto attempt = read_update_attempt(install_ / "logs");
    ASSERT_TRUE(attempt) << ::testing::PrintToString(log.messages());
    EXPECT_EQ((*attempt)["to"], "1.0.146");
    EXPECT_EQ(test::read_file(install_ / staged), "#!/bin/sh\n");
    EXPECT_FALSE(fs::exists(install_ / "tarnwick-agent-update.tgz"));
    // The script ended with this process still running: the record says nothing was swapped.
    for (int i = 0; i < 500 && update_handover_ms(install_ / "logs"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(update_handover_ms(install_ / "logs"));
    for (const auto& file : theirs) {
        EXPECT_EQ(test::read_file(file), "root's own") << file;
        EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
                  fs::perms::owner_read | fs::perms::owner_write)
            << file;
        EXPECT_EQ(fs::hard_link_count(file), 1u) << file;
    }
}

// A swap script killed outright while the agent (here this process) still runs, before it
// could remove anything (it waits on its log, a FIFO no one reads): the agent, which watches it,
// removes the busy marker and marks the hand-over record as one that swapped nothing.
TEST_F(UpdateToolTest, AKilledSwapScriptLeavesNoMark) {
    const test::Fifo script_log(install_ / "logs" / "tarnwick-update.log");
    const auto [sha256, integrity] = tarball("tarnwick-agent" + std::string(platform::EXE_SUFFIX));
    offer("1.0.146", site_.base() + "/release.tgz", sha256,
          {{"/release.tgz", {{"file", "release.tgz"}}}});
    EXPECT_EQ(call()["status"], "upgrading");
    ASSERT_TRUE(update_handover_ms(install_ / "logs"));
    EXPECT_TRUE(fs::exists(marker()));

    // The script, found by its path among the arguments of the running processes.
    const std::string script = (install_ / "scripts" / "tarnwick-update.sh").string();
    std::vector<pid_t> scripts;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string args = test::read_file(entry.path() / "cmdline");
        if (args.find(std::string("\0") + script + '\0') != std::string::npos)
            scripts.push_back(std::stoi(name));
    }
    ASSERT_EQ(scripts.size(), 1u);
    ASSERT_EQ(::kill(scripts.front(), SIGKILL), 0);

    for (int i = 0; i < 500 && (fs::exists(marker()) || update_handover_ms(install_ / "logs")); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(marker())) << "the busy marker stayed";
    EXPECT_FALSE(update_handover_ms(install_ / "logs"));
    const auto attempt = read_update_attempt(install_ / "logs");
    ASSERT_TRUE(attempt);
    EXPECT_EQ((*attempt)["swapped"], false);
    EXPECT_EQ((*attempt)["to"], "1.0.146");
}

TEST_F(UpdateToolTest, AnUnusableRegistryIsOnlyAWarning) {
    offer("1.0.146", site_.base() + "/none.tgz", SHA);
    test::LogCapture log("update");
    EXPECT_EQ(call()["remote"], "1.0.146");
    const auto lines = log.messages();
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.front().starts_with(
        "[tarnwick-agent] agent_update: npm channel unusable (bad npm dist-tags response: "))
        << lines.front();
}

}  // namespace
}  // namespace tarnwick::update
