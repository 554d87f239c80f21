// Real processes for the kill tests (POSIX): a shell that leads its own process group with a
// sleeping child, and a uniquely named copy of `sleep` to kill by executable name.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.h"
#include "support/temp_dir.h"

namespace tarnwick::test {

/// `sh` running `sleep 100` in the background and waiting for it. Its group is killed when
/// the object goes.
struct ShellTree {
    TempDir dir;
    std::optional<platform::Child> shell;
    /// The sleeping child's pid.
    int sleeper = 0;

    ShellTree() {
        platform::SpawnOptions options;
        options.program = "/bin/sh";
        options.args = {"-c", "sleep 100 & echo $! > '" + (dir / "pid").string() + "'; wait"};
        if (auto child = platform::spawn(options)) shell.emplace(std::move(*child));
        if (!shell) return;
        while (read_file(dir / "pid").empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        sleeper = std::stoi(read_file(dir / "pid"));
    }
    ~ShellTree() {
        if (shell) (void)shell->kill();
    }
    /// The shell's pid.
    int pid() const { return shell ? shell->id() : -1; }
};

/// A copy of /bin/sleep under a name no other process has.
class SleepCopy {
  public:
    explicit SleepCopy(const std::string& prefix)
        : name_(prefix + "-" + std::to_string(::getpid())) {
        std::filesystem::copy_file("/bin/sleep", dir_ / name_);
    }
    const std::string& name() const { return name_; }
    /// Starts the copy sleeping 100 seconds.
    Result<platform::Child> start() const {
        platform::SpawnOptions options;
        options.program = (dir_ / name_).string();
        options.args = {"100"};
        return platform::spawn(options);
    }

  private:
    TempDir dir_;
    std::string name_;
};

}  // namespace tarnwick::test
