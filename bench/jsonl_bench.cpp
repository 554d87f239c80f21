// JSON Lines append throughput: the store pattern of one prepared append per record (open,
// prepare, write, close) and appends to a file held open; and small-log lines.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "files/filelog.h"
#include "platform/file.h"

namespace {

namespace fs = std::filesystem;

fs::path bench_file(const char* name) {
    fs::path p = fs::temp_directory_path() / name;
    fs::remove(p);
    return p;
}

nlohmann::json sample_record() {
    return {{"kind", "output"},
            {"session_id", "term-1a2b3c-0"},
            {"ts_ms", 1767225600123},
            {"text", std::string(120, 'x')}};
}

void BM_JsonlAppendReopen(benchmark::State& state) {
    const auto path = bench_file("tarnwick-bench-reopen.jsonl");
    const nlohmann::json header = {{"type", "bench"}, {"version", 1}};
    const auto record = sample_record();
    for (auto _ : state) {
        auto file = tarnwick::platform::File::open_append(path);
        (void)tarnwick::append_jsonl_prepare(*file, path, header);
        (void)file->write_all(record.dump() + "\n");
    }
    state.SetItemsProcessed(state.iterations());
    fs::remove(path);
}
BENCHMARK(BM_JsonlAppendReopen);

void BM_JsonlAppendOpenFile(benchmark::State& state) {
    const auto path = bench_file("tarnwick-bench-open.jsonl");
    const auto record = sample_record();
    auto file = tarnwick::platform::File::open_append(path);
    for (auto _ : state) (void)file->write_all(record.dump() + "\n");
    state.SetItemsProcessed(state.iterations());
    fs::remove(path);
}
BENCHMARK(BM_JsonlAppendOpenFile);

void BM_SmallLogLine(benchmark::State& state) {
    const auto folder = fs::temp_directory_path() / "tarnwick-bench-logs";
    const std::string line = "[call] tool=terminal_execute ms=12 ok";
    for (auto _ : state) tarnwick::append_log_line(folder, "mcp_diag.log", line);
    state.SetItemsProcessed(state.iterations());
    fs::remove_all(folder);
}
BENCHMARK(BM_SmallLogLine);

}  // namespace
