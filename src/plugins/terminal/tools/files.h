// The SFTP tool: one SFTP operation on a remote host per call (list a folder, upload Base64
// data to a file, download a file to this device, delete a file, make a folder) over a fresh
// SSH connection that ends with the call. The call's work runs on a thread of its own; the
// call ends it, and with it the connection, when a request goes unanswered too long or the
// client cancels. A cancellation that comes once the operation's change has begun (the remote
// file opened for an upload, a removal or a new folder asked for, a download's file being put
// in place) lets the operation end and the call answers what it did.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "command-core/command_error.h"
#include "files/transfer.h"
#include "plugins/mod.h"
#include "tools/ssh/sftp.h"

struct sftp_session_struct;

namespace tarnwick::terminal {

/// Bound on connecting and authenticating for one call.
inline constexpr std::chrono::seconds SFTP_CONNECT_TIMEOUT{30};
/// Port used when the call names none.
inline constexpr std::uint16_t SFTP_DEFAULT_PORT = 22;

/// The route of the SFTP tool under `name` ("terminal_sftp" or its alias "sftp"); hosts are
/// pinned in the known-hosts store at `known_hosts`. A call not connected within
/// SFTP_CONNECT_TIMEOUT fails with "sftp: ssh connect to {}@{}:{} timed out after 30s"; once
/// connected, a request unanswered for `reply_timeout` fails the call with "{step}: Timeout
/// (no answer from the server within {}s)", the step named as its failure would be ("sftp
/// create /x"). Either, and the client's cancellation before the operation's change has
/// begun, ends the call's work at once and closes its connection. Uploads and downloads refuse a
/// remote FIFO, socket or device before opening it ("sftp create {}: not a regular file (a FIFO)",
/// "sftp read {}: ...").
ToolRoute sftp_tool_definition(std::string_view name, std::filesystem::path known_hosts,
                               std::chrono::milliseconds reply_timeout = ssh::SFTP_REQUEST_TIMEOUT);

/// Streams the remote file `remote_path` into `local_path` through its ".part" file and returns
/// the bytes written, calling `on_read` after each read of the remote file and `may_commit`
/// (when given) right before the file is put in place. A remote FIFO, socket or device is
/// refused before it is opened. A file whose size (asked first) or whose received bytes pass
/// the 100 MiB limit fails with "file too large ({} bytes, max {}): {}" and writes nothing; so
/// does a commit that `may_commit` holds back, with the error of a cancelled call. Other
/// failures: "sftp read {}: {}" and "local write {}: {}". Blocking.
std::expected<std::uint64_t, CommandError> sftp_download_to_file(
    sftp_session_struct* sftp, const std::string& remote_path, const std::string& local_path,
    const std::function<void()>& on_read = {}, const CommitGate& may_commit = {});

}  // namespace tarnwick::terminal
