// A FIFO for tests of code that must never wait on one, and the bound such a call is held to:
// should the call wait in an open, a read or a write of the FIFO after all, the FIFO is given
// its other end until the call returns, and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <future>
#include <thread>

namespace tarnwick::test {

/// Bound of one call that must not wait; generous, for a loaded machine.
inline constexpr std::chrono::seconds FIFO_CALL_BOUND{10};

/// A FIFO at a path of the test's choosing, removed with the object.
class Fifo {
  public:
    explicit Fifo(std::filesystem::path path) : path_(std::move(path)) {
        std::filesystem::create_directories(path_.parent_path());
        EXPECT_EQ(::mkfifo(path_.c_str(), 0600), 0) << path_ << ": " << std::strerror(errno);
    }
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;
    ~Fifo() { ::unlink(path_.c_str()); }

    const std::filesystem::path& path() const { return path_; }

    /// Whether a FIFO is still at the path (nothing replaced or removed it).
    bool intact() const {
        struct stat st {};
        return ::lstat(path_.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
    }

    /// Opens both ends for a moment and takes what was written, so that an open, a read or a
    /// write waiting on the FIFO goes on (a write into a FIFO left without readers fails with
    /// EPIPE rather than killing the test).
    void release() const {
        std::signal(SIGPIPE, SIG_IGN);
        const int fd = ::open(path_.c_str(), O_RDWR | O_NONBLOCK);
        if (fd < 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        char sink[65536];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }

  private:
    std::filesystem::path path_;
};

/// Runs `call`, which must not wait on `fifo`, and returns its result. Should it still run
/// after FIFO_CALL_BOUND, the test fails and the FIFO is released until the call returns.
template <class F>
auto without_waiting_on(const Fifo& fifo, F call) {
    auto running = std::async(std::launch::async, std::move(call));
    if (running.wait_for(FIFO_CALL_BOUND) != std::future_status::ready) {
        ADD_FAILURE() << "the call waited on the FIFO " << fifo.path();
        while (running.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
            fifo.release();
    }
    return running.get();
}

}  // namespace tarnwick::test
