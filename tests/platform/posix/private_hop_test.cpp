// POSIX private hops: a socket path in the given folder, fresh for every server, refused when
// it would not fit a local socket's address; a connection goes only to the expected process's
// listener, and an address nothing listens on is absent.
#include "platform/private_hop.h"

#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/local/stream_protocol.hpp>

#include "support/temp_dir.h"

namespace tarnwick::platform {
namespace {

namespace asio = boost::asio;
using local_stream = asio::local::stream_protocol;

TEST(PrivateHop, AFreshSocketPathInTheFolderThatFitsALocalAddress) {
    test::TempDir dir;
    const auto one = new_private_hop_address(dir.path(), "hop-");
    const auto two = new_private_hop_address(dir.path(), "hop-");
    ASSERT_TRUE(one && two);
    EXPECT_EQ(std::filesystem::path(*one).parent_path(), dir.path());
    EXPECT_TRUE(std::filesystem::path(*one).filename().string().starts_with("hop-")) << *one;
    EXPECT_NE(*one, *two);
    // Room is left for the suffixes of a server's further listeners.
    EXPECT_LT(one->size() + PRIVATE_HOP_SUFFIX_MAX, sizeof(sockaddr_un::sun_path));

    const std::filesystem::path deep = dir.path() / std::string(100, 'd');
    const auto refused = new_private_hop_address(deep, "hop-");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("too long for a local socket"), std::string::npos)
        << refused.error().text();
}

TEST(PrivateHop, OnlyTheExpectedProcessesListenerIsConnected) {
    test::TempDir dir;
    asio::io_context io;
    const std::string address = *new_private_hop_address(dir.path(), "hop-");
    HopStream stream(io.get_executor());
    EXPECT_EQ(stream.connect(address, static_cast<std::uint32_t>(::getpid())), HopConnect::Absent);

    local_stream::acceptor listener(io, local_stream::endpoint(address));
    EXPECT_EQ(stream.connect(address, 1), HopConnect::Foreign);
    EXPECT_FALSE(stream.is_open());
    EXPECT_EQ(stream.connect(address, static_cast<std::uint32_t>(::getpid())),
              HopConnect::Connected);
    EXPECT_TRUE(stream.is_open());

    remove_private_hop(address);
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(address)));
}

}  // namespace
}  // namespace tarnwick::platform
