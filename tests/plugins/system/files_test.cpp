// The file tools on real temporary folders: listing caps and kinds (links described, not
// followed), stat through links, read windows and their UTF-8 check, writes that replace
// atomically (never through a planted name, keeping hard links) or append.
#include "plugins/system/files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace tarnwick::system_tools {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// Unwraps an answer. A failure the tool reports itself, with ok false, is still a value and passes
// through here; only an error outcome, such as invalid parameters, fails the check. The null value
// returned then lets the test go on.
json ok_value(const ToolOutcome& outcome) {
    EXPECT_TRUE(outcome.has_value()) << outcome.error().to_string();
    return outcome.value_or(json());
}

// A link, or a skip where the system lets the test make none.
#define MAKE_LINK_OR_SKIP(target, link, dir_link)                                     \
    do {                                                                              \
        std::error_code link_ec;                                                      \
        if (dir_link)                                                                 \
            fs::create_directory_symlink(target, link, link_ec);                      \
        else                                                                          \
            fs::create_symlink(target, link, link_ec);                                \
        if (link_ec) GTEST_SKIP() << "no symbolic links here: " << link_ec.message(); \
    } while (0)

TEST(FileList, CapsAt500Entries) {
    TempDir dir;
    for (int i = 0; i < 600; ++i) write_file(dir / ("f" + std::to_string(i)), "x");
    const json out = ok_value(file_list({{"path", dir.path().generic_string()}}));
    // The count is the number of entries returned, not the number in the folder: 600 files give
    // 500.
    EXPECT_EQ(out["count"], 500);
    EXPECT_EQ(out["entries"].size(), 500u);
    EXPECT_EQ(out["ok"], true);
    EXPECT_EQ(out["path"], dir.path().generic_string());
}

TEST(FileList, FailuresAndEmptyFolders) {
    TempDir dir;
    write_file(dir / "file", "x");
    fs::create_directory(dir / "empty");
    // The path is spliced into JSON text unescaped. generic_string() gives forward slashes, so no
    // backslash of a Windows path ends up there.
    EXPECT_EQ(ok_value(file_list({{"path", (dir / "empty").generic_string()}})),
              json::parse(R"({"count":0,"entries":[],"ok":true,"path":")" +
                          (dir / "empty").generic_string() + "\"}"));
    // A file and a missing name both fail as a value with ok false. Only the operation and the
    // path are compared, since the rest of the message comes from the system.
    for (const char* bad : {"file", "missing"}) {
        const std::string path = (dir / bad).generic_string();
        const json out = ok_value(file_list({{"path", path}}));
        EXPECT_EQ(out["ok"], false);
        EXPECT_TRUE(out["error"].get<std::string>().starts_with("read_dir " + path + ": ")) << out;
    }
    // A missing argument is an error outcome instead, which is why this call does not go through
    // ok_value.
    auto missing = file_list(json::object());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "Invalid parameters: missing required field: path");
}

TEST(FileList, RecursiveListsOneLevelAfterEachFolder) {
    TempDir dir;
    fs::create_directories(dir / "logs" / "inner");
    write_file(dir / "logs" / "a.txt", "hello");
    write_file(dir / "logs" / "inner" / "deep.txt", "x");
    const std::string path = dir.path().generic_string();

    const json out = ok_value(file_list({{"path", path}, {"recursive", true}}));
    // The three are logs, logs/a.txt and logs/inner. deep.txt lies two levels down and is left
    // out.
    ASSERT_EQ(out["count"], 3) << out;
    const auto& e = out["entries"];
    EXPECT_EQ(e[0]["name"], "logs");
    EXPECT_EQ(e[0]["kind"], "dir");
    // The order of entries within a folder is up to the file system, so the names are compared as
    // a set. Only the folder's place before its contents is fixed.
    std::set<std::string> second;
    for (std::size_t i = 1; i < 3; ++i) second.insert(e[i]["name"].get<std::string>());
    EXPECT_EQ(second, (std::set<std::string>{"logs/a.txt", "logs/inner"}));
    for (std::size_t i = 1; i < 3; ++i) {
        EXPECT_EQ(e[i]["kind"], e[i]["name"] == "logs/a.txt" ? "file" : "dir");
        if (e[i]["name"] == "logs/a.txt") {
            EXPECT_EQ(e[i]["size"], 5);
        }
    }
    // Only the boolean true turns the flag on. The text "true" and the number 1 are not converted,
    // so just logs is listed.
    for (const json& flag : {json("true"), json(1)})
        EXPECT_EQ(ok_value(file_list({{"path", path}, {"recursive", flag}}))["count"], 1) << flag;
}

