// Win32 private hops: a fresh pipe name of 128 random bits for every server; a connection to a
// pipe served by the expected process carries bytes both ways, one served by any other process
// is refused before anything is sent, and a name nothing serves is absent.
#include "platform/private_hop.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "platform/win32/win32_support.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;

TEST(PrivateHop, EveryAddressIsAFreshPipeNameOf128RandomBits) {
    std::set<std::string> seen;
    for (int i = 0; i < 4; ++i) {
        const auto address = new_private_hop_address({}, "tarnwick-pw-");
        ASSERT_TRUE(address) << address.error().text();
        const std::string start = R"(\\.\pipe\tarnwick-pw-)";
        ASSERT_TRUE(address->starts_with(start)) << *address;
        const std::string random = address->substr(start.size());
        EXPECT_EQ(random.size(), 32u) << *address;
        EXPECT_EQ(random.find_first_not_of("0123456789abcdef"), std::string::npos) << *address;
        seen.insert(*address);
    }
    EXPECT_EQ(seen.size(), 4u);
}

// A pipe instance of this process at a fresh address, waiting for its client.
struct ServedPipe {
    ServedPipe() {
        address = *new_private_hop_address({}, "tarnwick-test-");
        handle = ::CreateNamedPipeW(
            win32::to_wide(address).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE,
            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    }
    ~ServedPipe() {
        if (handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
    }
    ServedPipe(const ServedPipe&) = delete;
    ServedPipe& operator=(const ServedPipe&) = delete;

    std::string address;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

TEST(PrivateHop, OnlyThePipeOfTheExpectedProcessIsConnected) {
    asio::io_context io;
    HopStream stream(io.get_executor());
    EXPECT_EQ(
        stream.connect(*new_private_hop_address({}, "tarnwick-test-"), ::GetCurrentProcessId()),
        HopConnect::Absent);

    {
        ServedPipe pipe;
        ASSERT_NE(pipe.handle, INVALID_HANDLE_VALUE);
        // This process serves it, not the one expected: refused, nothing open.
        EXPECT_EQ(stream.connect(pipe.address, ::GetCurrentProcessId() + 4), HopConnect::Foreign);
        EXPECT_FALSE(stream.is_open());
    }

    ServedPipe pipe;
    ASSERT_NE(pipe.handle, INVALID_HANDLE_VALUE);
    ASSERT_EQ(stream.connect(pipe.address, ::GetCurrentProcessId()), HopConnect::Connected);
    ::ConnectNamedPipe(pipe.handle, nullptr);
    const std::string sent = "through the hop";
    auto write = asio::co_spawn(io, stream.write_all(sent), asio::use_future);
    io.run();
    EXPECT_FALSE(write.get());
    char got[64] = {};
    DWORD n = 0;
    ASSERT_TRUE(::ReadFile(pipe.handle, got, sizeof got, &n, nullptr));
    EXPECT_EQ(std::string(got, n), sent);

    const std::string answer = "and back";
    ASSERT_TRUE(
        ::WriteFile(pipe.handle, answer.data(), static_cast<DWORD>(answer.size()), &n, nullptr));
    char buffer[64];
    io.restart();
    auto read = asio::co_spawn(io, stream.read_some(buffer), asio::use_future);
    io.run();
    const auto [ec, read_bytes] = read.get();
    EXPECT_FALSE(ec) << ec.message();
    EXPECT_EQ(std::string(buffer, read_bytes), answer);

    // The server's end gone: the end of the stream.
    ::CloseHandle(std::exchange(pipe.handle, INVALID_HANDLE_VALUE));
    io.restart();
    auto end = asio::co_spawn(io, stream.read_some(buffer), asio::use_future);
    io.run();
    EXPECT_EQ(end.get().first, asio::error::eof);
}

}  // namespace
}  // namespace tarnwick::platform
