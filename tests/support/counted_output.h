// Bulk traffic through a terminal session: its output counted as it arrives, with only the
// newest bytes kept to look for texts in (so megabytes of output cost no more than their
// reading), and numbered lines that a terminal in line mode passes unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "tools/terminal/backend.h"

namespace tarnwick::test {

/// Bytes of each line numbered_lines makes, its line feed included.
inline constexpr std::size_t NUMBERED_LINE_BYTES = 64;

/// Numbered lines of printable text, `bytes` in all (a multiple of NUMBERED_LINE_BYTES), each
/// ending in a line feed.
inline std::string numbered_lines(std::size_t bytes) {
    std::string text;
    text.reserve(bytes);
    for (std::size_t i = 0; text.size() < bytes; ++i) {
        std::string line = std::to_string(i);
        line.resize(NUMBERED_LINE_BYTES - 1, static_cast<char>('a' + i % 26));
        text += line;
        text += '\n';
    }
    return text;
}

/// A session's output as it arrives: counted, and its newest bytes since the last look().
struct CountedOutput {
    explicit CountedOutput(terminal::OutputReceiver receiver) : rx(std::move(receiver)) {}

    terminal::OutputReceiver rx;
    std::uint64_t bytes = 0;
    bool ended = false;
    /// Output since the last look() began, cut to its newest RECENT_BYTES.
    std::string recent;

    static constexpr std::size_t RECENT_BYTES = 64 * 1024;

    /// Takes the next chunk, waiting at most `wait`; its bytes (empty when none came).
    std::string take(std::chrono::steady_clock::duration wait = std::chrono::milliseconds(50)) {
        if (ended) return {};
        terminal::OutputChunk chunk;
        const auto status = rx.recv_for(chunk, wait);
        ended = status == async::ChannelStatus::Closed;
        if (status != async::ChannelStatus::Value) return {};
        bytes += chunk.data.size();
        recent += chunk.data;
        if (recent.size() > RECENT_BYTES) recent.erase(0, recent.size() - RECENT_BYTES);
        return std::move(chunk.data);
    }

    /// Forgets what was looked at: seen() then finds only output that comes later.
    void look() { recent.clear(); }

    bool seen(const std::string& text) const { return recent.find(text) != std::string::npos; }

    /// Takes output until `text` comes (after the last look()), the output ends or `wait`
    /// passes; whether it came.
    bool until(const std::string& text,
               std::chrono::steady_clock::duration wait = std::chrono::seconds(10)) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (!seen(text)) {
            if (ended || std::chrono::steady_clock::now() >= deadline) return false;
            take();
        }
        return true;
    }
};

}  // namespace tarnwick::test
