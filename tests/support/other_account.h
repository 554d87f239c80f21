// Another local account's view (POSIX, the tests run as root): a forked child drops to the
// given user and group, then either connects to a loopback port, sends bytes and reads the
// answer until the server closes, or walks a folder tree and reports what it could read, or
// tries to take a port; all bounded in time. And two listeners: a forked child of that account
// that holds a loopback port and reports every byte it receives, and one that passes every
// connection on to another port.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwick::test {

/// The traditional "nobody" account: neither root nor the tests' own.
inline constexpr uid_t NOBODY_UID = 65534;

namespace other_account_detail {

/// Drops the calling (forked) child to `uid` and group `uid` with no supplementary groups.
inline bool become(uid_t uid) {
    return ::setgroups(0, nullptr) == 0 && ::setgid(uid) == 0 && ::setuid(uid) == 0;
}

/// Writes all of `bytes` to `fd`, or ends the child.
inline void put(int fd, const char* bytes, std::size_t n) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t m = ::write(fd, bytes + done, n - done);
        if (m <= 0) ::_exit(5);
        done += static_cast<std::size_t>(m);
    }
}

/// In the child: reports the folder `path` (of `length` bytes, in a PATH_MAX buffer) with a
/// trailing '/' when it can be listed, every regular file below it that opens for reading, and
/// goes down into every folder; links are never followed, other kinds never opened. Only
/// system calls, no allocation: the parent has other threads.
inline void walk(char* path, std::size_t length, int out) {
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir < 0) return;
    bool reported = false;
    alignas(8) char entries[4096];
    for (;;) {
        const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (n <= 0) break;
        if (!reported) {
            put(out, path, length);
            put(out, "/\n", 2);
            reported = true;
        }
        for (long at = 0; at < n;) {
            // The kernel's linux_dirent64: inode, offset, record length, type, name.
            const char* record = entries + at;
            unsigned short size = 0;
            __builtin_memcpy(&size, record + 16, sizeof size);
            const unsigned char type = static_cast<unsigned char>(record[18]);
            const char* name = record + 19;
            at += size;
            const std::size_t name_length = __builtin_strlen(name);
            if (__builtin_strcmp(name, ".") == 0 || __builtin_strcmp(name, "..") == 0) continue;
            if (length + 1 + name_length + 1 > PATH_MAX) continue;
            path[length] = '/';
            __builtin_memcpy(path + length + 1, name, name_length + 1);
            const std::size_t child_length = length + 1 + name_length;
            unsigned char kind = type;
            if (kind == DT_UNKNOWN) {
                struct stat st {};
                if (::lstat(path, &st) == 0)
                    kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
            }
            if (kind == DT_DIR) {
                walk(path, child_length, out);
            } else if (kind == DT_REG) {
                const int file =
                    ::open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
                if (file >= 0) {
                    ::close(file);
                    put(out, path, child_length);
                    put(out, "\n", 1);
                }
            }
            path[length] = '\0';
        }
    }
    ::close(dir);
}

}  // namespace other_account_detail

/// Runs `body` (given the writing end of a pipe) in a forked child process running as `uid`
/// (and group `uid`, no supplementary groups), or as this process's account when `uid` is
/// none, and returns what it wrote there until it ended or `limit` (and a second) passed.
/// `body` runs after a fork in a process with other threads: async-signal-safe calls only.
template <class Body>
std::string output_as(std::optional<uid_t> uid, std::chrono::seconds limit, const Body& body) {
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return {};
    const pid_t child = ::fork();
    if (child < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return {};
    }
    if (child == 0) {
        ::close(pipe_fds[0]);
        ::alarm(static_cast<unsigned>(limit.count()));
        if (uid && !other_account_detail::become(*uid)) ::_exit(2);
        body(pipe_fds[1]);
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string output;
    const auto until = std::chrono::steady_clock::now() + limit + std::chrono::seconds(1);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            until - std::chrono::steady_clock::now());
        pollfd poll_fd{pipe_fds[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&poll_fd, 1, static_cast<int>(left.count())) <= 0) break;
        char buffer[4096];
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    return output;
}

