// The memory store's hot paths: the secret sanitizer over 10 MB of mixed text and over JSON
// contents at the size cap (a wide one and a deeply nested one), a search over a full store
// of 10,000 entries, and the start-up load of a 64 MiB memory.jsonl.
// With MEMORY_BENCH_CORPUS=<file> set, the search store's records are also written there as
// JSON lines (title, content, tags, updated_at) for bench/memory_search_fts5.py.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "plugins/memory/store.h"
#include "text/sanitize.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick;

constexpr std::uint64_t T0 = 1'700'000'000;

const std::vector<std::string>& mixed_lines() {
    static const std::vector<std::string> lines = {
        "The deploy to staging finished after the cache was rebuilt; see the notes below.",
        "retries = 3 and timeout: 30s for the health check of the load balancer",
        "password=hunter2 was rotated on Monday",
        "  api_key: 0f3c9a7e2b1d4c6a8e0f3c9a7e2b1d4c",
        "see https://deploy:s3cr3t@git.example.com/ops/infra.git for the pipeline",
        "token ghp_abcdefghijklmnopqrstuvwxyz0123 belongs to the bot account",
        "AWS key AKIAIOSFODNN7EXAMPLE in the old profile",
        "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJlLXZhbHVl",
        "commit 3f786850e387550fdab836ed7e6dc881de23001b fixed the race",
        "for (int i = 0; i < n; ++i) { total += values[i]; } // sum the samples",
        "Gr\xC3\xBC\xC3\x9F"
        "e aus K\xC3\xB6ln \xE2\x80\x94 "
        "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE3\x83\x86\xE3\x82\xAD\xE3\x82\xB9"
        "\xE3\x83\x88 and more text",
        "{\"level\":\"info\",\"msg\":\"restarted\",\"pid\":4242}",
        "Run `systemctl restart nginx` then check /var/log/nginx/error.log for 502s.",
        "",
    };
    return lines;
}

std::string mixed_text(std::size_t bytes) {
    std::mt19937 rng(7);
    const auto& lines = mixed_lines();
    std::uniform_int_distribution<std::size_t> pick(0, lines.size() - 1);
    std::string out;
    out.reserve(bytes + 256);
    while (out.size() < bytes) {
        out += lines[pick(rng)];
        out += '\n';
    }
    return out;
}

