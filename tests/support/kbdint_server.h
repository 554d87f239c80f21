// The scripted keyboard-interactive SSH server (peers/kbdint_sshd.py, on Debian's
// python3-paramiko) on a free loopback port, with the log of the answers it received.
#pragma once

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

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
    // The server picks its own port and names it in a file, so no other test's listener can
    // take the port between a pick here and its bind.
    KbdintServer() {
        const std::string script = std::string(TARNWICK_PEERS_DIR) + "/kbdint_sshd.py";
        const std::string log = log_path().string();
        const std::string port_file = (dir_ / "port").string();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(SYSTEM_PYTHON, SYSTEM_PYTHON, script.c_str(), port_file.c_str(), log.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < until) {
            const std::string text = read_file(dir_ / "port");
            if (!text.empty()) {
                port_ = static_cast<unsigned short>(std::stoi(text));
                ready_ = port_ != 0;
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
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
    unsigned short port_ = 0;
    pid_t pid_ = -1;
    bool ready_ = false;
};

}  // namespace tarnwick::test
