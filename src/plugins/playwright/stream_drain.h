// Draining a child's output pipe on the async runtime, so that the child never blocks on a
// full pipe, keeping a bounded part of what it wrote: its first or its last bytes.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "platform/async_child.h"

namespace tarnwick {

class StreamDrain {
  public:
    enum class Keep { First, Last };

    StreamDrain() = default;

    /// Reads `pipe` to its end on `executor`, keeping at most `limit` bytes. Dropping the
    /// drain stops the reading.
    static StreamDrain start(const boost::asio::any_io_executor& executor, platform::AsyncPipe pipe,
                             std::size_t limit, Keep keep);

    /// Waits at most `limit` for the end of the stream, then gives what was kept.
    boost::asio::awaitable<std::string> wait_and_read(
        std::chrono::steady_clock::duration limit) const;
    /// Stops the reading (safe from any thread).
    void stop() const { drain_.stop(); }

    struct Store;

  private:
    std::shared_ptr<Store> store_;
    platform::PipeDrain drain_;
};

}  // namespace tarnwick