TEST(FileList, LinksAreDescribedNotFollowed) {
    TempDir dir;
    fs::create_directories(dir / "real" / "sub");
    write_file(dir / "target.txt", "12345678");
    fs::create_directory(dir / "top");
    // The macro may skip, which returns from the function it stands in, so it has to be used in
    // the test body itself and not in a helper.
    MAKE_LINK_OR_SKIP(dir / "real", dir / "top" / "dirlink", true);
    MAKE_LINK_OR_SKIP(dir / "target.txt", dir / "top" / "filelink", false);
    MAKE_LINK_OR_SKIP(dir / "nowhere", dir / "top" / "dangling", false);
    fs::create_directory(dir / "top" / "folder");
    MAKE_LINK_OR_SKIP(dir / "real", dir / "top" / "folder" / "inner_link", true);

    // The listing is recursive, yet dirlink is not entered: "dirlink/sub" would otherwise appear
    // in the map. The dangling link is listed like the others, since its target is not needed. The
    // link one level down comes out as "file", not "symlink".
    const json out =
        ok_value(file_list({{"path", (dir / "top").generic_string()}, {"recursive", true}}));
    std::map<std::string, std::string> kinds;
    for (const auto& entry : out["entries"]) kinds[entry["name"]] = entry["kind"];
    EXPECT_EQ(kinds, (std::map<std::string, std::string>{{"dirlink", "symlink"},
                                                         {"filelink", "symlink"},
                                                         {"dangling", "symlink"},
                                                         {"folder", "dir"},
                                                         {"folder/inner_link", "file"}}));
}

TEST(FileListAndStat, TimesBefore1970ReadAsZero) {
    TempDir dir;
    write_file(dir / "old", "x");
    write_file(dir / "new", "x");
    test::set_modified_ms(dir / "new", 1700000000123);
    // 60 * 365 days are 1,892,160,000 s, more than the 1,700,000,000 s that "new" lies after 1970,
    // so "old" falls before it. The time is set relative to "new" because the epoch of the file
    // clock differs between standard libraries.
    fs::last_write_time(dir / "old",
                        fs::last_write_time(dir / "new") - std::chrono::days(365 * 60));

    const json listed = ok_value(file_list({{"path", dir.path().generic_string()}}));
    std::map<std::string, json> times;
    for (const auto& entry : listed["entries"]) times[entry["name"]] = entry["modified_unix"];
    // Listings give whole seconds and file_stat gives milliseconds, so 1700000000123 reads as
    // 1700000000 here.
    EXPECT_EQ(times["old"], 0);
    EXPECT_EQ(times["new"], 1700000000);

    const json old_stat = ok_value(file_stat({{"path", (dir / "old").generic_string()}}));
    EXPECT_EQ(old_stat["modified_ms"], 0);
    json new_stat = ok_value(file_stat({{"path", (dir / "new").generic_string()}}));
    // Wine keeps whole seconds of a time it is given.
    EXPECT_TRUE(new_stat["modified_ms"] == 1700000000123 ||
                new_stat["modified_ms"] == 1700000000000)
        << new_stat;
    // Taken out because it may have either value, so that the remaining members can be compared
    // exactly.
    new_stat.erase("modified_ms");
    EXPECT_EQ(new_stat, json({{"kind", "file"},
                              {"ok", true},
                              {"path", (dir / "new").generic_string()},
                              {"size", 1}}));
}

TEST(FileStat, FollowsLinks) {
    TempDir dir;
    write_file(dir / "target.txt", "12345678");
    MAKE_LINK_OR_SKIP(dir / "target.txt", dir / "link", false);
    MAKE_LINK_OR_SKIP(dir / "nowhere", dir / "dangling", false);
    const json linked = ok_value(file_stat({{"path", (dir / "link").generic_string()}}));
    EXPECT_EQ(linked["kind"], "file");
    // Eight bytes is the size of the target, which shows that the link was followed.
    EXPECT_EQ(linked["size"], 8);
    EXPECT_EQ(ok_value(file_stat({{"path", dir.path().generic_string()}}))["kind"], "dir");
    const std::string dangling = (dir / "dangling").generic_string();
    // Following a link to nowhere finds nothing, so stat fails where the listing still describes
    // the link.
    const json out = ok_value(file_stat({{"path", dangling}}));
    EXPECT_EQ(out["ok"], false);
    EXPECT_TRUE(out["error"].get<std::string>().starts_with("stat " + dangling + ": ")) << out;
}

