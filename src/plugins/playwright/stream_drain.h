// Draining a child's output pipe on the blocking pool, so that the child never blocks on a
// full pipe, keeping a bounded part of what it wrote: its first or its last bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/process.h"

namespace tarnwick {

class StreamDrain {
  public:
    enum class Keep { First, Last };

    StreamDrain(std::size_t limit, Keep keep) : limit_(limit), keep_(keep) {}

    /// Reads `pipe` to its end on the blocking pool, keeping at most `limit` bytes.
    static std::shared_ptr<StreamDrain> start(platform::Pipe pipe, std::size_t limit, Keep keep);

    /// Waits at most `limit` for the end of the stream, then gives what was kept. Blocking.
    std::string wait_and_read(std::chrono::milliseconds limit);
    /// Whether more bytes came than were kept.
    bool overflowed();

    void append(std::string_view bytes);
    void finish();

  private:
    std::size_t limit_;
    Keep keep_;
    std::mutex mutex_;
    std::condition_variable ended_cv_;
    std::string bytes_;
    bool overflowed_ = false;
    bool ended_ = false;
};

}  // namespace tarnwick
