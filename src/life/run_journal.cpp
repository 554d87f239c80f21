// The run journal: run-state.txt, last-boot.txt and the start-up verdict.
#include "life/run_journal.h"

#include <charconv>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "files/atomic.h"
#include "files/paths.h"
#include "files/text_file.h"
#include "life/boot_history.h"
#include "platform/file.h"
#include "text/text.h"

namespace tarnwick {

namespace fs = std::filesystem;

namespace {

// Records the life of each run in a small key=value file and judges from it, at the next start,
// how that run ended. run_journal_boot reads the old state, classifies it, writes the verdict and
// the history, then stores a fresh state; heartbeats move `last` forward and mark_clean_exit sets
// `exited`. run_journal_boot must therefore come before the first heartbeat of a new run, which
// would overwrite the evidence of the previous one. Everything that writes the run state holds
// g_run_state_mutex.
constexpr std::string_view FIRST_RUN_VERDICT =
    "run journal: no previous run on record (first start, or the journal was cleared)";
// Used when the file could be read but parse_run_state rejected its content.
constexpr std::string_view UNREADABLE_VERDICT =
    "run journal: PRESENT BUT UNREADABLE (a torn write, or a file something else truncated) — "
    "reporting a crash rather than inventing a first run";

// The heartbeat and the exit mark run on different threads and replace run-state.txt
// through the same temporary file; one lock keeps their writes (and the mark's read before
// its write) from interleaving.
std::mutex g_run_state_mutex;

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) {
    return a > b ? a - b : 0;
}

// A time before 1970 becomes 0; a plain cast would turn it into a time far in the future.
std::uint64_t clock_now(const JournalClock& clock) {
    const std::int64_t now = clock.unix_seconds();
    return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The machine's boot time in Unix seconds: the clock read afresh minus the uptime. 0 when
// that is negative, the clock reads before 1970, or the uptime is unknown (0 never makes a
// previous run look older than the boot).
std::uint64_t boot_time(const JournalClock& clock) {
    const std::int64_t now = clock.unix_seconds();
    if (now < 0) return 0;
    const auto uptime = clock.uptime_ms();
    if (!uptime) return 0;
    // The uptime is in milliseconds: a clock at 1000000 and an uptime of 3600500 ms give a boot
    // time of 996400.
    return saturating_sub(static_cast<std::uint64_t>(now), *uptime / 1000);
}

// The whole text must be one decimal number that fits 64 bits: "+5" gives 5, while "++5", "12x"
// and an overflowing number give none.
std::optional<std::uint64_t> parse_u64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t value = 0;
    const char* end = text.data() + text.size();
    // from_chars takes no sign; an empty text or a "-" fails as the whole text must be used.
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    if (text.empty() || ec != std::errc{} || ptr != end) return std::nullopt;
    return value;
}

std::string_view kind_phrase(BootKind kind) {
    switch (kind) {
        case BootKind::Replaced:
            return "REPLACED by a restart (an update swap or a task restart killed it "
                   "mid-flight)";
        case BootKind::MachineRestart:
            return "the MACHINE RESTARTED under it (the host went down before it could beat "
                   "again — a reboot or a power cut, not an agent fault)";
        // In practice this is Crashed: boot_verdict_text handles CleanExit before asking for a
        // phrase, and classify_previous_run does not return FirstRun.
        default:
            return "CRASHED or was killed (it stopped heartbeating and nothing took over)";
    }
}

// The caller must already hold g_run_state_mutex. It is not recursive, so locking it here would
// deadlock run_journal_boot and mark_clean_exit. A folder that could not be created is left for
// atomic_write to report.
Result<void> store_run_state_locked(const fs::path& data_dir, const RunState& state) {
    std::error_code ec;
    fs::create_directories(run_state_path(data_dir).parent_path(), ec);
    return atomic_write(run_state_path(data_dir), AclHardening::None, run_state_text(state));
}

}  // namespace

// These words are stored in last-boot.txt and the boot history, and boot_history_summary compares
// against "crashed". Changing one stops older files from being understood.
std::string_view boot_kind_word(BootKind kind) {
    switch (kind) {
        case BootKind::FirstRun:
            return "first-run";
        case BootKind::CleanExit:
            return "clean-exit";
        case BootKind::Replaced:
            return "replaced";
        case BootKind::MachineRestart:
            return "machine-restart";
        case BootKind::Crashed:
            return "crashed";
    }
    return "crashed";
}

std::optional<BootKind> parse_boot_kind(std::string_view text) {
    const std::string_view word = trim_unicode(text);
    // Reads a word by comparing it with what boot_kind_word writes, so the two cannot drift apart;
    // a new kind has to be added to this list as well.
    for (BootKind kind : {BootKind::FirstRun, BootKind::CleanExit, BootKind::Replaced,
                          BootKind::MachineRestart, BootKind::Crashed}) {
        if (word == boot_kind_word(kind)) return kind;
    }
    return std::nullopt;
}

fs::path run_state_path(const fs::path& data_dir) {
    return data_dir / "logs" / RUN_STATE_FILE;
}