TEST(FileRead, Windows) {
    TempDir dir;
    write_file(dir / "ten", "0123456789");
    // Ten bytes more than the largest window, so a read at the cap still leaves something behind.
    write_file(dir / "big", std::string(1048576 + 10, 'a'));
    const std::string ten = (dir / "ten").generic_string();
    const std::string big = (dir / "big").generic_string();
    struct Case {
        json args;
        std::uint64_t bytes;
        json truncated;
    };
    // Without a usable limit the window is 65536 bytes; a negative or fractional number counts as
    // none. Larger limits are cut to 1048576. "truncated" tells that the window was filled, not
    // that more follows: limit 10 on a ten-byte file gives true, while no limit gives false. An
    // offset past the end reads nothing and is no error.
    const Case cases[] = {
        {{{"path", ten}}, 10, false},
        {{{"path", ten}, {"limit", 10}}, 10, true},
        {{{"path", ten}, {"limit", 0}}, 0, true},
        {{{"path", ten}, {"offset", 4}, {"limit", 3}}, 3, true},
        {{{"path", ten}, {"offset", 100}}, 0, false},
        {{{"path", big}, {"limit", 5000000}}, 1048576, true},
        {{{"path", big}, {"limit", -5}}, 65536, true},
        {{{"path", big}, {"limit", 100.0}}, 65536, true},
    };
    for (const auto& c : cases) {
        const json out = ok_value(file_read(c.args));
        EXPECT_EQ(out["bytes"], c.bytes) << c.args;
        EXPECT_EQ(out["truncated"], c.truncated) << c.args;
        EXPECT_EQ(out["text"].get<std::string>().size(), c.bytes) << c.args;
    }
    // "size" is that of the whole file and "bytes" that of the window: from offset 4, three bytes
    // are "456".
    EXPECT_EQ(ok_value(file_read({{"path", ten}, {"offset", 4}, {"limit", 3}})),
              json({{"bytes", 3},
                    {"ok", true},
                    {"offset", 4},
                    {"path", ten},
                    {"size", 10},
                    {"text", "456"},
                    {"truncated", true}}));
}

TEST(FileRead, TextMustBeUtf8AndRawIsBase64) {
    TempDir dir;
    write_file(dir / "text", "a\xC3\xA9z");  // "aéz": the é is two bytes
    const std::string path = (dir / "text").generic_string();
    // The file is valid UTF-8, but two bytes end in the middle of the é. The window is not
    // shortened to a whole character; the read is refused.
    const json cut = ok_value(file_read({{"path", path}, {"limit", 2}}));
    EXPECT_EQ(cut, json({{"ok", false},
                         {"error", path + " is not valid UTF-8 (binary, or text with a damaged "
                                          "byte). Re-read with raw: true for base64, or use a "
                                          "terminal session to inspect it."}}));
    // The same two bytes are readable with raw, which skips the UTF-8 check. The answer has "data"
    // in place of "text" and carries no "truncated".
    const json raw = ok_value(file_read({{"path", path}, {"limit", 2}, {"raw", true}}));
    EXPECT_EQ(raw, json({{"bytes", 2},
                         {"data", base64_encode("a\xC3")},
                         {"ok", true},
                         {"offset", 0},
                         {"path", path},
                         {"size", 4}}));
    // A folder fails like a missing file, with the same "open" prefix.
    for (const std::string& bad : {path + "-missing", dir.path().generic_string()}) {
        const json out = ok_value(file_read({{"path", bad}}));
        EXPECT_EQ(out["ok"], false);
        EXPECT_TRUE(out["error"].get<std::string>().starts_with("open " + bad + ": ")) << out;
    }
}

