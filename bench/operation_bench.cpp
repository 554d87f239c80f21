// One operation timeline query as the web API makes it: the timeline from the start with the
// default limit, and the newest 50 records of the runs log, over a runs log and an actions
// log of 10,000 records each and five session logs of 40 records.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "files/operation.h"
#include "plugins/runs/log.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int LOG_RECORDS = 10'000;
constexpr int SESSIONS = 5;
constexpr int SESSION_RECORDS = 40;
constexpr std::uint64_t BASE_MS = 1'700'000'000'000;

void write_lines(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

fs::path make_data() {
    const fs::path root = fs::temp_directory_path() / "tarnwick-bench-operation";
    fs::remove_all(root);
    fs::create_directories(root / "sessions");
    fs::create_directories(root / "pwout");
    fs::create_directories(root / "runs");

    std::string runs;
    std::string actions;
    for (int i = 0; i < LOG_RECORDS; ++i) {
        const std::uint64_t ts = BASE_MS + static_cast<std::uint64_t>(i) * 1000;
        const std::string id = "run-" + std::to_string(ts) + "-a1b2c3";
        runs += json({{"goal", "bring the link up"},
                      {"kind", "run/begin"},
                      {"label", "provision"},
                      {"run_id", id},
                      {"ts_ms", ts}})
                    .dump() +
                "\n";
        actions += json({{"duration_ms", 812},
                         {"exit_code", 0},
                         {"run_id", id},
                         {"screenshots", json::array({"shot-" + std::to_string(i) + ".png"})},
                         {"script", "pwai_" + std::to_string(i) + ".js"},
                         {"stderr_tail", ""},
                         {"stdout_tail", "navigated to the status page\n"},
                         {"timed_out", false},
                         {"ts", ts},
                         {"ts_ms", ts}})
                       .dump() +
                   "\n";
    }
    write_lines(root / "runs" / "runs.jsonl", runs);
    write_lines(root / "pwout" / "actions.jsonl", actions);

    for (int s = 0; s < SESSIONS; ++s) {
        const std::string id = "term-00000" + std::to_string(s) + "-1";
        std::string text =
            json({{"type", "session"}, {"id", id}, {"kind", "pty"}, {"label", "bash"}}).dump() +
            "\n";
        for (int i = 0; i < SESSION_RECORDS; ++i) {
            const std::uint64_t ts = BASE_MS + static_cast<std::uint64_t>(i) * 1500 + s;
            const char* kind = i % 4 == 0   ? "command/start"
                               : i % 4 == 1 ? "output"
                               : i % 4 == 2 ? "command/end"
                                            : "status";
            text += json({{"seq", i + 1},
                          {"ts", ts / 1000},
                          {"ts_ms", ts},
                          {"kind", kind},
                          {"command", "ip link show eth0"},
                          {"text", "state UP mode DEFAULT"}})
                        .dump() +
                    "\n";
        }
        write_lines(root / "sessions" / (id + ".jsonl"), text);
    }
    return root;
}

void BM_OperationQuery(benchmark::State& state) {
    const fs::path root = make_data();
    for (auto _ : state) {
        auto events = tarnwick::operation_timeline(root / "sessions", root / "pwout", 0, 200);
        auto runs = tarnwick::read_runs_log(root / "runs", 50);
        benchmark::DoNotOptimize(events);
        benchmark::DoNotOptimize(runs);
    }
    fs::remove_all(root);
}
BENCHMARK(BM_OperationQuery)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace
