// The saved-connections store over a file in a temporary folder: the exact file it writes,
// which opens are saved and under which id, password stripping, listing, forgetting, unusable
// files (read as empty, moved aside before a rewrite), write failures and concurrent saves.
#include "plugins/terminal/tools/connections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "files/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick::terminal {
namespace {

using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// Each test gets a fresh fixture, so it starts with an empty folder and no connections file. The
// store touches the disk through its methods, and the tests check the resulting file directly.
class ConnectionsTest : public ::testing::Test {
  protected:
    std::filesystem::path file() const { return store_.file(); }
    // Where the store puts a file it cannot use before writing a new one in its place.
    std::filesystem::path bad() const { return dir_ / "tarnwick-connections.json.bad"; }

    // Fails the test if the store reports an error. ASSERT_TRUE needs a void function and returns
    // from this helper alone, so the calling test runs on after a failure here.
    void save(std::string_view kind, std::string_view target, std::string_view label,
              const json& params) {
        auto saved = store_.save_connection(kind, target, label, params);
        ASSERT_TRUE(saved) << saved.error().to_string();
    }

    // Reads the file anew on every call. A missing or broken file makes parse throw, which fails
    // the test.
    json file_json() const { return json::parse(read_file(file())); }

    TempDir dir_;
    // Built from dir_, so dir_ has to stay declared above it: members are initialised in
    // declaration order.
    SavedConnectionsStore store_{dir_ / "tarnwick-connections.json"};
};

TEST_F(ConnectionsTest, SavedSshOpenIsWrittenExactly) {
    save("ssh", "root@gateway", "root@gateway",
         json{{"kind", "ssh"}, {"target", "root@gateway"}, {"rows", 40}, {"password", "hunter2"}});
    // Comparing the raw text pins key order and spacing as well as content. The password is gone,
    // while params keeps its own kind and target next to those of the entry.
    EXPECT_EQ(read_file(file()),
              R"({"ssh:root@gateway":{"kind":"ssh","label":"root@gateway","params":{"kind":"ssh",)"
              R"("rows":40,"target":"root@gateway"},"target":"root@gateway"}})");
    // The new text goes through this temporary file, which must not be left behind after a
    // successful save.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "tarnwick-connections.json.tmp"));
}

TEST_F(ConnectionsTest, WhichOpensAreSavedAndUnderWhichId) {
    // Skipping the default shell still counts as success, since save() asserts on the result.
    save("pty", "", "PowerShell", json{{"kind", "pty"}});
    EXPECT_FALSE(std::filesystem::exists(file())) << "the default shell is never saved";

    save("pty", "pwsh", "pwsh", json{{"kind", "pty"}, {"target", "pwsh"}});
    // The exception for an empty target depends on the kind being "pty": an empty kind with an
    // empty target is saved, under the id ":".
    save("", "", "PowerShell", json{{"kind", ""}});
    // The id is kind, colon and target exactly as given. These three calls share a label and
    // differ in case or in the form of the target, yet they make three entries: "ssh:gateway",
    // "SSH:gateway" and "ssh:root@gateway:22".
    save("ssh", "gateway", "root@gateway", json::object());
    save("SSH", "gateway", "root@gateway", json::object());
    save("ssh", "root@gateway:22", "root@gateway", json::object());
    const json entries = file_json();
    std::vector<std::string> ids;
    for (const auto& [id, value] : entries.items()) ids.push_back(id);
    // Byte order puts ':' first, then capitals, then small letters, so "SSH:gateway" comes before
    // "pty:pwsh".
    EXPECT_EQ(ids, (std::vector<std::string>{":", "SSH:gateway", "pty:pwsh", "ssh:gateway",
                                             "ssh:root@gateway:22"}));
}

TEST_F(ConnectionsTest, ASecondSaveReplacesTheWholeEntry) {
    save("ssh", "root@gateway", "first", json{{"rows", 30}, {"key_path", "/k"}});
    save("ssh", "root@gateway", "second", json{{"rows", 50}});
    // Params are replaced, not merged: key_path from the first save is gone, and rows is 50 rather
    // than 30.
    EXPECT_EQ(file_json(), (json{{"ssh:root@gateway",
                                  {{"kind", "ssh"},
                                   {"label", "second"},
                                   {"params", {{"rows", 50}}},
                                   {"target", "root@gateway"}}}}));
}

TEST_F(ConnectionsTest, OnlyTheMemberNamedPasswordIsStripped) {
    const json params{{"password", "a"},       {"Password", "b"}, {"passphrase", "c"},
                      {"key_path", "/k"},      {"rows", 24},      {"extra", {{"password", "d"}}},
                      {"auto_reconnect", true}};
    save("ssh", "h", "root@h", params);
    // The expected value is a copy with the top-level member erased. "Password", "passphrase" and
    // the password nested inside "extra" therefore have to survive, which shows that the match is
    // case-sensitive and does not descend.
    json expected = params;
    expected.erase("password");
    EXPECT_EQ(file_json()["ssh:h"]["params"], expected);
    // Params that are not an object come back as an empty object instead of causing an error.
    EXPECT_EQ(params_without_password(json::array({1})), json::object());
}

TEST_F(ConnectionsTest, KeysAreInByteOrder) {
    SavedConnections map;
    // The bytes C3 A9 are one accented letter in UTF-8. They must sort after ASCII, so the
    // comparison has to treat bytes as unsigned; as signed chars they would be negative and come
    // before 'b'.
    for (const char* id : {"ssh:\xC3\xA9t\xC3\xA9", "ssh:b", "SSH:a", "ssh:B", ":"})
        map[id] = json{{"kind", "ssh"}};
    ASSERT_TRUE(store_.write_saved_connections(map));
    // ordered_json keeps the order found in the file. Plain json sorts its keys while parsing and
    // would hide a wrong order.
    const auto in_file = nlohmann::ordered_json::parse(read_file(file()));
    std::vector<std::string> ids;
    for (const auto& [id, value] : in_file.items()) ids.push_back(id);
    EXPECT_EQ(ids,
              (std::vector<std::string>{":", "SSH:a", "ssh:B", "ssh:b", "ssh:\xC3\xA9t\xC3\xA9"}));
    EXPECT_EQ(store_.load_saved_connections(), map);
}

TEST_F(ConnectionsTest, ListingAddsIdsStripsPasswordsAndPutsOddValuesFirst) {
    // The input mixes two objects with two values that are not objects, and puts "z" before "y" so
    // that file order and key order differ.
    write_file(file(), R"({"a:x":{"id":"other","kind":"a","label":"x","params":{"password":"p",)"
                       R"("rows":1},"target":"x"},"b:y":{"kind":"b","params":"plain"},)"
                       R"("z":"bare string","y":[1]})");
    const auto listed = store_.list_saved_connections();
    ASSERT_EQ(listed.size(), 4u);
    // The values that are not objects come first and in key order, "y" before "z". They are
    // returned bare, with no id added.
    EXPECT_EQ(listed[0], json::array({1}));
    EXPECT_EQ(listed[1], "bare string");
    // The key wins over a stored "id": the entry says "other" but is listed as "a:x". The password
    // goes at listing time too, for files that already contain one.
    EXPECT_EQ(listed[2], (json{{"id", "a:x"},
                               {"kind", "a"},
                               {"label", "x"},
                               {"params", {{"rows", 1}}},
                               {"target", "x"}}));
    EXPECT_EQ(listed[2].dump(),
              R"({"id":"a:x","kind":"a","label":"x","params":{"rows":1},"target":"x"})");
    // Params that are a plain string are passed on unchanged here, not turned into an empty
    // object.
    EXPECT_EQ(listed[3], (json{{"id", "b:y"}, {"kind", "b"}, {"params", "plain"}}));
}

TEST_F(ConnectionsTest, OddValuesPassThroughARewrite) {
    write_file(file(), R"({"a":"bare","b":[1,{"password":"p"}],"c:d":{"kind":"c"}})");
    save("ssh", "h", "root@h", json::object());
    const auto entries = file_json();
    EXPECT_EQ(entries["a"], "bare");
    // The password inside this array stays, because a save strips the params it is given and
    // carries the other entries over as they are.
    EXPECT_EQ(entries["b"], json::parse(R"([1,{"password":"p"}])"));
    EXPECT_EQ(entries["c:d"], json({{"kind", "c"}}));
    EXPECT_TRUE(entries.contains("ssh:h"));
}

TEST_F(ConnectionsTest, ForgetRemovesOneEntryAndLeavesUnknownIdsAlone) {
    save("ssh", "a", "root@a", json::object());
    save("serial", "COM3", "serial:COM3", json::object());
    auto removed = store_.forget_connection("ssh:a");
    ASSERT_TRUE(removed);
    // The result has two levels: the outer one tells whether the operation worked, the inner one
    // whether an entry was removed.
    EXPECT_TRUE(*removed);
    const std::string after = read_file(file());
    EXPECT_EQ(json::parse(after).size(), 1u);
    EXPECT_TRUE(json::parse(after).contains("serial:COM3"));

    // The file time is set back an hour so that a rewrite would show even where file times are
    // coarse. Comparing the content would not reveal one, since the same entries give the same
    // bytes.
    const auto stamp = std::filesystem::last_write_time(file()) - std::chrono::hours(1);
    std::filesystem::last_write_time(file(), stamp);
    // An id already removed, one in another case, one with a trailing space and an empty one:
    // lookup is exact, with no trimming or case folding.
    for (const char* id : {"ssh:a", "SERIAL:COM3", "serial:COM3 ", ""}) {
        removed = store_.forget_connection(id);
        ASSERT_TRUE(removed);
        EXPECT_FALSE(*removed) << id;
    }
    EXPECT_EQ(read_file(file()), after);
    EXPECT_EQ(std::filesystem::last_write_time(file()), stamp)
        << "nothing removed, nothing written";
}

TEST_F(ConnectionsTest, UnusableFileIsEmptyAndMovedAsideBeforeARewrite) {
    // Two of these are valid JSON but not objects, "[]" and the quoted text. The others do not
    // parse: plain words, a cut-off object, bytes that are not UTF-8, and an empty file.
    const std::vector<std::string> contents = {
        "[]", "not json", "{\"a:b\":", "\xFF\xFE{}", "", "\"text\""};
    for (const auto& content : contents) {
        SCOPED_TRACE(content);
        // An older file under the .bad name must not block the move; the newer unusable file
        // replaces it.
        write_file(bad(), "an older bad file");
        write_file(file(), content);
        EXPECT_TRUE(store_.load_saved_connections().empty());
        EXPECT_TRUE(store_.list_saved_connections().empty());
        auto removed = store_.forget_connection("a:b");
        ASSERT_TRUE(removed);
        EXPECT_FALSE(*removed);
        EXPECT_EQ(read_file(file()), content) << "reading and forgetting nothing move nothing";

        // Capturing starts after the reads, so the single line expected below belongs to the save.
        test::LogCapture log("terminal");
        save("ssh", "h", "root@h", json::object());
        EXPECT_EQ(read_file(bad()), content);
        EXPECT_EQ(file_json().size(), 1u);
        EXPECT_TRUE(file_json().contains("ssh:h"));
        const auto lines = log.messages();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("moved it aside to " + bad().string()), std::string::npos)
            << lines[0];
    }
}

