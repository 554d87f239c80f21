// What the agent's browser helpers leave where another account could reach it, against the
// agent as released and started under the mask 000: after the Playwright server, the bridge's
// stdio child and a browser script drove their browsers, the account "nobody" can list, read
// or connect to nothing they made (their browsers' control sockets among it), in their private
// temporary folder, the agent's temporary folder, the evidence folder, the home folder or the
// shared /tmp/pw-* folders; nothing at all lands in a runtime folder of another account that
// the agent inherited; and what helpers of an earlier run left behind is gone at start. With a
// data folder too deep for the paths of browsers' sockets, whatever nobody made first in the
// temporary folder (a folder, a link or a file at the stand-in's name older builds used, and a
// crowd of guesses at fresh names) changes nothing: the browser tools work, their sockets in a
// private stand-in folder of the agent's own, and what nobody made is left as it is. The
// stand-in and the terminal's spill folder, removed while the agent runs and their names then
// taken by nobody, are made anew under new names (scripts, a stop and start of the server and
// spill files work), and a graceful stop leaves neither behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <future>
#include <set>
#include <thread>
#include <tuple>

#include <fmt/format.h>

#include "plugins/playwright/gate.h"
#include "remote/tunnel_cloudflared.h"
#include "support/agent_calls.h"
#include "support/fake_http.h"
#include "support/other_account.h"
#include "support/release_browser.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The unix sockets below `root`, links not followed.
std::vector<fs::path> sockets_below(const fs::path& root) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto status = it->symlink_status(ec);
        if (!ec && status.type() == fs::file_type::socket) found.push_back(it->path());
    }
    return found;
}