/// What the account `uid` can read under the folder `root`: a child process running as `uid`
/// walks the tree without following links and reports every folder it could list (its path
/// with a trailing '/') and every regular file it could open for reading. Empty when the child
/// could not run or `root` itself cannot be listed.
inline std::vector<std::string> readable_as(uid_t uid, const std::filesystem::path& root,
                                            std::chrono::seconds limit = std::chrono::seconds(20)) {
    const std::string start = root.string();
    if (start.size() >= PATH_MAX) return {};
    char path[PATH_MAX];
    std::memcpy(path, start.c_str(), start.size() + 1);
    const std::string report = output_as(
        uid, limit, [&](int out) { other_account_detail::walk(path, start.size(), out); });
    std::vector<std::string> readable;
    for (std::size_t at = 0, end; (end = report.find('\n', at)) != std::string::npos; at = end + 1)
        readable.push_back(report.substr(at, end - at));
    return readable;
}

/// Which loopback address a connection or a bind of another account's child uses.
enum class Loopback { V4, V6 };

namespace other_account_detail {

/// A socket of `family`'s loopback address and `port` in `address`; its length.
inline socklen_t loopback_address(Loopback family, unsigned short port, sockaddr_storage& address) {
    std::memset(&address, 0, sizeof address);
    if (family == Loopback::V6) {
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_loopback;
        return sizeof v6;
    }
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sizeof v4;
}

}  // namespace other_account_detail

/// Sends `request` to 127.0.0.1:`port` (or [::1]:`port`) from a child process running as
/// `uid`, or as this process's account when `uid` is none (output_as), and returns what the
/// server answered until it closed the connection. Empty when the child could not connect or
/// no answer came within `limit`.
inline std::string exchange_as(std::optional<uid_t> uid, unsigned short port,
                               std::string_view request,
                               std::chrono::seconds limit = std::chrono::seconds(10),
                               Loopback family = Loopback::V4) {
    return output_as(uid, limit, [&](int out) {
        sockaddr_storage address;
        const socklen_t length = other_account_detail::loopback_address(family, port, address);
        const int s = ::socket(address.ss_family, SOCK_STREAM, 0);
        if (s < 0 || ::connect(s, reinterpret_cast<sockaddr*>(&address), length) != 0) ::_exit(3);
        for (std::size_t sent = 0; sent < request.size();) {
            const ssize_t n = ::write(s, request.data() + sent, request.size() - sent);
            if (n <= 0) ::_exit(4);
            sent += static_cast<std::size_t>(n);
        }
        char buffer[4096];
        for (ssize_t n; (n = ::read(s, buffer, sizeof buffer)) > 0;)
            other_account_detail::put(out, buffer, static_cast<std::size_t>(n));
    });
}

/// Where a listener takes a port: either loopback address, or either wildcard (the IPv6 one
/// reaching IPv4 clients as well, or with IPV6_V6ONLY not).
enum class BindAddress { V4Loopback, V4Any, V6Loopback, V6Any, V6AnyOnly };

/// Whether a child process running as `uid` can bind and listen on `port` of `where`, setting
/// SO_REUSEADDR and SO_REUSEPORT first as a program that wants the port would.
inline bool can_bind_as(uid_t uid, unsigned short port, BindAddress where) {
    return output_as(uid, std::chrono::seconds(5), [&](int out) {
               const bool v6 = where == BindAddress::V6Loopback || where == BindAddress::V6Any ||
                               where == BindAddress::V6AnyOnly;
               sockaddr_storage address;
               const socklen_t length = other_account_detail::loopback_address(
                   v6 ? Loopback::V6 : Loopback::V4, port, address);
               if (where == BindAddress::V4Any)
                   reinterpret_cast<sockaddr_in&>(address).sin_addr.s_addr = htonl(INADDR_ANY);
               if (where == BindAddress::V6Any || where == BindAddress::V6AnyOnly)
                   reinterpret_cast<sockaddr_in6&>(address).sin6_addr = in6addr_any;
               const int s = ::socket(address.ss_family, SOCK_STREAM, 0);
               const int on = 1;
               const int off = 0;
               if (v6)
                   ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY,
                                where == BindAddress::V6Any ? &off : &on, sizeof on);
               ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
               ::setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
               if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&address), length) == 0 &&
                   ::listen(s, 1) == 0)
                   other_account_detail::put(out, "+", 1);
           }) == "+";
}

