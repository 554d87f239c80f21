// The file-transfer tools over MCP as a client meets them: terminal_sftp and its alias
// against a real OpenSSH server, and system_file_download against a local HTTP server (also
// onto FIFOs, device nodes, link loops, other users' and hard-linked files, and from
// international host names in the released agent, which sets no locale).
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "support/agent_install.h"
#include "support/http_files.h"
#include "support/node_peer.h"
#include "support/node_stat.h"
#include "support/sshd.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class FileTransferOverMcp : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
        agent_.start();
        ASSERT_TRUE(agent_.wait_for_output("Server started.")) << agent_.output();
    }

    /// The answers of `calls` ([[name, args], ...]), made in order by one client.
    json run(const json& calls) {
        const std::string output =
            test::run_node_script("tool_calls.mjs", {agent_.url(), test::AGENT_TOKEN, calls.dump()},
                                  std::chrono::seconds(120));
        json out = test::last_json_line(output);
        EXPECT_TRUE(out.is_object()) << output;
        EXPECT_FALSE(out.contains("fatal")) << out.dump(2);
        tools_ = out.value("tools", json::array());
        return out.value("answers", json::array());
    }

    test::AgentInstall agent_;
    json tools_;
};

TEST_F(FileTransferOverMcp, SftpOperationsUnderBothNames) {
    TARNWICK_REQUIRE_SSHD();
    test::Sshd sshd("Subsystem sftp internal-sftp");
    test::TempDir remote_dir;
    const std::string remote = remote_dir.path().string();
    const std::string local = (agent_.dir() / "got" / "x.txt").string();
    const json connection = {{"host", "127.0.0.1"},
                             {"user", "root"},
                             {"port", sshd.port()},
                             {"key_path", sshd.client_key().string()}};
    auto with = [&](json extra) {
        json args = connection;
        args.update(extra);
        return args;
    };
    const json answers = run(json::array({
        {"terminal_sftp",
         with({{"op", "upload"}, {"remote_path", remote + "/x.txt"}, {"data", "aGVsbG8="}})},
        {"sftp", with({{"op", "list"}, {"remote_path", remote}})},
        {"terminal_sftp",
         with({{"op", "download"}, {"remote_path", remote + "/x.txt"}, {"local_path", local}})},
        {"sftp", with({{"op", "mkdir"}, {"remote_path", remote + "/d"}})},
        {"sftp", with({{"op", "delete"}, {"remote_path", remote + "/x.txt"}})},
        {"terminal_sftp", with({{"op", "list"}, {"remote_path", remote}, {"port", 70000}})},
    }));
    ASSERT_EQ(answers.size(), 6u);
    EXPECT_EQ(answers[0]["text"],
              (json{{"remote_path", remote + "/x.txt"}, {"uploaded_bytes", 5}}));
    EXPECT_EQ(
        answers[1]["text"],
        (json{{"entries", json::array({{{"is_dir", false}, {"name", "x.txt"}, {"size", 5}}})}}));
    EXPECT_EQ(answers[2]["text"], (json{{"downloaded_bytes", 5}, {"local_path", local}}));
    EXPECT_EQ(test::read_file(local), "hello");
    EXPECT_EQ(answers[3]["text"], (json{{"created", remote + "/d"}}));
    EXPECT_TRUE(fs::is_directory(remote_dir.path() / "d"));
    EXPECT_EQ(answers[4]["text"], (json{{"deleted", remote + "/x.txt"}}));
    EXPECT_FALSE(fs::exists(remote_dir.path() / "x.txt"));
    EXPECT_EQ(answers[5],
              (json{{"isError", true},
                    {"text", "Invalid parameters: port must be 1..=65535 (got 70000)"}}));

    // The tool and its alias close the terminal plugin's list.
    const auto at = std::find(tools_.begin(), tools_.end(), "secret_delete");
    ASSERT_NE(at, tools_.end());
    ASSERT_LT(at + 2, tools_.end());
    EXPECT_EQ(*(at + 1), "terminal_sftp");
    EXPECT_EQ(*(at + 2), "sftp");
}

