// Connecting and authenticating with libssh.
#include "tools/ssh/connect.h"

#include <algorithm>
#include <cctype>

#include <fmt/format.h>
#include <libssh/libssh.h>
#include <openssl/crypto.h>

#include "async/blocking.h"
#include "platform/file.h"
#include "text/base64.h"
#include "tools/ssh/known_hosts.h"

namespace tarnwick::ssh {

// Opens an SSH session, checks the server's key and logs in, giving back either a connection that
// owns the session or one error naming the host. ssh_connect hands the work to a thread of its
// own, where ssh_connect_blocking sets the libssh options, connects, compares the server key with
// the agent's store and only then sends credentials; that order keeps them from a server whose key
// has changed. A key file goes before a password, and a refused password can lead on to
// keyboard-interactive prompts. Sessions and keys sit in owning pointers, so an early return
// releases them.
void SshSessionDeleter::operator()(ssh_session_struct* session) const {
    if (ssh_is_connected(session)) ssh_disconnect(session);
    ssh_free(session);
}

namespace {

/// Information requests answered before keyboard-interactive gives up.
constexpr int KBDINT_MAX_ROUNDS = 4;
/// Largest private key file read; keys of every kind take a few kilobytes.
constexpr std::uint64_t KEY_FILE_MAX_BYTES = 4 * 1024 * 1024;

constexpr std::string_view PASSWORD_REJECTED =
    "password authentication rejected (password or keyboard-interactive)";

struct KeyDeleter {
    void operator()(ssh_key_struct* key) const { ssh_key_free(key); }
};
using UniqueKey = std::unique_ptr<ssh_key_struct, KeyDeleter>;

CommandError failed(const std::string& host, std::string detail) {
    return CommandError(CommandError::SshConnectFailed{host, std::move(detail)});
}

std::string error_text(ssh_session session) {
    return ssh_get_error(session);
}

/// The server key's wire blob, or none when libssh cannot give it.
std::optional<std::string> server_key_blob(ssh_session session) {
    ssh_key key = nullptr;
    if (ssh_get_server_publickey(session, &key) != SSH_OK) return std::nullopt;
    UniqueKey owned(key);
    char* b64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK) return std::nullopt;
    auto blob = base64_decode(b64);
    ssh_string_free_char(b64);
    if (!blob) return std::nullopt;
    return std::move(*blob);
}

/// The private key file's text. The path is the client's: only a regular file is read, its
/// open never waits (a FIFO would hold a blocking-pool thread for good), and a file far larger
/// than any key is refused unread.
Result<std::string> read_key_file(const std::string& key_path) {
    // Going through u8string makes the path count as UTF-8, where a plain std::string would be
    // read in the platform's narrow encoding.
    auto file = platform::File::open_regular_read(
        std::filesystem::path(std::u8string(key_path.begin(), key_path.end())));
    if (!file) return fail(file.error());
    auto size = file->size();
    if (!size) return fail(size.error());
    if (*size > KEY_FILE_MAX_BYTES)
        return fail(fmt::format("{} bytes, more than a key file holds", *size));
    std::string text(static_cast<std::size_t>(*size), '\0');
    auto got = file->read_at(0, text.data(), text.size());
    if (!got) return fail(got.error());
    text.resize(*got);
    return text;
}

std::expected<void, CommandError> authenticate_with_key(ssh_session session,
                                                        const std::string& host,
                                                        const std::string& key_path,
                                                        const std::optional<std::string>& pass) {
    auto text = read_key_file(key_path);
    if (!text)
        return std::unexpected(
            failed(host, fmt::format("load private key failed: cannot read {}: {}", key_path,
                                     text.error().text())));
    ssh_key key = nullptr;
    // With no callback given, libssh cannot ask for a passphrase, so an encrypted key without pass
    // fails here.
    const int imported = ssh_pki_import_privkey_base64(
        text->c_str(), pass ? pass->c_str() : nullptr, nullptr, nullptr, &key);
    // Wiped before imported is tested, so neither outcome leaves the key text in this buffer;
    // OPENSSL_cleanse is a write that the optimizer may not drop as it may a plain memset.
    OPENSSL_cleanse(text->data(), text->size());
    if (imported != SSH_OK)
        return std::unexpected(failed(
            host, fmt::format("load private key failed: cannot decode {} (unsupported format or "
                              "wrong passphrase)",
                              key_path)));
    UniqueKey owned(key);
    // libssh signs RSA keys with rsa-sha2-512/256 when the server offers them.
    const int rc = ssh_userauth_publickey(session, nullptr, key);
    if (rc == SSH_AUTH_SUCCESS) return {};
    // Errors carry libssh's text; a plain refusal, or a partial success where the server wants a
    // further method, ends in the rejection below.
    if (rc == SSH_AUTH_ERROR)
        return std::unexpected(failed(host, "public key auth failed: " + error_text(session)));
    return std::unexpected(failed(host, "public key authentication rejected"));
}

std::expected<void, CommandError> keyboard_interactive(ssh_session session, const std::string& host,
                                                       const std::string& password) {
    // The first call opens the exchange; SSH_AUTH_INFO then means that prompts are waiting, and
    // each later call sends the answers set before it.
    int rc = ssh_userauth_kbdint(session, nullptr, nullptr);
    if (rc == SSH_AUTH_ERROR)
        return std::unexpected(
            failed(host, "keyboard-interactive start failed: " + error_text(session)));
    for (int round = 0; round < KBDINT_MAX_ROUNDS; ++round) {
        if (rc == SSH_AUTH_SUCCESS) return {};
        if (rc != SSH_AUTH_INFO) break;
        std::vector<KeyboardPrompt> prompts;
        int count = ssh_userauth_kbdint_getnprompts(session);
        for (int i = 0; i < count; ++i) {
            char echo = 0;
            const char* text =
                ssh_userauth_kbdint_getprompt(session, static_cast<unsigned>(i), &echo);
            prompts.push_back(KeyboardPrompt{text ? text : "", echo != 0});
        }
        // Returns one answer for each prompt, in the same order, which keeps the index in the next
        // loop in range.
        auto answers = keyboard_interactive_answers(prompts, password);
        for (int i = 0; i < count; ++i) {
            if (ssh_userauth_kbdint_setanswer(session, static_cast<unsigned>(i),
                                              answers[static_cast<std::size_t>(i)].c_str()) < 0)
                return std::unexpected(
                    failed(host, "keyboard-interactive respond failed: " + error_text(session)));
        }
        rc = ssh_userauth_kbdint(session, nullptr, nullptr);
        if (rc == SSH_AUTH_ERROR)
            return std::unexpected(
                failed(host, "keyboard-interactive respond failed: " + error_text(session)));
    }
    return std::unexpected(failed(host, std::string(PASSWORD_REJECTED)));
}

std::expected<void, CommandError> authenticate_with_password(ssh_session session,
                                                             const std::string& host,
                                                             const std::string& password) {
    // A null user name makes libssh use the one set with SSH_OPTIONS_USER.
    int rc = ssh_userauth_password(session, nullptr, password.c_str());
    if (rc == SSH_AUTH_SUCCESS) return {};
    if (rc == SSH_AUTH_ERROR)
        return std::unexpected(failed(host, "password auth failed: " + error_text(session)));
    // The list is a bit mask that the server sends with its refusal, so it is read after the
    // password attempt.
    if (ssh_userauth_list(session, nullptr) & SSH_AUTH_METHOD_INTERACTIVE)
        return keyboard_interactive(session, host, password);
    return std::unexpected(failed(host, std::string(PASSWORD_REJECTED)));
}

}  // namespace

