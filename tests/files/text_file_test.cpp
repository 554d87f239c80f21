// Whole-file UTF-8 reads, the UTF-8 test and repair behind them, the backward line reader and
// the forward line scan.
#include "files/text_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

using test::TempDir;
using test::write_file;

constexpr std::string_view FFFD = "\xEF\xBF\xBD";

TEST(Utf8, ValidityAndLossyRepair) {
    struct Case {
        std::string bytes;
        bool valid;
        std::string lossy;
    };
    const std::string r(FFFD);
    const std::vector<Case> cases = {
        {"", true, ""},
        {"plain ascii", true, "plain ascii"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", true,
         "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\xFF"
         "b",
         false, "a" + r + "b"},
        {"\xC0\xAF", false, r + r},                  // overlong
        {"\xED\xA0\x80", false, r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", false, r + r + r + r},  // above U+10FFFF
        {"\xE2\x82", false, r},                      // truncated: one maximal subpart
        {"\xE2\x82x", false, r + "x"},
        {"\xF0\x9F\x98", false, r},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.bytes;
        EXPECT_EQ(utf8_lossy(c.bytes), c.lossy) << c.bytes;
    }
}

TEST(Utf8, IncompleteTailIsACutCharacterOnly) {
    struct Case {
        std::string bytes;
        std::size_t tail;
    };
    const std::vector<Case> cases = {
        {"", 0},
        {"abc", 0},
        {"caf\xC3\xA9", 0},         // complete
        {"caf\xC3", 1},             // two-byte character cut after its lead
        {"x\xE2\x82", 2},           // three-byte, two of them here
        {"\xF0\x9F\x98", 3},        // four-byte, three of them here
        {"ab\xF0\x9F\x98\x80", 0},  // complete four-byte
        {"\xF0", 1},
        {"a\x82", 0},                 // continuation without a lead
        {"a\xFF", 0},                 // never a UTF-8 byte
        {"a\xC0", 0},                 // lead of an overlong form
        {"a\xF5", 0},                 // lead above U+10FFFF
        {"a\xE0\x80", 0},             // overlong already at its second byte
        {"a\xED\xA0", 0},             // surrogate already at its second byte
        {"a\xF4\x90", 0},             // above U+10FFFF at its second byte
        {"a\xE2x", 0},                // broken before the end
        {"\xE2\x82\xAC\xE2\x82", 2},  // after a complete character
        {"\xC3\xF0\x9F", 2},          // after a broken one
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_incomplete_tail(c.bytes), c.tail) << c.bytes;
}

TEST(Utf8, ReadsFiles) {
    TempDir dir;
    write_file(dir / "good", "h\xC3\xA9\n");
    write_file(dir / "bad", "h\xFF\n");
    EXPECT_EQ(read_utf8_file(dir / "good").value_or("?"), "h\xC3\xA9\n");
    auto bad = read_utf8_file(dir / "bad");
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind, ErrorKind::InvalidInput);
    EXPECT_EQ(read_utf8_file_lossy(dir / "bad").value_or("?"), "h" + std::string(FFFD) + "\n");
    EXPECT_FALSE(read_utf8_file(dir / "missing").has_value());
    EXPECT_FALSE(read_utf8_file_lossy(dir / "missing").has_value());
}

// The backward reader gives the whole-file lossy split in reverse, whatever the block edges cut.
TEST(LinesFromEnd, EqualAWholeFileReadReversed) {
    const std::string big(70000, 'x');
    const std::vector<std::string> contents = {
        "",
        "\n",
        "\n\n",
        "a",
        "a\r",
        "a\r\n",
        "a\nb",
        "a\n\nb\n",
        "\r\n\r\nz\r",
        "h\xFF\ni\xE2\x82\n\xC3\xA9\xF0",
        big + "\n" + big + "\xC3" + "\n" + "tail",
        std::string(65535, 'y') + "\xE2\x82\xAC\n" + std::string(65534, 'z') + "\r\n",
    };
    TempDir dir;
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        write_file(dir / "f", content);
        const std::string whole = read_utf8_file_lossy(dir / "f").value();
        std::vector<std::string> expected;
        for (auto line : split_lines(whole)) expected.emplace(expected.begin(), line);
        std::vector<std::string> seen;
        ASSERT_TRUE(for_each_line_from_end(dir / "f", [&](std::string_view line) {
            seen.emplace_back(line);
            return true;
        }));
        EXPECT_EQ(seen, expected);
    }
}

