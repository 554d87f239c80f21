// The operation timeline over 300 MB of session logs (three logs of a session that printed a
// lot), alone and six at once as concurrent requests make it: time, and how far the process's
// peak resident memory rose. The whole-file reader the timeline used before, kept here only
// for the comparison, against operation_timeline's line-by-line reader.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "files/filelog.h"
#include "files/operation.h"
#include "files/text_file.h"
#include "support/busy_session_log.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr int LOGS = 3;
constexpr std::uint64_t LOG_BYTES = 100ull * 1024 * 1024;
constexpr int COMMANDS = 20;
constexpr std::size_t LIMIT = 200;

fs::path logs_root() {
    static const fs::path root = [] {
        const fs::path dir = fs::temp_directory_path() / "tarnwick-bench-timeline-logs";
        fs::remove_all(dir);
        fs::create_directories(dir / "sessions");
        fs::create_directories(dir / "pwout");
        for (int log = 0; log < LOGS; ++log) {
            const std::string id = fmt::format("term-busy-{}", log);
            tarnwick::test::write_busy_session_log(dir / "sessions" / (id + ".jsonl"), id,
                                                   LOG_BYTES, COMMANDS);
        }
        return dir;
    }();
    return root;
}

/// The timeline as it was read before: every log read whole, every line parsed, every event
/// gathered, then sorted and cut.
std::vector<json> whole_file_timeline(const fs::path& sessions, std::uint64_t since_ms,
                                      std::size_t limit) {
    struct Timed {
        std::uint64_t ts_ms;
        json event;
    };
    std::vector<Timed> gathered;
    for (const auto& entry : fs::directory_iterator(sessions)) {
        if (entry.path().extension() != ".jsonl") continue;
        const auto text = tarnwick::read_utf8_file(entry.path());
        if (!text) continue;
        for (std::string_view line : tarnwick::split_lines(*text)) {
            json record = json::parse(line, nullptr, false);
            if (!record.is_object() || !record.contains("kind")) continue;
            const std::string kind = record.value("kind", "");
            if (kind == "output" || kind == "status") continue;
            const auto ts = tarnwick::record_ts_ms(record);
            if (!ts || *ts < since_ms) continue;
            gathered.push_back({*ts, std::move(record)});
        }
    }
    std::stable_sort(gathered.begin(), gathered.end(),
                     [](const Timed& a, const Timed& b) { return a.ts_ms < b.ts_ms; });
    const std::size_t skip = gathered.size() > limit ? gathered.size() - limit : 0;
    std::vector<json> events;
    for (std::size_t i = skip; i < gathered.size(); ++i) events.push_back(gathered[i].event);
    return events;
}

/// A field of /proc/self/status in kB (VmRSS, VmHWM).
std::uint64_t status_kb(const std::string& field) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1));
    return 0;
}

/// Runs one reader in the benchmark's loop; the first thread also measures the rise of the
/// peak resident memory over what the process held before.
template <class Read>
void run_reader(benchmark::State& state, Read read) {
    const fs::path root = logs_root();
    std::uint64_t before_kb = 0;
    if (state.thread_index() == 0) {
        before_kb = status_kb("VmRSS");
        std::ofstream("/proc/self/clear_refs") << "5";
    }
    std::size_t events = 0;
    for (auto _ : state) {
        auto answer = read(root);
        events = answer.size();
        benchmark::DoNotOptimize(answer);
    }
    state.counters["events"] = static_cast<double>(events);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * LOGS *
                            static_cast<std::int64_t>(LOG_BYTES));
    if (state.thread_index() == 0) {
        const std::uint64_t peak_kb = status_kb("VmHWM");
        state.counters["peak_rise_MB"] =
            static_cast<double>(peak_kb > before_kb ? peak_kb - before_kb : 0) / 1024.0;
    }
}

void BM_TimelineWholeFiles(benchmark::State& state) {
    run_reader(state, [](const fs::path& root) {
        return whole_file_timeline(root / "sessions", 0, LIMIT);
    });
}
BENCHMARK(BM_TimelineWholeFiles)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Threads(1)
    ->Threads(6);

void BM_TimelineLineByLine(benchmark::State& state) {
    run_reader(state, [](const fs::path& root) {
        return tarnwick::operation_timeline(root / "sessions", root / "pwout", 0, LIMIT);
    });
}
BENCHMARK(BM_TimelineLineByLine)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3)
    ->Threads(1)
    ->Threads(6);

}  // namespace