// Whether the account `uid` can connect to the unix socket at `path`.
bool connects_as(uid_t uid, const fs::path& path) {
    const std::string name = path.string();
    sockaddr_un address{};
    if (name.size() >= sizeof address.sun_path) return false;
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    return test::output_as(uid, 5s, [&](int out) {
               const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
               if (s >= 0 &&
                   ::connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
                   test::other_account_detail::put(out, "+", 1);
           }) == "+";
}

// A unix socket file that nothing listens on any more, as a helper that was killed leaves it.
void leave_socket(const fs::path& path) {
    sockaddr_un address{};
    const std::string name = path.string();
    ASSERT_LT(name.size(), sizeof address.sun_path);
    address.sun_family = AF_UNIX;
    std::copy(name.begin(), name.end(), address.sun_path);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    EXPECT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::close(s);
}

// The shared folders Playwright makes for its sockets when no private one is given.
std::vector<fs::path> shared_playwright_folders() {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it("/tmp", ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with("pw-")) found.push_back(it->path());
    return found;
}

class HelperFiles : public test::ReleaseBrowserTest {
  protected:
    void SetUp() override {
        test::ReleaseBrowserTest::SetUp();
        // A session's runtime folder that the agent inherited from another account, as a
        // user's is passed on to an administrator: that account may replace what is in it.
        fs::create_directories(runtime_folder());
        ASSERT_EQ(::chown(runtime_folder().c_str(), test::NOBODY_UID, test::NOBODY_UID), 0);
        ::chmod(runtime_folder().c_str(), 0700);
        agent_.set_env("XDG_RUNTIME_DIR", runtime_folder().string());
        // The agent inherits this mask: users who have it open everything they make.
        user_mask_ = ::umask(0);
    }
    void TearDown() override { ::umask(user_mask_); }

    // Outside the install folder, whose entries another account may not own.
    fs::path runtime_folder() const { return elsewhere_ / "runtime"; }

    // What "nobody" can list, read or connect to among what the helpers made (but the folders
    // the test made for the agent, and whatever was in the shared folders before).
    std::vector<std::string> usable_by_nobody() const {
        std::vector<fs::path> roots = {agent_.dir() / "helper-tmp", agent_.dir() / "tmp",
                                       agent_.dir() / "pwout", agent_.dir() / "home"};
        for (const auto& shared : shared_playwright_folders()) roots.push_back(shared);
        const std::set<std::string> made_by_test = {(agent_.dir() / "tmp").string() + "/",
                                                    (agent_.dir() / "home").string() + "/"};
        std::vector<std::string> usable;
        for (const auto& root : roots) {
            for (auto& path : test::readable_as(test::NOBODY_UID, root))
                if (!made_by_test.contains(path) && !before_.contains(path))
                    usable.push_back("readable " + path);
            for (const auto& socket : sockets_below(root))
                if (!before_.contains(socket.string()) && connects_as(test::NOBODY_UID, socket))
                    usable.push_back("connects " + socket.string());
        }
        return usable;
    }

    // Everything nobody could use in the shared folders before the agent started.
    void remember_shared_folders() {
        for (const auto& shared : shared_playwright_folders()) {
            for (auto& path : test::readable_as(test::NOBODY_UID, shared)) before_.insert(path);
            for (const auto& socket : sockets_below(shared)) before_.insert(socket.string());
        }
    }

    // The sockets of the running helpers' browsers, wherever they are.
    std::vector<fs::path> helper_sockets() const {
        std::vector<fs::path> all;
        for (const fs::path& root :
             {agent_.dir() / "helper-tmp", agent_.dir() / "tmp", runtime_folder()})
            for (auto& socket : sockets_below(root)) all.push_back(socket);
        for (const auto& shared : shared_playwright_folders())
            for (auto& socket : sockets_below(shared))
                if (!before_.contains(socket.string())) all.push_back(socket);
        return all;
    }

    mode_t user_mask_ = 022;
    test::TempDir elsewhere_;
    std::set<std::string> before_;
};

TEST_F(HelperFiles, AnotherAccountUsesNothingTheBrowserHelpersMade) {
    // Made under the open mask: outside the install folder, where nothing may be open to all.
    test::FakeHttp site(elsewhere_ / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Helpers</title>"}}}});
    // What helpers of an earlier run left in their temporary folder.
    const fs::path earlier = agent_.dir() / "helper-tmp" / "pw-0123abcd" / "browser";
    fs::create_directories(earlier);
    leave_socket(earlier / "0123456789abcd.sock");
    test::write_file(agent_.dir() / "helper-tmp" / "leftover.txt", "from an earlier run");
    const fs::path outside = elsewhere_ / "outside";
    fs::create_directories(outside);
    test::write_file(outside / "kept.txt", "not the helpers'");
    fs::create_directory_symlink(outside, agent_.dir() / "helper-tmp" / "link");
    remember_shared_folders();

    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    // The running server's hop is this run's own.
    std::vector<std::string> left;
    int hops = 0;
    for (const auto& entry : fs::directory_iterator(agent_.dir() / "helper-tmp")) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(PLAYWRIGHT_GATE_HOP_PREFIX) && entry.is_socket())
            ++hops;
        else
            left.push_back(name);
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "what an earlier run left is gone at start";
    EXPECT_EQ(hops, 1);
    EXPECT_EQ(test::read_file(outside / "kept.txt"), "not the helpers'") << "links not followed";

    const std::string url = site.base() + "/";
    // The bridge's stdio child and its browser, still running.
    EXPECT_EQ(test::visit_by_bridge(agent_, json::object(), url), "");
    EXPECT_FALSE(helper_sockets().empty()) << "the stdio child's browser has a control socket";
    EXPECT_EQ(usable_by_nobody(), std::vector<std::string>{});

    // The server's browser, still running (the bridge's session to it stays), and a script's.
    EXPECT_EQ(test::visit_by_bridge(agent_, {{"transport", "http"}}, url), "");
    EXPECT_EQ(test::visit_by_script(agent_, url), "");
    EXPECT_FALSE(helper_sockets().empty()) << "the server's browser has a control socket";
    EXPECT_EQ(usable_by_nobody(), std::vector<std::string>{});
    EXPECT_TRUE(fs::is_empty(runtime_folder())) << "nothing of the helpers' in another's folder";
}

// The agent with a data folder too deep for the paths of browsers' sockets, in a short
// temporary folder that every account may write, as /tmp.
class HelperStandIn : public test::ReleaseBrowserTest {
  protected:
    void SetUp() override {
        test::ReleaseBrowserTest::SetUp();
        char name[] = "/tmp/tw-XXXXXX";
        ASSERT_NE(::mkdtemp(name), nullptr);
        tmp_ = name;
        ::chmod(tmp_.c_str(), 01777);
        agent_.set_env("TMPDIR", tmp_.string());
        fs::create_directories(data());
        test::write_file(
            agent_.dir() / "no-registry",
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Tarnwick\\Agent\n    DataDir    REG_SZ    " +
                data().string() + "\n");
    }
    void TearDown() override {
        std::error_code ignored;
        if (!tmp_.empty()) fs::remove_all(tmp_, ignored);
    }

    fs::path data() const { return agent_.dir() / std::string(60, 'd'); }
    // The name older builds gave the helpers' stand-in folder.
    fs::path old_stand_in() const {
        return tmp_ /
               ("tarnwick-helpers-" + sha256_hex((data() / "helper-tmp").string()).substr(0, 16));
    }
    // Everything below the temporary folder.
    std::set<std::string> entries() const {
        std::set<std::string> names;
        std::error_code ec;
        for (fs::recursive_directory_iterator it(tmp_, ec), end; !ec && it != end; it.increment(ec))
            names.insert(it->path().string());
        return names;
    }

    fs::path tmp_;
};

TEST_F(HelperStandIn, NamesAnotherAccountTookFirstChangeNothing) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Stand-in</title>"}}}});
    const std::string url = site.base() + "/";
    struct Case {
        const char* name;
        // As nobody, with only system calls: takes the name `taken`; false when that failed.
        std::function<bool(const fs::path& taken, const fs::path& elsewhere)> take;
    };
    const Case cases[] = {
        {"a folder",
         [](const fs::path& taken, const fs::path&) {
             return ::mkdir(taken.c_str(), 0777) == 0 && ::chmod(taken.c_str(), 0777) == 0;
         }},
        {"a link to a folder",
         [](const fs::path& taken, const fs::path& elsewhere) {
             return ::mkdir(elsewhere.c_str(), 0777) == 0 &&
                    ::chmod(elsewhere.c_str(), 0777) == 0 &&
                    ::symlink(elsewhere.c_str(), taken.c_str()) == 0;
         }},
        {"a file",
         [](const fs::path& taken, const fs::path&) {
             const int fd = ::open(taken.c_str(), O_CREAT | O_EXCL | O_WRONLY, 0666);
             return fd >= 0 && ::close(fd) == 0;
         }},
    };
    const fs::path taken = old_stand_in();
    const fs::path elsewhere = tmp_ / "elsewhere";
    std::vector<std::string> guesses;
    for (int i = 0; i < 300; ++i)
        guesses.push_back((tmp_ / fmt::format("tarnwick-helpers-{:016x}", i * 7919)).string());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ignored;
        for (const auto& entry : fs::directory_iterator(tmp_)) fs::remove_all(entry, ignored);
        ASSERT_EQ(test::output_as(test::NOBODY_UID, 20s,
                                  [&](int out) {
                                      if (!c.take(taken, elsewhere)) return;
                                      for (const auto& guess : guesses)
                                          if (::mkdir(guess.c_str(), 0777) != 0) return;
                                      test::other_account_detail::put(out, "+", 1);
                                  }),
                  "+");
        const std::set<std::string> before = entries();

        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output(
            R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
            << agent_.output();
        // The bridge's stdio child's browser, the server's, and a script's.
        EXPECT_EQ(test::visit_by_bridge(agent_, json::object(), url), "");
        EXPECT_EQ(test::visit_by_bridge(agent_, {{"transport", "http"}}, url), "");
        EXPECT_EQ(test::visit_by_script(agent_, url), "");
        // Their sockets are in one private folder of the agent's own in the temporary folder.
        const std::vector<fs::path> sockets = sockets_below(tmp_);
        ASSERT_FALSE(sockets.empty()) << "no browser socket in the temporary folder";
        fs::path own = sockets.front();
        while (own.parent_path() != tmp_) own = own.parent_path();
        EXPECT_NE(own, taken);
        struct stat st {};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        for (const auto& socket : sockets)
            EXPECT_TRUE(socket.string().starts_with(own.string() + "/")) << socket;
        // What nobody made is as it was; whatever is new lies in private folders of the
        // agent's own (the stand-in, the terminal's spill folder).
        std::set<std::string> gone = before;
        for (const auto& name : entries()) {
            if (gone.erase(name) > 0) continue;
            fs::path top = name;
            while (top.parent_path() != tmp_) top = top.parent_path();
            struct stat top_st {};
            ASSERT_EQ(::lstat(top.c_str(), &top_st), 0) << top;
            EXPECT_TRUE(S_ISDIR(top_st.st_mode) && top_st.st_uid == 0 &&
                        (top_st.st_mode & 07777) == 0700)
                << name;
        }
        EXPECT_EQ(gone, std::set<std::string>{}) << "what nobody made went";
        agent_.stop();
    }
}