TEST_F(FileTransferOverMcp, UrlDownloadsLandWholeOrNotAtAll) {
    TARNWICK_REQUIRE_PYTHON3();
    test::TempDir served;
    test::write_file(served / "f", "file bytes");
    for (auto [name, size] : {std::pair{"exact.bin", 104857600ull}, {"over.bin", 104857601ull}}) {
        test::write_file(served / name, "");
        fs::resize_file(served / name, size);
    }
    test::HttpFiles http(served.path());
    ASSERT_NE(http.port(), 0) << "the HTTP server did not start";
    const std::string port = std::to_string(http.port());
    const fs::path out = agent_.dir() / "out";
    auto get = [&](const std::string& url, const fs::path& path) {
        return json::array({"system_file_download", {{"url", url}, {"path", path.string()}}});
    };
    const json answers = run(json::array({
        get(http.url("/f"), "fw/image.bin"),
        get("http://127.0.0.1:" + port + "/f", out / "ip4"),
        get("http://2130706433:" + port + "/f", out / "ip4-number"),
        get("http://[::1]:" + port + "/f", out / "ip6"),
        get(http.url("/redirect?to=http://127.0.0.1:" + port + "/f"), out / "via-redirect"),
        get(http.url("/missing"), out / "missing"),
        get(http.url("/over.bin"), out / "over.bin"),
        get(http.url("/exact.bin"), out / "exact.bin"),
        get(http.url("/cut"), out / "cut"),
        get(http.url("/empty"), out / "empty"),
        get(http.url("/chain/10"), out / "chain10"),
        get(http.url("/chain/11"), out / "chain11"),
        get("HTTPS://localhost/f", out / "caps"),
        json::array({"system_file_download", {{"url", "ftp://x/f"}}}),
        // A fullwidth digit, ideographic full stops, a percent-encoded digit: all 127.0.0.1.
        get("http://127.0.0.\uFF11:" + port + "/f", out / "fullwidth"),
        get("http://127\u30020\u30020\u30021:" + port + "/f", out / "ideographic"),
        get("http://127.0.0.%31:" + port + "/f", out / "percent"),
    }));
    ASSERT_EQ(answers.size(), 17u);
    const auto ok = [](const fs::path& path, std::uint64_t bytes) {
        return json{{"isError", false},
                    {"text", {{"bytes", bytes}, {"ok", true}, {"path", path.string()}}}};
    };
    const auto refused = [](const std::string& error) {
        return json{{"isError", false}, {"text", {{"error", error}, {"ok", false}}}};
    };
    const fs::path relative = agent_.dir() / "downloads" / "fw" / "image.bin";
    EXPECT_EQ(answers[0], ok(relative, 10));
    EXPECT_EQ(test::read_file(relative), "file bytes");
    for (int i : {1, 2, 3, 4, 14, 15, 16})
        EXPECT_EQ(answers[i], refused("IP-based URLs are blocked (SSRF protection)")) << i;
    EXPECT_FALSE(fs::exists(out / "via-redirect"));
    EXPECT_EQ(answers[5], refused("upstream returned 404 Not Found"));
    EXPECT_TRUE(fs::is_directory(out)) << "the folders come before the request";
    EXPECT_EQ(answers[6], refused("file too large (>104857600 bytes)"));
    EXPECT_EQ(answers[7], ok(out / "exact.bin", 104857600));
    EXPECT_EQ(fs::file_size(out / "exact.bin"), 104857600u);
    EXPECT_TRUE(answers[8]["text"]["error"].get<std::string>().starts_with("read chunk: "))
        << answers[8];
    EXPECT_EQ(answers[9], ok(out / "empty", 0));
    EXPECT_EQ(answers[10], ok(out / "chain10", 12));
    EXPECT_TRUE(answers[11]["text"]["error"].get<std::string>().starts_with(
        "download failed: too many redirects"))
        << answers[11];
    EXPECT_EQ(answers[12], refused("url must start with http:// or https://"));
    EXPECT_EQ(answers[13], (json{{"isError", true},
                                 {"text", "Invalid parameters: missing required field: path"}}));

    for (const auto& entry : fs::recursive_directory_iterator(agent_.dir() / "out"))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos)
            << entry.path();
    for (const char* name : {"ip4", "missing", "over.bin", "cut", "chain11"})
        EXPECT_FALSE(fs::exists(out / name)) << name;

    // The download tool sits among the system tools, after the terminal's and before the runs'.
    const auto download = std::find(tools_.begin(), tools_.end(), "system_file_download");
    const auto runs = std::find(tools_.begin(), tools_.end(), "run_begin");
    ASSERT_NE(download, tools_.end());
    EXPECT_LT(download, runs);
    EXPECT_GT(download, std::find(tools_.begin(), tools_.end(), "sftp"));
}

