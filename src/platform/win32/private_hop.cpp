// Win32 private hops: a named pipe with a random name. The pipe is opened overlapped and at the
// identification level only (a server can then learn who connected but never act as the
// agent), and the process serving it must be the one the agent started: a pipe of that name
// made by anyone else gets nothing.
#include "platform/private_hop.h"

// windows.h first: the other system headers rely on it.
#include <windows.h>

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/windows/stream_handle.hpp>
#include <boost/asio/write.hpp>

#include "platform/random.h"
#include "platform/win32/win32_support.h"

namespace tarnwick::platform {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {

/// Random bytes in a pipe's name: 128 bits, so that no name can be taken before the server
/// makes it.
constexpr std::size_t HOP_NAME_RANDOM_BYTES = 16;
constexpr std::string_view PIPE_FOLDER = R"(\\.\pipe\)";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

}  // namespace

struct HopStream::Impl {
    Impl(const asio::any_io_executor& executor, HANDLE pipe) : stream(executor, pipe) {}
    asio::windows::stream_handle stream;
};

Result<std::string> new_private_hop_address(const std::filesystem::path&, std::string_view prefix) {
    auto random = random_hex(HOP_NAME_RANDOM_BYTES);
    if (!random) return std::unexpected(random.error());
    return fmt::format("{}{}{}", PIPE_FOLDER, prefix, *random);
}

void remove_private_hop(const std::string&) {}

HopStream::HopStream(const asio::any_io_executor& executor) : executor_(executor) {}
HopStream::HopStream(HopStream&& other) noexcept = default;
HopStream& HopStream::operator=(HopStream&& other) noexcept = default;
HopStream::~HopStream() = default;

HopConnect HopStream::connect(const std::string& address, std::uint32_t server_pid) {
    close();
    const std::wstring name = win32::to_wide(address);
    HANDLE pipe = ::CreateFileW(
        name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
        FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
    if (pipe == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        return error == ERROR_PIPE_BUSY ? HopConnect::Busy : HopConnect::Absent;
    }
    ULONG serving = 0;
    if (!::GetNamedPipeServerProcessId(pipe, &serving) || serving != server_pid) {
        ::CloseHandle(pipe);
        return HopConnect::Foreign;
    }
    try {
        impl_ = std::make_unique<Impl>(executor_, pipe);
    } catch (const boost::system::system_error&) {
        ::CloseHandle(pipe);
        return HopConnect::Busy;
    }
    return HopConnect::Connected;
}

asio::awaitable<std::pair<error_code, std::size_t>> HopStream::read_some(std::span<char> buffer) {
    if (!impl_) co_return std::pair{error_code(asio::error::not_connected), std::size_t{0}};
    auto [ec, n] = co_await impl_->stream.async_read_some(
        asio::buffer(buffer.data(), buffer.size()), use_tuple);
    // The server's end closed: the end of the stream.
    if (ec == asio::error::broken_pipe) ec = asio::error::eof;
    co_return std::pair{ec, n};
}

asio::awaitable<error_code> HopStream::write_all(std::span<const char> bytes) {
    if (!impl_) co_return error_code(asio::error::not_connected);
    auto [ec, n] = co_await asio::async_write(impl_->stream,
                                              asio::buffer(bytes.data(), bytes.size()), use_tuple);
    (void)n;
    co_return ec;
}

void HopStream::shutdown_send() {}

void HopStream::close() {
    if (!impl_) return;
    error_code ignored;
    impl_->stream.close(ignored);
}

bool HopStream::is_open() const {
    return impl_ && impl_->stream.is_open();
}

}  // namespace tarnwick::platform
