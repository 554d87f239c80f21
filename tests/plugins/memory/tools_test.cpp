// The memory tools' replies: argument reading, the required checks, sanitizing before the
// store, limits of searches and listings, update and delete outcomes, the export's line count,
// the degraded store, and the plugin's tool list.
#include "plugins/memory/tools.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_dir.h"
#include "support/unwritable.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Calls the reply function behind each memory tool with JSON arguments, as a model might send
// them, and compares the JSON that comes back. Saves go through the tool layer, which cleans and
// checks the values before the store sees them, and a listing with tombstones then shows what was
// stored. Failure cases first save a record, then block the file or lower the limits, and check
// both the error text and that the record is unchanged. The clock stands still, so ids differ only
// by a counter that the whole process shares.
constexpr std::uint64_t T0 = 1'700'000'000;
// Searching, listing and exporting must all give exactly this text, so that an unreadable store
// cannot be mistaken for one without results.
const std::string STORE_UNREADABLE =
    "the memory store could NOT be read at startup -- this is NOT an empty store. Its records "
    "are still on disk; they were simply not indexed. Check the agent log and fix the file "
    "before trusting any result, and do not re-save what may already be there.";

// tmp_ is declared before store_, so the folder exists when the constructor opens the store and is
// removed only after the fixture has let go of it.
class MemoryToolsTest : public ::testing::Test {
  protected:
    MemoryToolsTest() { store_ = open(); }

    // The 42 nanoseconds give the middle part of the ids a known value other than zero. All
    // records get the same time, so their order in a listing depends on the id alone.
    std::shared_ptr<MemoryStore> open(MemoryLimits limits = {}) {
        return open_memory_store(tmp_ / "memory", limits, [] {
            return std::chrono::system_clock::time_point(std::chrono::seconds(T0) +
                                                         std::chrono::nanoseconds(42));
        });
    }

    // A refused save is reported here but does not stop the test. The id then falls back to an
    // empty string.
    std::string save(json args) {
        const json reply = memory_save_reply(*store_, args);
        EXPECT_EQ(reply["ok"], true) << reply;
        return reply.value("id", "");
    }

    // Includes tombstones, so a deleted record can be examined too, and a second record left
    // behind by mistake fails the count.
    json only_record() {
        const json listed = memory_list_reply(*store_, json{{"include_deleted", true}});
        EXPECT_EQ(listed["results"].size(), 1u) << listed;
        return listed["results"][0];
    }

    test::TempDir tmp_;
    std::shared_ptr<MemoryStore> store_;
};

// The title is checked before the content, so arguments missing both name the title. Null and an
// array are read like an empty object, and a number or a blank text counts as missing.
TEST_F(MemoryToolsTest, SaveChecksTitleThenContent) {
    const struct {
        json args;
        std::string error;
    } cases[] = {
        {json::object(), "title is required"},
        {json(nullptr), "title is required"},
        {json::array({1}), "title is required"},
        {{{"title", "   "}, {"content", "x"}}, "title is required"},
        {{{"title", 7}, {"content", "x"}}, "title is required"},
        {{{"title", "t"}}, "content is required"},
        {{{"title", "t"}, {"content", " \n "}}, "content is required"},
    };
    // The counter belongs to the process and other tests move it too, so the test compares it with
    // its own earlier value and not with a fixed number.
    const auto counter = memory_save_counter().load();
    for (const auto& c : cases)
        EXPECT_EQ(memory_save_reply(*store_, c.args), (json{{"error", c.error}, {"ok", false}}))
            << c.args;
    EXPECT_EQ(memory_save_counter().load(), counter) << "refused saves take no id";
    EXPECT_EQ(memory_live_count(*store_), 0u);
}

