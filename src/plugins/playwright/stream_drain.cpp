// The pipe drain and its bounded store.
#include "plugins/playwright/stream_drain.h"

#include <boost/asio/post.hpp>

#include "async/blocking.h"

namespace tarnwick {

std::shared_ptr<StreamDrain> StreamDrain::start(platform::Pipe pipe, std::size_t limit, Keep keep) {
    auto drain = std::make_shared<StreamDrain>(limit, keep);
    auto source = std::make_shared<platform::Pipe>(std::move(pipe));
    boost::asio::post(blocking_pool(), [drain, source] {
        char buffer[4096];
        for (;;) {
            auto n = source->read(buffer);
            if (!n || *n == 0) break;
            drain->append(std::string_view(buffer, *n));
        }
        drain->finish();
    });
    return drain;
}

void StreamDrain::append(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (keep_ == Keep::First) {
        const std::size_t room = limit_ - std::min(limit_, bytes_.size());
        if (bytes.size() > room) overflowed_ = true;
        bytes_.append(bytes.substr(0, room));
        return;
    }
    bytes_.append(bytes);
    if (bytes_.size() > limit_) {
        overflowed_ = true;
        bytes_.erase(0, bytes_.size() - limit_);
    }
}

void StreamDrain::finish() {
    {
        std::lock_guard lock(mutex_);
        ended_ = true;
    }
    ended_cv_.notify_all();
}

std::string StreamDrain::wait_and_read(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    ended_cv_.wait_for(lock, limit, [&] { return ended_; });
    return bytes_;
}

bool StreamDrain::overflowed() {
    std::lock_guard lock(mutex_);
    return overflowed_;
}

}  // namespace tarnwick
