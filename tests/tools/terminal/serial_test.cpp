// Serial targets, the parities they name, the checks of a serial open, and what an open that
// fails reports.
#include "tools/terminal/serial.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tarnwick::terminal {
namespace {

// The parser never fails: a setting it cannot use is left unset, and the port name is kept
// whatever follows the "?".
TEST(ParseSerialTarget, Table) {
    struct Case {
        std::string target;
        SerialTarget want;
    };
    // Keys are case-sensitive, so "Baud" is ignored, while a parity value is lower-cased. The last
    // of two equal keys wins. 99999999999 does not fit 32 bits and 300 does not fit 8, so both
    // stay unset. 9 data bits and 0 stop bits do fit and are kept, because checking their meaning
    // is left to the open.
    const Case cases[] = {
        {"COM3?baud=9600&parity=EVEN&data=7&stop=2", {"COM3", 9600, "even", 7, 2}},
        {"  COM3 \t", {"COM3", {}, {}, {}, {}}},
        {"COM3?", {"COM3", {}, {}, {}, {}}},
        {"COM3?baud=fast", {"COM3", {}, {}, {}, {}}},
        {"COM3?baud=", {"COM3", {}, {}, {}, {}}},
        {"COM3?baud=+", {"COM3", {}, {}, {}, {}}},
        {"COM3?baud=+9600", {"COM3", 9600, {}, {}, {}}},
        {"COM3?baud=99999999999", {"COM3", {}, {}, {}, {}}},
        {"COM3?Baud=9600", {"COM3", {}, {}, {}, {}}},
        {"COM3?baud=9600&baud=19200", {"COM3", 19200, {}, {}, {}}},
        {"COM3?data=x", {"COM3", {}, {}, {}, {}}},
        {"COM3?data=300", {"COM3", {}, {}, {}, {}}},
        {"COM3?data=9&stop=0", {"COM3", {}, {}, 9, 0}},
        {"COM3?parity=Mark&junk&x=1", {"COM3", {}, "mark", {}, {}}},
        {"/dev/ttyUSB0?baud=9600=1", {"/dev/ttyUSB0", {}, {}, {}, {}}},
        {"", {"", {}, {}, {}, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_serial_target(c.target), c.want) << c.target;
}

// The baud rate falls back to 115200, or to the caller's own default when one is passed. "baud=x"
// counts as no rate at all.
TEST(SerialTargetPortBaud, DefaultsWhenUnusable) {
    EXPECT_EQ(serial_target_port_baud("COM3?baud=9600&parity=even"),
              (std::pair<std::string, std::uint32_t>{"COM3", 9600}));
    EXPECT_EQ(serial_target_port_baud("COM3?baud=x"),
              (std::pair<std::string, std::uint32_t>{"COM3", 115200}));
    EXPECT_EQ(serial_target_port_baud("COM3", 57600),
              (std::pair<std::string, std::uint32_t>{"COM3", 57600}));
}

// The parities the open tool's description shows: the words and the letters of "8N1" and
// "parity=E", in any case; other texts name none.
TEST(ParityNamed, TheWordsAndTheirLetters) {
    using platform::SerialParity;
    struct Case {
        std::string text;
        std::optional<SerialParity> want;
    };
    // The whole text has to match, so the prefix "ev" and "none " with its trailing space name
    // nothing. "mark" gets through the target parser but has no parity here.
    const Case cases[] = {
        {"none", SerialParity::None}, {"N", SerialParity::None},    {"n", SerialParity::None},
        {"odd", SerialParity::Odd},   {"O", SerialParity::Odd},     {"o", SerialParity::Odd},
        {"EVEN", SerialParity::Even}, {"Even", SerialParity::Even}, {"E", SerialParity::Even},
        {"e", SerialParity::Even},    {"mark", std::nullopt},       {"M", std::nullopt},
        {"S", std::nullopt},          {"", std::nullopt},           {"ev", std::nullopt},
        {"none ", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parity_named(c.text), c.want) << "'" << c.text << "'";
}

// The port does not exist, so an open that was really tried would report a missing port. Getting
// the settings message instead shows that the checks come first.
TEST(OpenSerialPort, RefusesBadLineSettingsBeforeOpening) {
    auto context = new_serial_context(std::chrono::milliseconds(100), 115200);
    struct Case {
        std::optional<std::uint8_t> data;
        std::optional<std::string> parity;
        std::optional<std::uint8_t> stop;
        std::string want;
    };
    // Each row breaks one setting and leaves the others unset. The values 4 and 9 lie just outside
    // the allowed 5 to 8, as 0 and 3 do for stop bits. The message quotes the parity as the caller
    // wrote it, "Mark" and not "mark".
    const Case cases[] = {
        {9, {}, {}, "Internal error: invalid data_bits: 9 (5/6/7/8)"},
        {4, {}, {}, "Internal error: invalid data_bits: 4 (5/6/7/8)"},
        {{}, "Mark", {}, "Internal error: invalid parity: Mark (odd/even/none)"},
        {{}, {}, 3, "Internal error: invalid stop_bits: 3 (1/2)"},
        {{}, {}, 0, "Internal error: invalid stop_bits: 0 (1/2)"},
    };
    for (const auto& c : cases) {
        auto opened = open_serial_port(*context, "COM-NOPE", {}, c.data, c.parity, c.stop);
        ASSERT_FALSE(opened);
        EXPECT_EQ(opened.error().to_string(), c.want);
    }
    EXPECT_TRUE(list_open_ports(*context).empty());
}

// The same missing path is opened three times, and only the port listing differs. It decides
// whether the failure reads as "not found" or as "in use".
TEST(OpenSerialPort, MissingPortIsNotFoundAndListedPortIsInUse) {
    test::TempDir dir;
    const std::string missing = (dir / "missing").string();
    auto unlisted = new_serial_context(std::chrono::milliseconds(100), 115200,
                                       [] { return Result<std::vector<std::string>>{}; });
    // "Even" in mixed case passes the settings check, so the call gets as far as the port itself.
    auto opened = open_serial_port(*unlisted, missing, {}, {}, std::string("Even"), {});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().to_string().starts_with("Serial port not found: " + missing + ": "))
        << opened.error().to_string();

    // A failing listing counts as not listed.
    auto no_list = new_serial_context(std::chrono::milliseconds(100), 115200,
                                      [] { return Result<std::vector<std::string>>(fail("x")); });
    opened = open_serial_port(*no_list, missing, {}, {}, {}, {});
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().to_string().starts_with("Serial port not found: "));

    std::string upper = missing;
    // The listing holds the name in upper case while the open uses the original, so a match shows
    // that names are compared without regard to case. The cast is needed because toupper is
    // undefined for negative char values.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto listed = new_serial_context(std::chrono::milliseconds(100), 115200, [upper] {
        return Result<std::vector<std::string>>(std::vector<std::string>{"other", upper});
    });
    opened = open_serial_port(*listed, missing, {}, {}, {}, {});
    ASSERT_FALSE(opened);
    const std::string text = opened.error().to_string();
    // Only the start and the end are compared, because the text in the parentheses varies with the
    // platform.
    EXPECT_TRUE(text.starts_with("Internal error: " + missing +
                                 " is in use by another program or an open Tarnwick session ("))
        << text;
    EXPECT_TRUE(text.ends_with(") — close that program or session and retry")) << text;
    // The failed open must not leave a port behind in the context.
    EXPECT_TRUE(list_open_ports(*listed).empty());
}

// No port was opened under either id, so only the claim's own state is at stake. Releasing empties
// it, a second release changes nothing, and an emptied claim can take a new id.
TEST(PortClaim, ReleasingAnEmptyClaimDoesNothing) {
    auto context = new_serial_context(std::chrono::milliseconds(100), 115200);
    auto claim = new_port_claim(context, "port-999");
    claim->release();
    EXPECT_EQ(claim->port_id(), std::nullopt);
    claim->release();
    claim->replace("port-1000");
    EXPECT_EQ(claim->port_id(), std::optional<std::string>("port-1000"));
}

}  // namespace
}  // namespace tarnwick::terminal
