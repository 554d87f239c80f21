// Appends to the agent's JSON Lines files whose write stops part-way, as on a full disk: a
// limit on the size of the files the process writes (RLIMIT_FSIZE, with SIGXFSZ ignored) lets
// the write take part of the line and then fails it. A failed append leaves its file as it
// was, in the shared helpers, in the stores that append through them and in the file tool.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "files/filelog.h"
#include "platform/file.h"
#include "plugins/memory/store.h"
#include "plugins/runs/log.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_file;
using test::TempDir;
using test::write_file;

// For its lifetime, no file this process writes grows past `bytes`: a write that would take
// it further writes what fits and the next one fails with EFBIG.
class FileSizeLimit {
  public:
    explicit FileSizeLimit(std::uint64_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved_;
        limited.rlim_cur = static_cast<rlim_t>(bytes);
        set_ = ::setrlimit(RLIMIT_FSIZE, &limited) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, previous_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

    bool set() const { return set_; }

  private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
    bool set_ = false;
};

// A line of JSON of about `size` bytes, with its line feed.
std::string long_line(std::size_t size) {
    return json{{"text", std::string(size, 'x')}}.dump() + "\n";
}

TEST(FileSizeLimit, AFailedJsonlAppendLeavesTheFileAsItWas) {
    const struct {
        const char* name;
        std::string initial;
        // The file after a later append of {"n":2} that has room.
        std::string then;
    } cases[] = {
        {"empty", "", "{\"n\":2}\n"},
        {"whole lines", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
        {"a torn last line", "{\"n\":1}", "{\"n\":1}\n{\"n\":2}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "store.jsonl";
        if (!c.initial.empty()) write_file(path, c.initial);
        {
            FileSizeLimit limit(c.initial.size() + 100);
            ASSERT_TRUE(limit.set());
            EXPECT_FALSE(append_jsonl_line(path, long_line(10'000)));
        }
        EXPECT_EQ(read_file(path), c.initial);
        ASSERT_TRUE(append_jsonl_line(path, "{\"n\":2}\n"));
        EXPECT_EQ(read_file(path), c.then);
    }

    // The header of a new file goes with the line that failed after it.
    TempDir dir;
    const fs::path path = dir.path() / "history.jsonl";
    auto file = platform::File::open_regular_append(path, platform::NewFileMode::OwnerWrites);
    ASSERT_TRUE(file);
    {
        FileSizeLimit limit(100);
        ASSERT_TRUE(limit.set());
        EXPECT_FALSE(append_jsonl_record(*file, path, json{{"type", "h"}}, long_line(10'000)));
    }
    EXPECT_EQ(read_file(path), "");
}

// The shared append of the tools and stores, whichever way it ends: a write that stops
// part-way, or one that takes nothing at all, leaves the file byte for byte as it was, and the
// error is the write's; the file takes a later append as if nothing had happened.
TEST(FileSizeLimit, AFailedAppendIsTakenBackWhole) {
    const struct {
        const char* name;
        std::string initial;
        std::uint64_t limit;
        platform::AppendSync sync;
    } cases[] = {
        {"part-way, flushed", "original\n", 4096, platform::AppendSync::Yes},
        {"part-way, not flushed", "original\n", 4096, platform::AppendSync::No},
        {"into an empty file", "", 100, platform::AppendSync::Yes},
        {"nothing taken", "original\n", 9, platform::AppendSync::Yes},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path path = dir.path() / "notes.txt";
        write_file(path, c.initial);
        auto file = platform::File::open_regular_append(path);
        ASSERT_TRUE(file);
        {
            FileSizeLimit limit(c.limit);
            ASSERT_TRUE(limit.set());
            auto appended = platform::append_whole(*file, std::string(100'000, 'x'), c.sync);
            ASSERT_FALSE(appended);
            EXPECT_EQ(appended.error().text(), Error::from_errno(EFBIG).text());
        }
        EXPECT_EQ(read_file(path), c.initial);
        ASSERT_TRUE(platform::append_whole(*file, "more\n", c.sync));
        EXPECT_EQ(read_file(path), c.initial + "more\n");
    }
}

// The stores that append records: the run log and the knowledge base. A record that fails
// leaves no fragment for the next start to find without a record.
TEST(FileSizeLimit, AStoreWhoseAppendFailsKeepsItsFileWhole) {
    const struct {
        const char* name;
        std::string file;
        std::function<bool(const fs::path& dir, const std::string& text)> append;
    } stores[] = {
        {"runs", std::string(RUNS_LOG_FILE_NAME),
         [](const fs::path& dir, const std::string& text) {
             return runs_log_append(dir, json{{"kind", "run/begin"}, {"label", text}}).has_value();
         }},
        {"memory", std::string(MEMORY_FILE_NAME),
         [](const fs::path& dir, const std::string& text) {
             return append_memory_lines(dir, json{{"content", text}}.dump());
         }},
    };
    for (const auto& store : stores) {
        SCOPED_TRACE(store.name);
        TempDir dir;
        ASSERT_TRUE(store.append(dir.path(), "first"));
        const std::string before = read_file(dir.path() / store.file);
        {
            FileSizeLimit limit(before.size() + 1000);
            ASSERT_TRUE(limit.set());
            EXPECT_FALSE(store.append(dir.path(), std::string(100'000, 'y')));
        }
        EXPECT_EQ(read_file(dir.path() / store.file), before);
        ASSERT_TRUE(store.append(dir.path(), "second"));
        const std::string after = read_file(dir.path() / store.file);
        ASSERT_TRUE(after.starts_with(before)) << after;
        const std::string added = after.substr(before.size());
        EXPECT_TRUE(added.ends_with("second\"}\n")) << added;
        EXPECT_FALSE(json::parse(added, nullptr, false).is_discarded()) << added;
    }
}

}  // namespace
}  // namespace tarnwick