// Secrets are masked in content and tags, and trailing spaces are removed while the leading one in
// " Deploy" stays. The number and the blank tag are dropped, an empty namespace is kept as sent,
// and the run id is trimmed and then cut to 200 characters without an ellipsis.
TEST_F(MemoryToolsTest, SaveStoresSanitizedTextsAndItsOwnFields) {
    const auto counter = memory_save_counter().load();
    const std::string id = save({{"title", " Deploy "},
                                 {"content", "password=hunter2\nnext  "},
                                 {"tags", {"a", 3, " ", "token=x"}},
                                 {"namespace", ""},
                                 {"run_id", "  " + std::string(300, 'r') + "  "}});
    // The id carries the counter's value from before the save, so the number read above is the one
    // to expect.
    EXPECT_EQ(id, "m-1700000000-000000042-" + fmt::format("{:06}", counter % 1'000'000));
    const json r = only_record();
    EXPECT_EQ(r["id"], id);
    EXPECT_EQ(r["title"], " Deploy");
    EXPECT_EQ(r["content"], "password=<redacted>\nnext");
    EXPECT_EQ(r["tags"], json({"a", "token=<redacted>"}));
    EXPECT_EQ(r["namespace"], "");
    EXPECT_EQ(r["run_id"], std::string(200, 'r'));
    EXPECT_EQ(r["source"], "unknown");
    EXPECT_EQ(r["created_at"], T0);
    EXPECT_EQ(r["updated_at"], T0);
    EXPECT_EQ(r["deleted"], false);
    // The reply's JSON type sorts its keys, so "content" leads here, whereas a line in the store
    // file starts with "id".
    EXPECT_EQ(r.dump().substr(0, 12), R"({"content":")") << "entries are written in key order";
}

// Optional arguments of the wrong type do not fail the save but are ignored. Unlike the empty
// text, which is kept, the number 5 as a namespace gives the default "shared".
TEST_F(MemoryToolsTest, SaveArgumentsOfOtherTypesReadAsAbsent) {
    save({{"title", "t"}, {"content", "c"}, {"tags", "a,b"}, {"namespace", 5}, {"run_id", "  "}});
    const json r = only_record();
    EXPECT_EQ(r["tags"], json::array());
    EXPECT_EQ(r["namespace"], "shared");
    EXPECT_FALSE(r.contains("run_id"));
    const std::string a =
        save({{"title", "t"}, {"content", "c"}, {"run_id", "ghp_abcdefghijklmnopqrstuvwxyz"}});
    const json listed = memory_list_reply(*store_, json::object());
    ASSERT_EQ(listed["results"].size(), 2u);
    // Saved in the same second: the smaller id, the earlier save, comes first.
    EXPECT_EQ(listed["results"][1]["id"], a);
    EXPECT_EQ(listed["results"][1]["run_id"], "ghp_abcdefghijklmnopqrstuvwxyz")
        << "a run id is stored as sent";
    EXPECT_NE(a, r["id"]) << "two saves in the same nanosecond differ by the counter";
}

// Only an empty id or one that is no text is "required". Two spaces are passed on as they are and
// end up as an unknown id.
TEST_F(MemoryToolsTest, UpdateAndDeleteFollowTheOutcome) {
    const std::string id = save({{"title", "t"}, {"content", "body"}, {"tags", {"x"}}});
    EXPECT_EQ(memory_update_reply(*store_, json{{"id", ""}}),
              (json{{"error", "id is required"}, {"ok", false}}));
    EXPECT_EQ(memory_delete_reply(*store_, json{{"id", 5}}),
              (json{{"error", "id is required"}, {"ok", false}}));
    EXPECT_EQ(memory_update_reply(*store_, json{{"id", "  "}}),
              (json{{"error", "unknown id:   "}, {"ok", false}}));
    EXPECT_EQ(memory_delete_reply(*store_, json{{"id", "nope"}}),
              (json{{"error", "unknown id: nope"}, {"ok", false}}));

    // Each argument follows its own rule: a blank title and a deleted flag that is no boolean are
    // ignored, an empty content is a real change, and a tag list without any text replaces the old
    // tags with none.
    EXPECT_EQ(memory_update_reply(*store_, json{{"id", id},
                                                {"title", "  "},
                                                {"tags", {1, 2}},
                                                {"deleted", "yes"},
                                                {"content", ""}}),
              (json{{"id", id}, {"ok", true}}));
    json r = only_record();
    EXPECT_EQ(r["title"], "t");
    EXPECT_EQ(r["content"], "");
    EXPECT_EQ(r["tags"], json::array());
    EXPECT_EQ(r["deleted"], false);

    EXPECT_EQ(memory_update_reply(*store_, json{{"id", id}, {"title", "secret: abc"}}),
              (json{{"id", id}, {"ok", true}}));
    // Updates mask secrets just as saves do, so an edit is no way around the cleaning.
    EXPECT_EQ(only_record()["title"], "secret: <redacted>");

    const json deleted = json{{"deleted", true}, {"id", id}, {"ok", true}};
    EXPECT_EQ(memory_delete_reply(*store_, json{{"id", id}}), deleted);
    // Deleting a tombstone again succeeds, so a caller may repeat a deletion whose reply it lost.
    EXPECT_EQ(memory_delete_reply(*store_, json{{"id", id}}), deleted) << "again: success";
    EXPECT_EQ(memory_update_reply(*store_, json{{"id", id}, {"deleted", false}}),
              (json{{"id", id}, {"ok", true}}));
    EXPECT_EQ(only_record()["deleted"], false);
}