fs::path last_boot_path(const fs::path& data_dir) {
    return data_dir / "logs" / LAST_BOOT_FILE;
}

fs::path release_marker_path() {
    return etc_dir() / ".tarnwick-release";
}

std::string run_state_text(const RunState& state) {
    std::string text = fmt::format("started={}\nlast={}\nexited={}\n", state.started, state.last,
                                   state.exited ? 1 : 0);
    if (state.reason && !state.reason->empty()) {
        std::string reason = *state.reason;
        for (char& c : reason) {
            // A line break inside the reason would start a new line in the file. Without "=" that
            // line makes parse_run_state reject everything, and one like "exited=0" would override
            // the real field.
            if (c == '\n' || c == '\r') c = ' ';
        }
        text += fmt::format("reason={}\n", reason);
    }
    return text;
}

// Unknown keys are passed over and a repeated key takes its last value, but a single line without
// "=" rejects the whole text. Only `started` is required.
std::optional<RunState> parse_run_state(std::string_view text) {
    std::optional<std::uint64_t> started;
    std::optional<std::uint64_t> last;
    bool exited = false;
    std::optional<std::string> reason;
    for (std::string_view line : split_lines(text)) {
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const std::string_view key = trim_unicode(line.substr(0, eq));
        const std::string_view value = trim_unicode(line.substr(eq + 1));
        if (key == "started") {
            started = parse_u64(value);
        } else if (key == "last") {
            last = parse_u64(value);
        } else if (key == "exited") {
            // Anything but exactly "1" counts as not exited.
            exited = value == "1";
        } else if (key == "reason") {
            reason = value.empty() ? std::nullopt : std::optional<std::string>(value);
        }
    }
    if (!started) return std::nullopt;
    // A missing or malformed `last` falls back to the start time, which makes the run look 0
    // seconds long.
    return RunState{*started, last.value_or(*started), exited, std::move(reason)};
}

// Tells whether a handover falls within this run and close enough to its last heartbeat to have
// ended it. With started=100 and last=400, a handover at 99999 ms is second 99 and belongs to an
// earlier time; one at 390000 ms counts if the window is at least 10 seconds. The window is added
// on the left because subtracting it from `last` could wrap below zero.
bool handover_ended_run(const RunState& previous, std::optional<std::uint64_t> handover_ms) {
    if (!handover_ms) return false;
    const std::uint64_t at = *handover_ms / 1000;
    return at >= previous.started && at + HANDOVER_END_WINDOW_SECS >= previous.last;
}

// The order of the checks decides: an exit mark outweighs all timing, and a machine restart
// outweighs a handover.
BootKind classify_previous_run(const RunState& previous, std::uint64_t boot_time,
                               std::optional<std::uint64_t> handover_ms) {
    if (previous.exited) {
        // An absent reason compares unequal to "update" and so means a clean exit.
        return previous.reason == "update" ? BootKind::Replaced : BootKind::CleanExit;
    }
    // The run last beat before the machine came up, so it cannot have outlived that boot. A
    // heartbeat in the very second of the boot does not count as older.
    if (previous.last < boot_time) return BootKind::MachineRestart;
    // A recent heartbeat alone says nothing of who ended the run: a kill looks the same.
    if (handover_ended_run(previous, handover_ms)) return BootKind::Replaced;
    return BootKind::Crashed;
}

// With started=100, last=400 and now=460 the text says started 360s ago, last heartbeat 60s before
// this start, survived 300s. Each difference stops at 0 if the clock was set back.
std::string boot_verdict_text(const std::optional<RunState>& previous, std::uint64_t now,
                              std::uint64_t boot_time, std::optional<std::uint64_t> handover_ms) {
    if (!previous) return std::string(FIRST_RUN_VERDICT);
    const std::uint64_t ago = saturating_sub(now, previous->started);
    const std::uint64_t gap = saturating_sub(now, previous->last);
    const std::uint64_t ran = saturating_sub(previous->last, previous->started);
    const BootKind kind = classify_previous_run(*previous, boot_time, handover_ms);
    if (kind == BootKind::CleanExit) {
        return fmt::format("run journal: previous run started {}s ago, ran {}s, exited cleanly",
                           ago, ran);
    }
    return fmt::format(
        "run journal: previous run DID NOT EXIT CLEANLY — {}; started {}s ago, last heartbeat "
        "{}s before this start, survived {}s",
        kind_phrase(kind), ago, gap, ran);
}

// Reads what write_last_boot produces: a "kind=" line, then the verdict. A first line that names
// no known kind is taken as part of the verdict, and the whole text is returned without a kind.
std::optional<LastBoot> parse_last_boot(std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    if (trimmed.empty()) return std::nullopt;
    const std::size_t newline = trimmed.find('\n');
    const std::string_view first = trim_unicode(trimmed.substr(0, newline));
    if (first.size() > 4 && first.starts_with("kind=")) {
        if (auto kind = parse_boot_kind(first.substr(5))) {
            // A known kind with no verdict after it is treated as no record at all.
            if (newline == std::string_view::npos) return std::nullopt;
            const std::string_view verdict = trim_unicode(trimmed.substr(newline + 1));
            if (verdict.empty()) return std::nullopt;
            return LastBoot{kind, std::string(verdict)};
        }
    }
    return LastBoot{std::nullopt, std::string(trimmed)};
}

