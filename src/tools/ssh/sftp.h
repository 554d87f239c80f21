// The SFTP client over an authenticated SSH connection: starting the "sftp" subsystem on a
// session channel, the client's description of a failed request, and a sequential reader of
// a remote file that keeps several read requests in flight.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "command-core/command_error.h"
#include "tools/ssh/connect.h"

struct sftp_session_struct;
struct sftp_file_struct;

namespace tarnwick::ssh {

/// Longest wait for the reply to one SFTP request.
inline constexpr std::chrono::seconds SFTP_REQUEST_TIMEOUT{10};
/// Bytes asked for by one read request of the pipelined reader.
inline constexpr std::uint32_t SFTP_READ_REQUEST_BYTES = 64 * 1024;
/// Read requests the pipelined reader keeps in flight.
inline constexpr std::size_t SFTP_READS_IN_FLIGHT = 32;

/// Ends an SFTP session: closes its channel and frees it.
struct SftpSessionDeleter {
    void operator()(sftp_session_struct* sftp) const;
};
using UniqueSftp = std::unique_ptr<sftp_session_struct, SftpSessionDeleter>;

/// Closes a remote file handle.
struct SftpFileDeleter {
    void operator()(sftp_file_struct* file) const;
};
using UniqueSftpFile = std::unique_ptr<sftp_file_struct, SftpFileDeleter>;

/// Opens a session channel on `connection`, requests the "sftp" subsystem and runs the version
/// exchange; every later request waits at most SFTP_REQUEST_TIMEOUT. Internal errors "sftp open
/// channel: {}", "sftp subsystem request: {}", "sftp init: {}". Blocking; the session must
/// stay on one thread at a time, as the connection.
std::expected<UniqueSftp, CommandError> open_sftp_session_blocking(SshConnection& connection);

/// Why the last request of `sftp` failed: "{status name}: {server message}" for a status
/// reply ("No such file: ..."), else the SSH client's description ("Timeout" for a reply that
/// did not come in time).
std::string sftp_error_text(sftp_session_struct* sftp);

/// Reads a remote file from its start to its end, in order, with SFTP_READS_IN_FLIGHT requests
/// of SFTP_READ_REQUEST_BYTES outstanding. Blocking.
class SftpPipelinedReader {
  public:
    SftpPipelinedReader(sftp_session_struct* sftp, sftp_file_struct* file)
        : sftp_(sftp), file_(file) {}

    /// The next bytes into the front of `buffer` (at least SFTP_READ_REQUEST_BYTES long): their
    /// count, 0 at the end of the file, or the failure's description.
    std::expected<std::size_t, std::string> read(std::span<char> buffer);

  private:
    struct Request {
        int id;
        std::uint64_t offset;
        std::uint32_t length;
    };
    std::expected<void, std::string> request(std::uint64_t offset, std::uint32_t length,
                                             bool front);

    sftp_session_struct* sftp_;
    sftp_file_struct* file_;
    std::deque<Request> in_flight_;
    std::uint64_t next_offset_ = 0;
    bool at_end_ = false;
};

}  // namespace tarnwick::ssh