// The file is blocked after the save, so the store is sound in memory and only the write can fail.
// The replies say outright that nothing changed, and the listing confirms it.
TEST_F(MemoryToolsTest, WritesThatFailSayThatNothingChanged) {
    const std::string id = save({{"title", "t"}, {"content", "body"}});
    test::make_unwritable(tmp_ / "memory" / "memory.jsonl", test::Unwritable::FileIsFolder);
    EXPECT_EQ(memory_update_reply(*store_, json{{"id", id}, {"content", "new"}}),
              (json{{"error",
                     "the edit could not be written to disk; it was NOT applied and the entry is "
                     "unchanged. Check the agent log for the write error before telling the user "
                     "it was saved."},
                    {"ok", false}}));
    EXPECT_EQ(memory_delete_reply(*store_, json{{"id", id}}),
              (json{{"error",
                     "the delete could not be written to disk; the record was NOT removed and is "
                     "still there. Report this rather than telling the user it was removed."},
                    {"ok", false}}));
    const json r = only_record();
    EXPECT_EQ(r["content"], "body");
    EXPECT_EQ(r["deleted"], false);
}

// The record is deleted while its 500 bytes still fit. The limit then falls to 100, so the restore
// would bring back more than the store may hold. The reply names the limit in force.
TEST_F(MemoryToolsTest, AnUpdateThatCannotStayLiveIsRefused) {
    const std::string id = save({{"title", "t"}, {"content", std::string(500, 'x')}});
    ASSERT_EQ(memory_delete_reply(*store_, json{{"id", id}})["ok"], true);
    store_->set_limits({10'000, 100, std::nullopt});
    const json reply = memory_update_reply(*store_, json{{"id", id}, {"deleted", false}});
    EXPECT_EQ(reply["ok"], false);
    EXPECT_NE(reply["error"].get<std::string>().find("byte limit (100 bytes)"), std::string::npos)
        << reply;
    EXPECT_EQ(only_record()["deleted"], true);
}

// There are 60 records, more than either maximum. Without a usable limit a search returns 20 and a
// listing 50, and a limit of 75 is cut to 50 for both.
TEST_F(MemoryToolsTest, SearchAndListLimits) {
    for (int i = 0; i < 60; ++i) save({{"title", "entry"}, {"content", std::to_string(i)}});
    const struct {
        json limit;
        std::size_t search;
        std::size_t list;
    } cases[] = {
        {json(), 20, 50},    {json(75), 50, 50},  {json(-1), 20, 50}, {json(2.5), 20, 50},
        {json("5"), 20, 50}, {json(1e2), 20, 50}, {json(0), 0, 0},    {json(3), 3, 3},
    };
    for (const auto& c : cases) {
        json args = {{"query", "entry"}};
        // A null case leaves the key out altogether. Negative, fractional and text limits count as
        // absent too, as does 1e2, which is held as a floating-point number although its value is
        // whole. Zero is valid and returns nothing.
        if (!c.limit.is_null()) args["limit"] = c.limit;
        EXPECT_EQ(memory_search_reply(*store_, args)["results"].size(), c.search) << c.limit;
        args.erase("query");
        EXPECT_EQ(memory_list_reply(*store_, args)["results"].size(), c.list) << c.limit;
    }
    EXPECT_EQ(memory_search_reply(*store_, json{{"query", "  "}}),
              (json{{"error", "query is required"}, {"ok", false}}));
}

// Null arguments mean no filter, and an empty store gives an empty text with 0 lines, which is a
// success and not an error.
TEST_F(MemoryToolsTest, ExportCountsItsLines) {
    EXPECT_EQ(memory_export_reply(*store_, json(nullptr)),
              (json{{"export", ""}, {"lines", 0}, {"ok", true}}));
    save({{"title", "a"}, {"content", "x"}});
    save({{"title", "b"}, {"content", "y"}, {"namespace", "other"}});
    const json all = memory_export_reply(*store_, json::object());
    EXPECT_EQ(all["lines"], 2);
    const json scoped = memory_export_reply(*store_, json{{"namespace", "other"}});
    EXPECT_EQ(scoped["lines"], 1);
    // The export holds one record and can therefore be parsed as a single JSON text. With two
    // lines this parse would throw.
    EXPECT_EQ(json::parse(scoped["export"].get<std::string>())["title"], "b");
}

// The fixture's store was opened on a good folder, so the folder is replaced and the store opened
// again to make it see the unreadable file.
TEST_F(MemoryToolsTest, ADegradedStoreRefusesQueriesButStillSaves) {
    fs::remove_all(tmp_ / "memory");
    fs::create_directories(tmp_ / "memory" / "memory.jsonl");
    store_ = open();
    const json unreadable = {{"error", STORE_UNREADABLE}, {"ok", false}};
    EXPECT_EQ(memory_search_reply(*store_, json{{"query", "x"}}), unreadable);
    EXPECT_EQ(memory_list_reply(*store_, json::object()), unreadable);
    EXPECT_EQ(memory_export_reply(*store_, json::object()), unreadable);
    // The query is checked before the state of the store, so a blank query gets its own error here
    // as well.
    EXPECT_EQ(memory_search_reply(*store_, json{{"query", " "}}),
              (json{{"error", "query is required"}, {"ok", false}}));
    // A save is not turned away for the store's state. It is attempted, fails at the folder in the
    // file's place, and reports the write error instead of the unreadable store.
    EXPECT_EQ(memory_save_reply(*store_, json{{"title", "t"}, {"content", "c"}}),
              (json{{"error", "the record could not be written to disk; it was NOT saved"},
                    {"hint", "check free space and that the memory directory is writable"},
                    {"ok", false}}));
    EXPECT_EQ(memory_live_count(*store_), 0u) << "what was not saved is not found either";
    EXPECT_TRUE(fs::is_directory(tmp_ / "memory" / "memory.jsonl"));
}

// The tools are looked up by position below, so the order of the names is checked first: 0 is the
// save, 2 the listing, 3 the update and 5 the export.
TEST_F(MemoryToolsTest, ThePluginOffersSixToolsWithTheirSchemas) {
    MemoryPlugin plugin(store_);
    EXPECT_EQ(plugin.id(), "memory");
    EXPECT_EQ(plugin.name(), "Memory");
    const auto routes = plugin.tool_router();
    std::vector<std::string> names;
    for (const auto& r : routes) names.push_back(r.name);
    EXPECT_EQ(names, (std::vector<std::string>{"memory_save", "memory_search", "memory_list",
                                               "memory_update", "memory_delete", "memory_export"}));
    EXPECT_EQ(routes[0].input_schema["required"], json({"title", "content"}));
    EXPECT_EQ(routes[0].input_schema["properties"]["tags"],
              json({{"description", "Optional discovery tags."},
                    {"items", {{"type", "string"}}},
                    {"type", "array"}}));
    EXPECT_EQ(routes[3].input_schema["properties"]["title"], json({{"type", "string"}}));
    // A listing has no required arguments, and its schema then leaves the key out instead of
    // giving an empty list.
    EXPECT_FALSE(routes[2].input_schema.contains("required"));
    EXPECT_EQ(routes[5].input_schema,
              json({{"type", "object"},
                    {"properties",
                     {{"namespace",
                       {{"type", "string"}, {"description", "Optional namespace filter."}}}}}}));
}

}  // namespace
}  // namespace tarnwick