std::vector<std::string> keyboard_interactive_answers(const std::vector<KeyboardPrompt>& prompts,
                                                      std::string_view password) {
    std::vector<std::string> answers;
    for (const auto& prompt : prompts) {
        // ASCII lower-casing finds the same words as full Unicode lower-casing would: no
        // non-ASCII letter lower-cases to a letter of these words.
        std::string lower = prompt.text;
        // The unsigned char parameter matters: std::tolower is undefined for the negative values
        // that UTF-8 bytes have where char is signed.
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        bool asks = lower.find("password") != std::string::npos ||
                    lower.find("passphrase") != std::string::npos ||
                    lower.find("passcode") != std::string::npos;
        // The password goes just to prompts that are hidden and ask for it: "Password:" without
        // echo gets it, "Verification code:" gets an empty answer, and so does a password prompt
        // with echo. The empty entries keep answers aligned with prompts.
        answers.push_back(!prompt.echo && asks ? std::string(password) : std::string());
    }
    return answers;
}

// The name under which a host key is checked, for example ops@db1:22. As the user is part of it,
// two users on one server are checked under separate names, and a changed format would no longer
// match stored entries.
std::string ssh_host_identity(std::string_view user, std::string_view host, std::uint16_t port) {
    return fmt::format("{}@{}:{}", user, host, port);
}

