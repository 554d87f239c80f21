// An asynchronous mutex for coroutines that must hold a lock across waits: lock() suspends
// the caller until the mutex is free, and the returned guard unlocks when it goes away.
// Waiters are served in arrival order.
#pragma once

#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace tarnwick {

class AsyncMutex {
  public:
    AsyncMutex();
    ~AsyncMutex();
    AsyncMutex(const AsyncMutex&) = delete;
    AsyncMutex& operator=(const AsyncMutex&) = delete;

    /// Holds the mutex until destroyed or reset.
    class Guard {
      public:
        Guard() = default;
        explicit Guard(AsyncMutex* owner) : owner_(owner) {}
        Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
        Guard& operator=(Guard&& other) noexcept {
            if (this != &other) {
                unlock();
                owner_ = std::exchange(other.owner_, nullptr);
            }
            return *this;
        }
        ~Guard() { unlock(); }
        void unlock() {
            if (owner_) std::exchange(owner_, nullptr)->unlock();
        }

      private:
        AsyncMutex* owner_ = nullptr;
    };

    /// Waits until the mutex is free and takes it.
    boost::asio::awaitable<Guard> lock();

  private:
    void unlock();
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarnwick
