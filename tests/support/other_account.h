// TCP peers running as another local account (POSIX, the tests run as root): a client, a
// forked child that drops to the given user and group, connects to a loopback port, sends
// bytes and reads the answer until the server closes, bounded in time; and a listener, a
// forked child of that account that holds a loopback port and reports every byte it receives.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tarnwick::test {

/// The traditional "nobody" account: neither root nor the tests' own.
inline constexpr uid_t NOBODY_UID = 65534;

/// Sends `request` to 127.0.0.1:`port` from a child process running as `uid` (and group
/// `uid`, no supplementary groups), or as this process's account when `uid` is none, and
/// returns what the server answered until it closed the connection. Empty when the child could
/// not connect or no answer came within `limit`.
inline std::string exchange_as(std::optional<uid_t> uid, unsigned short port,
                               std::string_view request,
                               std::chrono::seconds limit = std::chrono::seconds(10)) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (child == 0) {
        // Only async-signal-safe calls from here on: the parent has other threads.
        ::close(pipe_fds[0]);
        ::alarm(static_cast<unsigned>(limit.count()));
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0))
            ::_exit(2);
        const int s = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ::_exit(3);
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::write(s, request.data() + sent, request.size() - sent);
            if (n <= 0) ::_exit(4);
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;) {
            for (ssize_t put = 0; put < n;) {
                const ssize_t m = ::write(pipe_fds[1], buffer + put, static_cast<size_t>(n - put));
                if (m <= 0) ::_exit(5);
                put += m;
            }
        }
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string answer;
    const auto until = std::chrono::steady_clock::now() + limit + std::chrono::seconds(1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd poll_fd{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        answer.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return answer;
}

/// A listener on 127.0.0.1:`port` held by a child process running as another account. It
/// accepts every connection, answers nothing and passes every byte it receives to this
/// process. Ended with the object.
class ListenerAs {
  public:
    ListenerAs(uid_t uid, unsigned short port) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (child_ == 0) {
            // Only async-signal-safe calls from here on: the parent has other threads.
            ::close(fds[0]);
            ::alarm(120);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0)
                ::_exit(2);
            const int s = ::socket(AF_INET, SOCK_STREAM, 0);
            // As any server would: connections that ended a moment ago do not keep it out.
            const int reuse = 1;
            ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
                ::listen(s, 16) != 0)
                ::_exit(3);
            if (::write(fds[1], "+", 1) != 1) ::_exit(4);
            for (;;) {
                const int c = ::accept(s, nullptr, nullptr);
                if (c < 0) continue;
                char buffer[4096];
                for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
                    if (::write(fds[1], buffer, static_cast<size_t>(n)) != n) ::_exit(5);
                ::close(c);
            }
        }
        ::close(fds[1]);
        from_child_ = fds[0];
        pollfd poll_fd{from_child_, POLLIN, 0};
        char ready = 0;
        listening_ =
            ::poll(&poll_fd, 1, 10000) == 1 && ::read(from_child_, &ready, 1) == 1 && ready == '+';
    }
    ListenerAs(const ListenerAs&) = delete;
    ListenerAs& operator=(const ListenerAs&) = delete;
    ~ListenerAs() {
        if (child_ > 0) {
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        if (from_child_ >= 0) ::close(from_child_);
    }

    /// Whether the child holds the port.
    bool listening() const { return listening_; }

    /// The bytes received since the last call.
    std::string received() {
        std::string out;
        for (;;) {
            pollfd poll_fd{from_child_, POLLIN, 0};
            if (from_child_ < 0 || ::poll(&poll_fd, 1, 0) != 1) break;
            char buffer[4096];
            const ssize_t n = ::read(from_child_, buffer, sizeof buffer);
            if (n <= 0) break;
            out.append(buffer, static_cast<std::size_t>(n));
        }
        return out;
    }

  private:
    pid_t child_ = -1;
    int from_child_ = -1;
    bool listening_ = false;
};

}  // namespace tarnwick::test
