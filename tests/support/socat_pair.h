// A serial line for tests: `socat` joining two pseudo terminals, reachable through the links
// <dir>/A (the agent's side) and <dir>/B (the device's side). Stopping it unplugs the line;
// starting it again plugs it back in on the same links. POSIX only.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/child_process.h"

namespace tarnwick::test {

class SocatPair {
  public:
    explicit SocatPair(std::filesystem::path dir) : dir_(std::move(dir)) { start(); }
    ~SocatPair() { stop(); }
    SocatPair(const SocatPair&) = delete;
    SocatPair& operator=(const SocatPair&) = delete;

    std::filesystem::path a() const { return dir_ / "A"; }
    std::filesystem::path b() const { return dir_ / "B"; }
    bool running() const { return pid_ > 0; }

    /// Starts socat and waits (at most 5 s) until both links exist; false when they did not
    /// appear.
    bool start() {
        if (pid_ > 0) return true;
        const std::string left = "pty,raw,echo=0,link=" + a().string();
        const std::string right = "pty,raw,echo=0,link=" + b().string();
        pid_ = ::fork();
        if (pid_ == 0) {
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execlp("socat", "socat", "-d", "-d", left.c_str(), right.c_str(),
                     static_cast<char*>(nullptr));
            ::_exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (std::chrono::steady_clock::now() < deadline) {
            std::error_code ec;
            if (std::filesystem::exists(a(), ec) && std::filesystem::exists(b(), ec)) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    /// Ends socat (the line hangs up) and removes links it left behind.
    void stop() {
        close_device();
        if (pid_ <= 0) return;
        stop_child(pid_);
        pid_ = -1;
        std::error_code ec;
        std::filesystem::remove(a(), ec);
        std::filesystem::remove(b(), ec);
    }

    /// The device's end (B), opened on first use.
    int device() {
        if (device_fd_ < 0) {
            device_fd_ = ::open(b().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
            if (device_fd_ >= 0) {
                termios tio{};
                ::tcgetattr(device_fd_, &tio);
                ::cfmakeraw(&tio);
                ::tcsetattr(device_fd_, TCSANOW, &tio);
            }
        }
        return device_fd_;
    }

    void close_device() {
        if (device_fd_ >= 0) ::close(device_fd_);
        device_fd_ = -1;
    }

    /// Writes `bytes` into the device's end.
    bool device_write(const std::string& bytes) {
        return ::write(device(), bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }

    /// What reaches the device's end within `wait` (reading until that much quiet after the
    /// first byte, or `wait` in all).
    std::string device_read(std::chrono::milliseconds wait,
                            std::chrono::milliseconds quiet = std::chrono::milliseconds(200)) {
        std::string got;
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{device(), POLLIN, 0};
            int ms = got.empty() ? 20 : static_cast<int>(quiet.count());
            if (::poll(&p, 1, ms) <= 0) {
                if (!got.empty()) break;
                continue;
            }
            char buf[4096];
            ssize_t n = ::read(device(), buf, sizeof buf);
            if (n <= 0) {
                if (!got.empty()) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
                continue;
            }
            got.append(buf, static_cast<std::size_t>(n));
        }
        return got;
    }

  private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    int device_fd_ = -1;
};

}  // namespace tarnwick::test
