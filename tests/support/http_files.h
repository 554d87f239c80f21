// A small HTTP server for one test (peers/http_files.py under python3): serves a folder on a
// free port of localhost, with fixed routes for 404s, redirects, a cut body, an empty body and
// a body sent at a bounded pace; stopped when the fixture goes.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

namespace tarnwick::test {

inline bool python3_available() {
    return std::filesystem::exists("/usr/bin/python3");
}

/// Fails the current test when python3 (which scripts/setup.sh installs) is missing.
#define TARNWICK_REQUIRE_PYTHON3()                                         \
    do {                                                                   \
        if (!::tarnwick::test::python3_available())                        \
            GTEST_FAIL() << "python3 not installed: run scripts/setup.sh"; \
    } while (0)

class HttpFiles {
  public:
    /// Serves `folder`; port() is 0 when the server did not come up within five seconds.
    explicit HttpFiles(const std::filesystem::path& folder) {
        int out[2];
        if (::pipe(out) != 0) return;
        const std::string script = std::string(TARNWICK_PEERS_DIR) + "/http_files.py";
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(out[1], 1);
            ::close(out[0]);
            ::close(out[1]);
            ::execl("/usr/bin/python3", "python3", script.c_str(), folder.c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(out[1]);
        std::string line;
        pollfd ready{out[0], POLLIN, 0};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < until) {
            if (::poll(&ready, 1, 100) <= 0) continue;
            char buf[64];
            const auto n = ::read(out[0], buf, sizeof buf);
            if (n <= 0) break;
            line.append(buf, static_cast<std::size_t>(n));
        }
        ::close(out[0]);
        if (line.starts_with("port "))
            port_ = static_cast<unsigned short>(std::stoi(line.substr(5)));
    }
    ~HttpFiles() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    HttpFiles(const HttpFiles&) = delete;
    HttpFiles& operator=(const HttpFiles&) = delete;

    unsigned short port() const { return port_; }
    /// "http://localhost:{port}{path}".
    std::string url(const std::string& path) const {
        return "http://localhost:" + std::to_string(port_) + path;
    }

  private:
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

}  // namespace tarnwick::test
