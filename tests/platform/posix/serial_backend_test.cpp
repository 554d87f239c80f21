// The serial backend on a socat pty pair: output both ways with each byte once, the break,
// close freeing the port at once, the end of a lost session, reconnection, and an interrupt
// that drops the input not sent yet.
#include "tools/terminal/serial_backend.h"

#include <gtest/gtest.h>

#include <thread>

#include "support/log_capture.h"
#include "support/socat_pair.h"
#include "support/temp_dir.h"
#include "tools/terminal/terminal_harness.h"

namespace tarnwick::terminal {
namespace {

using namespace std::chrono_literals;

struct Session {
    std::shared_ptr<SerialBackend> backend;
    OutputReceiver output;
};

/// Everything the output gives until `want` has appeared (or the wait or the output ends).
std::string output_until(OutputReceiver& output, std::string_view want,
                         std::chrono::milliseconds wait = 5s) {
    std::string got;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (got.find(want) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        OutputChunk chunk;
        auto status = output.recv_for(chunk, 50ms);
        if (status == async::ChannelStatus::Closed) break;
        if (status == async::ChannelStatus::Value) got += chunk.data;
    }
    return got;
}

/// Whether the output ends within `wait`, draining it meanwhile.
bool output_ends(OutputReceiver& output, std::chrono::milliseconds wait = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
        OutputChunk chunk;
        if (output.recv_for(chunk, 50ms) == async::ChannelStatus::Closed) return true;
    }
    return false;
}

class SerialBackendTest : public ::testing::Test {
  protected:
    Session open(bool auto_reconnect, SerialWriteRetry retry = {}) {
        SerialTarget target{.port_name = line.a().string(), .baud_rate = 9600};
        auto port = open_serial_for_session(*context, target);
        EXPECT_TRUE(port) << port.error().to_string();
        auto [tx, rx] = async::bounded_channel<OutputChunk>(OUTPUT_CHANNEL_CAPACITY);
        auto backend = start_serial_backend(std::move(*port), context, "term-s-0", target,
                                            std::move(tx), auto_reconnect, retry);
        EXPECT_TRUE(backend);
        return Session{*backend, std::move(rx)};
    }