TEST_F(ConnectionsTest, FailedMoveAsideKeepsTheUnusableFile) {
    write_file(file(), "not json");
    // A folder that is not empty cannot be replaced by renaming a file onto it, so the move aside
    // fails.
    std::filesystem::create_directories(bad() / "occupied");
    auto saved = store_.save_connection("ssh", "h", "root@h", json::object());
    ASSERT_FALSE(saved);
    EXPECT_TRUE(
        saved.error().to_string().starts_with("Internal error: rename to " + bad().string() + ": "))
        << saved.error().to_string();
    // The save stops at the failed move instead of overwriting content that has no copy elsewhere.
    EXPECT_EQ(read_file(file()), "not json");
}

TEST_F(ConnectionsTest, WriteFailuresKeepThePreviousFile) {
    save("ssh", "a", "root@a", json::object());
    const std::string before = read_file(file());
    const auto tmp = dir_ / "tarnwick-connections.json.tmp";
    std::filesystem::create_directory(tmp);  // the temporary file cannot be created
    auto removed = store_.forget_connection("ssh:a");
    ASSERT_FALSE(removed);
    EXPECT_TRUE(
        removed.error().to_string().starts_with("Internal error: write " + tmp.string() + ": "))
        << removed.error().to_string();
    // The failed forget leaves ssh:a in the file, because the real file is replaced only after the
    // temporary one has been written.
    EXPECT_EQ(read_file(file()), before);

    SavedConnectionsStore missing(dir_ / "missing" / "tarnwick-connections.json");
    auto saved = missing.save_connection("ssh", "a", "root@a", json::object());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().error_code(), "internal");
    EXPECT_TRUE(saved.error().to_string().starts_with(
        "Internal error: write " + (dir_ / "missing" / "tarnwick-connections.json.tmp").string()))
        << saved.error().to_string();
    // The store does not create the missing parent folder; it reports the write failure instead.
    EXPECT_FALSE(std::filesystem::exists(dir_ / "missing"));
}