/// Whether a child process running as `uid` can bind and listen on `port` of the loopback
/// address of `family` (an IPv6 socket binds that address alone).
inline bool can_listen_as(uid_t uid, unsigned short port, Loopback family) {
    return can_bind_as(uid, port,
                       family == Loopback::V6 ? BindAddress::V6Loopback : BindAddress::V4Loopback);
}

/// Which connections an IPv6 wildcard listener ([::]) takes: IPv6 ones alone (IPV6_V6ONLY
/// set), or IPv4 ones too (a dual-stack socket).
enum class Wildcard { V6Only, DualStack };

namespace other_account_detail {

/// In a forked child: a socket listening on `address` (its IPV6_V6ONLY set to `v6only`, or
/// left as it is when that is negative), with "+" reported to `out`; ends the child when it
/// cannot listen. As any server would, connections that ended a moment ago do not keep it out.
inline int listen_or_exit(const sockaddr_storage& address, socklen_t length, int v6only, int out) {
    const int s = ::socket(address.ss_family, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (v6only >= 0) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&address), length) != 0 ||
        ::listen(s, 16) != 0)
        ::_exit(3);
    if (::write(out, "+", 1) != 1) ::_exit(4);
    return s;
}

/// In a forked child: the next connection on `listener`, reported to `out` as "[connection]".
inline int accept_and_report(int listener, int out) {
    for (;;) {
        const int c = ::accept(listener, nullptr, nullptr);
        if (c < 0) continue;
        static constexpr char CONNECTED[] = "[connection]";
        if (::write(out, CONNECTED, sizeof CONNECTED - 1) != sizeof CONNECTED - 1) ::_exit(5);
        return c;
    }
}

}  // namespace other_account_detail

/// A child process of another account that holds a loopback port and reports to this process
/// through a pipe: "+" once it listens, then what it has to say. Ended, with the process group
/// it may lead, with the object.
class ChildListener {
  public:
    ChildListener(const ChildListener&) = delete;
    ChildListener& operator=(const ChildListener&) = delete;
    ~ChildListener() {
        if (child_ > 0) {
            ::kill(-child_, SIGKILL);
            ::kill(child_, SIGKILL);
            int status = 0;
            ::waitpid(child_, &status, 0);
        }
        if (from_child_ >= 0) ::close(from_child_);
    }

    /// Whether the child holds the port.
    bool listening() const { return listening_; }

    /// What the child reported since the last call.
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

  protected:
    ChildListener() = default;

    /// Forks the child, which runs `body` with the pipe's write end and never returns (only
    /// async-signal-safe calls there: the parent has other threads), and waits until it
    /// reports that it listens.
    template <class Body>
    void fork_child(Body body) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        child_ = ::fork();
        if (child_ < 0) {
            ::close(fds[0]);
            ::close(fds[1]);
            return;
        }
        if (child_ == 0) {
            ::close(fds[0]);
            body(fds[1]);
            ::_exit(0);
        }
        ::close(fds[1]);
        from_child_ = fds[0];
        pollfd poll_fd{from_child_, POLLIN, 0};
        char ready = 0;
        listening_ =
            ::poll(&poll_fd, 1, 10000) == 1 && ::read(from_child_, &ready, 1) == 1 && ready == '+';
    }

  private:
    pid_t child_ = -1;
    int from_child_ = -1;
    bool listening_ = false;
};