TEST(FileWrite, ContentRules) {
    TempDir dir;
    const std::string path = (dir / "out").generic_string();
    struct Case {
        json args;
        json answer;
        std::string on_disk;
    };
    // The rows run in order on one file, and each on_disk is the state after its row. "data" wins
    // over "text" unless it is empty. The two refused rows leave "hi" in place, so the append
    // finds it and makes "hi more".
    const Case cases[] = {
        {{{"path", path}, {"text", "ignored"}, {"data", base64_encode("bin\x01")}},
         {{"append", false}, {"bytes", 4}, {"ok", true}, {"path", path}},
         "bin\x01"},
        {{{"path", path}, {"text", "hi"}, {"data", ""}},
         {{"append", false}, {"bytes", 2}, {"ok", true}, {"path", path}},
         "hi"},
        {{{"path", path}, {"text", ""}},
         {{"error", "empty content (provide text or data)"}, {"ok", false}},
         "hi"},
        {{{"path", path}, {"text", std::string(4194305, 'x')}},
         {{"error", "content too large (4194305 bytes, max 4194304)"}, {"ok", false}},
         "hi"},
        {{{"path", path}, {"text", " more"}, {"append", true}},
         {{"append", true}, {"bytes", 5}, {"ok", true}, {"path", path}},
         "hi more"},
    };
    for (const auto& c : cases) {
        // The failure message is cut to 80 characters because one case carries more than 4 MiB of
        // text.
        EXPECT_EQ(ok_value(file_write(c.args)), c.answer) << c.args.dump().substr(0, 80);
        EXPECT_EQ(read_file(dir / "out"), c.on_disk);
    }
    const json bad = ok_value(file_write({{"path", path}, {"data", "not base64!"}}));
    EXPECT_TRUE(bad["error"].get<std::string>().starts_with("base64 decode: ")) << bad;

    // Exactly the maximum is accepted; one byte more was refused above.
    EXPECT_EQ(ok_value(file_write({{"path", path}, {"text", std::string(4194304, 'y')}}))["bytes"],
              4194304);
    EXPECT_EQ(ok_value(file_write({{"path", path}, {"text", "short"}}))["ok"], true);
    EXPECT_EQ(read_file(dir / "out"), "short") << "a replacement cuts the longer file";
    EXPECT_FALSE(fs::exists(dir / "out.tmp"));
}

// The names in `dir`, sorted.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> names;
    // Counts whatever has a name there, folders and links included, so a leftover of any kind
    // shows up.
    for (const auto& entry : fs::directory_iterator(dir))
        names.insert(entry.path().filename().string());
    return names;
}

TEST(FileWrite, AReplacementLeavesTheUsersOwnSiblingsAlone) {
    TempDir dir;
    // Both targets have something of the user's at their name plus ".tmp", once a file and once a
    // folder. Staging under that fixed name would overwrite the first and fail on the second.
    write_file(dir / "notes", "old notes");
    write_file(dir / "notes.tmp", "the user's own notes.tmp");
    fs::create_directory(dir / "report.txt.tmp");
    write_file(dir / "report.txt", "old report");
    for (const char* name : {"notes", "report.txt"}) {
        const std::string path = (dir / name).generic_string();
        EXPECT_EQ(ok_value(file_write({{"path", path}, {"text", "new"}})),
                  json({{"append", false}, {"bytes", 3}, {"ok", true}, {"path", path}}));
        EXPECT_EQ(read_file(dir / name), "new");
    }
    EXPECT_EQ(read_file(dir / "notes.tmp"), "the user's own notes.tmp");
    EXPECT_TRUE(fs::is_directory(dir / "report.txt.tmp"));
    // Comparing the full set catches a staged file under any name, not just one ending in .tmp.
    EXPECT_EQ(names_in(dir.path()),
              (std::set<std::string>{"notes", "notes.tmp", "report.txt", "report.txt.tmp"}))
        << "no staged file is left behind";
}

TEST(FileWrite, ALinkPlantedAtTheOldTemporaryNameIsNotFollowed) {
    TempDir dir;
    write_file(dir / "target", "old");
    write_file(dir / "victim", "must stay");
    // Opening target.tmp for writing would go through this link and change victim.
    MAKE_LINK_OR_SKIP(dir / "victim", dir / "target.tmp", false);
    const std::string path = (dir / "target").generic_string();
    EXPECT_EQ(ok_value(file_write({{"path", path}, {"text", "new"}}))["ok"], true);
    EXPECT_EQ(read_file(dir / "target"), "new");
    EXPECT_EQ(read_file(dir / "victim"), "must stay");
    // The link itself must survive too: it was neither replaced nor renamed over the target.
    EXPECT_TRUE(fs::is_symlink(dir / "target.tmp"));
}

