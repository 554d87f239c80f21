// The terminal output store: offsets and eviction arithmetic, the room buffers hold, spill files
// with their front cut, range reads (past the end too) and failures, ids without a spill file,
// the closed-session history, the start-up sweep, the close events, and the drainer fed through
// a real output channel with a stand-in backend.
#include "plugins/terminal/output.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/bounded_channel.h"
#include "doors/fresh_temp_folder.h"
#include "files/text_file.h"
#include "platform/temp_folder.h"
#include "plugins/terminal/output_harness.h"
#include "plugins/terminal/tools/output.h"
#include "support/env.h"
#include "support/fake_backend.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tarnwick::terminal {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::stream_bytes;
using test::TempDir;
using test::write_file;

constexpr std::uint64_t MIB = 1'048'576;
const std::string ID = "term-abc123-0";

// An output state whose spill folder is a fresh temporary folder, fed with the test stream.
class OutputFixture : public ::testing::Test {
  protected:
    OutputFixture() { state_.spill_folder = dir_.path() / "spill"; }

    // Appends the stream's next `size` bytes; the chunk's start.
    std::uint64_t feed(std::uint64_t size, std::uint64_t cap, const std::string& id = ID) {
        std::uint64_t at = fed_[id];
        fed_[id] += size;
        return append_output_chunk(state_, id, stream_bytes(at, size), cap);
    }

    const OutputBuffer& buffer(const std::string& id = ID) {
        auto* b = state_.find_buffer(id);
        EXPECT_TRUE(b);
        static const OutputBuffer none;
        return b ? *b : none;
    }

    fs::path spill_file(const std::string& id = ID) const {
        return state_.spill_folder / (id + ".spill");
    }

    // The window holds the stream's bytes under their offsets, and the spill file exactly the
    // bytes from spill_start up to mem_start.
    void expect_exact(const std::string& id = ID) {
        const auto& b = buffer(id);
        EXPECT_EQ(b.end(), fed_[id]);
        EXPECT_TRUE(b.bytes == stream_bytes(b.mem_start, b.bytes.size())) << "window";
        std::string file = read_file(spill_file(id));
        ASSERT_EQ(file.size(), b.mem_start - b.spill_start);
        EXPECT_TRUE(file == stream_bytes(b.spill_start, file.size())) << "spill file";
    }

    // Everything below memory is lost, and says so: the spill file starts at the memory
    // start, and a read of the range below it returns nothing from there.
    void expect_gap_below_memory(const std::string& id = ID) {
        const auto& b = buffer(id);
        EXPECT_EQ(b.spill_start, b.mem_start) << "the lost range must not be claimed";
        auto gap = read_session_spill(state_.spill_folder, id, 0, b.mem_start, b.spill_start);
        EXPECT_TRUE(gap.bytes.empty());
        EXPECT_EQ(gap.start, b.mem_start);
    }

    TempDir dir_;
    OutputState state_;
    std::map<std::string, std::uint64_t> fed_;
};

TEST_F(OutputFixture, ChunkStartsAreStreamOffsets) {
    EXPECT_EQ(feed(10, MIB), 0u);
    EXPECT_EQ(feed(20, MIB), 10u);
    EXPECT_EQ(feed(5, MIB), 30u);
    EXPECT_EQ(buffer().end(), 35u);
    EXPECT_EQ(buffer().mem_start, 0u);
    EXPECT_FALSE(fs::exists(spill_file()));
}

