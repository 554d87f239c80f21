// The audit log of a session that printed a lot, as its writer leaves it: mostly output
// records of 4 KiB (a terminal's escape sequences among the text), with a command start and
// end every so often. For the tests and benchmarks of the readers of large session logs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/session_log.h"

namespace tarnwick::test {

/// The time of the first command of a busy log; command i starts `i` seconds later, its
/// output follows 1 ms after the start and its end 2 ms after it.
inline constexpr std::uint64_t BUSY_LOG_START_MS = 1'700'000'000'000;

/// Writes a log of about `bytes` bytes for session `id` holding `commands` commands, named
/// "make step-{i}", each ended with exit code 0.
inline void write_busy_session_log(const std::filesystem::path& path, const std::string& id,
                                   std::uint64_t bytes, int commands) {
    constexpr std::size_t TEXT_BYTES = 4096;
    // The written line of one output record: its text escaped, the members around it.
    constexpr std::uint64_t LINE_BYTES = 4200;
    constexpr std::size_t FLUSH_BYTES = 1 << 20;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << nlohmann::json{{"createdAt", 1}, {"id", id}, {"type", "session"}, {"version", 1}}.dump()
        << "\n";
    std::string text(TEXT_BYTES, 'x');
    for (std::size_t i = 0; i + 5 <= text.size(); i += 80) text.replace(i, 5, "\x1b[0m\n");
    const std::uint64_t lines_per_command =
        bytes / LINE_BYTES / static_cast<std::uint64_t>(commands);
    std::string chunk;
    std::uint64_t seq = 0;
    for (int command = 0; command < commands; ++command) {
        const std::uint64_t ts_ms = BUSY_LOG_START_MS + static_cast<std::uint64_t>(command) * 1000;
        SessionLogEntry start = command_start_entry(0, fmt::format("make step-{}", command));
        start.seq = ++seq;
        start.ts_ms = ts_ms;
        chunk += session_log_line(start);
        for (std::uint64_t line = 0; line < lines_per_command; ++line) {
            SessionLogEntry output;
            output.seq = ++seq;
            output.ts_ms = ts_ms + 1;
            output.kind = "output";
            output.text = text;
            chunk += session_log_line(output);
            if (chunk.size() > FLUSH_BYTES) {
                out << chunk;
                chunk.clear();
            }
        }
        SessionLogEntry end = command_end_entry(0, 0, std::nullopt);
        end.seq = ++seq;
        end.ts_ms = ts_ms + 2;
        chunk += session_log_line(end);
    }
    out << chunk;
}

}  // namespace tarnwick::test
