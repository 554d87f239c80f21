// ANSI stripping over coloured terminal output, and the simple-command test.
#include <benchmark/benchmark.h>

#include <string>

#include "text/text.h"

namespace {

/// About `bytes` of coloured directory-listing output with CR LF line ends, a title OSC
/// every few lines and some non-ASCII names.
std::string coloured_output(std::size_t bytes) {
    std::string out;
    out.reserve(bytes + 256);
    for (int line = 0; out.size() < bytes; ++line) {
        if (line % 16 == 0) out += "\x1B]0;PS C:\\Users\\operator\x07";
        out += "\x1B[32m-a----\x1B[0m  2024-05-0";
        out += static_cast<char>('1' + line % 9);
        out += "  \x1B[1;34m" + std::to_string(line * 37) + "\x1B[0m  ";
        out += (line % 5 == 0) ? "r\xC3\xA9sum\xC3\xA9_\xE6\x97\xA5\xE6\x9C\xAC.txt" : "report.log";
        out += "\r\n";
    }
    return out;
}

void BM_StripAnsi(benchmark::State& state) {
    const auto input = coloured_output(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::strip_ansi(input));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(input.size()));
}
BENCHMARK(BM_StripAnsi)->Arg(64 << 10)->Arg(512 << 10);

void BM_IsSimpleCommand(benchmark::State& state) {
    const std::string command = "git log --oneline --graph --decorate -n 50 origin/main";
    for (auto _ : state) benchmark::DoNotOptimize(tarnwick::is_simple_command(command));
}
BENCHMARK(BM_IsSimpleCommand);

}  // namespace