TEST_F(OutputFixture, EvictionDownToHalfTheCapOnlyPastTheCap) {
    // Chunks as (size, cap), then the expected memory start and window length.
    struct Case {
        const char* name;
        std::vector<std::pair<std::uint64_t, std::uint64_t>> chunks;
        std::uint64_t mem_start;
        std::uint64_t window;
    };
    const Case cases[] = {
        {"past the cap", {{1'000'000, MIB}, {100'000, MIB}}, 575'712, 524'288},
        {"exactly the cap", {{1'000'000, MIB}, {48'576, MIB}}, 0, MIB},
        {"one byte past the cap", {{1'000'000, MIB}, {48'577, MIB}}, 524'289, 524'288},
        {"odd cap halves down", {{1'002, 1'001}}, 502, 500},
        {"lowered cap applies to the next chunk",
         {{3 * MIB, 8 * MIB}, {1, MIB}},
         3 * MIB + 1 - 524'288,
         524'288},
        {"raised cap keeps the window", {{3 * MIB, 8 * MIB}, {1, 64 * MIB}}, 0, 3 * MIB + 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "case-" + std::to_string(&c - cases);
        for (auto [size, cap] : c.chunks) feed(size, cap, id);
        EXPECT_EQ(buffer(id).mem_start, c.mem_start);
        EXPECT_EQ(buffer(id).bytes.size(), c.window);
        EXPECT_EQ(buffer(id).spill_start, 0u);
        expect_exact(id);
    }
}

TEST_F(OutputFixture, AFullWindowHoldsLittleMoreThanTheCap) {
    // Chunks of the size a pty reader sends; a window grown by doubling would hold 2 MiB.
    for (int i = 0; i < 1024; ++i) feed(4096, MIB);
    EXPECT_LE(buffer().bytes.capacity(), MIB + 4096);
    expect_exact();
}

TEST_F(OutputFixture, ALoweredCapGivesBackTheRoomOfTheLargerOne) {
    feed(3 * MIB, 8 * MIB);
    feed(1, MIB);
    EXPECT_EQ(buffer().bytes.size(), MIB / 2);
    EXPECT_LE(buffer().bytes.capacity(), MIB);
    expect_exact();
}

TEST_F(OutputFixture, SpillFileIsCutAtTheFrontPastTheThreshold) {
    // A tiny threshold and keep stand for 256 MiB and 128 MiB; the cap of 64 keeps 32 bytes.
    state_.spill_cut_threshold = 256;
    state_.spill_keep_bytes = 128;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> chunks;
        std::uint64_t spill_start;
        std::uint64_t file_size;
    };
    const Case cases[] = {
        // 200 bytes spilled, then 56 more: the file reaches exactly the threshold.
        {"exactly the threshold is kept", {232, 56}, 0, 256},
        // 57 more would make 257: 129 bytes are cut so that 128 remain after the append.
        {"one more byte is cut", {232, 57}, 129, 128},
        // One eviction larger than the kept size: the cut takes the whole file and the
        // front of the eviction itself.
        {"a cut deeper than the file", {289}, 129, 128},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string id = "cut-" + std::to_string(&c - cases);
        for (auto size : c.chunks) feed(size, 64, id);
        EXPECT_EQ(buffer(id).spill_start, c.spill_start);
        EXPECT_EQ(fs::file_size(spill_file(id)), c.file_size);
        expect_exact(id);
    }
}

TEST_F(OutputFixture, FewMegabytesReadBackByteExactAcrossTheBoundary) {
    // Real-sized chunks through a small cap, with cuts along the way.
    state_.spill_cut_threshold = 2 * MIB;
    state_.spill_keep_bytes = 3 * MIB / 2;
    const std::uint64_t cap = 96 * 1024;
    std::uint64_t size = 1;
    for (int n = 1; fed_[ID] < 5 * MIB; ++n) {
        feed(size, cap);
        size = (size * 7919 + 13) % 9000 + 1;
        if (n % 64 == 0) expect_exact();
    }
    expect_exact();
    const auto& b = buffer();
    ASSERT_GT(b.spill_start, 0u) << "no front cut happened";
    ASSERT_GT(b.mem_start - b.spill_start, SPILL_READ_MAX) << "spill file shorter than a read";

    // From a few places: inside the kept spill file, just below memory, at and past it.
    for (std::uint64_t from : {b.spill_start, b.mem_start - SPILL_READ_MAX - 5, b.mem_start - 1,
                               b.mem_start, b.mem_start + 17}) {
        SCOPED_TRACE(from);
        auto w = test::read_window(state_, ID, b, from);
        EXPECT_EQ(w.start,
                  from >= b.mem_start ? from : std::max(from, b.mem_start - SPILL_READ_MAX));
        EXPECT_EQ(w.start + w.bytes.size(), b.end());
        EXPECT_TRUE(w.bytes == stream_bytes(w.start, w.bytes.size()));
    }
    // Below the cut the bytes are gone: the read starts at the file's first byte at the
    // earliest.
    auto w = test::read_window(state_, ID, b, 0);
    EXPECT_GE(w.start, b.spill_start);
}

TEST_F(OutputFixture, OneReadReturnsAtMostTheNewestMebibyteOfItsWindow) {
    // Memory alone, and memory after a spilled part: the newest mebibyte of the requested
    // window, wherever it lies; nothing, from the end, for a window that starts past the end.
    struct Case {
        const char* name;
        std::uint64_t fed;
        std::uint64_t cap;
    };
    const Case cases[] = {
        {"all in memory", 2 * MIB + 12345, 8 * MIB},
        {"spill and memory", 3 * MIB, 512 * 1024},
        {"memory alone over the limit", 3 * MIB, 4 * MIB},
        {"a short output", 5000, 8 * MIB},
        {"a short output after a spilled part", 5000, 2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("cap-") + std::to_string(&c - cases);
        for (std::uint64_t done = 0; done < c.fed; done += 65536)
            feed(std::min<std::uint64_t>(65536, c.fed - done), c.cap, id);
        const auto& b = buffer(id);
        const std::uint64_t newest = c.fed > MIB ? c.fed - MIB : 0;
        for (std::uint64_t from : {std::uint64_t{0}, newest > 0 ? newest - 1 : 1, newest,
                                   c.fed - 10, c.fed, c.fed + 1, c.fed + 1000}) {
            SCOPED_TRACE(from);
            auto w = read_output_window(state_.spill_folder, id, b, from);
            EXPECT_EQ(w.start, std::clamp(from, newest, c.fed));
            EXPECT_EQ(w.end, c.fed);
            EXPECT_EQ(w.start + w.bytes.size(), c.fed);
            EXPECT_TRUE(w.bytes == stream_bytes(w.start, w.bytes.size()));
        }
    }
}

TEST_F(OutputFixture, FailedSpillWriteLeavesAGapNotShiftedBytes) {
    // A folder in the spill file's place, with a file in it: it can be neither opened as a
    // file nor removed.
    fs::create_directories(spill_file() / "blocker");
    feed(3000, 1000);
    feed(3000, 1000);
    const auto& b = buffer();
    EXPECT_EQ(b.mem_start, 5500u);
    expect_gap_below_memory();

    // Once the spill file can be written again it starts at the memory start of then.
    fs::remove_all(spill_file());
    const std::uint64_t restart = b.mem_start;
    feed(3000, 1000);
    EXPECT_EQ(b.spill_start, restart);
    expect_exact();
    auto w = test::read_window(state_, ID, b, 100);
    EXPECT_EQ(w.start, restart);
    EXPECT_TRUE(w.bytes == stream_bytes(restart, b.end() - restart));
}

TEST_F(OutputFixture, FailedFrontCutLeavesAGapNotShiftedBytes) {
    state_.spill_cut_threshold = 256;
    state_.spill_keep_bytes = 128;
    feed(232, 64);  // 200 bytes spilled
    fs::create_directories(state_.spill_folder / (ID + ".cut.spill") / "blocker");
    feed(57, 64);  // would make 257: the cut fails
    EXPECT_EQ(buffer().mem_start, 257u);
    EXPECT_FALSE(fs::exists(spill_file()));
    expect_gap_below_memory();
    feed(100, 64);
    expect_exact();
}

TEST_F(OutputFixture, SpillFileChangedBehindTheStoreStartsAgain) {
    feed(3000, 1000);
    ASSERT_EQ(fs::file_size(spill_file()), 2500u);
    // Something else shortens the file: appending to it would put bytes under wrong offsets.
    write_file(spill_file(), "xyz");
    feed(1000, 1000);
    expect_gap_below_memory();
    feed(1000, 1000);
    expect_exact();
}

TEST_F(OutputFixture, UnusableSpillFolderDropsEvictedBytes) {
    // A file where the folder should be: refused like a link or a foreign folder.
    write_file(state_.spill_folder, "not a folder");
    feed(5000, 1000);
    EXPECT_EQ(buffer().mem_start, 4500u);
    expect_gap_below_memory();
    EXPECT_EQ(read_file(state_.spill_folder), "not a folder");
}

TEST_F(OutputFixture, AFailingSpillIsLoggedOnceWithItsReasonUntilSpillsWorkAgain) {
    test::LogCapture log("terminal");
    const auto failures = [&] {
        std::vector<std::string> lines;
        for (const auto& line : log.messages())
            if (line.find("could not be written") != std::string::npos) lines.push_back(line);
        return lines;
    };
    write_file(state_.spill_folder, "not a folder");
    feed(5000, 1000);
    feed(1000, 1000);
    ASSERT_EQ(failures().size(), 1u);
    EXPECT_NE(failures()[0].find(ID), std::string::npos) << failures()[0];
    EXPECT_NE(failures()[0].find("not a folder"), std::string::npos) << failures()[0];
    // Working again, then failing again: that is logged anew.
    fs::remove(state_.spill_folder);
    feed(1000, 1000);
    EXPECT_EQ(failures().size(), 1u);
    write_file(spill_file(), "xyz");
    feed(1000, 1000);
    EXPECT_EQ(failures().size(), 2u);
}

TEST_F(OutputFixture, SpillFolderIsCreatedByTheFirstEviction) {
    feed(1000, 1000);
    EXPECT_FALSE(fs::exists(state_.spill_folder));
    feed(1, 1000);
    EXPECT_TRUE(fs::is_directory(state_.spill_folder));
    expect_exact();
}

TEST(SessionSpillPath, OnlyForPlainIdsUpToSixtyFourCharacters) {
    const fs::path folder = "spill";
    for (const std::string& id :
         std::vector<std::string>{"term-abc123-0", "A_z-9", std::string(64, 'x')})
        EXPECT_TRUE(session_spill_path(folder, id) == folder / (id + ".spill")) << id;
    for (const std::string& id :
         std::vector<std::string>{"", ".", "..", "a.b", "a/b", "a\\b", "a b", std::string(65, 'x'),
                                  std::string("caf\xc3\xa9")})
        EXPECT_FALSE(session_spill_path(folder, id)) << id;
    // Spill files off: no path, not even one relative to the working folder.
    EXPECT_FALSE(session_spill_path({}, "term-abc123-0"));
}

TEST_F(OutputFixture, IdsWithoutSpillPathNeverTouchTheDisk) {
    for (const std::string& id : std::vector<std::string>{".", std::string(65, 'a')}) {
        SCOPED_TRACE(id);
        feed(5000, 1000, id);
        feed(5000, 1000, id);
        const auto& b = buffer(id);
        EXPECT_EQ(b.mem_start, 9500u);
        EXPECT_EQ(b.bytes, stream_bytes(9500, 500));
        expect_gap_below_memory(id);
        EXPECT_FALSE(append_session_spill(state_.spill_folder, id, "x"));
        EXPECT_TRUE(trim_session_spill(state_.spill_folder, id, 10));
        remove_session_spill(state_.spill_folder, id);
    }
    EXPECT_FALSE(fs::exists(state_.spill_folder));
}

TEST(ReadSessionSpill, RangesOfTheFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "spill";
    fs::create_directories(folder);
    struct Case {
        const char* name;
        std::uint64_t file_size;
        std::uint64_t from, to, spill_start;
        std::uint64_t start, count;
    };
    const Case cases[] = {
        {"whole file", 5'000, 0, 6'000, 1'000, 1'000, 5'000},
        {"newest 1 MiB of a longer range", 3'145'728, 0, 3'146'728, 1'000, 2'098'152, MIB},
        {"inside the file", 5'000, 1'500, 2'500, 1'000, 1'500, 1'000},
        {"exactly 1 MiB", 2 * MIB, 10 + MIB, 10 + 2 * MIB, 10, 10 + MIB, MIB},
        {"range past the file's end", 5'000, 5'500, 9'000, 1'000, 5'500, 500},
        {"range beyond the file", 5'000, 7'000, 9'000, 1'000, 6'000, 0},
        {"empty range", 5'000, 2'000, 2'000, 1'000, 2'000, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(folder / "s.spill", stream_bytes(c.spill_start, c.file_size));
        auto r = read_session_spill(folder, "s", c.from, c.to, c.spill_start);
        EXPECT_EQ(r.start, c.start);
        EXPECT_EQ(r.bytes.size(), c.count);
        EXPECT_TRUE(r.bytes == stream_bytes(r.start, r.bytes.size()));
    }

    // No file: a gap up to where the file would have started, nothing returned.
    fs::remove(folder / "s.spill");
    auto missing = read_session_spill(folder, "s", 0, 9'000, 1'000);
    EXPECT_TRUE(missing.bytes.empty());
    EXPECT_EQ(missing.start, 1'000u);
    EXPECT_EQ(read_session_spill(folder, "s", 2'000, 9'000, 1'000).start, 2'000u);
}

TEST(TrimSessionSpill, KeepsTheRestOrRemovesAShortFile) {
    TempDir dir;
    const fs::path folder = dir.path() / "spill";
    fs::create_directories(folder);
    const fs::path file = folder / "s.spill";
    write_file(file, stream_bytes(0, 200'000));
    EXPECT_TRUE(trim_session_spill(folder, "s", 70'000));
    EXPECT_TRUE(read_file(file) == stream_bytes(70'000, 130'000));
    EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);

    // The new file cannot be made: the old one stays whole and the cut is not done.
    fs::create_directories(folder / "s.cut.spill" / "blocker");
    EXPECT_FALSE(trim_session_spill(folder, "s", 1'000));
    EXPECT_TRUE(read_file(file) == stream_bytes(70'000, 130'000));
    fs::remove_all(folder / "s.cut.spill");

    // A file not longer than the cut goes away.
    EXPECT_TRUE(trim_session_spill(folder, "s", 130'000));
    EXPECT_FALSE(fs::exists(file));
    // No file: nothing to cut.
    EXPECT_TRUE(trim_session_spill(folder, "s", 5));
    EXPECT_FALSE(fs::exists(file));
}

TEST(SweepSpillFiles, DeletesOnlySpillFiles) {
    TempDir dir;
    const fs::path folder = dir.path() / "tarnwick";
    fs::create_directories(folder);
    for (const char* name : {"a.spill", "term-1-2.spill", "a.spill.txt", "spill", "b.jsonl"})
        write_file(folder / name, "x");
    sweep_spill_files(folder);
    EXPECT_FALSE(fs::exists(folder / "a.spill"));
    EXPECT_FALSE(fs::exists(folder / "term-1-2.spill"));
    for (const char* name : {"a.spill.txt", "spill", "b.jsonl"})
        EXPECT_TRUE(fs::exists(folder / name)) << name;

    // A missing folder is no failure.
    sweep_spill_files(dir.path() / "missing");
}

// `folder` as the temporary folder the environment names, on every platform, while it lives.
class TemporaryFolderNamed {
  public:
    explicit TemporaryFolderNamed(const fs::path& folder) {
        fs::create_directories(folder);
        for (const char* name : {"TMPDIR", "TMP"}) {
            const char* value = std::getenv(name);
            before_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
            test::set_env(name, folder.string());
        }
    }
    ~TemporaryFolderNamed() {
        for (const auto& [name, value] : before_) {
            if (value)
                test::set_env(name, *value);
            else
                test::unset_env(name);
        }
    }
    TemporaryFolderNamed(const TemporaryFolderNamed&) = delete;
    TemporaryFolderNamed& operator=(const TemporaryFolderNamed&) = delete;

  private:
    std::vector<std::pair<std::string, std::optional<std::string>>> before_;
};

TEST(DefaultSpillFolder, OneFreshPrivateFolderPerDataFolderForTheRun) {
    TempDir dir;
    const fs::path temp = dir.path() / "tmp";
    const TemporaryFolderNamed named(temp);
    const fs::path a = dir.path() / "a";
    fs::create_directories(a);
    fs::create_directories(dir.path() / "b");

    const SpillFolderStart made = default_spill_folder(a);
    ASSERT_FALSE(made.folder.empty()) << (made.notes.empty() ? "" : made.notes[0]);
    EXPECT_TRUE(fs::equivalent(made.folder.parent_path(), temp));
    EXPECT_TRUE(made.folder.filename().string().starts_with("tarnwick-spill-"));
    EXPECT_TRUE(prepare_spill_folder(made.folder));
    // The same for the whole run however the data folder is spelled, so its own leftovers
    // are the ones removed at the next start; another data folder's is another.
    EXPECT_EQ(default_spill_folder(dir.path() / "b" / ".." / "a").folder, made.folder);
    const fs::path other = default_spill_folder(dir.path() / "b").folder;
    EXPECT_NE(other, made.folder);
    EXPECT_TRUE(fs::equivalent(other.parent_path(), temp));
    // The data folder's record names it, for the next start to remove.
    const auto recorded = parse_fresh_temp_record(read_file(a / "spill-folders.json"));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, made.folder);
}

TEST(DefaultSpillFolder, OneGoneAtRunTimeIsMadeAnewUnderANewNameNeverByItsOwn) {
    TempDir dir;
    const fs::path temp = dir.path() / "tmp";
    const TemporaryFolderNamed named(temp);
    const fs::path data = dir.path() / "data";
    fs::create_directories(data);
    const SpillFolderStart made = default_spill_folder(data);
    ASSERT_FALSE(made.folder.empty()) << (made.notes.empty() ? "" : made.notes[0]);
    OutputState state;
    state.spill_folder = made.folder;
    append_output_chunk(state, ID, std::string(1500, 'a'), 1000);
    ASSERT_EQ(state.find_buffer(ID)->spill_start, 0u);
    ASSERT_EQ(state.find_buffer(ID)->mem_start, 1000u);

    // A temporary-files cleaner removes it; something else then takes its name (a folder that
    // is not the one made: anyone's, as far as the agent can tell). The old folder is moved
    // away rather than deleted, so that the new one cannot get its freed file number (wine's
    // file ids are the inode numbers, which the file system hands out again at once).
    fs::rename(made.folder, dir.path() / "cleaned");
    fs::create_directory(made.folder);
    fs::permissions(made.folder, fs::perms::all);
    append_output_chunk(state, ID, std::string(1000, 'b'), 1000);

    const fs::path renewed = state.spill_folder;
    EXPECT_NE(renewed, made.folder);
    EXPECT_TRUE(fs::equivalent(renewed.parent_path(), temp));
    EXPECT_TRUE(renewed.filename().string().starts_with("tarnwick-spill-"));
    EXPECT_EQ(default_spill_folder(data).folder, renewed);
    EXPECT_TRUE(fs::is_empty(made.folder)) << "nothing goes into what another made";
    // The bytes that went with the old folder are a gap; the new ones are in place.
    const OutputBuffer& buffer = *state.find_buffer(ID);
    EXPECT_EQ(buffer.mem_start, 2000u);
    EXPECT_EQ(buffer.spill_start, 1000u);
    EXPECT_EQ(read_file(renewed / (ID + ".spill")), std::string(500, 'a') + std::string(500, 'b'));
    const auto recorded = parse_fresh_temp_record(read_file(data / "spill-folders.json"));
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].path, renewed);

    // Simply gone, with nothing in its place: its name is not taken back either.
    fs::remove_all(renewed);
    append_output_chunk(state, ID, std::string(1000, 'c'), 1000);
    EXPECT_FALSE(fs::exists(renewed));
    EXPECT_NE(state.spill_folder, renewed);
    EXPECT_EQ(read_file(state.spill_folder / (ID + ".spill")),
              std::string(500, 'b') + std::string(500, 'c'));
}

TEST_F(OutputFixture, RememberMovesTheLiveBufferIntoTheHistory) {
    EXPECT_FALSE(remember_closed_session(state_, ID, "pty", "bash", 3)) << "no buffer yet";
    feed(3000, 1000);
    state_.live[ID].cursor = 1234;
    state_.live[ID].prompt_ready = true;
    const OutputBuffer before = state_.live[ID];

    EXPECT_TRUE(remember_closed_session(state_, ID, "pty", "bash", 3));
    EXPECT_FALSE(state_.live.contains(ID));
    const auto& closed = state_.history.at(ID);
    EXPECT_EQ(closed.buffer.cursor, 0u);
    EXPECT_EQ(closed.buffer.bytes, before.bytes);
    EXPECT_EQ(closed.buffer.mem_start, before.mem_start);
    EXPECT_TRUE(closed.buffer.prompt_ready);
    EXPECT_EQ(closed.kind, "pty");
    EXPECT_EQ(closed.label, "bash");
    EXPECT_EQ(closed.exit_code, 3);
    EXPECT_EQ(closed.order, 1u);
    EXPECT_GT(closed.closed_at, 1'600'000'000u);
    EXPECT_EQ(state_.find_buffer(ID), &closed.buffer);

    // A second remember changes nothing.
    EXPECT_FALSE(remember_closed_session(state_, ID, "ssh", "other", std::nullopt));
    EXPECT_EQ(state_.history.at(ID).kind, "pty");
    EXPECT_EQ(state_.history.at(ID).exit_code, 3);
    EXPECT_EQ(state_.close_counter, 1u);

    // Output arriving afterwards reaches the history entry and keeps spilling.
    EXPECT_EQ(feed(3000, 1000), 3000u);
    EXPECT_FALSE(state_.live.contains(ID));
    EXPECT_EQ(state_.history.at(ID).buffer.end(), 6000u);
    expect_exact();
}

TEST_F(OutputFixture, HistoryKeepsThirtyTwoSessionsDroppingTheOldest) {
    for (int i = 0; i < 33; ++i) {
        std::string id = "s" + std::to_string(i);
        feed(1500, 1000, id);  // spills 1000 bytes
        ASSERT_TRUE(remember_closed_session(state_, id, "pty", id, std::nullopt));
    }
    EXPECT_EQ(state_.history.size(), 32u);
    EXPECT_FALSE(state_.history.contains("s0"));
    EXPECT_FALSE(fs::exists(spill_file("s0")));
    EXPECT_TRUE(fs::exists(spill_file("s1")));
}

TEST_F(OutputFixture, HistoryDropsByCloseTimeThenOrder) {
    // Entries as (id, closed_at, order); the one to drop first is "b": earliest close time,
    // and the smaller order among equal ones.
    const std::tuple<const char*, std::uint64_t, std::uint64_t> entries[] = {
        {"a", 200, 1}, {"b", 100, 3}, {"c", 100, 4}, {"d", 300, 2}};
    for (auto [id, at, order] : entries) {
        feed(1500, 1000, id);
        ClosedOutput c;
        c.buffer = state_.live[id];
        c.closed_at = at;
        c.order = order;
        state_.live.erase(id);
        state_.history[id] = c;
    }
    state_.history_max_sessions = 3;
    trim_output_history(state_);
    EXPECT_FALSE(state_.history.contains("b"));
    EXPECT_FALSE(fs::exists(spill_file("b")));
    state_.history_max_sessions = 2;
    trim_output_history(state_);
    EXPECT_FALSE(state_.history.contains("c"));
    state_.history_max_sessions = 1;
    trim_output_history(state_);
    EXPECT_TRUE(state_.history.contains("d"));
}

TEST_F(OutputFixture, HistoryBytesCountSpilledOutput) {
    // Three sessions of 3,000,000 bytes each (mostly spilled): 9,000,000 is over 8 MiB, so
    // the oldest goes.
    for (int i = 0; i < 3; ++i) {
        std::string id = "s" + std::to_string(i);
        feed(3'000'000, MIB, id);
        ASSERT_TRUE(remember_closed_session(state_, id, "pty", id, std::nullopt));
    }
    EXPECT_EQ(state_.history.size(), 2u);
    EXPECT_FALSE(state_.history.contains("s0"));
    EXPECT_FALSE(fs::exists(spill_file("s0")));

    // One session that produced 9,000,000 bytes cannot stay: the older ones go first, then
    // itself.
    feed(9'000'000, MIB, "big");
    ASSERT_TRUE(remember_closed_session(state_, "big", "pty", "big", std::nullopt));
    EXPECT_TRUE(state_.history.empty());
    EXPECT_FALSE(fs::exists(spill_file("big")));
}

TEST_F(OutputFixture, ABufferMovedToTheHistoryHoldsJustItsBytes) {
    for (int i = 0; i < 100; ++i) feed(1000, MIB);
    ASSERT_GT(buffer().bytes.capacity(), buffer().bytes.size()) << "grown with room to spare";
    ASSERT_TRUE(remember_closed_session(state_, ID, "pty", "bash", 0));
    EXPECT_EQ(state_.history.at(ID).buffer.bytes.capacity(), 100'000u);
    expect_exact();
}

TEST_F(OutputFixture, HistoryBytesCountTheRoomOfBuffersNotJustTheirBytes) {
    // 2,000 bytes produced, but 9,000 held: over the bound, so the older entry goes.
    ClosedOutput older;
    older.buffer.bytes.assign(1000, 'a');
    older.order = 1;
    ClosedOutput newer;
    newer.buffer.bytes.reserve(8000);
    newer.buffer.bytes.append(1000, 'b');
    newer.order = 2;
    ASSERT_GE(newer.buffer.bytes.capacity(), 8000u);
    state_.history.emplace("older", std::move(older));
    state_.history.emplace("newer", std::move(newer));
    state_.history_max_bytes = 8500;
    trim_output_history(state_);
    EXPECT_FALSE(state_.history.contains("older"));
    EXPECT_TRUE(state_.history.contains("newer"));
}

TEST_F(OutputFixture, LateOutputOfAClosedSessionKeepsTheHistoryInBounds) {
    state_.history_max_bytes = 10'000;
    for (const char* id : {"s0", "s1"}) {
        feed(4000, MIB, id);
        ASSERT_TRUE(remember_closed_session(state_, id, "pty", id, std::nullopt));
    }
    ASSERT_EQ(state_.history.size(), 2u);
    // s1 prints on after its close: 12,000 bytes together pass the bound, so the oldest goes.
    feed(4000, MIB, "s1");
    EXPECT_FALSE(state_.history.contains("s0"));
    EXPECT_FALSE(fs::exists(spill_file("s0")));
    ASSERT_TRUE(state_.history.contains("s1"));
    std::uint64_t held = 0;
    for (const auto& [id, entry] : state_.history)
        held += entry.buffer.mem_start + entry.buffer.bytes.capacity();
    EXPECT_LE(held, state_.history_max_bytes);
    expect_exact("s1");
}

TEST_F(OutputFixture, CompactingAClosedSessionLeavesJustItsBytes) {
    feed(1000, MIB);
    ASSERT_TRUE(remember_closed_session(state_, ID, "pty", "bash", std::nullopt));
    feed(100, MIB);
    ASSERT_GT(buffer().bytes.capacity(), 1100u);
    compact_closed_output(state_, ID);
    EXPECT_EQ(buffer().bytes.capacity(), 1100u);
    expect_exact();
    compact_closed_output(state_, "unknown");
    EXPECT_EQ(state_.history.size(), 1u);
}

TEST(CloseEventForKind, ByKind) {
    using E = AgentEvent;
    EXPECT_EQ(close_event_for_kind("serial", "t-1"), E(E::SerialClose{"t-1"}));
    EXPECT_EQ(close_event_for_kind("ssh", "t-1"), E(E::SshDisconnect{"t-1"}));
    for (const char* kind : {"pty", "", "SSH", "bash", "terminal"})
        EXPECT_EQ(close_event_for_kind(kind, "t-1"), E(E::TermClose{"t-1"})) << kind;
}

// A drainer over a real output channel and session table, with a stand-in backend.
class DrainerFixture : public ::testing::Test {
  protected:
    DrainerFixture() {
        auto [tx, rx] = async::bounded_channel<OutputChunk>(OUTPUT_CHANNEL_CAPACITY);
        tx_ = std::move(tx);
        rx_ = std::move(rx);
        output_ = new_output_store(dir_.path() / "spill");
    }

    void add_session(const std::string& kind, std::optional<std::int32_t> code) {
        backend_ = std::make_shared<test::FakeBackend>();
        backend_->exit_code = code;
        SessionEntry entry;
        entry.id = ID;
        entry.kind = kind;
        entry.label = "bash";
        entry.backend = backend_;
        sessions_.with_entries([&](std::vector<SessionEntry>& table) { table.push_back(entry); });
    }

    void start() {
        drainer_.emplace(session_output_drainer(ID, session_log_open(dir_.path() / "sessions"),
                                                sessions_, std::move(rx_), output_, cap_, hub_));
    }

    void send(std::string bytes) { ASSERT_TRUE(tx_.send(OutputChunk{ID, std::move(bytes)})); }

    // Ends the output stream and waits for the drainer to finish.
    void end() {
        tx_.reset();
        ASSERT_TRUE(drainer_->finish());
    }

    bool in_table() const { return sessions_.session_info(ID).has_value(); }

    TempDir dir_;
    SessionManager sessions_ = new_session_manager();
    OutputSender tx_;
    OutputReceiver rx_;
    SharedOutput output_;
    BufferCap cap_ = std::make_shared<std::atomic<std::uint64_t>>(MIB);
    std::shared_ptr<test::RecordingHub> hub_ = std::make_shared<test::RecordingHub>();
    std::shared_ptr<test::FakeBackend> backend_;
    std::optional<test::TaskThread> drainer_;
};

TEST_F(DrainerFixture, ChunksThenCloseOutInOrder) {
    add_session("pty", 3);
    // What the world looks like when the close event goes out.
    bool gone_from_table = false;
    std::optional<ClosedOutput> remembered;
    hub_->on_event = [&](const AgentEvent&) {
        gone_from_table = !in_table();
        std::lock_guard lock(output_->mutex);
        if (auto it = output_->state.history.find(ID); it != output_->state.history.end())
            remembered = it->second;
    };
    backend_->on_close = [&] { EXPECT_FALSE(in_table()) << "closed before removal"; };
    start();
    send(stream_bytes(0, 10));
    send(stream_bytes(10, 20));
    send(stream_bytes(30, 5));
    end();

    auto published = hub_->published();
    ASSERT_EQ(published.size(), 5u);
    const std::uint64_t starts[] = {0, 10, 30};
    const std::uint64_t sizes[] = {10, 20, 5};
    for (int i = 0; i < 3; ++i) {
        const auto& note = published[i].notification;
        ASSERT_FALSE(published[i].event);
        std::string expected_data = stream_bytes(starts[i], sizes[i]);
        nlohmann::json data = nlohmann::json::array();
        for (unsigned char byte : expected_data) data.push_back(byte);
        EXPECT_EQ(note, (nlohmann::json{{"data", data}, {"session_id", ID}, {"start", starts[i]}}));
    }
    // Keys in ascending order, bytes as numbers.
    EXPECT_EQ(published[2].notification.dump().substr(0, 9), "{\"data\":[");
    EXPECT_EQ(published[3].event, AgentEvent(AgentEvent::TermClose{ID}));
    EXPECT_EQ(published[4].notification, (nlohmann::json{{"ev", "sessions-changed"}}));

    ASSERT_TRUE(remembered) << "history entry missing when the close event went out";
    EXPECT_TRUE(gone_from_table);
    EXPECT_EQ(remembered->exit_code, 3);
    EXPECT_EQ(remembered->kind, "pty");
    EXPECT_EQ(remembered->label, "bash");
    EXPECT_TRUE(remembered->buffer.bytes == stream_bytes(0, 35));
    EXPECT_TRUE(output_->state.live.empty());
    EXPECT_EQ(backend_->closes.load(), 1);
    EXPECT_NE(backend_->close_thread, drainer_->io_thread()) << "closed on a worker thread";
    EXPECT_EQ(sessions_.session_end(ID),
              (SessionEnd{.cause = SessionEnd::Cause::ShellEnded, .exit_code = 3}));
}

TEST_F(DrainerFixture, SessionClosedEarlierKeepsItsHistoryEntry) {
    add_session("ssh", 7);
    start();
    send(stream_bytes(0, 100));
    ASSERT_TRUE(hub_->wait_chunk_notes(1));
    // What closing the session does before its output ends: out of the table, remembered
    // without an exit code.
    auto removed = sessions_.remove_session(ID, SessionEnd{SessionEnd::Cause::ClosedByClient});
    ASSERT_TRUE(removed);
    {
        std::lock_guard lock(output_->mutex);
        ASSERT_TRUE(remember_closed_session(output_->state, ID, "ssh", "closer", std::nullopt));
    }
    send(stream_bytes(100, 50));
    end();

    const auto& closed = output_->state.history.at(ID);
    EXPECT_EQ(closed.exit_code, std::nullopt);
    EXPECT_EQ(closed.label, "closer");
    EXPECT_TRUE(closed.buffer.bytes == stream_bytes(0, 150)) << "late output reaches history";
    EXPECT_TRUE(output_->state.live.empty());
    EXPECT_EQ(backend_->closes.load(), 0) << "the drainer closes only what it removed";
    EXPECT_EQ(sessions_.session_end(ID), SessionEnd{SessionEnd::Cause::ClosedByClient})
        << "the end its closer recorded stays";
    auto published = hub_->published();
    ASSERT_EQ(published.size(), 4u);
    EXPECT_EQ(published[1].notification["start"], 100);
    EXPECT_EQ(published[2].event, AgentEvent(AgentEvent::SshDisconnect{ID}));
    EXPECT_EQ(published[3].notification, (nlohmann::json{{"ev", "sessions-changed"}}));
}

TEST_F(DrainerFixture, LateOutputOfASessionClosedEarlierLeavesNoSpareRoom) {
    add_session("pty", std::nullopt);
    start();
    send(stream_bytes(0, 1000));
    ASSERT_TRUE(hub_->wait_chunk_notes(1));
    {
        std::lock_guard lock(output_->mutex);
        ASSERT_TRUE(sessions_.remove_session(ID, SessionEnd{SessionEnd::Cause::ClosedByClient}));
        ASSERT_TRUE(remember_closed_session(output_->state, ID, "pty", "bash", std::nullopt));
    }
    send(stream_bytes(1000, 100));
    end();
    const auto& bytes = output_->state.history.at(ID).buffer.bytes;
    EXPECT_TRUE(bytes == stream_bytes(0, 1100));
    EXPECT_EQ(bytes.capacity(), bytes.size());
}

TEST_F(DrainerFixture, ACloseAnnouncedByTheCloserIsNotAnnouncedAgain) {
    add_session("pty", std::nullopt);
    start();
    send(stream_bytes(0, 10));
    ASSERT_TRUE(hub_->wait_chunk_notes(1));
    // What terminal_close does before the output ends.
    {
        std::lock_guard lock(output_->mutex);
        ASSERT_TRUE(sessions_.remove_session(ID, SessionEnd{SessionEnd::Cause::ClosedByClient}));
        ASSERT_TRUE(remember_closed_session(output_->state, ID, "pty", "bash", std::nullopt));
        output_->state.closes_announced.insert(ID);
    }
    end();

    auto published = hub_->published();
    ASSERT_EQ(published.size(), 1u) << "only the chunk";
    EXPECT_TRUE(output_->state.closes_announced.empty());
    EXPECT_TRUE(output_->state.history.at(ID).buffer.bytes == stream_bytes(0, 10));
}

TEST_F(DrainerFixture, SessionMissingAtStartTakesItsIdAsLabel) {
    start();
    send("hello");
    end();
    const auto& closed = output_->state.history.at(ID);
    EXPECT_EQ(closed.kind, "");
    EXPECT_EQ(closed.label, ID);
    EXPECT_EQ(closed.exit_code, std::nullopt);
    EXPECT_EQ(hub_->published().at(1).event, AgentEvent(AgentEvent::TermClose{ID}));
}

TEST_F(DrainerFixture, SerialSessionClosesWithItsIdAsPort) {
    add_session("serial", std::nullopt);
    start();
    end();
    EXPECT_TRUE(output_->state.history.empty()) << "no output, no history";
    EXPECT_FALSE(in_table());
    auto published = hub_->published();
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[0].event, AgentEvent(AgentEvent::SerialClose{ID}));
}

TEST_F(DrainerFixture, LoweredCapAppliesFromTheNextChunk) {
    add_session("pty", std::nullopt);
    cap_->store(8192);
    start();
    send(stream_bytes(0, 3000));
    ASSERT_TRUE(hub_->wait_chunk_notes(1));
    {
        std::lock_guard lock(output_->mutex);
        EXPECT_EQ(output_->state.live.at(ID).mem_start, 0u);
    }
    cap_->store(2048);
    send(stream_bytes(3000, 1));
    ASSERT_TRUE(hub_->wait_chunk_notes(2));
    {
        std::lock_guard lock(output_->mutex);
        const auto& b = output_->state.live.at(ID);
        EXPECT_EQ(b.bytes.size(), 1024u);
        EXPECT_EQ(b.mem_start, 3001u - 1024u);
    }
    end();
}

TEST_F(DrainerFixture, OffsetsContinueAfterTheHistoryDroppedTheSession) {
    add_session("pty", std::nullopt);
    start();
    send(stream_bytes(0, 4000));
    ASSERT_TRUE(hub_->wait_chunk_notes(1));
    {
        // Closed, then pushed out of the history while output still flows.
        std::lock_guard lock(output_->mutex);
        auto& state = output_->state;
        ASSERT_TRUE(remember_closed_session(state, ID, "pty", "bash", std::nullopt));
        state.history_max_bytes = 0;
        trim_output_history(state);
        ASSERT_TRUE(state.history.empty());
    }
    send(stream_bytes(4000, 300));
    ASSERT_TRUE(hub_->wait_chunk_notes(2));
    {
        std::lock_guard lock(output_->mutex);
        const auto& b = output_->state.live.at(ID);
        EXPECT_EQ(b.mem_start, 4000u);
        EXPECT_TRUE(b.bytes == stream_bytes(4000, 300));
    }
    end();
    EXPECT_EQ(hub_->chunk_notes().at(1)["start"], 4000);
}

// The texts of the output records a drainer writes for `chunks`, in order.
std::vector<std::string> audited_output(const std::vector<std::string>& chunks) {
    TempDir dir;
    const fs::path folder = dir.path() / "sessions";
    auto [tx, rx] = async::bounded_channel<OutputChunk>(OUTPUT_CHANNEL_CAPACITY);
    const SessionManager sessions = new_session_manager();
    test::insert_fake_session(sessions, ID, std::make_shared<test::FakeBackend>());
    {
        test::TaskThread drainer(
            session_output_drainer(ID, session_log_open(folder), sessions, std::move(rx),
                                   new_output_store(dir.path() / "spill"),
                                   std::make_shared<std::atomic<std::uint64_t>>(MIB),
                                   std::make_shared<test::RecordingHub>()));
        for (const auto& chunk : chunks) EXPECT_TRUE(tx.send(OutputChunk{ID, chunk}));
        tx.reset();
        EXPECT_TRUE(drainer.finish());
    }
    std::vector<std::string> texts;
    const auto records = read_session_records(folder, ID);
    EXPECT_TRUE(records);
    if (!records) return texts;
    for (const auto& record : records->records)
        if (record["kind"] == "output") texts.push_back(record["text"]);
    return texts;
}

std::string joined(const std::vector<std::string>& texts) {
    std::string out;
    for (const auto& text : texts) out += text;
    return out;
}

TEST_F(DrainerFixture, WaitersAreWokenAfterEachChunkIsInPlace) {
    add_session("pty", std::nullopt);
    // The session's output end at each wake-up; written on the drainer's thread only.
    std::vector<std::uint64_t> ends_seen;
    const auto waiter = output_->waiters.add(ID, [&] {
        std::lock_guard lock(output_->mutex);
        const OutputBuffer* buffer = output_->state.find_buffer(ID);
        ends_seen.push_back(buffer ? buffer->end() : 0);
    });
    std::atomic<int> others_woken{0};
    output_->waiters.add("term-abc123-1", [&] { ++others_woken; });
    start();
    send(stream_bytes(0, 10));
    send(stream_bytes(10, 20));
    ASSERT_TRUE(hub_->wait_chunk_notes(2));
    output_->waiters.remove(waiter);
    send(stream_bytes(30, 5));
    ASSERT_TRUE(hub_->wait_chunk_notes(3));
    end();
    EXPECT_EQ(ends_seen, (std::vector<std::uint64_t>{10, 30}));
    EXPECT_EQ(others_woken, 0);
}

// A burst queued before the drainer runs is taken in turns of many chunks: each chunk still
// lands at its own offset, in order, with its own notification and its own output record.
TEST_F(DrainerFixture, ABurstOfQueuedChunksKeepsEveryChunksOffsetNotificationAndRecord) {
    add_session("pty", std::nullopt);
    constexpr std::uint64_t CHUNKS = 200;
    std::uint64_t at = 0;
    std::vector<std::uint64_t> starts;
    for (std::uint64_t i = 0; i < CHUNKS; ++i) {
        const std::uint64_t size = 1 + (i * 37) % 3000;
        starts.push_back(at);
        send(stream_bytes(at, size));
        at += size;
    }
    start();
    end();
    const auto notes = hub_->chunk_notes();
    ASSERT_EQ(notes.size(), CHUNKS);
    for (std::uint64_t i = 0; i < CHUNKS; ++i) EXPECT_EQ(notes[i]["start"], starts[i]) << i;
    {
        std::lock_guard lock(output_->mutex);
        const auto& buffer = output_->state.history.at(ID).buffer;
        EXPECT_EQ(buffer.end(), at);
        EXPECT_TRUE(buffer.bytes == stream_bytes(buffer.mem_start, at - buffer.mem_start));
    }
    const auto records = read_session_records(dir_.path() / "sessions", ID);
    ASSERT_TRUE(records);
    std::size_t outputs = 0;
    for (const auto& record : records->records) outputs += record["kind"] == "output";
    EXPECT_EQ(outputs, CHUNKS);
}

// A watch on a store's session, sleeping on an io_context of the test's thread.
class WatchFixture : public ::testing::Test {
  protected:
    WatchFixture() { output_->state.live[ID].bytes = "abc"; }

    // Output printed (and announced as the drainer does) once the sleep is surely waiting.
    void print_later(std::string bytes) {
        boost::asio::co_spawn(
            ctx_,
            [this, bytes]() -> boost::asio::awaitable<void> {
                for (int i = 0; i < 10; ++i)
                    co_await boost::asio::post(ctx_, boost::asio::use_awaitable);
                {
                    std::lock_guard lock(output_->mutex);
                    output_->state.live[ID].bytes += bytes;
                }
                output_->waiters.notify(ID);
            },
            boost::asio::detached);
    }

    // Sleeps on the watch; how long the sleep took, or none when it did not end within
    // DRAINER_WAIT.
    std::optional<std::chrono::steady_clock::duration> sleep(std::uint64_t offset,
                                                             std::chrono::milliseconds limit) {
        std::optional<std::chrono::steady_clock::duration> took;
        boost::asio::co_spawn(
            ctx_,
            [&]() -> boost::asio::awaitable<void> {
                const auto start = std::chrono::steady_clock::now();
                co_await watch_.sleep(offset, limit);
                took = std::chrono::steady_clock::now() - start;
            },
            boost::asio::detached);
        ctx_.run_for(test::DRAINER_WAIT);
        ctx_.restart();
        return took;
    }

    boost::asio::io_context ctx_;
    SharedOutput output_ = std::make_shared<OutputStore>();
    OutputWatch watch_{output_, ID, ctx_.get_executor()};
};

TEST_F(WatchFixture, AnHourLongSleepEndsOnceTheOutputPassesTheOffset) {
    EXPECT_TRUE(sleep(2, std::chrono::hours(1))) << "output already past the offset";

    print_later("d");
    EXPECT_TRUE(sleep(3, std::chrono::hours(1))) << "output printed while it sleeps";

    // Printed and announced before the sleep: the look at the output finds it.
    {
        std::lock_guard lock(output_->mutex);
        output_->state.live[ID].bytes += "e";
    }
    output_->waiters.notify(ID);
    EXPECT_TRUE(sleep(4, std::chrono::hours(1)));
}

TEST_F(WatchFixture, AWakeUpWithoutOutputPastTheOffsetDoesNotEndTheSleep) {
    // The wake-up of output already read, or of another session's output, is no reason to
    // stop sleeping: the settle step counts on an early end meaning new output.
    output_->waiters.notify(ID);
    print_later("");
    const auto took = sleep(3, std::chrono::milliseconds(20));
    ASSERT_TRUE(took);
    EXPECT_GE(*took, std::chrono::milliseconds(20));
}

TEST(OutputWatchWithoutStore, SleepsItsLimit) {
    boost::asio::io_context ctx;
    bool ended = false;
    boost::asio::co_spawn(
        ctx,
        [&]() -> boost::asio::awaitable<void> {
            OutputWatch watch(nullptr, ID, co_await boost::asio::this_coro::executor);
            co_await watch.sleep(0, std::chrono::milliseconds(1));
            ended = true;
        },
        boost::asio::detached);
    ctx.run_for(test::DRAINER_WAIT);
    EXPECT_TRUE(ended);
}

TEST(DrainerAudit, CharactersCutBetweenChunksAuditAsTheWholeStream) {
    // Characters of two, three and four bytes, bad bytes, and a character the stream ends in.
    const std::string stream =
        "a\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x98\x80 \xE2\x82x\xFF\x80 \xF0\x9F\x98";
    const std::string whole = utf8_lossy(stream);
    ASSERT_EQ(joined(audited_output({stream})), whole);

    // One record per chunk, and one for the cut character left at the end.
    for (std::size_t at = 1; at < stream.size(); ++at) {
        const auto texts = audited_output({stream.substr(0, at), stream.substr(at)});
        EXPECT_EQ(texts.size(), 3u) << "cut at " << at;
        EXPECT_EQ(joined(texts), whole) << "cut at " << at;
    }
    std::vector<std::string> bytes;
    for (const char byte : stream) bytes.emplace_back(1, byte);
    const auto texts = audited_output(bytes);
    EXPECT_EQ(texts.size(), bytes.size() + 1);
    EXPECT_EQ(joined(texts), whole) << "byte by byte";
}

}  // namespace
}  // namespace tarnwick::terminal
