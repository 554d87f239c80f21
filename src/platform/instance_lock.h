// An exclusive lock on a file, held by one process at a time: the system lets it go when the
// holding process ends, however it ends, and child processes never inherit it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "command-core/result.h"

namespace tarnwick::platform {

/// A held lock; released by the destructor.
class InstanceLock {
  public:
    InstanceLock(InstanceLock&& other) noexcept : handle_(std::exchange(other.handle_, INVALID)) {}
    InstanceLock& operator=(InstanceLock&& other) noexcept {
        if (this != &other) {
            release();
            handle_ = std::exchange(other.handle_, INVALID);
        }
        return *this;
    }
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock() { release(); }

    /// Takes the lock of the file at `path`, creating the file when it is missing; never
    /// waits. None when another holder has it (another process, or another lock of this one);
    /// an error when the file cannot be opened or locked for any other reason.
    static Result<std::optional<InstanceLock>> try_acquire(const std::filesystem::path& path);

  private:
    static constexpr std::intptr_t INVALID = -1;
    explicit InstanceLock(std::intptr_t handle) : handle_(handle) {}
    void release() noexcept;
    std::intptr_t handle_ = INVALID;
};

}  // namespace tarnwick::platform
