// The runs log: records, run ids, the locked writer and pruning, and the readers.
#include "plugins/runs/log.h"

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <spdlog/spdlog.h>

#include "files/filelog.h"
#include "files/json_text.h"
#include "files/logging.h"
#include "files/text_file.h"
#include "platform/agent_process.h"
#include "platform/random.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view KIND_BEGIN = "run/begin";
constexpr std::string_view KIND_END = "run/end";

// Orders the appends among themselves and against the pruning's rewrite.
std::mutex g_runs_log_mutex;

fs::path log_path(const fs::path& dir) {
    return dir / RUNS_LOG_FILE_NAME;
}

// The error of a record that could not be written to `path`, logged as it is returned.
Error unwritten(const fs::path& path, const Error& cause) {
    Error error = cause.with_text(fmt::format("cannot write {}: {}", path.string(), cause.text()));
    component_logger("runs")->error("[tarnwick-agent] run record NOT written: {}", error.text());
    return error;
}

std::uint64_t now_ms(const WallClock& clock) {
    return unix_millis(clock ? clock() : std::chrono::system_clock::now());
}

json optional_text(const std::optional<std::string>& text) {
    auto clipped = trim_clip_200(text);
    return clipped ? json(std::move(*clipped)) : json(nullptr);
}

void store_le(unsigned char* out, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[i] = static_cast<unsigned char>(value >> (8 * i));
}

struct SipKeys {
    std::uint64_t k0 = 0;
    std::uint64_t k1 = 0;
};

SipKeys draw_keys() {
    std::array<unsigned char, 16> bytes{};
    (void)platform::random_bytes(bytes);
    SipKeys keys;
    for (std::size_t i = 0; i < 8; ++i) {
        keys.k0 |= std::uint64_t{bytes[i]} << (8 * i);
        keys.k1 |= std::uint64_t{bytes[8 + i]} << (8 * i);
    }
    return keys;
}

struct MacCtxFree {
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
};

// SipHash-1-3 of `message` under this thread's keys, whose first one moves on after each use.
// 0 when the library cannot compute it; the suffix only has to differ in practice.
std::uint64_t keyed_siphash13(std::span<const unsigned char> message) {
    thread_local SipKeys keys = draw_keys();
    static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    if (!mac) return 0;
    std::array<unsigned char, 16> key{};
    store_le(key.data(), keys.k0, 8);
    store_le(key.data() + 8, keys.k1, 8);
    ++keys.k0;

    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac));
    if (!ctx) return 0;
    std::size_t size = 8;
    unsigned int c_rounds = 1;
    unsigned int d_rounds = 3;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
        OSSL_PARAM_construct_end(),
    };
    std::array<unsigned char, 8> digest{};
    std::size_t length = 0;
    if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), message.data(), message.size()) != 1 ||
        EVP_MAC_final(ctx.get(), digest.data(), &length, digest.size()) != 1 ||
        length != digest.size())
        return 0;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i) value |= std::uint64_t{digest[i]} << (8 * i);
    return value;
}

// The suffix hashes a second clock reading and the process id, so two runs begun in the same
// millisecond still get different ids.
std::uint64_t run_id_suffix(const WallClock& clock) {
    std::array<unsigned char, 12> message{};
    store_le(message.data(), now_ms(clock), 8);
    store_le(message.data() + 8, platform::current_process_id(), 4);
    return keyed_siphash13(message);
}

std::optional<std::string> read_log_text(const fs::path& dir) {
    auto text = read_utf8_file_lossy(log_path(dir));
    if (!text) return std::nullopt;
    return std::move(*text);
}

const std::string* string_member(const json& value, std::string_view key) {
    if (!value.is_object()) return nullptr;
    const auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->get_ptr<const std::string*>();
}

}  // namespace

std::string format_run_id(std::uint64_t ts_ms, std::uint64_t suffix) {
    return fmt::format("run-{}-{:06x}", ts_ms, suffix & 0xFFFFFF);
}

Result<std::string> append_run_begin(const fs::path& dir, const std::optional<std::string>& label,
                                     const std::optional<std::string>& goal,
                                     const WallClock& clock) {
    const std::uint64_t ts = now_ms(clock);
    std::string id = format_run_id(ts, run_id_suffix(clock));
    json record = json::object();
    record["goal"] = optional_text(goal);
    record["kind"] = KIND_BEGIN;
    record["label"] = optional_text(label);
    record["run_id"] = id;
    record["ts_ms"] = ts;
    if (auto written = runs_log_append(dir, record); !written) return fail(written.error());
    return id;
}

Result<void> append_run_end(const fs::path& dir, std::string_view run_id,
                            const std::optional<std::string>& outcome, const WallClock& clock) {
    json record = json::object();
    record["kind"] = KIND_END;
    record["outcome"] = optional_text(outcome);
    record["run_id"] = clip_utf8(trim_unicode(run_id), RUN_TEXT_MAX_BYTES);
    record["ts_ms"] = now_ms(clock);
    return runs_log_append(dir, record);
}

Result<void> runs_log_append(const fs::path& dir, const json& record) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return fail(unwritten(dir, Error::from_error_code(ec)));
    const fs::path path = log_path(dir);
    std::lock_guard lock(g_runs_log_mutex);
    if (auto written = append_jsonl_line(path, compact_json(record) + "\n"); !written)
        return fail(unwritten(path, written.error()));
    return {};
}

bool run_id_known(const fs::path& dir, std::string_view run_id) {
    const auto text = read_log_text(dir);
    if (!text) return false;
    for (std::string_view line : split_lines(*text)) {
        const json record = json::parse(line, nullptr, false);
        const std::string* kind = string_member(record, "kind");
        const std::string* id = string_member(record, "run_id");
        if (kind && id && *kind == KIND_BEGIN && *id == run_id) return true;
    }
    return false;
}

std::uint64_t end_open_runs(const fs::path& dir, std::string_view outcome) {
    const auto text = read_log_text(dir);
    if (!text) return 0;
    std::unordered_set<std::string> seen;
    std::vector<std::string> open;
    for (std::string_view line : split_lines(*text)) {
        const json record = json::parse(line, nullptr, false);
        const std::string* kind = string_member(record, "kind");
        const std::string* id = string_member(record, "run_id");
        if (!kind || !id) continue;
        if (*kind == KIND_END) {
            std::erase(open, *id);
        } else if (*kind == KIND_BEGIN && seen.insert(*id).second) {
            // A begin repeated after its run ended does not open it again.
            open.push_back(*id);
        }
    }
    const std::optional<std::string> note{std::string(outcome)};
    std::uint64_t closed = 0;
    for (const std::string& id : open) closed += append_run_end(dir, id, note) ? 1 : 0;
    return closed;
}

std::uint64_t prune_runs_log(const fs::path& dir, std::uint64_t days, std::uint64_t now_ms) {
    std::lock_guard lock(g_runs_log_mutex);
    return prune_jsonl_before(log_path(dir), retention_cutoff_ms(days, now_ms));
}

std::vector<json> read_runs_log(const fs::path& dir, std::size_t limit) {
    std::vector<json> newest;
    if (limit == 0) return newest;
    (void)for_each_line_from_end(log_path(dir), [&](std::string_view line) {
        json record = json::parse(line, nullptr, false);
        if (!record.is_discarded()) newest.push_back(std::move(record));
        return newest.size() < limit;
    });
    std::reverse(newest.begin(), newest.end());
    return newest;
}

}  // namespace tarnwick
