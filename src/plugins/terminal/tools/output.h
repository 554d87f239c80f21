// The output read-back tools: terminal_read (by absolute offset with a per-session cursor,
// across the spill file and memory, live and closed sessions), terminal_screen (the last lines
// of memory as plain text), terminal_history (every live and remembered session with its
// output size), and the panel's diagnostic ring (terminal_diag_write, terminal_diag_read).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "plugins/mod.h"
#include "plugins/terminal/mod.h"

namespace tarnwick::terminal {

/// Lines terminal_screen returns by default.
inline constexpr std::uint64_t SCREEN_DEFAULT_LINES = 60;
/// Entries terminal_history returns by default (live sessions always all).
inline constexpr std::uint64_t HISTORY_DEFAULT_LIMIT = 20;
/// Byte limit of one diagnostic line.
inline constexpr std::size_t DIAG_LINE_MAX_BYTES = 4096;

/// One read across the spill file and the in-memory window: the bytes as they are and where
/// they sit.
struct OutputWindow {
    std::string bytes;
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    /// How many bytes of the stream had left memory.
    std::uint64_t mem_start = 0;
    /// The requested start lay below memory.
    bool below_memory = false;
};

/// Most bytes one terminal_read returns: the newest of the requested window.
inline constexpr std::uint64_t READ_MAX_BYTES = 1'048'576;

/// Copies `buffer` of the session from `from` on, across the spill file and memory: at most
/// the newest READ_MAX_BYTES of it. A `from` past the end reads nothing from the end (`start`
/// = `end`). Called with the output lock held; the bytes are made text after it is released.
OutputWindow read_output_window(const std::filesystem::path& spill_folder,
                                std::string_view session_id, const OutputBuffer& buffer,
                                std::uint64_t from);

/// The text terminal_screen shows of `bytes`: the last `lines` lines (0 counts as 1), trailing
/// line ends left out, escapes removed.
std::string screen_tail(std::string_view bytes, std::uint64_t lines);

/// Appends a line to the ring, dropping the oldest beyond DIAG_RING_CAP. Called with the
/// ring's lock held.
void diag_ring_push(DiagRing& ring, std::string line);

ToolRoute terminal_read_route(const TerminalToolContext& context);
ToolRoute terminal_screen_route(const TerminalToolContext& context);
ToolRoute terminal_history_route(const TerminalToolContext& context);
ToolRoute terminal_diag_write_route(const TerminalToolContext& context);
ToolRoute terminal_diag_read_route(const TerminalToolContext& context);

}  // namespace tarnwick::terminal