// The one entry of `folder` whose name starts with `prefix`; empty unless there is exactly one.
fs::path only_entry_named(const fs::path& folder, const std::string& prefix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename().string().starts_with(prefix)) found.push_back(entry.path());
    return found.size() == 1 ? found.front() : fs::path();
}

// A folder of the agent's own that no other account may use.
void expect_private_folder(const fs::path& folder) {
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0) << folder;
    EXPECT_TRUE(S_ISDIR(st.st_mode) && st.st_uid == 0 && (st.st_mode & 07777) == 0700) << folder;
}

TEST_F(HelperStandIn, FreshFoldersGoneAtRunTimeAreMadeAnewUnderNewNamesAndGoAtAGracefulStop) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Renewed</title>"}}}});
    // A 1 MiB terminal buffer, which the command below outgrows.
    test::write_file(agent_.config(), test::portable_config(agent_.port(), test::AGENT_TOKEN,
                                                            "terminal:\n  buffer_mb: 1\n"));
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    const fs::path stand_in = only_entry_named(tmp_, "tarnwick-helpers-");
    const fs::path spill = only_entry_named(tmp_, "tarnwick-spill-");
    ASSERT_FALSE(stand_in.empty() || spill.empty()) << "the start made both";

    // A temporary-files cleaner removes both; another account then takes their names.
    fs::remove_all(stand_in);
    fs::remove_all(spill);
    ASSERT_EQ(test::output_as(test::NOBODY_UID, 10s,
                              [&](int out) {
                                  for (const fs::path& taken : {stand_in, spill})
                                      if (::mkdir(taken.c_str(), 0777) != 0 ||
                                          ::chmod(taken.c_str(), 0777) != 0)
                                          return;
                                  test::other_account_detail::put(out, "+", 1);
                              }),
              "+");

    const std::string url = site.base() + "/";
    EXPECT_EQ(test::visit_by_script(agent_, url), "");
    EXPECT_EQ(test::agent_api(agent_, "POST", "/api/plugins/playwright/stop").second,
              json({{"ok", true}, {"status", "stopped"}}));
    EXPECT_EQ(test::agent_api(agent_, "POST", "/api/plugins/playwright/start").second,
              json({{"ok", true}, {"port", 9229}, {"status", "started"}}))
        << agent_.output();
    EXPECT_EQ(test::visit_by_bridge(agent_, {{"transport", "http"}}, url), "");
    const std::string session = test::open_terminal_session(agent_);
    const json back = test::run_then_read_from_start(agent_, session, "seq 1 200000");
    // The newest mebibyte comes back whole, its head from a spill file.
    EXPECT_EQ(back.value("start", 0u) + 1'048'576u, back.value("end", 0u))
        << back.dump().substr(0, 300);
    ASSERT_TRUE(back.contains("spill")) << back.dump().substr(0, 300);

    // New folders under new names, each of the agent's own and named in its record.
    const fs::path new_spill = fs::path(back["spill"].get<std::string>()).parent_path();
    const std::vector<fs::path> sockets = sockets_below(tmp_);
    ASSERT_FALSE(sockets.empty()) << "no browser socket in the temporary folder";
    fs::path new_stand_in = sockets.front();
    while (new_stand_in.parent_path() != tmp_) new_stand_in = new_stand_in.parent_path();
    for (const auto& [made, old, record] :
         {std::tuple{new_stand_in, stand_in, data() / "helper-tmp.stand-in.json"},
          std::tuple{new_spill, spill, data() / "spill-folders.json"}}) {
        SCOPED_TRACE(old.filename().string());
        EXPECT_EQ(made.parent_path(), tmp_);
        EXPECT_NE(made, old);
        expect_private_folder(made);
        const std::string recorded = test::read_file(record);
        EXPECT_NE(recorded.find(json(made.string()).dump()), std::string::npos) << recorded;
        EXPECT_EQ(recorded.find(json(old.string()).dump()), std::string::npos) << recorded;
    }

    // A graceful stop leaves no folder of the agent's behind; what the other account made
    // stays as it is.
    agent_.signal(SIGTERM);
    EXPECT_EQ(agent_.wait(30s), std::optional<int>(0)) << agent_.output();
    std::set<fs::path> left;
    for (const auto& entry : fs::directory_iterator(tmp_)) left.insert(entry.path());
    EXPECT_EQ(left, (std::set<fs::path>{stand_in, spill}));
    for (const fs::path& taken : {stand_in, spill}) {
        struct stat st {};
        ASSERT_EQ(::lstat(taken.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, test::NOBODY_UID);
        EXPECT_TRUE(fs::is_empty(taken)) << taken;
    }
}