TEST(FileWrite, AHardLinkedFileIsWrittenThroughAndKeepsItsLinks) {
    TempDir dir;
    write_file(dir / "data", "old content");
    std::error_code ec;
    fs::create_hard_link(dir / "data", dir / "other-name", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    // The replacement runs first and leaves "new", and the append then makes "newnew".
    for (bool append : {false, true}) {
        const json out = ok_value(file_write(
            {{"path", (dir / "data").generic_string()}, {"text", "new"}, {"append", append}}));
        EXPECT_EQ(out["ok"], true) << out;
    }
    EXPECT_EQ(read_file(dir / "data"), "newnew");
    // Renaming a staged file over data would give that name a new file and leave other-name with
    // the old content. Both names must therefore see each write.
    EXPECT_EQ(read_file(dir / "other-name"), "newnew") << "the other link sees the new content";
    // The link count and inode are checked where the standard library reports them (POSIX).
    EXPECT_TRUE(fs::equivalent(dir / "data", dir / "other-name"));
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"data", "other-name"}));
}

// A file with a second link is written in place; writes racing on it must still leave one of
// them whole, never a mix of two (or a hole where a shorter one cut the file under a longer).
TEST(FileWrite, ParallelWritesToAHardLinkedFileLeaveOneWholeVersion) {
    constexpr int WRITERS = 10;
    constexpr int ROUNDS = 30;
    constexpr std::size_t BASE_BYTES = 900'000;
    // The lengths run from 900,000 to 990,000 bytes, all below the 4194304 limit, so no write is
    // refused for its size.
    constexpr std::size_t STEP_BYTES = 10'000;
    TempDir dir;
    write_file(dir / "data", "old");
    std::error_code ec;
    fs::create_hard_link(dir / "data", dir / "other-name", ec);
    if (ec) GTEST_SKIP() << "no hard links here: " << ec.message();
    // Writer i writes its own letter, each a different length.
    std::vector<std::string> contents;
    for (int i = 0; i < WRITERS; ++i)
        contents.push_back(std::string(BASE_BYTES + STEP_BYTES * i, static_cast<char>('A' + i)));
    // Every letter and length pair is unique, so a mix of two writers, or one writer's text with
    // another's tail, equals none of these.
    const std::set<std::string> versions(contents.begin(), contents.end());
    const std::string path = (dir / "data").generic_string();

    int torn = 0;
    for (int round = 0; round < ROUNDS; ++round) {
        std::vector<std::thread> writers;
        for (int i = 0; i < WRITERS; ++i)
            writers.emplace_back([&, i] {
                // i is captured by value because the loop changes it while the threads run. The
                // rest is captured by reference and outlives them, as they are joined within the
                // round.
                const json out = ok_value(file_write({{"path", path}, {"text", contents[i]}}));
                EXPECT_EQ(out["ok"], true) << out.dump().substr(0, 200);
            });
        // All writers must be done before the file is read, or an unfinished write would be
        // counted as torn.
        for (auto& writer : writers) writer.join();
        // Read through the second name, so a write that split the links would fail as well:
        // other-name would keep "old" from the start. Counting the rounds keeps contents of nearly
        // a megabyte out of the failure output.
        if (!versions.contains(read_file(dir / "other-name"))) ++torn;
    }
    EXPECT_EQ(torn, 0) << "rounds that left a mix of writes, of " << ROUNDS;
    EXPECT_EQ(names_in(dir.path()), (std::set<std::string>{"data", "other-name"}));
}

TEST(FileWrite, AMissingParentCreatesNothing) {
    TempDir dir;
    const std::string path = (dir / "no" / "such" / "file").generic_string();
    // Appending and replacing must fail alike, although a replacement may go through a staged
    // file. The error names the path that was asked for.
    for (bool append : {false, true}) {
        const json out = ok_value(file_write({{"path", path}, {"text", "x"}, {"append", append}}));
        EXPECT_EQ(out["ok"], false);
        EXPECT_TRUE(out["error"].get<std::string>().starts_with("open " + path + ": ")) << out;
    }
    // Checks the topmost missing folder, so that no part of the chain was created.
    EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(FileWrite, AReplacementThroughALinkKeepsTheLink) {
    TempDir dir;
    write_file(dir / "target.txt", "old");
    MAKE_LINK_OR_SKIP(dir / "target.txt", dir / "link", false);
    const json out =
        ok_value(file_write({{"path", (dir / "link").generic_string()}, {"text", "new"}}));
    EXPECT_EQ(out["ok"], true);
    // The new content goes to what the link points at. Renaming a file over the link's own name
    // would turn it into a regular file and leave target.txt with "old".
    EXPECT_TRUE(fs::is_symlink(dir / "link"));
    EXPECT_EQ(read_file(dir / "target.txt"), "new");
}

}  // namespace
}  // namespace tarnwick::system_tools
