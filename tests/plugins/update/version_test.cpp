// Release versions: the numeric form, the comparison, the strict release form, the installed
// release and the pin read from the install tree, and the host of a release URL.
#include "plugins/update/version.h"

#include <gtest/gtest.h>

#include "life/agent_version.h"
#include "support/temp_dir.h"

namespace tarnwick::update {
namespace {

using test::TempDir;
using test::write_file;

// The text is cut at dots, and a piece that is no number is dropped, not read as zero:
// "1.2.3-beta" gives {1, 2} and "V2.0.0" gives {0, 0}. A leading plus and white space around the
// whole text are accepted; white space inside it or a minus costs the piece. 4294967296 goes
// because it does not fit 32 bits.
TEST(ParseVersion, KeepsEveryPieceThatIsANumber) {
    const struct {
        const char* text;
        std::vector<std::uint32_t> numbers;
    } cases[] = {
        {"1.0.145", {1, 0, 145}},
        {"1.2.3-beta", {1, 2}},
        {"V2.0.0", {0, 0}},
        {"", {}},
        {"007.1", {7, 1}},
        {" +4..x.5 ", {4, 5}},
        {"4294967295.4294967296", {4294967295u}},
        {"1. 2.-3", {1}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.numbers) << c.text;
}

// Pieces compare as numbers, so 1.10.0 is newer than 1.9.9. "V2.0.0" loses its first piece and
// counts as 0.0, hence not newer than 1.9.9; an empty version counts as zeros.
TEST(VersionIsNewer, ComparesNumbersWithZerosPadded) {
    const struct {
        const char* a;
        const char* b;
        bool newer;
    } cases[] = {
        {"1.0.146", "1.0.145", true}, {"1.0.145", "1.0.146", false}, {"1.0", "1.0.0", false},
        {"1.0.0.1", "1.0", true},     {"1.10.0", "1.9.9", true},     {"0.0.1", "", true},
        {"V2.0.0", "1.9.9", false},   {"1.0.145", "1.0.145", false},
    };
    for (const auto& c : cases) EXPECT_EQ(version_is_newer(c.a, c.b), c.newer) << c.a << " " << c.b;
}

TEST(IsReleaseVersion, TakesThreeDigitRunsOnly) {
    for (const char* yes : {"1.0.145", "  1.0.145\n", "01.2.3"})
        EXPECT_TRUE(is_release_version(yes)) << yes;
    for (const char* no : {"1.0", "1.0.145.2", "1..3", "1.0.145-beta", "V1.0.0", "1.0.146'",
                           "+1.0.0", "1.0.\xd9\xa3"}) {
        EXPECT_FALSE(is_release_version(no)) << no;
    }
}

// What stands before the @ is user information, so a.example is not the host there. IPv6 brackets
// are dropped, and text without a scheme gives an empty host.
TEST(UrlHost, IsTheParsersHostLowerCased) {
    const struct {
        const char* url;
        const char* host;
    } cases[] = {
        {"https://user:pw@Releases.Example.COM:8443/a/b", "releases.example.com"},
        {"http://127.0.0.1:9000/x", "127.0.0.1"},
        {"http://[::1]:8080/api", "::1"},
        {"releases.example.com/api", ""},
        {"https://a.example@b.example/", "b.example"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(url_host(c.url), c.host) << c.url;
}

TEST(ReleaseFiles, ReadTrimmedWithDefaults) {
    TempDir etc;
    EXPECT_EQ(current_release(etc.path()), AGENT_VERSION);
    EXPECT_EQ(read_rollback_pin(etc.path()), "");
    write_file(etc / ".tarnwick-release", "1.0.147\r\n");
    write_file(etc / ".rollback-pin", " 1.0.140 \n");
    EXPECT_EQ(current_release(etc.path()), "1.0.147");
    EXPECT_EQ(read_rollback_pin(etc.path()), "1.0.140");
    // A release file of nothing but white space counts as a missing one.
    write_file(etc / ".tarnwick-release", " \n\t");
    EXPECT_EQ(current_release(etc.path()), AGENT_VERSION);
}

}  // namespace
}  // namespace tarnwick::update