// The fresh run state is stored last, so a start that dies before that point leaves the previous
// run's state for the next start to judge. The lock is held throughout, which keeps a heartbeat
// from slipping in between the read and that write.
BootOutcome run_journal_boot(const fs::path& data_dir, const JournalClock& clock,
                             const fs::path& release_marker,
                             std::optional<std::uint64_t> handover_ms) {
    std::lock_guard lock(g_run_state_mutex);
    BootOutcome outcome;
    auto text = read_utf8_file(run_state_path(data_dir));
    const std::uint64_t now = clock_now(clock);
    const std::uint64_t booted = boot_time(clock);
    if (!text) {
        outcome.kind = BootKind::FirstRun;
        outcome.verdict = boot_verdict_text(std::nullopt, now, booted);
    } else if (auto previous = parse_run_state(*text)) {
        outcome.kind = classify_previous_run(*previous, booted, handover_ms);
        outcome.verdict = boot_verdict_text(previous, now, booted, handover_ms);
        // Moved only now because the kind and the verdict above still need it. In the other two
        // branches outcome.previous stays empty, and the history record then has no uptime or gap.
        outcome.previous = std::move(previous);
    } else {
        outcome.kind = BootKind::Crashed;
        outcome.verdict = std::string(UNREADABLE_VERDICT);
    }
    (void)write_last_boot(data_dir, outcome.kind, outcome.verdict);
    append_boot_history(data_dir, outcome.kind, outcome.verdict, outcome.previous, now,
                        release_marker);
    (void)store_run_state_locked(data_dir, RunState{now, now, false, std::nullopt});
    return outcome;
}

// None covers both a file that cannot be read and one that parse_run_state rejects.
std::optional<RunState> read_run_state(const fs::path& data_dir) {
    auto text = read_utf8_file(run_state_path(data_dir));
    if (!text) return std::nullopt;
    return parse_run_state(*text);
}

Result<void> write_run_state(const fs::path& data_dir, const RunState& state) {
    std::lock_guard lock(g_run_state_mutex);
    return store_run_state_locked(data_dir, state);
}

// Writes the whole state afresh with `exited` off and no reason. A beat after mark_clean_exit
// would wipe out the mark, so the heartbeat has to stop first.
void run_state_heartbeat(const fs::path& data_dir, std::uint64_t started,
                         const JournalClock& clock) {
    (void)write_run_state(data_dir, RunState{started, clock_now(clock), false, std::nullopt});
}

// True means this call set the mark; false means there was no run on record or it was marked
// already.
Result<bool> mark_clean_exit(const fs::path& data_dir, std::string_view reason,
                             const JournalClock& clock) {
    std::lock_guard lock(g_run_state_mutex);
    const fs::path path = run_state_path(data_dir);
    auto text = read_utf8_file(path);
    if (!text) {
        // A file that is not there is no run on record; one that is there, or whose folder is
        // no folder, could not be read, and the answer must not pass for "marked already".
        std::error_code ec;
        // The error_code form does not throw. A folder whose status cannot be determined has
        // neither of the two types accepted below, so it is reported as a failure.
        const auto folder = fs::status(path.parent_path(), ec).type();
        if (text.error().kind == ErrorKind::NotFound &&
            (folder == fs::file_type::directory || folder == fs::file_type::not_found))
            return false;
        return fail(text.error().with_text(
            fmt::format("cannot read {}: {}", path.string(), text.error().text())));
    }
    auto state = parse_run_state(*text);
    if (!state) return fail(fmt::format("{} holds no run state", path.string()));
    // The first mark stands: after "update", a later call with another reason changes nothing, and
    // the next start still sees a replacement.
    if (state->exited) return false;
    state->exited = true;
    const std::string_view trimmed = trim_unicode(reason);
    state->reason = trimmed.empty() ? std::nullopt : std::optional<std::string>(trimmed);
    // Moves `last` to the moment of exit, so the run length in the next verdict reaches up to it
    // and not just to the last heartbeat.
    state->last = clock_now(clock);
    auto written = store_run_state_locked(data_dir, *state);
    if (!written) return fail(written.error());
    return true;
}

// Replaces the previous verdict in the layout parse_last_boot expects. A blank verdict would read
// back as none.
Result<void> write_last_boot(const fs::path& data_dir, BootKind kind, std::string_view verdict) {
    std::error_code ec;
    fs::create_directories(last_boot_path(data_dir).parent_path(), ec);
    auto file = platform::File::create_truncate(last_boot_path(data_dir));
    if (!file) return fail(file.error());
    return file->write_all(
        fmt::format("kind={}\n{}\n", boot_kind_word(kind), trim_unicode(verdict)));
}

std::optional<LastBoot> read_last_boot(const fs::path& data_dir) {
    auto text = read_utf8_file(last_boot_path(data_dir));
    if (!text) return std::nullopt;
    return parse_last_boot(*text);
}

}  // namespace tarnwick