std::expected<SshConnection, CommandError> ssh_connect_blocking(
    const std::string& host, std::uint16_t port, const std::string& user,
    const std::optional<std::string>& password, const std::optional<std::string>& key_path,
    const SshConnectOptions& options) {
    std::string identity = ssh_host_identity(user, host, port);
    UniqueSshSession session(ssh_new());
    if (!session) return std::unexpected(failed(host, "connect failed: cannot create session"));
    ssh_session s = session.get();
    // libssh reads these options through pointers to unsigned int and long, so the 16-bit port is
    // widened first. The bare count() is taken as seconds, the unit SSH_CONNECT_TIMEOUT must keep.
    unsigned int port_value = port;
    long timeout = SSH_CONNECT_TIMEOUT.count();
    ssh_options_set(s, SSH_OPTIONS_HOST, host.c_str());
    ssh_options_set(s, SSH_OPTIONS_PORT, &port_value);
    ssh_options_set(s, SSH_OPTIONS_USER, user.c_str());
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
    // The agent's own store decides on host keys; the user's ~/.ssh files play no part.
    const std::string null_device = platform::null_device_path().string();
    ssh_options_set(s, SSH_OPTIONS_KNOWNHOSTS, null_device.c_str());
    ssh_options_set(s, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, null_device.c_str());
    // Zero stops ssh_connect from loading the SSH configuration files, which could otherwise
    // change the options set above.
    int process_config = 0;
    ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &process_config);

    // libssh reports a time-out as an ordinary failure, so the elapsed time tells the two apart; a
    // steady clock is not moved by changes to the system time.
    auto started = std::chrono::steady_clock::now();
    if (ssh_connect(s) != SSH_OK) {
        if (std::chrono::steady_clock::now() - started >= SSH_CONNECT_TIMEOUT)
            return std::unexpected(CommandError(CommandError::SshTimeout{host}));
        return std::unexpected(failed(host, "connect failed: " + error_text(s)));
    }

    auto blob = server_key_blob(s);
    if (!blob) return std::unexpected(failed(host, "connect failed: Unknown server key"));
    auto store = options.known_hosts.empty() ? known_hosts_path() : options.known_hosts;
    auto verdict = check_host_key(store, identity, *blob);
    // An unreadable store refuses the connection, because a changed key could not be told from a
    // known one.
    if (std::holds_alternative<HostKeyStoreUnreadable>(verdict))
        return std::unexpected(failed(host, "connect failed: Unknown server key"));
    if (auto* changed = std::get_if<HostKeyChanged>(&verdict))
        return std::unexpected(failed(
            host, fmt::format("connect failed: host key CHANGED for {0} (pinned {1}, offered {2}) "
                              "— refused; if the server's key was replaced on purpose, remove "
                              "the entry for {0} from {3} and connect again",
                              identity, changed->pinned, changed->offered, KNOWN_HOSTS_FILE)));

    std::expected<void, CommandError> auth;
    // With both given the key file is used and password serves as its passphrase; a rejected key
    // does not fall back to password login.
    if (key_path)
        auth = authenticate_with_key(s, host, *key_path, password);
    else if (password)
        auth = authenticate_with_password(s, host, *password);
    else
        auth = std::unexpected(
            failed(host, "no authentication method provided (password or key_path required)"));
    if (!auth) return std::unexpected(auth.error());
    return SshConnection{host, user, std::move(session)};
}

// The parameters are taken by value so that the coroutine frame holds them while the caller's own
// strings may be gone. The lambda refers to them by reference, so the frame must outlive its run
// on the thread.
boost::asio::awaitable<std::expected<SshConnection, CommandError>> ssh_connect(
    std::string host, std::uint16_t port, std::string user, std::optional<std::string> password,
    std::optional<std::string> key_path, SshConnectOptions options) {
    // The system resolver's lookup of the host may wait on a name server for long, which
    // libssh's time-out does not bound: on a thread of its own, never on the blocking pool.
    co_return co_await run_on_own_thread(
        [&] { return ssh_connect_blocking(host, port, user, password, key_path, options); });
}

}  // namespace tarnwick::ssh
