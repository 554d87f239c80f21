// Serial ports on a socat pty pair: the platform handle (raw bytes both ways, exclusive
// open, break, hang-up as an error) and the open-port registry with its claims.
#include "platform/serial.h"

#include <gtest/gtest.h>

#include "support/socat_pair.h"
#include "support/temp_dir.h"
#include "tools/terminal/serial.h"

namespace tarnwick::platform {
namespace {

using namespace std::chrono_literals;

// Gathers input until the line falls quiet, `wait` runs out or a read fails; in each case it
// returns what it has so far.
std::string read_for(SerialPortHandle& port, std::chrono::milliseconds wait) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        auto n = port.read(buf, 50ms);
        if (!n) break;
        got.append(buf, *n);
        // An empty read ends the loop only once something has arrived. If the first bytes come
        // after 120 ms, the empty 50 ms reads before them are passed over, and the first empty one
        // after them returns without using up `wait`.
        if (*n == 0 && !got.empty()) break;
    }
    return got;
}

TEST(SerialPortHandle, MovesBytesBothWaysAndHoldsABreak) {
    test::TempDir dir;
    // Declared after `dir`, so it is destroyed first, while the folder it was given still exists.
    test::SocatPair line(dir.path());
    ASSERT_TRUE(line.running());
    auto port = open_serial_port_handle(line.a().string(), SerialSettings{.baud_rate = 9600});
    ASSERT_TRUE(port) << port.error().text();

    auto put = port->write("AT\r", 50ms);
    ASSERT_TRUE(put);
    EXPECT_EQ(*put, 3u);
    EXPECT_TRUE(port->flush());
    EXPECT_EQ(line.device_read(2s), "AT\r");

    // The explicit length of 6 keeps the zero byte and the 0xff after it; without it the string
    // would end after four bytes.
    ASSERT_TRUE(line.device_write(std::string("OK\r\n\0\xff", 6)));
    auto copy = port->duplicate();
    ASSERT_TRUE(copy);
    EXPECT_EQ(read_for(*copy, 2s), std::string("OK\r\n\0\xff", 6));

    char buf[16];
    auto quiet = port->read(buf, 50ms);
    ASSERT_TRUE(quiet);
    // Silence is a successful read of 0 bytes, which `read_for` relies on to tell a quiet line
    // from a failed one.
    EXPECT_EQ(*quiet, 0u);

    EXPECT_TRUE(port->set_break());
    EXPECT_TRUE(port->clear_break());
}

TEST(SerialPortHandle, SecondOpenIsRefusedAndAHangUpIsAnError) {
    test::TempDir dir;
    test::SocatPair line(dir.path());
    auto port = open_serial_port_handle(line.a().string(), {});
    ASSERT_TRUE(port);
    EXPECT_FALSE(open_serial_port_handle(line.a().string(), {}));
    EXPECT_FALSE(open_serial_port_handle(line.a().string(), SerialSettings{.baud_rate = 12345}));

    line.stop();
    char buf[16];
    // Starting from a value rather than an error lets the loop run. Empty reads keep it going,
    // since the hang-up may take a moment to show, and the first error ends it.
    Result<std::size_t> n = 0;
    const auto deadline = std::chrono::steady_clock::now() + 2s;
    while (n && std::chrono::steady_clock::now() < deadline) n = port->read(buf, 50ms);
    EXPECT_FALSE(n);
}

TEST(SerialRegistry, OneSessionPerPortWithClaims) {
    test::TempDir dir;
    test::SocatPair line(dir.path());
    auto context = terminal::new_serial_context(1000ms, 57600);
    const std::string name = line.a().string();

    // With no baud rate in the target, the context's 57600 applies, and the registry lists that
    // resolved rate.
    auto first = terminal::open_serial_for_session(
        *context,
        terminal::SerialTarget{
            .port_name = name, .baud_rate = {}, .parity = "even", .data_bits = 7, .stop_bits = 2});
    ASSERT_TRUE(first) << first.error().to_string();
    EXPECT_TRUE(first->port_id.starts_with("port-"));
    EXPECT_EQ(first->baud_rate, 57600u);
    auto listed = terminal::list_open_ports(*context);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0], (terminal::OpenSerialPort{first->port_id, name, 57600}));

    // The different baud rate does not matter: the port name alone is enough for the refusal.
    auto second = terminal::open_serial_for_session(
        *context, terminal::SerialTarget{.port_name = name, .baud_rate = 9600});
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(),
              "Internal error: " + name +
                  " is already open in another Tarnwick session — use that session, or close "
                  "it and retry");

    auto claim = terminal::new_port_claim(context, first->port_id);
    claim->release();
    // A second release finds the entry already gone and must do nothing.
    claim->release();
    EXPECT_TRUE(terminal::list_open_ports(*context).empty());
    // The session's own handle still holds the port for the platform.
    first->handle = SerialPortHandle();

    // This needs both steps above, the entry released and the handle closed, because the registry
    // and the platform each refuse a port still held.
    auto again = terminal::open_serial_for_session(
        *context, terminal::SerialTarget{.port_name = name, .baud_rate = 9600});
    ASSERT_TRUE(again) << again.error().to_string();
    // `claim` is still alive here and refers to the old id, so a fresh id keeps it from naming the
    // new entry.
    EXPECT_NE(again->port_id, first->port_id);
    EXPECT_EQ(again->baud_rate, 9600u);
    {
        // The last holder letting go releases the entry.
        auto last = terminal::new_port_claim(context, again->port_id);
    }
    EXPECT_TRUE(terminal::list_open_ports(*context).empty());
}

}  // namespace
}  // namespace tarnwick::platform
