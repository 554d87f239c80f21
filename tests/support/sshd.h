// A real OpenSSH server for one test: host keys, a client key pair and a config in the
// test's own folder, listening on a free loopback port; stopped when the fixture goes.
#pragma once

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/agent_config.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace tarnwick::test {

inline bool sshd_available() {
    return std::filesystem::exists("/usr/sbin/sshd") &&
           std::filesystem::exists("/usr/bin/ssh-keygen");
}

/// Waits (at most `wait`) until 127.0.0.1:`port` accepts connections.
inline bool wait_until_listening(unsigned short port,
                                 std::chrono::milliseconds wait = std::chrono::seconds(5)) {
    auto until = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < until) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

/// Fails the current test when openssh-server (which scripts/setup.sh installs) is missing.
#define TARNWICK_REQUIRE_SSHD()                                                   \
    do {                                                                          \
        if (!::tarnwick::test::sshd_available())                                  \
            GTEST_FAIL() << "openssh-server not installed: run scripts/setup.sh"; \
    } while (0)

/// Runs ssh-keygen to make a key of `type` at `path`, with `passphrase`.
inline bool make_key(const std::filesystem::path& path, const std::string& type,
                     const std::string& passphrase = "") {
    std::string cmd = "ssh-keygen -q -t " + type + " -N '" + passphrase + "' -f '" + path.string() +
                      "' </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
}

/// A login account of its own for one test, with a password, removed when the object goes.
/// Needs root (useradd, chpasswd, userdel).
class SystemUser {
  public:
    explicit SystemUser(std::string password) : password_(std::move(password)) {
        static int serial = 0;
        name_ = "tw" + std::to_string(::getpid()) + "x" + std::to_string(++serial);
        std::string cmd = "useradd -M -d '" + home_.path().string() + "' -s /bin/bash " + name_ +
                          " >/dev/null 2>&1 && echo '" + name_ + ":" + password_ +
                          "' | chpasswd >/dev/null 2>&1";
        created_ = std::system(cmd.c_str()) == 0;
    }
    ~SystemUser() {
        if (!name_.empty()) std::system(("userdel -f " + name_ + " >/dev/null 2>&1").c_str());
    }
    SystemUser(const SystemUser&) = delete;
    SystemUser& operator=(const SystemUser&) = delete;

    bool created() const { return created_; }
    const std::string& name() const { return name_; }
    const std::string& password() const { return password_; }

  private:
    TempDir home_;
    std::string password_;
    std::string name_;
    bool created_ = false;
};

class Sshd {
  public:
    /// `extra` lines come before the defaults of the config and win over them (e.g.
    /// "PasswordAuthentication no").
    explicit Sshd(const std::string& extra = "") : port_(free_port()) {
        std::filesystem::create_directories("/run/sshd");
        make_key(dir_ / "host_ed25519", "ed25519");
        make_key(dir_ / "id_ed25519", "ed25519");
        std::filesystem::copy_file(dir_ / "id_ed25519.pub", dir_ / "authorized_keys");
        std::filesystem::create_directories(dir_ / "home");
        // sshd takes the first value of a keyword, so `extra` goes first. Sessions get a HOME
        // of their own: the account's start-up files (here a pyenv set-up that can hang on a
        // lock) play no part in the tests.
        std::ofstream(dir_ / "sshd_config")
            << extra << "\n"
            << "SetEnv HOME=" << (dir_ / "home").string() << "\n"
            << "ListenAddress 127.0.0.1\n"
            << "HostKey " << (dir_ / "host_ed25519").string() << "\n"
            << "PidFile none\nPermitRootLogin yes\nStrictModes no\nUsePAM no\n"
            << "AuthorizedKeysFile " << (dir_ / "authorized_keys").string() << "\n"
            << "PasswordAuthentication yes\nKbdInteractiveAuthentication no\n"
            << "LogLevel ERROR\n";
        start();
    }
    ~Sshd() { stop(); }
    Sshd(const Sshd&) = delete;
    Sshd& operator=(const Sshd&) = delete;

    unsigned short port() const { return port_; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    std::filesystem::path client_key() const { return dir_ / "id_ed25519"; }
    /// Adds `pub` to the authorized keys.
    void authorize(const std::filesystem::path& pub) {
        std::ofstream(dir_ / "authorized_keys", std::ios::app) << std::ifstream(pub).rdbuf();
    }
    /// Replaces the host key and restarts the server on the same port.
    void new_host_key() {
        stop();
        std::filesystem::remove(dir_ / "host_ed25519");
        std::filesystem::remove(dir_ / "host_ed25519.pub");
        make_key(dir_ / "host_ed25519", "ed25519");
        start();
    }

    /// Every live process the server forked for its connections, and theirs, at this moment:
    /// none once every connection has ended.
    std::vector<pid_t> connection_processes() const {
        std::vector<pid_t> found;
        std::vector<pid_t> parents{pid_};
        for (std::size_t i = 0; i < parents.size(); ++i) {
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                std::ifstream stat(entry.path() / "stat");
                std::string line;
                std::getline(stat, line);
                // pid (comm) state ppid ...
                const auto close = line.rfind(')');
                if (close == std::string::npos) continue;
                std::istringstream rest(line.substr(close + 2));
                char state = 0;
                pid_t ppid = 0;
                rest >> state >> ppid;
                if (ppid != parents[i] || state == 'Z') continue;
                const pid_t child = std::stoi(name);
                parents.push_back(child);
                found.push_back(child);
            }
        }
        return found;
    }

    /// Stops (SIGSTOP) or resumes (SIGCONT) every process the server forked for its
    /// connections, so that it goes silent without closing anything.
    void freeze_connections(bool frozen) {
        for (const pid_t pid : connection_processes()) ::kill(pid, frozen ? SIGSTOP : SIGCONT);
    }

    void stop() {
        stop_child(pid_);
        pid_ = -1;
    }

  private:
    void start() {
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", 0);
            ::dup2(null, 0);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f",
                    (dir_ / "sshd_config").c_str(), "-p", std::to_string(port_).c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        wait_until_listening(port_);
    }

    TempDir dir_;
    unsigned short port_;
    pid_t pid_ = -1;
};

}  // namespace tarnwick::test