TEST_F(ConnectionsTest, AFileThatCannotBeWrittenFailsEachChangeWithOneLogLine) {
    // A folder in the file's place is moved aside as an unusable file; these are not.
    const auto data = dir_ / "data";
    // A folder of its own lets a round block it and then delete it without touching dir_.
    const SavedConnectionsStore store(data / "tarnwick-connections.json");
    // The lambdas refer to data and store by reference and run later, inside the loop, once the
    // folder exists.
    const std::vector<std::pair<std::string, std::function<void()>>> ways = {
        {"a file in place of its folder",
         [&] { test::make_unwritable(store.file(), test::Unwritable::FolderIsFile); }},
        {"a folder in place of the temporary file",
         [&] {
             // The inner "x" keeps the blocking folder from being empty, so a plain remove cannot
             // clear it out of the way.
             std::filesystem::create_directories(data / "tarnwick-connections.json.tmp" / "x");
         }},
    };
    for (const auto& [name, block] : ways) {
        SCOPED_TRACE(name);
        std::filesystem::create_directories(data);
        // Saving once before the block shows that the path works, so the later failure comes from
        // the block.
        ASSERT_TRUE(store.save_connection("ssh", "kept", "root@kept", json::object()));
        block();
        test::LogCapture logs("terminal");
        auto saved = store.save_connection("ssh", "a", "root@a", json::object());
        ASSERT_FALSE(saved);
        EXPECT_EQ(saved.error().error_code(), "internal");
        EXPECT_NE(saved.error().to_string().find(data.string()), std::string::npos)
            << saved.error().to_string();
        ASSERT_EQ(logs.messages().size(), 1u);
        // The log line reuses the error text without its prefix: "Internal error: X" is logged as
        // "[tarnwick-agent] saved connections NOT changed: X".
        EXPECT_EQ(logs.messages()[0],
                  "[tarnwick-agent] saved connections NOT changed: " +
                      saved.error().to_string().substr(std::string("Internal error: ").size()));
        // Works whether data is now a file or a folder, and must run so that the next round can
        // create the folder again.
        std::filesystem::remove_all(data);
    }
}