TEST(LinesFromEnd, StopsWhenAskedAndFailsOnAMissingFile) {
    TempDir dir;
    write_file(dir / "f", "1\n2\n3\n");
    std::vector<std::string> seen;
    ASSERT_TRUE(for_each_line_from_end(dir / "f", [&](std::string_view line) {
        seen.emplace_back(line);
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"3", "2"}));
    EXPECT_FALSE(for_each_line_from_end(dir / "missing", [](std::string_view) { return true; }));
}

// The forward scan gives the lines of a whole-file split, and the whole file's UTF-8 verdict,
// whatever the block edges cut: a line or a character across an edge, a carriage return at one.
TEST(ForwardScan, EqualsAWholeFileSplit) {
    constexpr std::size_t BLOCK = 65536;
    const std::vector<std::string> contents = {
        "",
        "\n",
        "a",
        "a\r",
        "a\r\n\r\nb\n",
        "h\xFF\ni\xE2\x82\n",
        std::string(BLOCK - 1, 'y') + "\r\nz",
        std::string(BLOCK - 1, 'y') + "\xE2\x82\xAC\n" + std::string(BLOCK, 'z') + "\xC3",
        std::string(3 * BLOCK + 7, 'w') + "\n" + std::string(BLOCK, 'v') + "\n",
    };
    TempDir dir;
    for (const auto& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        write_file(dir / "f", content);
        const auto split = split_lines(content);
        const std::vector<std::string> expected(split.begin(), split.end());
        auto file = platform::File::open_regular_read(dir / "f");
        ASSERT_TRUE(file);
        std::vector<std::string> seen;
        const auto scan =
            scan_lines(*file, content.size(), content.size(), true, [&](std::string_view line) {
                seen.emplace_back(line);
                return true;
            });
        ASSERT_TRUE(scan);
        EXPECT_EQ(seen, expected);
        EXPECT_EQ(scan->valid_utf8, is_valid_utf8(content));
    }
}

// Lines past the limit are passed over whole, within a block or across several, and the lines
// around them are not disturbed; the scan stops where asked and reads no further than told.
TEST(ForwardScan, PassesOverLongLinesStopsAndKeepsToItsLength) {
    const std::string long_line(200000, 'x');
    const std::string content =
        "a\n" + long_line + "\nb\n" + std::string(20, 'c') + "\nd\n" + long_line + "\xFF";
    TempDir dir;
    write_file(dir / "f", content);
    auto file = platform::File::open_regular_read(dir / "f");
    ASSERT_TRUE(file);
    std::vector<std::string> seen;
    const auto visit_all = [&](std::string_view line) {
        seen.emplace_back(line);
        return true;
    };
    const auto scan = scan_lines(*file, content.size(), 10, true, visit_all);
    ASSERT_TRUE(scan);
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b", "d"}));
    EXPECT_FALSE(scan->valid_utf8) << "the bytes of a line passed over are checked too";

    seen.clear();
    ASSERT_TRUE(scan_lines(*file, content.size(), 10, false, [&](std::string_view line) {
        seen.emplace_back(line);
        return seen.size() < 2;
    }));
    EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));

    seen.clear();
    ASSERT_TRUE(scan_lines(*file, 2, 10, false, visit_all));
    EXPECT_EQ(seen, (std::vector<std::string>{"a"})) << "a file grown since is read as it was";
}

}  // namespace
}  // namespace tarnwick