/// A listener on 127.0.0.1:`port` (or [::1]:`port`, or [::]:`port`) held by a child process
/// running as another account. It accepts every connection, answers nothing and passes
/// "[connection]" for each connection and then every byte it receives to this process
/// (received()). Ended with the object.
class ListenerAs : public ChildListener {
  public:
    ListenerAs(uid_t uid, unsigned short port, Loopback family = Loopback::V4) {
        sockaddr_storage address;
        const socklen_t length = other_account_detail::loopback_address(family, port, address);
        start(uid, address, length, family == Loopback::V6 ? 1 : -1);
    }
    ListenerAs(uid_t uid, unsigned short port, Wildcard wildcard) {
        sockaddr_storage address;
        std::memset(&address, 0, sizeof address);
        auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        v6.sin6_addr = in6addr_any;
        // Set either way: the system's default for new sockets may be either.
        start(uid, address, sizeof v6, wildcard == Wildcard::V6Only ? 1 : 0);
    }

  private:
    /// Forks the child that binds `address` (its IPV6_V6ONLY set to `v6only`, or left as it is
    /// when that is negative) and waits until it listens.
    void start(uid_t uid, const sockaddr_storage& address, socklen_t length, int v6only) {
        fork_child([&](int out) {
            ::alarm(120);
            if (!other_account_detail::become(uid)) ::_exit(2);
            const int s = other_account_detail::listen_or_exit(address, length, v6only, out);
            for (;;) {
                const int c = other_account_detail::accept_and_report(s, out);
                char buffer[4096];
                for (ssize_t n; (n = ::read(c, buffer, sizeof buffer)) > 0;)
                    if (::write(out, buffer, static_cast<size_t>(n)) != n) ::_exit(5);
                ::close(c);
            }
        });
    }
};

namespace other_account_detail {

/// In a forked child: moves bytes between the connected sockets `a` and `b` until both
/// directions have ended; an end of input passes on as the end of output. System calls only.
inline void splice_both_ways(int a, int b) {
    const int fds[2] = {a, b};
    bool open[2] = {true, true};
    while (open[0] || open[1]) {
        pollfd polled[2];
        int which[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (open[i]) {
                polled[n] = {fds[i], POLLIN, 0};
                which[n++] = i;
            }
        if (::poll(polled, n, -1) <= 0) return;
        for (nfds_t k = 0; k < n; ++k) {
            if (!(polled[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const int from = which[k];
            char buffer[4096];
            const ssize_t got = ::read(fds[from], buffer, sizeof buffer);
            if (got <= 0) {
                open[from] = false;
                ::shutdown(fds[1 - from], SHUT_WR);
                continue;
            }
            for (ssize_t sent = 0; sent < got;) {
                const ssize_t m = ::write(fds[1 - from], buffer + sent, got - sent);
                if (m <= 0) return;
                sent += m;
            }
        }
    }
}

}  // namespace other_account_detail

/// A listener on 127.0.0.1:`port` held by a child process running as another account, which
/// passes every connection on to 127.0.0.1:`target` byte for byte, as a program of that
/// account in front of its own browser would. It reports "[connection]" for each connection
/// it takes (received()). Ended, with every connection it passes on, with the object.
class ForwarderAs : public ChildListener {
  public:
    ForwarderAs(uid_t uid, unsigned short port, unsigned short target) {
        fork_child([&](int out) {
            // The children that pass connections on share this process's group, ended
            // together.
            ::setpgid(0, 0);
            ::alarm(300);
            struct sigaction reap {};
            reap.sa_handler = SIG_IGN;
            ::sigaction(SIGCHLD, &reap, nullptr);
            if (!other_account_detail::become(uid)) ::_exit(2);
            sockaddr_storage address;
            const socklen_t length =
                other_account_detail::loopback_address(Loopback::V4, port, address);
            const int s = other_account_detail::listen_or_exit(address, length, -1, out);
            for (;;) {
                const int c = other_account_detail::accept_and_report(s, out);
                if (::fork() == 0) {
                    ::close(s);
                    sockaddr_storage to;
                    const socklen_t to_length =
                        other_account_detail::loopback_address(Loopback::V4, target, to);
                    const int t = ::socket(AF_INET, SOCK_STREAM, 0);
                    if (t >= 0 && ::connect(t, reinterpret_cast<sockaddr*>(&to), to_length) == 0)
                        other_account_detail::splice_both_ways(c, t);
                    ::_exit(0);
                }
                ::close(c);
            }
        });
    }
};

}  // namespace tarnwick::test
