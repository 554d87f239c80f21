// One authenticated SSH client session: connecting under a deadline, the host-key check
// against the known-hosts store, and authentication by key (with passphrase), password, or
// keyboard-interactive answers derived from the password.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "command-core/command_error.h"

struct ssh_session_struct;

namespace tarnwick::ssh {

/// Disconnects and frees a libssh session.
struct SshSessionDeleter {
    void operator()(ssh_session_struct* session) const;
};
using UniqueSshSession = std::unique_ptr<ssh_session_struct, SshSessionDeleter>;

/// Limit on connecting, the identification exchange and the first key exchange.
inline constexpr std::chrono::seconds SSH_CONNECT_TIMEOUT{15};
/// Limit on opening a remote shell as a whole (connecting, authenticating, the channel).
inline constexpr std::chrono::seconds SSH_OPEN_DEADLINE{30};
/// Silence after which the client sends a keep-alive.
inline constexpr std::chrono::seconds SSH_KEEPALIVE_INTERVAL{5};
/// Unanswered keep-alives after which the session is given up.
inline constexpr int SSH_KEEPALIVE_MAX = 3;
/// How long one keep-alive waits for the server's answer before it counts as unanswered (an
/// answer that comes later still counts, at the next keep-alive).
inline constexpr std::chrono::seconds SSH_KEEPALIVE_REPLY_WAIT{1};
/// How long a write into a remote shell may go without the remote taking any of its bytes
/// before it fails.
inline constexpr std::chrono::seconds SSH_WRITE_STALL_LIMIT{5};

/// When a connected session sends keep-alives and when it gives up on a silent server: a
/// keep-alive goes out after `interval` without a packet from the server, any answer or
/// channel data clears the count, and when a keep-alive falls due with `max_unanswered` sent
/// ones unanswered (about 20 s of silence), the session ends.
struct SshKeepAlive {
    std::chrono::milliseconds interval = SSH_KEEPALIVE_INTERVAL;
    int max_unanswered = SSH_KEEPALIVE_MAX;
    std::chrono::milliseconds reply_wait = SSH_KEEPALIVE_REPLY_WAIT;
};

/// An authenticated SSH client session. libssh sessions are not thread-safe: one thread at
/// a time uses `handle`.
struct SshConnection {
    std::string host;
    std::string user;
    UniqueSshSession handle;
};

/// How connections are made.
struct SshConnectOptions {
    /// The known-hosts store; empty: known_hosts_path().
    std::filesystem::path known_hosts;
    /// Keep-alives of the connected session.
    SshKeepAlive keep_alive{};
    /// Limit on opening a shell: connecting, authenticating and opening its channel.
    std::chrono::milliseconds open_deadline = SSH_OPEN_DEADLINE;
    /// Limit on a shell write that makes no progress.
    std::chrono::milliseconds write_stall = SSH_WRITE_STALL_LIMIT;
};

/// A keyboard-interactive prompt: its text and whether the answer is shown while typed.
struct KeyboardPrompt {
    std::string text;
    bool echo = false;
};

/// One answer per prompt: the password for a hidden prompt that asks for a password,
/// passphrase or passcode (any case), the empty text otherwise.
std::vector<std::string> keyboard_interactive_answers(const std::vector<KeyboardPrompt>& prompts,
                                                      std::string_view password);

/// "{user}@{host}:{port}", the name under which the host key is pinned.
std::string ssh_host_identity(std::string_view user, std::string_view host, std::uint16_t port);

/// Connects and authenticates, blocking its thread: run it on the blocking pool. A present
/// key path is the only method tried (the password, when present, is its passphrase);
/// otherwise the password, then keyboard-interactive when the server offers it. Errors are
/// SshTimeout or SshConnectFailed with the host as given.
std::expected<SshConnection, CommandError> ssh_connect_blocking(
    const std::string& host, std::uint16_t port, const std::string& user,
    const std::optional<std::string>& password, const std::optional<std::string>& key_path,
    const SshConnectOptions& options = {});

/// ssh_connect_blocking on the blocking pool.
boost::asio::awaitable<std::expected<SshConnection, CommandError>> ssh_connect(
    std::string host, std::uint16_t port, std::string user, std::optional<std::string> password,
    std::optional<std::string> key_path, SshConnectOptions options = {});

}  // namespace tarnwick::ssh
