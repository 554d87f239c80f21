// Session audit log throughput: buffered output records, records flushed one by one, and
// the compaction of a long file at a session's end.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <string>

#include "files/session_log.h"

namespace {

namespace fs = std::filesystem;

// Clears what a run that was cut short may have left under this name; the folder itself is not
// created here. Each benchmark passes its own name, so one cannot delete another's files.
fs::path bench_folder(const char* name) {
    fs::path p = fs::temp_directory_path() / name;
    fs::remove_all(p);
    return p;
}

void BM_RecordOutput(benchmark::State& state) {
    const auto folder = bench_folder("tarnwick-bench-slog-output");
    const std::string chunk(static_cast<std::size_t>(state.range(0)), 'x');
    {
        // The inner block destroys this log handle before the counters are set and the folder is
        // removed.
        const auto log = tarnwick::session_log_open(folder);
        for (auto _ : state) tarnwick::record_output(log, "term-1", chunk);
    }
    state.SetItemsProcessed(state.iterations());
    // Counts chunk payload alone, so 1,000 iterations at 120 bytes report 120,000 bytes, whatever
    // a record adds around the text.
    state.SetBytesProcessed(state.iterations() * state.range(0));
    fs::remove_all(folder);
}
BENCHMARK(BM_RecordOutput)->Arg(120)->Arg(4096);

void BM_RecordStatus(benchmark::State& state) {
    const auto folder = bench_folder("tarnwick-bench-slog-status");
    {
        const auto log = tarnwick::session_log_open(folder);
        for (auto _ : state) tarnwick::record_status(log, "term-1", "backgrounded");
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}
BENCHMARK(BM_RecordStatus);

void BM_CloseCompaction(benchmark::State& state) {
    const auto folder = bench_folder("tarnwick-bench-slog-close");
    const auto log = tarnwick::session_log_open(folder);
    const std::string chunk(200, 'x');
    for (auto _ : state) {
        // Refilling the log stays off the clock, which leaves close_session_log as the timed step.
        state.PauseTiming();
        tarnwick::record_command_start(log, "term-1", "make");
        for (int i = 0; i < state.range(0); ++i) tarnwick::record_output(log, "term-1", chunk);
        tarnwick::record_status(log, "term-1", "closed");
        state.ResumeTiming();
        tarnwick::close_session_log(log, "term-1");
    }
    // Items are the output records: 10 iterations at 500 report 5,000, leaving out the command
    // start and status records of each round.
    state.SetItemsProcessed(state.iterations() * state.range(0));
    fs::remove_all(folder);
}
BENCHMARK(BM_CloseCompaction)->Arg(500)->Arg(5000);

}  // namespace