TEST(UrlDownloadHosts, InternationalNamesDownloadAndJoinersHideNoAddress) {
    TARNWICK_REQUIRE_PYTHON3();
    ASSERT_TRUE(test::node_peers_installed()) << "node peers missing: run scripts/setup.sh";
    test::TempDir served;
    test::write_file(served / "f", "file bytes");
    test::HttpFiles http(served.path());
    ASSERT_NE(http.port(), 0) << "the HTTP server did not start";
    const std::string port = std::to_string(http.port());
    const std::string blocked = "IP-based URLs are blocked (SSRF protection)";
    const struct {
        std::string url;
        const char* file;
        bool lands;
    } cases[] = {
        {"http://\uFF4C\uFF4F\uFF43\uFF41\uFF4C\uFF48\uFF4F\uFF53\uFF54:" + port + "/f",
         "fullwidth", true},
        {"http://loc\u200Dalhost:" + port + "/f", "joined", true},
        {"http://127.0.0.1\u200C:" + port + "/f", "ip-non-joiner", false},
        {"http://127.0.0.\u200D1:" + port + "/f", "ip-joiner", false},
    };
    // The same answers whatever locale the agent's environment names.
    for (const char* locale : {"C", "C.UTF-8"}) {
        SCOPED_TRACE(locale);
        test::AgentInstall agent(test::RELEASE_AGENT);
        agent.set_env("LC_ALL", locale);
        agent.start();
        ASSERT_TRUE(agent.wait_for_output("Server started.")) << agent.output();
        const fs::path out = agent.dir() / "out";
        json calls = json::array();
        for (const auto& c : cases) {
            calls.push_back(json::array(
                {"system_file_download", {{"url", c.url}, {"path", (out / c.file).string()}}}));
        }
        const std::string output =
            test::run_node_script("tool_calls.mjs", {agent.url(), test::AGENT_TOKEN, calls.dump()},
                                  std::chrono::seconds(120));
        const json answers = test::last_json_line(output).value("answers", json::array());
        ASSERT_EQ(answers.size(), std::size(cases)) << output;
        for (std::size_t i = 0; i < std::size(cases); ++i) {
            SCOPED_TRACE(cases[i].url);
            const json text =
                cases[i].lands
                    ? json{{"bytes", 10}, {"ok", true}, {"path", (out / cases[i].file).string()}}
                    : json{{"error", blocked}, {"ok", false}};
            EXPECT_EQ(answers[i], (json{{"isError", false}, {"text", text}}));
            EXPECT_EQ(fs::exists(out / cases[i].file), cases[i].lands);
        }
    }
}

TEST_F(FileTransferOverMcp, UrlDownloadsReplaceOnlyRegularFilesAndKeepTheirOwner) {
    TARNWICK_REQUIRE_PYTHON3();
    if (::geteuid() != 0) GTEST_SKIP() << "device nodes and other users' files need root";
    test::TempDir served;
    test::write_file(served / "f", "file bytes");
    test::HttpFiles http(served.path());
    ASSERT_NE(http.port(), 0) << "the HTTP server did not start";
    test::TempDir work;
    const fs::path fifo = work / "stuck";
    const fs::path device = work / "nulldev";
    const fs::path loop = work / "loop";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    ASSERT_EQ(::mknod(device.c_str(), S_IFCHR | 0666, ::makedev(1, 3)), 0);
    fs::create_symlink(work / "loop-b", loop);
    fs::create_symlink(loop, work / "loop-b");
    test::write_file(work / "theirs", "their old content");
    ASSERT_EQ(::chown((work / "theirs").c_str(), 12345, 12345), 0);
    ASSERT_EQ(::chmod((work / "theirs").c_str(), 0640), 0);
    test::write_file(work / "linked", "old");
    fs::create_hard_link(work / "linked", work / "linked-too");
    const ino_t linked_inode = test::lstat_of(work / "linked").st_ino;
    test::write_file(work / "theirs.part", "the user's own .part file");

    auto get = [&](const fs::path& path) {
        return json::array({"system_file_download", {{"url", http.url("/f")}, {"path", path}}});
    };
    const json answers = run(json::array(
        {get(fifo), get(device), get(loop), get(work / "theirs"), get(work / "linked")}));
    ASSERT_EQ(answers.size(), 5u);
    const auto refused = [](const std::string& error) {
        return json{{"isError", false}, {"text", {{"error", error}, {"ok", false}}}};
    };
    EXPECT_EQ(answers[0],
              refused("open " + fifo.string() + ": not a regular file: a FIFO (named pipe)"));
    EXPECT_EQ(answers[1],
              refused("open " + device.string() + ": not a regular file: a character device"));
    EXPECT_TRUE(answers[2]["text"]["error"].get<std::string>().starts_with(
        "open " + loop.string() + ": Too many levels of symbolic links"))
        << answers[2];
    for (int i : {3, 4}) EXPECT_EQ(answers[i]["text"]["bytes"], 10) << answers[i];

    EXPECT_TRUE(S_ISFIFO(test::lstat_of(fifo).st_mode));
    EXPECT_TRUE(S_ISCHR(test::lstat_of(device).st_mode));
    EXPECT_EQ(test::lstat_of(device).st_rdev, ::makedev(1, 3));
    EXPECT_TRUE(S_ISLNK(test::lstat_of(loop).st_mode));
    const struct stat theirs = test::lstat_of(work / "theirs");
    EXPECT_EQ(test::read_file(work / "theirs"), "file bytes");
    EXPECT_EQ(theirs.st_uid, 12345u);
    EXPECT_EQ(theirs.st_gid, 12345u);
    EXPECT_EQ(theirs.st_mode & 07777, 0640u);
    EXPECT_EQ(test::read_file(work / "theirs.part"), "the user's own .part file");
    const struct stat linked = test::lstat_of(work / "linked");
    EXPECT_EQ(linked.st_ino, linked_inode);
    EXPECT_EQ(linked.st_nlink, 2u);
    EXPECT_EQ(test::read_file(work / "linked-too"), "file bytes");
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(work.path()))
        names.insert(entry.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"stuck", "nulldev", "loop", "loop-b", "theirs",
                                            "theirs.part", "linked", "linked-too"}))
        << "nothing staged is left behind";
}

}  // namespace
}  // namespace tarnwick
