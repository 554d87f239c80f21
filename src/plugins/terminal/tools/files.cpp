// The SFTP tool: its definition, the call's work on a thread of its own under the watch of
// the waiting call (the connect's deadline, the time-out of each request, the client's
// cancellation), and the five operations.
#include "plugins/terminal/tools/files.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fcntl.h>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/bounded_channel_asio.h"
#include "files/transfer.h"
#include "platform/socket.h"
#include "plugins/results.h"
#include "plugins/terminal/catalog.h"
#include "plugins/tool_call.h"
#include "text/base64.h"
#include "tools/ssh/sftp.h"

namespace tarnwick::terminal {

using nlohmann::json;

namespace {

/// Bytes one write request of an upload carries.
constexpr std::size_t SFTP_WRITE_CHUNK = 32 * 1024;
/// File-type bits of the permissions attribute, and their value for a folder.
constexpr std::uint32_t FILE_TYPE_MASK = 0xF000;
constexpr std::uint32_t FILE_TYPE_DIR = 0x4000;
/// File-type bits of the kinds a file operation refuses: opening one may wait for another
/// party for good (a FIFO, a terminal) or make no sense.
constexpr std::uint32_t FILE_TYPE_FIFO = 0x1000;
constexpr std::uint32_t FILE_TYPE_CHAR_DEVICE = 0x2000;
constexpr std::uint32_t FILE_TYPE_BLOCK_DEVICE = 0x6000;
constexpr std::uint32_t FILE_TYPE_SOCKET = 0xC000;
/// Modes sent where the server should apply its defaults (its umask).
constexpr mode_t NEW_FILE_MODE = 0666;
constexpr mode_t NEW_FOLDER_MODE = 0777;
/// How often the waiting call looks at the work's progress.
constexpr std::chrono::milliseconds WATCH_INTERVAL{100};

using Clock = std::chrono::steady_clock;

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

/// The failure of an operation whose call was cancelled before its change began.
CommandError call_cancelled() {
    return internal(std::string(TOOL_CALL_CANCELLED));
}

/// One call's work, done on a thread of its own (libssh waits on the remote's time), and what
/// the waiting call shares with it: the request under way and when the last one was
/// answered, the connection's socket, through which a stop ends the work wherever it waits,
/// and whether the operation's change has begun, after which the client's cancellation no
/// longer stops it.
class SftpWork {
  public:
    explicit SftpWork(CancellationToken cancel) : cancel_(std::move(cancel)) {}

    /// The request `step` names ("sftp create /x", as its failure would) is on its way.
    void begin(std::string step) {
        std::lock_guard lock(mu_);
        step_ = std::move(step);
        progress_ = Clock::now();
        awaiting_ = true;
    }
    /// The request under way was answered.
    void answered() {
        std::lock_guard lock(mu_);
        progress_ = Clock::now();
    }
    /// The connection is made: its socket, until forget_socket. False when the work was
    /// stopped meanwhile.
    bool connected(std::intptr_t socket) {
        std::lock_guard lock(mu_);
        if (stopped_) return false;
        socket_ = socket;
        connected_ = true;
        progress_ = Clock::now();
        return true;
    }
    /// The connection is about to be freed: its socket is not to be touched any more.
    void forget_socket() {
        std::lock_guard lock(mu_);
        socket_.reset();
    }
    /// Ends the work where it waits, from any thread, at once and as often as asked.
    void stop() {
        std::lock_guard lock(mu_);
        stop_locked();
    }
    /// The client cancelled the call: ends the work unless its change has begun.
    void cancelled() {
        std::lock_guard lock(mu_);
        if (!change_begun_) stop_locked();
    }
    /// Marks the operation's change (a remote write, removal or new folder, a local file put
    /// in place) as begun on the call's token: the call then answers what the change came to.
    /// Until the next request the work does local work, which no reply time-out cuts off.
    /// None when the work was stopped or the call cancelled: then the change must not begin.
    std::optional<ToolChange> begin_change() {
        std::lock_guard lock(mu_);
        if (stopped_) return std::nullopt;
        auto change = begin_tool_change(cancel_);
        if (!change) return std::nullopt;
        change_begun_ = true;
        awaiting_ = false;
        return change;
    }

