// Collects what one component logger writes while the capture lives, for tests that check
// log lines.
#pragma once

#include <algorithm>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "files/logging.h"

namespace tarnwick::test {

class LogCapture {
  public:
    explicit LogCapture(std::string_view component)
        : logger_(component_logger(component)),
          sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        logger_->sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = logger_->sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    /// The messages written so far, oldest first, without time stamp or level.
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& msg : sink_->last_raw())
            out.emplace_back(msg.payload.data(), msg.payload.size());
        return out;
    }

  private:
    std::shared_ptr<spdlog::logger> logger_;
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

}  // namespace tarnwick::test
