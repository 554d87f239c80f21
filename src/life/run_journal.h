// life/: the agent's own run as every other part sees it: its version, the run journal (this
// header) and the boot history, the vitals sampler, the panic report, and the test hooks. It
// includes files/, text/, platform/ and command-core/.
//
// The run journal: logs/run-state.txt holds the current run's start and last sign of life
// (rewritten by a heartbeat and by the clean-exit mark); at every start the previous run's
// state is classified into a verdict, written to logs/last-boot.txt and the boot history,
// and the new run's state begins. Journal writes never fail start-up or their callers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "command-core/result.h"
#include "files/filelog.h"
#include "platform/uptime.h"

namespace tarnwick {

/// File names of the journal inside the data directory's logs folder.
inline constexpr std::string_view RUN_STATE_FILE = "run-state.txt";
inline constexpr std::string_view LAST_BOOT_FILE = "last-boot.txt";

/// A hand-over to the update's swap script ended the run it was made in when it came at most
/// this many seconds before that run's last sign of life: the script stops the agent within
/// seconds, and a heartbeat may still come between the two. An earlier one is a swap that
/// did not go ahead, after which the run went on.
inline constexpr std::uint64_t HANDOVER_END_WINDOW_SECS = 61;

/// The state of one run as kept in run-state.txt.
struct RunState {
    /// Unix seconds when the run began.
    std::uint64_t started = 0;
    /// Unix seconds of the last sign of life (boot write, heartbeat or exit mark).
    std::uint64_t last = 0;
    /// Set only by the exit mark.
    bool exited = false;
    std::optional<std::string> reason;

    bool operator==(const RunState&) const = default;
};

/// The verdict on the previous run.
enum class BootKind { FirstRun, CleanExit, Replaced, MachineRestart, Crashed };

/// The word written to the journal's files for `kind` ("first-run", "clean-exit", ...).
std::string_view boot_kind_word(BootKind kind);

/// The kind named by `text` once trimmed, or none.
std::optional<BootKind> parse_boot_kind(std::string_view text);

/// What last-boot.txt says: the kind (none for a file in another form) and the verdict.
struct LastBoot {
    std::optional<BootKind> kind;
    std::string verdict;

    bool operator==(const LastBoot&) const = default;
};

/// The time sources of the journal, injectable so that tests can move the clock and pretend
/// the machine restarted.
struct JournalClock {
    /// Unix time in seconds; negative before 1970.
    UnixClock unix_seconds = system_unix_seconds;
    /// Milliseconds since the system started.
    std::function<Result<std::uint64_t>()> uptime_ms = platform::system_uptime_ms;
};

/// What run_journal_boot found and decided.
struct BootOutcome {
    /// The previous run's state when one was read.
    std::optional<RunState> previous;
    BootKind kind = BootKind::FirstRun;
    /// The verdict text (also written to last-boot.txt and the boot history).
    std::string verdict;
};

/// The journal's files in `data_dir`.
std::filesystem::path run_state_path(const std::filesystem::path& data_dir);
std::filesystem::path last_boot_path(const std::filesystem::path& data_dir);

/// The release marker the boot history names the installed release by: `.tarnwick-release`
/// in the install directory's etc folder.
std::filesystem::path release_marker_path();

/// The text form of a state: "started=<n>", "last=<n>" and "exited=1|0" lines, then a
/// "reason=<text>" line when a reason is present and not empty (line breaks inside it become
/// spaces so the reason cannot add lines of its own).
std::string run_state_text(const RunState& state);

/// Reads the text form; none when a line has no "=" or no valid `started` is present. A
/// missing or invalid `last` takes the value of `started`; for repeated keys the last line
/// decides.
std::optional<RunState> parse_run_state(std::string_view text);

/// Whether the update hand-over recorded at `handover_ms` (Unix milliseconds) ended the run
/// `previous`: it came after the run began, and at most HANDOVER_END_WINDOW_SECS before its
/// last sign of life.
bool handover_ended_run(const RunState& previous, std::optional<std::uint64_t> handover_ms);

/// The verdict on a previous run that began `started`, beat last at `last` and may have been
/// marked, on a machine that booted at `boot_time` (Unix seconds), where the last update
/// hand-over on record was made at `handover_ms` (Unix milliseconds; none when there is no
/// record). A run that stopped beating without an exit mark was replaced only when such a
/// hand-over ended it (handover_ended_run); otherwise it crashed or was killed.
BootKind classify_previous_run(const RunState& previous, std::uint64_t boot_time,
                               std::optional<std::uint64_t> handover_ms = std::nullopt);

/// The verdict sentence for a previous state seen at `now`, or for none (a first run).
std::string boot_verdict_text(const std::optional<RunState>& previous, std::uint64_t now,
                              std::uint64_t boot_time,
                              std::optional<std::uint64_t> handover_ms = std::nullopt);

/// Reads last-boot.txt's text form: "kind=<word>" and the verdict on the following lines, or
/// any other non-blank text as a verdict without a kind. None for blank text and for a kind
/// line without a verdict.
std::optional<LastBoot> parse_last_boot(std::string_view text);

/// Classifies the previous run (with `handover_ms`, the time of the last update hand-over on
/// record, as classify_previous_run takes it), writes last-boot.txt, appends the boot record
/// (naming the release from `release_marker`) and starts the new run's state. Called once at
/// start, before any other journal writer exists; write failures are ignored.
BootOutcome run_journal_boot(const std::filesystem::path& data_dir, const JournalClock& clock = {},
                             const std::filesystem::path& release_marker = release_marker_path(),
                             std::optional<std::uint64_t> handover_ms = std::nullopt);

/// The state in run-state.txt; none when the file is missing, not UTF-8 or not parseable.
std::optional<RunState> read_run_state(const std::filesystem::path& data_dir);

/// Replaces run-state.txt atomically (creating the logs folder first).
Result<void> write_run_state(const std::filesystem::path& data_dir, const RunState& state);

/// Records a sign of life: {started, last = now, not exited, no reason}. A heartbeat after
/// an exit mark clears the mark. A failed write is dropped; the next heartbeat tries again.
void run_state_heartbeat(const std::filesystem::path& data_dir, std::uint64_t started,
                         const JournalClock& clock = {});

/// Marks the current run as ended cleanly with the trimmed `reason` (none when blank). True
/// when it marked the run; false when there is no run-state.txt or the run is marked already
/// (the first mark wins); an error naming the file when it cannot be read ("cannot read
/// <path>: <reason>"), holds no run state, or the mark could not be written.
Result<bool> mark_clean_exit(const std::filesystem::path& data_dir, std::string_view reason,
                             const JournalClock& clock = {});

/// Writes last-boot.txt: "kind=<word>", a line feed, the trimmed verdict and a line feed.
Result<void> write_last_boot(const std::filesystem::path& data_dir, BootKind kind,
                             std::string_view verdict);

/// The content of last-boot.txt; none when it is missing, not UTF-8 or says nothing.
std::optional<LastBoot> read_last_boot(const std::filesystem::path& data_dir);

}  // namespace tarnwick