    /// The failure of an operation whose change could not begin: the call was cancelled by its
    /// client or cut off by the agent's stop.
    CommandError cancelled_error() const { return tool_call_cancelled_error(cancel_); }

    struct Look {
        bool connected = false;
        /// A request is on its way (rather than local work).
        bool awaiting = false;
        std::string step;
        Clock::duration silent{};
    };
    Look look() const {
        std::lock_guard lock(mu_);
        return Look{connected_, awaiting_, step_, Clock::now() - progress_};
    }

  private:
    void stop_locked() {
        stopped_ = true;
        if (socket_) platform::shutdown_socket(*socket_);
    }

    CancellationToken cancel_;
    mutable std::mutex mu_;
    std::optional<std::intptr_t> socket_;
    bool stopped_ = false;
    bool connected_ = false;
    bool change_begun_ = false;
    bool awaiting_ = true;
    std::string step_;
    Clock::time_point progress_ = Clock::now();
};

/// What `path` is when it exists and is not a file one can write or read to its end: a FIFO,
/// a socket or a device. Opening one may wait for another party for good and hold the server
/// with it. None for a file, a folder, or a path that cannot be looked at.
std::optional<std::string> not_a_file(sftp_session sftp, const std::string& path) {
    sftp_attributes attributes = sftp_stat(sftp, path.c_str());
    if (!attributes) return std::nullopt;
    std::unique_ptr<sftp_attributes_struct, void (*)(sftp_attributes)> owned(attributes,
                                                                             sftp_attributes_free);
    if ((attributes->flags & SSH_FILEXFER_ATTR_PERMISSIONS) == 0) return std::nullopt;
    switch (attributes->permissions & FILE_TYPE_MASK) {
        case FILE_TYPE_FIFO:
            return "not a regular file (a FIFO)";
        case FILE_TYPE_SOCKET:
            return "not a regular file (a socket)";
        case FILE_TYPE_CHAR_DEVICE:
            return "not a regular file (a character device)";
        case FILE_TYPE_BLOCK_DEVICE:
            return "not a regular file (a block device)";
        default:
            return std::nullopt;
    }
}

ToolOutcome list_folder(sftp_session sftp, const std::string& remote_path, SftpWork& work) {
    auto failed = [&] {
        return std::unexpected(
            internal(fmt::format("sftp read_dir {}: {}", remote_path, ssh::sftp_error_text(sftp))));
    };
    work.begin(fmt::format("sftp read_dir {}", remote_path));
    sftp_dir dir = sftp_opendir(sftp, remote_path.c_str());
    if (!dir) return failed();
    std::unique_ptr<sftp_dir_struct, int (*)(sftp_dir)> owned(dir, sftp_closedir);
    json entries = json::array();
    while (sftp_attributes attributes = sftp_readdir(sftp, dir)) {
        work.answered();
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

ToolOutcome upload_file(sftp_session sftp, const std::string& remote_path, const std::string& data,
                        SftpWork& work) {
    auto bytes = base64_decode(data);
    if (!bytes) return std::unexpected(internal("base64 decode: " + bytes.error().text()));
    work.begin(fmt::format("sftp create {}", remote_path));
    if (auto kind = not_a_file(sftp, remote_path))
        return std::unexpected(internal(fmt::format("sftp create {}: {}", remote_path, *kind)));
    // Opening truncates the remote file: from here the upload is finished and answered.
    const auto change = work.begin_change();
    if (!change) return std::unexpected(work.cancelled_error());
    work.begin(fmt::format("sftp create {}", remote_path));
    ssh::UniqueSftpFile file(
        sftp_open(sftp, remote_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, NEW_FILE_MODE));
    if (!file)
        return std::unexpected(
            internal(fmt::format("sftp create {}: {}", remote_path, ssh::sftp_error_text(sftp))));
    // Each write waits for its acknowledgement, so a write the server fails shows at once.
    for (std::size_t at = 0; at < bytes->size(); at += SFTP_WRITE_CHUNK) {
        const auto size = std::min(SFTP_WRITE_CHUNK, bytes->size() - at);
        work.begin("sftp write");
        if (sftp_write(file.get(), bytes->data() + at, size) != static_cast<ssize_t>(size))
            return std::unexpected(internal("sftp write: " + ssh::sftp_error_text(sftp)));
    }
    file.reset();
    return json{{"remote_path", remote_path}, {"uploaded_bytes", bytes->size()}};
}

ToolOutcome run_operation(sftp_session sftp, const SftpCall& call, SftpWork& work) {
    if (call.op == "list") return list_folder(sftp, call.remote_path, work);
    if (call.op == "upload") return upload_file(sftp, call.remote_path, call.data, work);
    if (call.op == "download") {
        if (call.local_path.empty()) return json{{"error", "local_path required for download"}};
        work.begin(fmt::format("sftp read {}", call.remote_path));
        // The download changes nothing until its file is put in place: up to then the client's
        // cancellation stops it and it leaves no file.
        std::optional<ToolChange> change;
        bool refused = false;
        auto written = sftp_download_to_file(
            sftp, call.remote_path, call.local_path, [&work] { work.answered(); },
            [&] {
                change = work.begin_change();
                refused = !change;
                return change.has_value();
            });
        if (!written) return std::unexpected(refused ? work.cancelled_error() : written.error());
        return json{{"downloaded_bytes", *written}, {"local_path", call.local_path}};
    }
    if (call.op == "delete") {
        const auto change = work.begin_change();
        if (!change) return std::unexpected(work.cancelled_error());
        work.begin(fmt::format("sftp remove {}", call.remote_path));
        if (sftp_unlink(sftp, call.remote_path.c_str()) != SSH_OK)
            return std::unexpected(internal(
                fmt::format("sftp remove {}: {}", call.remote_path, ssh::sftp_error_text(sftp))));
        return json{{"deleted", call.remote_path}};
    }
    if (call.op == "mkdir") {
        const auto change = work.begin_change();
        if (!change) return std::unexpected(work.cancelled_error());
        work.begin(fmt::format("sftp mkdir {}", call.remote_path));
        if (sftp_mkdir(sftp, call.remote_path.c_str(), NEW_FOLDER_MODE) != SSH_OK)
            return std::unexpected(internal(
                fmt::format("sftp mkdir {}: {}", call.remote_path, ssh::sftp_error_text(sftp))));
        return json{{"created", call.remote_path}};
    }
    return json{{"error", fmt::format("unknown op: {}", call.op)}};
}

/// The whole call: connects, starts SFTP and runs the operation. Blocking, on the remote's
/// time: a stop of `work` ends it wherever it waits. `cancel` is the call's token, which says
/// why a stopped call was stopped.
ToolOutcome sftp_call(const SftpCall& call, const std::filesystem::path& known_hosts,
                      SftpWork& work, const CancellationToken& cancel) {
    auto connection = ssh::ssh_connect_blocking(call.host, call.port, call.user, call.password,
                                                call.key_path, ssh::SshConnectOptions{known_hosts});
    if (!connection) return std::unexpected(connection.error());
    if (!work.connected(static_cast<std::intptr_t>(ssh_get_fd(connection->handle.get()))))
        return std::unexpected(tool_call_cancelled_error(cancel));
    // Declared after the connection, so it lets go of the socket before the connection goes.
    struct ForgetSocket {
        SftpWork& work;
        ~ForgetSocket() { work.forget_socket(); }
    } forget{work};
    work.begin("sftp init");
    auto sftp = ssh::open_sftp_session_blocking(*connection);
    if (!sftp) return std::unexpected(sftp.error());
    return run_operation(sftp->get(), call, work);
}

/// Stops the work when the call is cancelled or abandoned, whichever comes first.
class StopOnExit {
  public:
    StopOnExit(std::shared_ptr<SftpWork> work, CancellationToken cancel)
        : work_(std::move(work)), cancel_(std::move(cancel)) {
        watch_ = cancel_.on_cancel([work = work_] { work->cancelled(); });
    }
    StopOnExit(const StopOnExit&) = delete;
    StopOnExit& operator=(const StopOnExit&) = delete;
    ~StopOnExit() {
        cancel_.remove_callback(watch_);
        if (!finished) work_->stop();
    }
    bool finished = false;

  private:
    std::shared_ptr<SftpWork> work_;
    CancellationToken cancel_;
    std::uint64_t watch_ = 0;
};

boost::asio::awaitable<ToolOutcome> terminal_sftp(json args, std::filesystem::path known_hosts,
                                                  std::chrono::milliseconds reply_timeout,
                                                  CancellationToken cancel) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto call = read_call(args);
    if (!call) co_return std::unexpected(call.error());

    auto work = std::make_shared<SftpWork>(cancel);
    auto [done, outcome] = async::bounded_channel<ToolOutcome>(1);
    std::thread([work, call = *call, known_hosts, cancel, done = std::move(done)]() mutable {
        ToolOutcome result;
        try {
            result = sftp_call(call, known_hosts, *work, cancel);
        } catch (const std::exception& e) {
            result = std::unexpected(internal(e.what()));
        }
        done.try_send(std::move(result));
    }).detach();
    StopOnExit stop(work, cancel);

    const auto answer = [&stop](ToolOutcome result) -> ToolOutcome {
        stop.finished = true;
        if (!result) return result;
        return to_json_or_empty(std::move(*result));
    };
    const auto started = Clock::now();
    const auto executor = co_await boost::asio::this_coro::executor;
    for (;;) {
        boost::asio::steady_timer tick(executor, WATCH_INTERVAL);
        // The wait for the answer takes nothing: whichever side loses the race is dropped with
        // what it got, and the answer must not go with it. An answer that came with the tick
        // wins over a time-out.
        co_await (async::async_wait_ready(outcome) || tick.async_wait(boost::asio::use_awaitable));
        ToolOutcome ready;
        switch (outcome.try_recv(ready)) {
            case async::ChannelStatus::Value:
                co_return answer(std::move(ready));
            case async::ChannelStatus::Closed:
                co_return std::unexpected(internal("sftp: the call's work ended"));
            case async::ChannelStatus::Empty:
                break;
        }
        const auto look = work->look();
        if (!look.connected && Clock::now() - started >= SFTP_CONNECT_TIMEOUT)
            co_return std::unexpected(internal(
                fmt::format("sftp: ssh connect to {}@{}:{} timed out after {}s", call->user,
                            call->host, call->port, SFTP_CONNECT_TIMEOUT.count())));
        if (look.connected && look.awaiting && look.silent >= reply_timeout)
            co_return std::unexpected(internal(fmt::format(
                "{}: Timeout (no answer from the server within {}s)", look.step,
                std::chrono::duration_cast<std::chrono::seconds>(reply_timeout).count())));
    }
}

}  // namespace

std::expected<std::uint64_t, CommandError> sftp_download_to_file(
    sftp_session sftp, const std::string& remote_path, const std::string& local_path,
    const std::function<void()>& on_read, const CommitGate& may_commit) {
    auto read_failed = [&](const std::string& why) {
        return std::unexpected(internal(fmt::format("sftp read {}: {}", remote_path, why)));
    };
    auto too_large = [&](std::uint64_t size) {
        return std::unexpected(internal(fmt::format("file too large ({} bytes, max {}): {}", size,
                                                    TRANSFER_LIMIT_BYTES, local_path)));
    };
    if (auto kind = not_a_file(sftp, remote_path)) return read_failed(*kind);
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
        if (on_read) on_read();
        return got;
    };
    auto written = transfer_to_file(std::filesystem::path(local_path), source, TRANSFER_LIMIT_BYTES,
                                    may_commit);
    if (written) return *written;
    if (written.error().kind == TransferError::Kind::Stopped)
        return std::unexpected(call_cancelled());
    if (written.error().kind == TransferError::Kind::TooLarge)
        return too_large(std::max(received, announced));
    if (read_error) return read_failed(*read_error);
    return std::unexpected(
        internal(fmt::format("local write {}: {}", local_path, written.error().text)));
}

ToolRoute sftp_tool_definition(std::string_view name, std::filesystem::path known_hosts,
                               std::chrono::milliseconds reply_timeout) {
    ToolHandler handler = [known_hosts = std::move(known_hosts), reply_timeout](
                              json args,
                              CancellationToken cancel) -> boost::asio::awaitable<ToolOutcome> {
        return terminal_sftp(std::move(args), known_hosts, reply_timeout, std::move(cancel));
    };
    return ToolRoute{std::string(name), std::string(SFTP_DESCRIPTION), sftp_schema(),
                     std::move(handler)};
}

}  // namespace tarnwick::terminal
