// Terminal output buffer throughput: appending 4 KiB chunks through a small cap, so that the
// oldest bytes keep moving to the spill file (and the file is cut at the front past its
// threshold), and reading a window back by offset across the spill file and memory.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "plugins/terminal/output.h"

namespace {

namespace fs = std::filesystem;
using tarnwick::terminal::OutputBuffer;
using tarnwick::terminal::OutputState;

constexpr std::size_t CHUNK = 4096;
constexpr std::uint64_t KIB = 1024;
const std::string SESSION = "term-bench0-0";

fs::path bench_folder() {
    fs::path p = fs::temp_directory_path() / "tarnwick-bench-spill";
    fs::remove_all(p);
    return p;
}

/// A chunk of printable terminal-like output.
std::string sample_chunk() {
    std::string chunk;
    while (chunk.size() < CHUNK) chunk += "drwxr-xr-x 2 root root 4096 Jan  1 00:00 folder\r\n";
    chunk.resize(CHUNK);
    return chunk;
}

// Argument: the buffer cap in KiB.
void BM_OutputAppendWithSpill(benchmark::State& state) {
    OutputState output;
    output.spill_folder = bench_folder();
    const std::uint64_t cap = static_cast<std::uint64_t>(state.range(0)) * KIB;
    const std::string chunk = sample_chunk();
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            tarnwick::terminal::append_output_chunk(output, SESSION, chunk, cap));
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * CHUNK));
    state.counters["spilled_MiB"] =
        static_cast<double>(output.live[SESSION].mem_start) / static_cast<double>(KIB * KIB);
    fs::remove_all(output.spill_folder);
}
BENCHMARK(BM_OutputAppendWithSpill)->Arg(256)->Arg(1024)->Arg(8192);

// Argument: how many KiB of the window come from the spill file (the rest is the whole
// in-memory window, as a read by offset returns it).
void BM_OutputReadAcrossBoundary(benchmark::State& state) {
    OutputState output;
    output.spill_folder = bench_folder();
    const std::uint64_t cap = 1024 * KIB;
    const std::string chunk = sample_chunk();
    for (std::uint64_t fed = 0; fed < 16 * 1024 * KIB; fed += CHUNK)
        tarnwick::terminal::append_output_chunk(output, SESSION, chunk, cap);
    const OutputBuffer& buffer = output.live[SESSION];
    const std::uint64_t from = buffer.mem_start - static_cast<std::uint64_t>(state.range(0)) * KIB;

    std::size_t returned = 0;
    for (auto _ : state) {
        auto spill = tarnwick::terminal::read_session_spill(output.spill_folder, SESSION, from,
                                                            buffer.mem_start, buffer.spill_start);
        std::string window = std::move(spill.bytes);
        window += buffer.bytes;
        returned = window.size();
        benchmark::DoNotOptimize(window.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * returned));
    state.counters["window_KiB"] = static_cast<double>(returned) / static_cast<double>(KIB);
    fs::remove_all(output.spill_folder);
}
BENCHMARK(BM_OutputReadAcrossBoundary)->Arg(64)->Arg(512)->Arg(1024);

}  // namespace
