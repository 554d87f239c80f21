// The scripted keyboard-interactive SSH server (peers/kbdint_sshd.py, on Debian's
// python3-paramiko) on a free loopback port, with the log of the answers it received.
#pragma once

#include <cstdlib>
#include <string>

#include "support/sshd.h"
#include "support/temp_dir.h"

#ifndef TARNWICK_PEERS_DIR
#error "TARNWICK_PEERS_DIR must name the folder of the test peers"
#endif

namespace tarnwick::test {

inline constexpr const char* SYSTEM_PYTHON = "/usr/bin/python3";

inline bool paramiko_available() {
    return std::system("/usr/bin/python3 -c 'import paramiko' >/dev/null 2>&1") == 0;
}

/// Fails the current test when python3-paramiko (which scripts/setup.sh installs) is missing.
#define TARNWICK_REQUIRE_PARAMIKO()                                                 \
    do {                                                                            \
        if (!::tarnwick::test::paramiko_available())                                \
            GTEST_FAIL() << "python3-paramiko not installed: run scripts/setup.sh"; \
    } while (0)

class KbdintServer {
  public:
    KbdintServer() : port_(free_port()) {
        const std::string script = std::string(TARNWICK_PEERS_DIR) + "/kbdint_sshd.py";
        const std::string log = log_path().string();
        const std::string port = std::to_string(port_);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(SYSTEM_PYTHON, SYSTEM_PYTHON, script.c_str(), port.c_str(), log.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ready_ = wait_until_listening(port_, std::chrono::seconds(10));
    }
    ~KbdintServer() { stop_child(pid_); }
    KbdintServer(const KbdintServer&) = delete;
    KbdintServer& operator=(const KbdintServer&) = delete;

    bool ready() const { return ready_; }
    unsigned short port() const { return port_; }
    /// One JSON line per answer list received, and one per exchange started.
    std::string log() const { return read_file(log_path()); }

  private:
    std::filesystem::path log_path() const { return dir_ / "answers.jsonl"; }

    TempDir dir_;
    unsigned short port_;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tarnwick::test
