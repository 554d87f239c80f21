// The SFTP tool: its definition, the bounded connect and the five operations.
#include "plugins/terminal/tools/files.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include <fcntl.h>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/blocking.h"
#include "base64.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "tools/ssh/sftp.h"
#include "transfer.h"

namespace tarnwick::terminal {

using nlohmann::json;

namespace {

/// Bytes one write request of an upload carries.
constexpr std::size_t SFTP_WRITE_CHUNK = 32 * 1024;
/// File-type bits of the permissions attribute, and their value for a folder.
constexpr std::uint32_t FILE_TYPE_MASK = 0xF000;
constexpr std::uint32_t FILE_TYPE_DIR = 0x4000;
/// Modes sent where the server should apply its defaults (its umask).
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t NEW_FOLDER_MODE = 0777;

constexpr std::string_view SFTP_DESCRIPTION =
    "SFTP file transfer over SSH (stateless one-shot): connect with host/user/password or "
    "key_path, perform ONE operation, close. Ops: 'list' (remote_path dir \u2192 names+attrs), "
    "'upload' (data base64 \u2192 remote_path), 'download' (remote_path \u2192 local_path on this "
    "device), 'delete' (remote_path), 'mkdir' (remote_path). Returns result summary. For "
    "persistent browsing use a terminal ssh session.";

CommandError internal(std::string text) {
    return CommandError(CommandError::Internal{std::move(text)});
}

json sftp_schema() {
    json op = schema_property("string");
    op["enum"] = json::array({"list", "upload", "download", "delete", "mkdir"});
    json properties = json::object();
    properties["op"] = std::move(op);
    properties["host"] = schema_property("string", "SSH host");
    properties["user"] = schema_property("string", "SSH username");
    properties["port"] = schema_property("integer", "SSH port (default 22)");
    properties["password"] = schema_property("string", "SSH password (or key passphrase)");
    properties["key_path"] = schema_property("string", "SSH private key path (optional)");
    properties["remote_path"] = schema_property(
        "string", "Remote path (dir for list/mkdir, file for upload/download/delete)");
    properties["local_path"] =
        schema_property("string", "(download) Local destination path on this device");
    properties["data"] = schema_property("string", "(upload) File content as base64");
    return object_schema(std::move(properties), {"op", "host", "user", "remote_path"});
}

struct SftpCall {
    std::string op;
    std::string host;
    std::string user;
    std::uint16_t port = SFTP_DEFAULT_PORT;
    std::optional<std::string> password;
    std::optional<std::string> key_path;
    std::string remote_path;
    std::string local_path;
    std::string data;
};

std::optional<std::string> non_empty(std::optional<std::string> text) {
    if (text && text->empty()) return std::nullopt;
    return text;
}

std::expected<SftpCall, CommandError> read_call(const json& args) {
    SftpCall call;
    for (auto [member, field] : {std::pair{"op", &call.op}, std::pair{"host", &call.host},
                                 std::pair{"user", &call.user}}) {
        auto value = required_str_arg(args, member);
        if (!value) return std::unexpected(value.error());
        *field = std::move(*value);
    }
    if (auto port = non_negative_int_arg(args, "port")) {
        // A port is never wrapped into 16 bits: 65558 would otherwise reach port 22.
        if (*port < 1 || *port > 65535)
            return std::unexpected(CommandError(CommandError::InvalidParams{
                fmt::format("port must be 1..=65535 (got {})", *port)}));
        call.port = static_cast<std::uint16_t>(*port);
    }
    call.password = non_empty(str_arg(args, "password"));
    auto key_path = path_arg(args, "key_path");
    if (!key_path) return std::unexpected(key_path.error());
    call.key_path = non_empty(std::move(*key_path));
    auto remote = required_path_arg(args, "remote_path");
    if (!remote) return std::unexpected(remote.error());
    call.remote_path = std::move(*remote);
    auto local = path_arg(args, "local_path");
    if (!local) return std::unexpected(local.error());
    call.local_path = local->value_or("");
    call.data = str_arg(args, "data").value_or("");
    return call;
}

using ConnectResult = std::expected<ssh::SshConnection, CommandError>;

/// The connect's outcome, shared between the blocking connect and the waiting call: the call
/// may stop waiting at the deadline, and a connection that arrives later is then dropped.
struct PendingConnect {
    explicit PendingConnect(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
    boost::asio::steady_timer timer;
    std::mutex mutex;
    std::optional<ConnectResult> result;
};

/// ssh_connect on the blocking pool, waited for at most SFTP_CONNECT_TIMEOUT.
boost::asio::awaitable<ConnectResult> connect_within_deadline(
    const SftpCall& call, const std::filesystem::path& known_hosts) {
    auto pending = std::make_shared<PendingConnect>(co_await boost::asio::this_coro::executor);
    pending->timer.expires_after(SFTP_CONNECT_TIMEOUT);
    boost::asio::post(blocking_pool(), [pending, host = call.host, port = call.port,
                                        user = call.user, password = call.password,
                                        key_path = call.key_path, known_hosts] {
        auto connected = ssh::ssh_connect_blocking(host, port, user, password, key_path,
                                                   ssh::SshConnectOptions{known_hosts});
        {
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(connected);
        }
        // The timer belongs to the call's executor; it is only touched there.
        boost::asio::post(pending->timer.get_executor(), [pending] { pending->timer.cancel(); });
    });
    boost::system::error_code ignored;
    co_await pending->timer.async_wait(
        boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
    std::lock_guard lock(pending->mutex);
    if (!pending->result)
        co_return std::unexpected(
            internal(fmt::format("sftp: ssh connect to {}@{}:{} timed out after {}s", call.user,
                                 call.host, call.port, SFTP_CONNECT_TIMEOUT.count())));
    co_return std::move(*pending->result);
}

ToolOutcome list_folder(sftp_session sftp, const std::string& remote_path) {
    auto failed = [&] {
        return std::unexpected(
            internal(fmt::format("sftp read_dir {}: {}", remote_path, ssh::sftp_error_text(sftp))));
    };
    sftp_dir dir = sftp_opendir(sftp, remote_path.c_str());
    if (!dir) return failed();
    std::unique_ptr<sftp_dir_struct, int (*)(sftp_dir)> owned(dir, sftp_closedir);
    json entries = json::array();
    while (sftp_attributes attributes = sftp_readdir(sftp, dir)) {
        std::unique_ptr<sftp_attributes_struct, void (*)(sftp_attributes)> entry(
            attributes, sftp_attributes_free);
        const std::string name = attributes->name ? attributes->name : "";
        if (name == "." || name == "..") continue;
        const bool has_size = (attributes->flags & SSH_FILEXFER_ATTR_SIZE) != 0;
        const bool has_mode = (attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) != 0;
        json item = json::object();
        item["is_dir"] = has_mode && (attributes->permissions & FILE_TYPE_MASK) == FILE_TYPE_DIR;
        item["name"] = name;
        item["size"] = has_size ? attributes->size : std::uint64_t{0};
        entries.push_back(std::move(item));
    }
    if (!sftp_dir_eof(dir)) return failed();
    return json{{"entries", std::move(entries)}};
}

ToolOutcome upload_file(sftp_session sftp, const std::string& remote_path,
                        const std::string& data) {
    auto bytes = base64_decode(data);
    if (!bytes) return std::unexpected(internal("base64 decode: " + bytes.error().text()));
    ssh::UniqueSftpFile file(
        sftp_open(sftp, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, NEW_FILE_MODE));
    if (!file)
        return std::unexpected(
            internal(fmt::format("sftp create {}: {}", remote_path, ssh::sftp_error_text(sftp))));
    // Each write waits for its acknowledgement, so a write the server fails shows at once.
    for (std::size_t at = 0; at < bytes->size(); at += SFTP_WRITE_CHUNK) {
        const auto size = std::min(SFTP_WRITE_CHUNK, bytes->size() - at);
        if (sftp_write(file.get(), bytes->data() + at, size) != static_cast<ssize_t>(size))
            return std::unexpected(internal("sftp write: " + ssh::sftp_error_text(sftp)));
    }
    file.reset();
    return json{{"remote_path", remote_path}, {"uploaded_bytes", bytes->size()}};
}

ToolOutcome run_operation(sftp_session sftp, const SftpCall& call) {
    if (call.op == "list") return list_folder(sftp, call.remote_path);
    if (call.op == "upload") return upload_file(sftp, call.remote_path, call.data);
    if (call.op == "download") {
        if (call.local_path.empty()) return json{{"error", "local_path required for download"}};
        auto written = sftp_download_to_file(sftp, call.remote_path, call.local_path);
        if (!written) return std::unexpected(written.error());
        return json{{"downloaded_bytes", *written}, {"local_path", call.local_path}};
    }
    if (call.op == "delete") {
        if (sftp_unlink(sftp, call.remote_path.c_str()) != SSH_OK)
            return std::unexpected(internal(
                fmt::format("sftp remove {}: {}", call.remote_path, ssh::sftp_error_text(sftp))));
        return json{{"deleted", call.remote_path}};
    }
    if (call.op == "mkdir") {
        if (sftp_mkdir(sftp, call.remote_path.c_str(), NEW_FOLDER_MODE) != SSH_OK)
            return std::unexpected(internal(
                fmt::format("sftp mkdir {}: {}", call.remote_path, ssh::sftp_error_text(sftp))));
        return json{{"created", call.remote_path}};
    }
    return json{{"error", fmt::format("unknown op: {}", call.op)}};
}

/// Starts SFTP on the connection and runs the call's operation. Blocking.
ToolOutcome sftp_on_connection(ssh::SshConnection& connection, const SftpCall& call) {
    auto sftp = ssh::open_sftp_session_blocking(connection);
    if (!sftp) return std::unexpected(sftp.error());
    return run_operation(sftp->get(), call);
}

boost::asio::awaitable<ToolOutcome> terminal_sftp(json args, std::filesystem::path known_hosts) {
    auto call = read_call(args);
    if (!call) co_return std::unexpected(call.error());
    auto connected = co_await connect_within_deadline(*call, known_hosts);
    if (!connected) co_return std::unexpected(connected.error());
    auto work = [&] { return sftp_on_connection(*connected, *call); };
    auto outcome = co_await run_blocking(work);
    if (!outcome) co_return outcome;
    co_return to_json_or_empty(*outcome);
}

}  // namespace

std::expected<std::uint64_t, CommandError> sftp_download_to_file(sftp_session sftp,
                                                                 const std::string& remote_path,
                                                                 const std::string& local_path) {
    auto read_failed = [&](const std::string& why) {
        return std::unexpected(internal(fmt::format("sftp read {}: {}", remote_path, why)));
    };
    auto too_large = [&](std::uint64_t size) {
        return std::unexpected(internal(fmt::format("file too large ({} bytes, max {}): {}", size,
                                                    TRANSFER_LIMIT_BYTES, local_path)));
    };
    ssh::UniqueSftpFile file(sftp_open(sftp, remote_path.c_str(), O_RDONLY, 0));
    if (!file) return read_failed(ssh::sftp_error_text(sftp));
    // The size is asked first, so that a file over the limit is refused before any byte moves.
    std::uint64_t announced = 0;
    if (sftp_attributes attributes = sftp_fstat(file.get())) {
        if (attributes->flags & SSH_FILEXFER_ATTR_SIZE) announced = attributes->size;
        sftp_attributes_free(attributes);
    }
    if (announced > TRANSFER_LIMIT_BYTES) return too_large(announced);

    ssh::SftpPipelinedReader reader(sftp, file.get());
    std::optional<std::string> read_error;
    std::uint64_t received = 0;
    ByteSource source = [&](std::span<char> buffer) -> std::expected<std::size_t, std::string> {
        auto got = reader.read(buffer);
        if (!got)
            read_error = got.error();
        else
            received += *got;
        return got;
    };
    auto written =
        transfer_to_file(std::filesystem::path(local_path), source, TRANSFER_LIMIT_BYTES);
    if (written) return *written;
    if (written.error().kind == TransferError::Kind::TooLarge)
        return too_large(std::max(received, announced));
    if (read_error) return read_failed(*read_error);
    return std::unexpected(
        internal(fmt::format("local write {}: {}", local_path, written.error().text)));
}

ToolRoute sftp_tool_definition(std::string_view name, std::filesystem::path known_hosts) {
    ToolHandler handler = [known_hosts = std::move(known_hosts)](
                              json args, CancellationToken) -> boost::asio::awaitable<ToolOutcome> {
        return terminal_sftp(std::move(args), known_hosts);
    };
    return ToolRoute{std::string(name), std::string(SFTP_DESCRIPTION), sftp_schema(),
                     std::move(handler)};
}

}  // namespace tarnwick::terminal