void BM_SanitizeMixedText(benchmark::State& state) {
    const std::string text = mixed_text(10'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_memory_text(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeMixedText)->Unit(benchmark::kMillisecond);

void BM_RedactSecretsMixedText(benchmark::State& state) {
    const std::string text = mixed_text(10'000'000);
    for (auto _ : state) benchmark::DoNotOptimize(redact_secrets_in_text(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_RedactSecretsMixedText)->Unit(benchmark::kMillisecond);

// A JSON content at the store's size cap whose one sensitive member makes it be written back:
// the structural path from reading to the compact text.
std::string json_record(std::size_t bytes) {
    nlohmann::json entries = nlohmann::json::array();
    const auto& lines = mixed_lines();
    for (std::size_t i = 0; entries.dump().size() < bytes; ++i)
        entries.push_back({{"at", T0 + i}, {"line", lines[i % 10]}, {"ok", i % 3 != 0}});
    return nlohmann::json{{"entries", std::move(entries)}, {"password", "hunter2"}}.dump(2);
}

void BM_SanitizeJsonRecord(benchmark::State& state) {
    const std::string text = json_record(MEMORY_CONTENT_MAX_BYTES);
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_memory_text(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeJsonRecord)->Unit(benchmark::kMicrosecond);

// The same size of content nested as deep as it can go.
void BM_SanitizeDeepJson(benchmark::State& state) {
    const std::size_t depth = (MEMORY_CONTENT_MAX_BYTES - 32) / 2;
    const std::string text =
        std::string(depth, '[') + R"({"password":"hunter2"})" + std::string(depth, ']');
    for (auto _ : state) benchmark::DoNotOptimize(sanitize_memory_text(text));
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_SanitizeDeepJson)->Unit(benchmark::kMicrosecond);

const std::vector<std::string> WORDS = {
    "deploy",  "staging",     "production", "cache",    "nginx",   "restart", "database", "backup",
    "rotate",  "certificate", "router",     "firmware", "vlan",    "switch",  "latency",  "disk",
    "quota",   "cron",        "schedule",   "rollback", "release", "monitor", "alert",    "ticket",
    "printer", "driver",      "update",     "kernel",   "service", "token",   "proxy",    "tunnel",
    "the",     "and",         "after",      "before",   "with",    "when",    "then",     "Grüße"};

std::string words(std::mt19937& rng, std::size_t bytes) {
    std::uniform_int_distribution<std::size_t> pick(0, WORDS.size() - 1);
    std::string out;
    while (out.size() < bytes) {
        if (!out.empty()) out += ' ';
        std::string w = WORDS[pick(rng)];
        if (rng() % 7 == 0)
            w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        out += w;
    }
    return out;
}

// The records of a full store: 10,000 entries of about 2 KB of content each.
std::vector<MemoryRecord> search_corpus() {
    std::mt19937 rng(11);
    std::uniform_int_distribution<std::size_t> size(500, 3500);
    std::vector<MemoryRecord> records;
    for (int i = 0; i < 10'000; ++i) {
        MemoryRecord r;
        r.id = mint_memory_id(std::chrono::system_clock::time_point(std::chrono::seconds(T0 + i)),
                              static_cast<std::uint64_t>(i));
        r.title = words(rng, 40);
        r.content = words(rng, size(rng));
        r.tags = {WORDS[rng() % 8], WORDS[8 + rng() % 8]};
        r.created_at = r.updated_at = T0 + static_cast<std::uint64_t>(i);
        records.push_back(std::move(r));
    }
    return records;
}

void write_corpus(const std::vector<MemoryRecord>& records, const char* path) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (const auto& r : records)
        out << nlohmann::json{{"title", r.title},
                              {"content", r.content},
                              {"tags", r.tags},
                              {"updated_at", r.updated_at}}
                   .dump()
            << '\n';
}

fs::path bench_folder(const std::string& name) {
    const fs::path dir = fs::temp_directory_path() / ("tarnwick-memory-bench-" + name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

// A search over the full store: "common" finds its 20 results among the newest records,
// "rare" names a word no record holds, so every search text is scanned to its end.
void BM_SearchFullStore(benchmark::State& state, const char* text) {
    const fs::path dir = bench_folder("search");
    auto store = open_memory_store(dir, MemoryLimits{});
    const auto records = search_corpus();
    if (const char* corpus = std::getenv("MEMORY_BENCH_CORPUS")) write_corpus(records, corpus);
    for (const auto& r : records) insert_memory(*store, r);
    const MemoryQuery query{text, std::nullopt, std::nullopt, 20};
    // The first search builds the lower-cased search texts once.
    benchmark::DoNotOptimize(search_memories(*store, query));
    std::size_t found = 0;
    for (auto _ : state) {
        auto results = search_memories(*store, query);
        found = results.size();
        benchmark::DoNotOptimize(results);
    }
    state.counters["results"] = static_cast<double>(found);
    fs::remove_all(dir);
}
BENCHMARK_CAPTURE(BM_SearchFullStore, common, "deploy STAGING rollback")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);
BENCHMARK_CAPTURE(BM_SearchFullStore, rare, "deploy zeppelin")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(15)
    ->ReportAggregatesOnly(true);

void BM_LoadStore64MiB(benchmark::State& state) {
    const fs::path dir = bench_folder("load");
    {
        std::mt19937 rng(3);
        std::ofstream out(dir / "memory.jsonl", std::ios::binary | std::ios::trunc);
        out << MEMORY_FILE_HEADER << '\n';
        for (int i = 0; i < 10'000; ++i) {
            MemoryRecord r;
            r.id =
                mint_memory_id(std::chrono::system_clock::time_point(std::chrono::seconds(T0 + i)),
                               static_cast<std::uint64_t>(i));
            r.title = words(rng, 40);
            r.content = words(rng, 6'450);
            r.tags = {"ops", "notes"};
            r.created_at = r.updated_at = T0 + static_cast<std::uint64_t>(i);
            out << memory_record_line(r) << '\n';
        }
    }
    const auto bytes = fs::file_size(dir / "memory.jsonl");
    for (auto _ : state) {
        auto store = open_memory_store(dir, MemoryLimits{});
        benchmark::DoNotOptimize(memory_live_count(*store));
    }
    state.counters["file_MiB"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    fs::remove_all(dir);
}
BENCHMARK(BM_LoadStore64MiB)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