// A browser script that opens `url`, leaves a mark named with its run's id in the evidence
// folder and then waits with its browser open, far longer than the test.
std::string waiting_script(const std::string& url) {
    return "const { acquireBrowser } = require(process.env.TARNWICK_BROWSER_HELPER);\n"
           "const fs = require('fs');\n"
           "const path = require('path');\n"
           "(async () => {\n"
           "  const { page, close } = await acquireBrowser();\n"
           "  await page.goto(" +
           json(url).dump() +
           ", { waitUntil: 'domcontentloaded' });\n"
           "  fs.writeFileSync(path.join(process.env.TARNWICK_PW_OUT, 'waiting-' + "
           "process.env.TARNWICK_RUN_ID), '');\n"
           "  await new Promise((resolve) => setTimeout(resolve, 90000));\n"
           "  await close();\n"
           "})().catch((e) => { console.error('FATAL', e); process.exit(1); });\n";
}

// Whether a file whose name starts with `prefix` is in `folder`.
bool has_entry_named(const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().filename().string().starts_with(prefix)) return true;
    return false;
}

// What lies below `root` that does not belong to `uid`, links not followed.
std::vector<std::string> not_owned_by(const fs::path& root, uid_t uid) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        struct stat st {};
        if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid != uid)
            found.push_back(it->path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

TEST_F(HelperStandIn, RunningHelpersOfALostStandInStopAndRunAgainWithANewOne) {
    test::FakeHttp site(agent_.dir() / "site");
    ASSERT_TRUE(site.started());
    site.set_scenario({{"GET /", {{"status", 200}, {"text", "<title>Lost</title>"}}}});
    const std::string url = site.base() + "/";
    agent_.start();
    ASSERT_TRUE(
        agent_.wait_for_output(R"(playwright auto-start: {"port":9229,"status":"started"})", 40s))
        << agent_.output();
    const fs::path stand_in = only_entry_named(tmp_, "tarnwick-helpers-");
    ASSERT_FALSE(stand_in.empty());
    // A script's browser waits, and the bridge's browser child and its browser run.
    auto script = std::async(std::launch::async, [&] {
        return test::tool_calls(
            agent_,
            json::array({json::array({"browser_run_script",
                                      {{"script", waiting_script(url)}, {"timeout_secs", 120}}})}));
    });
    EXPECT_EQ(test::visit_by_bridge(agent_, json::object(), url), "");
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!has_entry_named(data() / "pwout", "waiting-") &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(has_entry_named(data() / "pwout", "waiting-")) << agent_.output();

    // A temporary-files cleaner removes the stand-in; another account then makes its name.
    fs::remove_all(stand_in);
    ASSERT_EQ(test::output_as(test::NOBODY_UID, 10s,
                              [&](int out) {
                                  if (::mkdir(stand_in.c_str(), 0777) == 0 &&
                                      ::chmod(stand_in.c_str(), 0777) == 0)
                                      test::other_account_detail::put(out, "+", 1);
                              }),
              "+");

    // The script is ended within a few seconds, and says why.
    ASSERT_EQ(script.wait_for(30s), std::future_status::ready) << "the script ran on";
    const json answers = script.get().value("answers", json::array());
    ASSERT_EQ(answers.size(), 1u);
    const json ran = answers[0].value("text", json());
    ASSERT_TRUE(ran.is_object()) << answers.dump();
    EXPECT_TRUE(ran["exit_code"].is_null()) << ran.dump();
    EXPECT_NE(ran.value("stderr", "").find("was lost"), std::string::npos) << ran.dump();
    // Until the look that found the loss, the browsers that ran may still have written below
    // the name (a browser makes its profile's folders again as it writes); from then on,
    // nothing more may come.
    const std::vector<std::string> before_the_stop = not_owned_by(stand_in, test::NOBODY_UID);

    // The bridge's child and the server run again, each with a new folder, and drive their
    // browsers afresh.
    const auto steps = test::run_bridge_steps(
        agent_,
        json::array({test::bridge_step("mcp_client_call", {{"tool", "browser_close"}}),
                     test::bridge_step("mcp_client_call", {{"tool", "browser_navigate"},
                                                           {"arguments", {{"url", url}}}}),
                     test::bridge_step("mcp_client_call", {{"tool", "browser_snapshot"}})}));
    ASSERT_EQ(steps.size(), 3u);
    for (const auto& step : steps)
        EXPECT_EQ(test::bridge_reply(step).value("ok", false), true) << json(steps).dump();
    EXPECT_EQ(test::visit_by_bridge(agent_, {{"transport", "http"}}, url), "");

    // Nothing more of the owner's is in the folder the other account made; the browsers'
    // sockets are in a new private folder of the agent's own.
    EXPECT_EQ(not_owned_by(stand_in, test::NOBODY_UID), before_the_stop);
    const std::vector<fs::path> sockets = sockets_below(tmp_);
    ASSERT_FALSE(sockets.empty()) << "no browser socket in the temporary folder";
    fs::path renewed = sockets.front();
    while (renewed.parent_path() != tmp_) renewed = renewed.parent_path();
    EXPECT_NE(renewed, stand_in);
    expect_private_folder(renewed);
    for (const auto& socket : sockets)
        EXPECT_TRUE(socket.string().starts_with(renewed.string() + "/")) << socket;
    EXPECT_EQ(test::count_of(agent_.output(), "browser server: started again"), 1u)
        << agent_.output();
    EXPECT_EQ(test::count_of(agent_.output(), "the browser child was started again"), 1u)
        << agent_.output();
}

}  // namespace
}  // namespace tarnwick
