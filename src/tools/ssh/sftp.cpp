// The SFTP client on libssh.
#include "tools/ssh/sftp.h"

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

namespace tarnwick::ssh {

void SftpSessionDeleter::operator()(sftp_session_struct* sftp) const {
    sftp_free(sftp);
}

void SftpFileDeleter::operator()(sftp_file_struct* file) const {
    sftp_close(file);
}

namespace {

CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

const char* status_name(int status) {
    switch (status) {
        case SSH_FX_EOF:
            return "End of file";
        case SSH_FX_NO_SUCH_FILE:
            return "No such file";
        case SSH_FX_PERMISSION_DENIED:
            return "Permission denied";
        case SSH_FX_FAILURE:
            return "Failure";
        case SSH_FX_BAD_MESSAGE:
            return "Bad message";
        case SSH_FX_NO_CONNECTION:
            return "No connection";
        case SSH_FX_CONNECTION_LOST:
            return "Connection lost";
        case SSH_FX_OP_UNSUPPORTED:
            return "Operation unsupported";
        case SSH_FX_INVALID_HANDLE:
            return "Invalid handle";
        case SSH_FX_NO_SUCH_PATH:
            return "No such path";
        case SSH_FX_FILE_ALREADY_EXISTS:
            return "File already exists";
        case SSH_FX_WRITE_PROTECT:
            return "Write protect";
        case SSH_FX_NO_MEDIA:
            return "No media";
        default:
            return nullptr;
    }
}

struct ChannelDeleter {
    void operator()(ssh_channel_struct* channel) const { ssh_channel_free(channel); }
};

}  // namespace

std::string sftp_error_text(sftp_session_struct* sftp) {
    std::string client = ssh_get_error(sftp->session);
    const int status = sftp_get_error(sftp);
    if (const char* name = status_name(status)) {
        // libssh words a status reply as "SFTP server: {message}"; the message alone follows.
        constexpr std::string_view SERVER_PREFIX = "SFTP server: ";
        if (client.starts_with(SERVER_PREFIX)) client.erase(0, SERVER_PREFIX.size());
        return fmt::format("{}: {}", name, client);
    }
    if (client.find("imeout") != std::string::npos || client.empty()) return "Timeout";
    return client;
}

std::expected<UniqueSftp, CommandError> open_sftp_session_blocking(SshConnection& connection) {
    ssh_session session = connection.handle.get();
    long timeout = SFTP_REQUEST_TIMEOUT.count();
    ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);

    std::unique_ptr<ssh_channel_struct, ChannelDeleter> channel(ssh_channel_new(session));
    if (!channel || ssh_channel_open_session(channel.get()) != SSH_OK)
        return std::unexpected(
            internal(fmt::format("sftp open channel: {}", ssh_get_error(session))));
    if (ssh_channel_request_subsystem(channel.get(), "sftp") != SSH_OK)
        return std::unexpected(
            internal(fmt::format("sftp subsystem request: {}", ssh_get_error(session))));
    UniqueSftp sftp(sftp_new_channel(session, channel.get()));
    if (!sftp)
        return std::unexpected(internal(fmt::format("sftp init: {}", ssh_get_error(session))));
    channel.release();  // the SFTP session closes and frees it from now on
    if (sftp_init(sftp.get()) != SSH_OK)
        return std::unexpected(internal(fmt::format("sftp init: {}", sftp_error_text(sftp.get()))));
    return sftp;
}

std::expected<void, std::string> SftpPipelinedReader::request(std::uint64_t offset,
                                                              std::uint32_t length, bool front) {
    // Every request names its offset: libssh moves the file's own offset back after a short
    // reply, which would misplace the requests already sent.
    sftp_seek64(file_, offset);
    const int id = sftp_async_read_begin(file_, length);
    if (id < 0) return std::unexpected(sftp_error_text(sftp_));
    const Request sent{id, offset, length};
    if (front)
        in_flight_.push_front(sent);
    else
        in_flight_.push_back(sent);
    return {};
}

std::expected<std::size_t, std::string> SftpPipelinedReader::read(std::span<char> buffer) {
    if (at_end_) return 0;
    while (in_flight_.size() < SFTP_READS_IN_FLIGHT) {
        if (auto sent = request(next_offset_, SFTP_READ_REQUEST_BYTES, false); !sent)
            return std::unexpected(sent.error());
        next_offset_ += SFTP_READ_REQUEST_BYTES;
    }
    const Request next = in_flight_.front();
    in_flight_.pop_front();
    const int n =
        sftp_async_read(file_, buffer.data(), next.length, static_cast<std::uint32_t>(next.id));
    if (n < 0) return std::unexpected(sftp_error_text(sftp_));
    if (n == 0) {
        // End of file; the replies still outstanding go with the session.
        at_end_ = true;
        return 0;
    }
    const auto got = static_cast<std::uint32_t>(n);
    // A short reply before the end: the rest of that range is asked for again, ahead of the
    // requests already in flight, so the bytes still come in order.
    if (got < next.length) {
        if (auto sent = request(next.offset + got, next.length - got, true); !sent)
            return std::unexpected(sent.error());
    }
    return static_cast<std::size_t>(got);
}

}  // namespace tarnwick::ssh
