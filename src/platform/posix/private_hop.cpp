// POSIX private hops: a Unix socket in the agent's private helpers' folder. Connecting never
// waits (a local connect is done or refused at once), and the listener's process, as the
// kernel recorded it when it listened, must be the one the agent started.
#include "platform/private_hop.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/random.h"

namespace tarnwick::platform {

namespace asio = boost::asio;
using boost::system::error_code;
using local_stream = asio::local::stream_protocol;

namespace {

/// Random bytes in a socket's name: a fresh name per server, never one of an earlier run.
constexpr std::size_t HOP_NAME_RANDOM_BYTES = 8;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct HopStream::Impl {
    explicit Impl(const asio::any_io_executor& executor) : socket(executor) {}
    local_stream::socket socket;
};

Result<std::string> new_private_hop_address(const std::filesystem::path& folder,
                                            std::string_view prefix) {
    auto random = random_hex(HOP_NAME_RANDOM_BYTES);
    if (!random) return std::unexpected(random.error());
    std::string path = (folder / fmt::format("{}{}", prefix, *random)).string();
    // The address holds the path and its terminating zero.
    if (path.size() + PRIVATE_HOP_SUFFIX_MAX >= sizeof(sockaddr_un::sun_path))
        return fail(fmt::format("the path {} is too long for a local socket (at most {} bytes)",
                                path, sizeof(sockaddr_un::sun_path) - 1 - PRIVATE_HOP_SUFFIX_MAX));
    return path;
}

void remove_private_hop(const std::string& address) {
    // In a folder only the agent's account may change: the path names what the server made.
    ::unlink(address.c_str());
}

HopStream::HopStream(const asio::any_io_executor& executor) : executor_(executor) {}
HopStream::HopStream(HopStream&& other) noexcept = default;
HopStream& HopStream::operator=(HopStream&& other) noexcept = default;
HopStream::~HopStream() = default;

HopConnect HopStream::connect(const std::string& address, std::uint32_t server_pid) {
    close();
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    if (address.size() >= sizeof where.sun_path) return HopConnect::Absent;
    std::memcpy(where.sun_path, address.c_str(), address.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return HopConnect::Busy;
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&where), sizeof where) != 0) {
        const int error = errno;
        ::close(fd);
        // A full queue answers EAGAIN on a local socket; out of descriptors is passing too.
        return error == EAGAIN || error == EMFILE || error == ENFILE || error == ENOBUFS
                   ? HopConnect::Busy
                   : HopConnect::Absent;
    }
    ucred peer{};
    socklen_t length = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        static_cast<std::uint32_t>(peer.pid) != server_pid) {
        ::close(fd);
        return HopConnect::Foreign;
    }
    auto impl = std::make_unique<Impl>(executor_);
    error_code ec;
    impl->socket.assign(local_stream(), fd, ec);
    if (ec) {
        ::close(fd);
        return HopConnect::Busy;
    }
    impl_ = std::move(impl);
    return HopConnect::Connected;
}

asio::awaitable<std::pair<error_code, std::size_t>> HopStream::read_some(std::span<char> buffer) {
    if (!impl_) co_return std::pair{error_code(asio::error::not_connected), std::size_t{0}};
    auto [ec, n] = co_await impl_->socket.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), use_tuple);
    co_return std::pair{ec, n};
}

asio::awaitable<error_code> HopStream::write_all(std::span<const char> bytes) {
    if (!impl_) co_return error_code(asio::error::not_connected);
    auto [ec, n] = co_await asio::async_write(impl_->socket,
                                              asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    co_return ec;
}

void HopStream::shutdown_send() {
    if (!impl_) return;
    error_code ignored;
    impl_->socket.shutdown(local_stream::socket::shutdown_send, ignored);
}

void HopStream::close() {
    if (!impl_) return;
    error_code ignored;
    impl_->socket.close(ignored);
}

bool HopStream::is_open() const {
    return impl_ && impl_->socket.is_open();
}

}  // namespace tarnwick::platform
