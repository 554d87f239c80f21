// Gathering what a test's child writes to its standard output while it runs.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "platform/process.h"

namespace tarnwick::test {

/// A thread that appends what `out` gives to `output`, under `mutex`, until the pipe ends.
inline std::thread read_output_into(platform::Pipe out, std::mutex& mutex, std::string& output) {
    return std::thread([out = std::move(out), &mutex, &output]() mutable {
        char buf[4096];
        for (;;) {
            auto n = out.read(std::span<char>(buf, sizeof buf));
            if (!n || *n == 0) return;
            std::lock_guard lock(mutex);
            output.append(buf, *n);
        }
    });
}

}  // namespace tarnwick::test
