// The test process's current folder moved for a while, as the agent's could be.
#pragma once

#include <filesystem>

namespace tarnwick::test {

/// Makes `folder` the process's current folder until it is destroyed, then the one before.
class CurrentFolder {
  public:
    explicit CurrentFolder(const std::filesystem::path& folder)
        : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(folder);
    }
    ~CurrentFolder() { std::filesystem::current_path(previous_); }
    CurrentFolder(const CurrentFolder&) = delete;
    CurrentFolder& operator=(const CurrentFolder&) = delete;

  private:
    std::filesystem::path previous_;
};

}  // namespace tarnwick::test
