// The hop between the agent and a helper child of its own that serves it: a local stream that no
// other account can open, never a port. On POSIX a Unix socket in the agent's private helpers'
// folder (the folder 0700, the socket 0600); on Windows a named pipe with a random name. The
// agent connects only to the process it started: a hop served by any other process is refused.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "command-core/result.h"

namespace tarnwick::platform {

/// Bytes a helper may add to a hop's address for further listeners of its own (".2", ".3").
inline constexpr std::size_t PRIVATE_HOP_SUFFIX_MAX = 8;

/// A fresh address for a hop: on POSIX a socket path in `folder` (which must be private), its
/// name `prefix` and 16 random hexadecimal digits; on Windows a pipe name `prefix` and 32 random
/// hexadecimal digits under \\.\pipe\ (`folder` is not used). Fails when the system has no
/// random source, or when the path (with PRIVATE_HOP_SUFFIX_MAX bytes more) does not fit a
/// local socket's address.
Result<std::string> new_private_hop_address(const std::filesystem::path& folder,
                                            std::string_view prefix);

/// Removes what a hop leaves behind once its server is gone (the socket file on POSIX; nothing
/// on Windows, where a pipe goes with its last handle). Errors are ignored.
void remove_private_hop(const std::string& address);

/// How a connection to a hop went.
enum class HopConnect {
    Connected,
    /// Nothing serves the address (yet, or any more).
    Absent,
    /// The server takes no connection right now (its queue or its pipe instances are full).
    Busy,
    /// A process other than the expected one serves the address: nothing was sent to it.
    Foreign,
};

/// One connection over a hop, on the executor it was made with. Members from that executor's
/// strand only, like an Asio socket's.
class HopStream {
  public:
    explicit HopStream(const boost::asio::any_io_executor& executor);
    HopStream(HopStream&& other) noexcept;
    HopStream& operator=(HopStream&& other) noexcept;
    HopStream(const HopStream&) = delete;
    HopStream& operator=(const HopStream&) = delete;
    ~HopStream();

    /// Connects to `address` when it is served by process `server_pid`, without waiting: a hop
    /// served by another process is closed again at once.
    HopConnect connect(const std::string& address, std::uint32_t server_pid);

    /// Reads what is there, waiting for at least one byte; eof at the end of the stream.
    boost::asio::awaitable<std::pair<boost::system::error_code, std::size_t>> read_some(
        std::span<char> buffer);
    /// Writes every byte.
    boost::asio::awaitable<boost::system::error_code> write_all(std::span<const char> bytes);
    /// Ends the output where the stream can end it alone (a socket); a pipe has no half-close,
    /// and its output ends with close().
    void shutdown_send();
    /// Ends the connection; waiting reads and writes end.
    void close();
    bool is_open() const;

    struct Impl;

  private:
    boost::asio::any_io_executor executor_;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick::platform
