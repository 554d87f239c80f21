// The end-of-command marker scan as the completion wait runs it: output arriving in reads of
// a few KiB (or one large read), each appended to a pending window that keeps the last bytes
// between passes, and find_exec_end_marker with the session's nonce on every pass. Inputs:
// output full of unterminated OSC openers, and ordinary coloured text with complete OSC title
// sequences and printed (nonce-less) end markers.
#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "plugins/terminal/tools/completion.h"
#include "tools/terminal/shell_integration.h"

namespace {

/// The nonce the scan is given; the inputs never carry it.
constexpr std::string_view NONCE = "0123456789abcdef0123456789abcdef";

/// About `bytes` of OSC openers that no terminator ever follows, with a little text between.
std::string unterminated_openers(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 64);
    while (out.size() < bytes) out += "\x1B]0;x\x1B]8;;\x1B]633;D;0;\x1B]1337;";
    return out;
}

/// About `bytes` of coloured listing lines, each with a window title, and a printed end
/// marker without the nonce every few lines.
std::string titled_output(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    for (int line = 0; out.size() < bytes; ++line) {
        out += "\x1B]0;operator@host: ~/src\x07";
        out += "\x1B[32m-rw-r--r--\x1B[0m 1 operator operator ";
        out += std::to_string(line * 37);
        out += " May  1 12:00 \x1B[1;34mreport-" + std::to_string(line) + ".log\x1B[0m\r\n";
        if (line % 8 == 0) out += "\x1B]633;D;0\x07";
    }
    return out;
}

/// Runs the wait's scan over `input` in reads of `read_bytes`; the number of markers found.
std::size_t scan_like_the_wait(std::string_view input, std::size_t read_bytes) {
    std::string pending;
    std::size_t found = 0;
    for (std::size_t at = 0; at < input.size(); at += read_bytes) {
        pending.append(input.substr(at, read_bytes));
        while (auto marker = tarnwick::terminal::find_exec_end_marker(pending, NONCE)) {
            pending.erase(0, marker->end);
            ++found;
        }
        if (pending.size() > tarnwick::terminal::PENDING_KEEP_BYTES)
            pending.erase(0, pending.size() - tarnwick::terminal::PENDING_KEEP_BYTES);
    }
    return found;
}

void run(benchmark::State& state, const std::string& input) {
    const auto read_bytes = static_cast<std::size_t>(state.range(1));
    for (auto _ : state) benchmark::DoNotOptimize(scan_like_the_wait(input, read_bytes));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}

void BM_MarkerScanUnterminatedOpeners(benchmark::State& state) {
    const std::string input = unterminated_openers(static_cast<std::size_t>(state.range(0)));
    run(state, input);
}
BENCHMARK(BM_MarkerScanUnterminatedOpeners)
    ->Args({64 << 20, 4 << 10})
    ->Args({64 << 20, 1 << 20})
    ->Unit(benchmark::kMillisecond);

void BM_MarkerScanTitledOutput(benchmark::State& state) {
    const std::string input = titled_output(static_cast<std::size_t>(state.range(0)));
    run(state, input);
}
BENCHMARK(BM_MarkerScanTitledOutput)
    ->Args({64 << 20, 4 << 10})
    ->Args({64 << 20, 1 << 20})
    ->Unit(benchmark::kMillisecond);

}  // namespace