TEST_F(ConnectionsTest, InvalidUtf8InANewEntryCostsNoOtherEntry) {
    save("ssh", "a", "root@a", json::object());
    // The byte FF cannot occur in UTF-8. Written as it is, it would make the whole file unusable
    // on the next load and so lose ssh:a as well.
    save("pty", "cmd.exe", "bad\xFF label", json::object());
    const auto entries = file_json();
    EXPECT_TRUE(entries.contains("ssh:a"));
    // EF BF BD is U+FFFD, the replacement character, standing where the bad byte was.
    EXPECT_EQ(entries["pty:cmd.exe"]["label"], "bad\xEF\xBF\xBD label");
}

TEST_F(ConnectionsTest, ConcurrentSavesKeepEveryEntry) {
    constexpr int THREADS = 8;
    constexpr int PER_THREAD = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        // t is captured by value because the loop changes it while the threads run; the store is
        // shared through this.
        threads.emplace_back([this, t] {
            for (int i = 0; i < PER_THREAD; ++i) {
                const std::string target = std::to_string(t) + "-" + std::to_string(i);
                // A save reads the file, adds an entry and writes everything back. If two saves
                // overlapped, the later write would drop the other's entry.
                auto saved = store_.save_connection("ssh", target, target, json::object());
                EXPECT_TRUE(saved) << saved.error().to_string();
                (void)store_.list_saved_connections();
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The targets run from "0-0" to "7-9" without a repeat, so 8 * 10 = 80 entries must be there.
    // The count is read after the joins, when no writer is left.
    EXPECT_EQ(file_json().size(), std::size_t{THREADS * PER_THREAD});
}

}  // namespace
}  // namespace tarnwick::terminal
