// The pipe drain and its bounded store.
#include "plugins/playwright/stream_drain.h"

#include <mutex>

namespace tarnwick {

struct StreamDrain::Store {
    Store(std::size_t max, Keep how) : limit(max), keep(how) {}

    void append(std::string_view piece) {
        std::lock_guard lock(mu);
        if (keep == Keep::First) {
            bytes.append(piece.substr(0, limit - std::min(limit, bytes.size())));
            return;
        }
        bytes.append(piece);
        if (bytes.size() > limit) bytes.erase(0, bytes.size() - limit);
    }

    std::string read() {
        std::lock_guard lock(mu);
        return bytes;
    }

    const std::size_t limit;
    const Keep keep;
    std::mutex mu;
    std::string bytes;
};

StreamDrain StreamDrain::start(const boost::asio::any_io_executor& executor,
                               platform::AsyncPipe pipe, std::size_t limit, Keep keep) {
    StreamDrain drain;
    drain.store_ = std::make_shared<Store>(limit, keep);
    drain.drain_ = platform::PipeDrain::start(executor, std::move(pipe),
                                              [store = drain.store_](std::string_view piece) {
                                                  store->append(piece);
                                                  return true;
                                              });
    return drain;
}

boost::asio::awaitable<std::string> StreamDrain::wait_and_read(
    std::chrono::steady_clock::duration limit) const {
    if (!store_) co_return std::string();
    co_await drain_.wait_ended_for(limit);
    co_return store_->read();
}

}  // namespace tarnwick