    test::TempDir dir;
    test::SocatPair line{dir.path()};
    SharedSerialContext context = new_serial_context(1000ms, 115200);
};

TEST_F(SerialBackendTest, BytesFlowBothWaysEachOnce) {
    auto s = open(false);
    ASSERT_TRUE(line.device_write("login: "));
    EXPECT_EQ(output_until(s.output, "login: "), "login: ");

    auto written = test::run_coro(s.backend->write_async("AT\r"));
    EXPECT_TRUE(written);
    s.backend->write("ATI\r");
    EXPECT_EQ(line.device_read(2s, 300ms), "AT\rATI\r");

    const auto started = std::chrono::steady_clock::now();
    EXPECT_TRUE(s.backend->send_break(250ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 250ms);
    EXPECT_FALSE(s.backend->exit_status());
    EXPECT_FALSE(s.backend->has_shell_integration());
    s.backend->close();
}

TEST_F(SerialBackendTest, CloseFreesThePortAtOnceAndEndsTheOutput) {
    auto s = open(false);
    ASSERT_EQ(list_open_ports(*context).size(), 1u);
    s.backend->close();
    EXPECT_TRUE(list_open_ports(*context).empty());
    // Freed for the platform too, while the backend is still referenced.
    auto again = open(false);
    EXPECT_TRUE(again.backend);
    EXPECT_TRUE(output_ends(s.output, 2s));
}

TEST_F(SerialBackendTest, ALostLinkEndsTheOutputWithoutReconnection) {
    auto s = open(false);
    line.stop();
    EXPECT_TRUE(output_ends(s.output));
    s.backend->close();
    EXPECT_TRUE(list_open_ports(*context).empty());
}

TEST_F(SerialBackendTest, ReconnectsWithNoticesAndKeepsTakingInput) {
    auto s = open(true);
    const std::string name = line.a().string();
    line.stop();
    const std::string lost = output_until(
        s.output,
        "\r\n\x1b[33m[serial] " + name +
            ": link lost — waiting for the port to reappear (auto-reconnect)…\x1b[0m\r\n");
    EXPECT_NE(lost.find("link lost"), std::string::npos) << lost;
    EXPECT_TRUE(list_open_ports(*context).empty());

    ASSERT_TRUE(line.start());
    const std::string back =
        output_until(s.output, "\r\n\x1b[32m[serial] " + name + ": reconnected\x1b[0m\r\n");
    EXPECT_NE(back.find("reconnected"), std::string::npos) << back;
    EXPECT_EQ(list_open_ports(*context).size(), 1u);

    s.backend->write("AT\r");
    EXPECT_EQ(line.device_read(3s), "AT\r");
    ASSERT_TRUE(line.device_write("OK"));
    EXPECT_EQ(output_until(s.output, "OK"), "OK");

    s.backend->close();
    EXPECT_TRUE(list_open_ports(*context).empty());
    EXPECT_TRUE(output_ends(s.output, 2s));
}

// Input the port never takes (the line is gone and not back yet) is given up after the
// writer's tries (here 5, 20 ms apart), reported in red in the output and in the log.
TEST_F(SerialBackendTest, InputThatCannotBeWrittenIsReportedNotDroppedSilently) {
    test::LogCapture log("terminal");
    auto s = open(true, SerialWriteRetry{.attempts = 5, .pause = 20ms});
    const std::string name = line.a().string();
    line.stop();
    EXPECT_NE(output_until(s.output, "link lost").find("link lost"), std::string::npos);
    s.backend->write("AT\r");
    const std::string notice =
        "\r\n\x1b[31m[serial] " + name + ": 3 byte(s) not sent (write failed)\x1b[0m\r\n";
    EXPECT_NE(output_until(s.output, notice).find(notice), std::string::npos);
    const auto messages = log.messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(),
                        "[tarnwick-agent] Serial " + name +
                            ": 3 byte(s) discarded after write failures: the port is not open"),
              messages.end());
    s.backend->close();
}

// A target written the way the open tool's description shows it (`?parity=E`) opens. (A
// pseudo terminal keeps no parity, so the line's settings cannot be read back here.)
TEST_F(SerialBackendTest, ATargetWithTheParityLetterOfTheDescriptionOpens) {
    auto port = open_serial_for_session(*context,
                                        parse_serial_target(line.a().string() + "?parity=E"));
    ASSERT_TRUE(port) << port.error().to_string();
    EXPECT_TRUE(remove_open_port(*context, port->port_id));
}

// A device that reads nothing for a while: two mebibytes of input pile up in the queue and
// the line's buffers. An interrupt drops what has not gone out on the line, and its Ctrl+C
// reaches the device before what was written after it.
TEST_F(SerialBackendTest, AnInterruptDropsTheInputNotSentAndGoesAheadOfLaterInput) {
    auto s = open(false);
    const std::string data(2 * 1024 * 1024, 'q');
    for (std::size_t at = 0; at < data.size(); at += 4096) s.backend->write(data.substr(at, 4096));
    std::this_thread::sleep_for(200ms);
    s.backend->interrupt();
    s.backend->write("after\r");

    const std::string got = line.device_read(10s, 1s);
    const auto ctrl_c = got.find('\x03');
    ASSERT_NE(ctrl_c, std::string::npos) << got.size() << " bytes and no Ctrl+C";
    EXPECT_EQ(got.substr(ctrl_c),
              "\x03"
              "after\r");
    EXPECT_LT(ctrl_c, data.size() / 4) << "input queued before the interrupt went out";
    EXPECT_EQ(got.find_first_not_of('q'), ctrl_c);
    s.backend->close();
}

}  // namespace
}  // namespace tarnwick::terminal
