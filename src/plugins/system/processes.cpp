// The process list and the process kill.
#include "plugins/system/processes.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "files/text_file.h"
#include "platform/agent_process.h"
#include "platform/process_control.h"
#include "platform/process_info.h"
#include "platform/system_program.h"
#include "plugins/results.h"
#include "plugins/system/spawn.h"
#include "text/text.h"

namespace tarnwick::system_tools {

namespace {

using nlohmann::json;

// A listing program that hangs is given up after this long.
constexpr std::chrono::seconds LISTING_TIMEOUT{60};

// One listed process in the shape both parsers produce, so that filtering, sorting and the JSON
// output need not know which program ran. A pid or memory figure that cannot be read stays in the
// row as 0 and does not drop it.
struct ProcessRow {
    std::uint64_t pid = 0;
    std::string name;
    std::uint64_t mem_kb = 0;
};

// Tested by hand for these six ASCII characters, so the result does not depend on the C locale and
// a byte of a multi-byte UTF-8 character never counts as a blank.
bool is_ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r' || c == '\n';
}

// Keeps empty pieces, so column positions stay fixed: "a,,b" gives "a", "" and "b", and an empty
// text gives one empty piece. The pieces are views into `text` and must not outlive it.
std::vector<std::string_view> split_at(std::string_view text, char separator) {
    std::vector<std::string_view> pieces;
    for (;;) {
        const auto at = text.find(separator);
        // When no separator is left, `at` is npos and substr takes the whole rest, so the last
        // piece is stored before the return.
        pieces.push_back(text.substr(0, at));
        if (at == std::string_view::npos) return pieces;
        text.remove_prefix(at + 1);
    }
}

// Unlike split_at, a run of blanks counts as one separator and no empty word comes out. The words
// point into `text`; ps_row relies on that to work out their offsets.
std::vector<std::string_view> words_of(std::string_view text) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_ascii_space(text[i])) ++i;
        const std::size_t start = i;
        while (i < text.size() && !is_ascii_space(text[i])) ++i;
        if (i > start) words.push_back(text.substr(start, i - start));
    }
    return words;
}

std::string_view strip_quotes(std::string_view piece) {
    while (!piece.empty() && piece.front() == '"') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == '"') piece.remove_suffix(1);
    return piece;
}

// The memory column of a tasklist row, from piece 5 on: a grouped figure ("12,345 K" arrives
// cut into "12" and "345 K"), read as its digits up to the unit letter.
std::uint64_t tasklist_memory(const std::vector<std::string_view>& pieces) {
    std::string digits;
    for (std::size_t i = 4; i < pieces.size(); ++i) {
        for (char c : strip_quotes(pieces[i])) {
            // The letter ends the figure: for the pieces "12" and "345 K" the digits have grown to
            // "12345" when the K is met. A column such as "N/A" stops at its first letter with no
            // digits and yields 0.
            if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return parse_u64_or_zero(digits);
            if (c >= '0' && c <= '9') digits += c;
        }
    }
    return parse_u64_or_zero(digits);
}

std::optional<ProcessRow> tasklist_row(std::string_view line) {
    auto pieces = split_at(line, ',');
    // With fewer than five pieces the memory column is absent, so the line is no process row. The
    // test also covers the reads of pieces[0] and pieces[1] below.
    if (pieces.size() < 5) return std::nullopt;
    return ProcessRow{parse_u64_or_zero(strip_quotes(pieces[1])),
                      std::string(strip_quotes(pieces[0])), tasklist_memory(pieces)};
}

// A ps row: the pid first, the memory figure last, the command name between them (it may
// hold blanks).
std::optional<ProcessRow> ps_row(std::string_view line) {
    const auto words = words_of(line);
    // The heading that ps prints first is dropped by its "PID". Three words are the least a row
    // can have; then words[1] and words[size - 2] are the same word, the whole name.
    if (words.size() < 3 || words.front() == "PID") return std::nullopt;
    // The name is cut from the line by offsets, not joined from words, so its inner blanks survive
    // as written. For "42 my prog 1024" it runs from 3 to 10, which is "my prog".
    const auto name_start = static_cast<std::size_t>(words[1].data() - line.data());
    const auto name_end = static_cast<std::size_t>(words[words.size() - 2].data() - line.data()) +
                          words[words.size() - 2].size();
    return ProcessRow{parse_u64_or_zero(words.front()),
                      std::string(line.substr(name_start, name_end - name_start)),
                      parse_u64_or_zero(words.back())};
}

// Runs the system's program `name`; an error when it has none that may start, as when it
// cannot be started.
Result<platform::CapturedRun> run_listing(std::string_view name, std::vector<std::string> args) {
    auto options = platform::system_program_options(name);
    if (!options) return fail(options.error());
    options->args = std::move(args);
    options->stdout_mode = platform::StdioMode::Pipe;
    options->stderr_mode = platform::StdioMode::Pipe;
    return platform::run_capture(std::move(*options), LISTING_TIMEOUT);
}

// A listing that timed out did start, so it does not count here. Callers use this to tell a
// program that is absent or refused from one that ran and went wrong.
bool could_not_start(const Result<platform::CapturedRun>& run) {
    return !run && run.error().kind != ErrorKind::TimedOut;
}

// How a kill by name ended.
struct NameKill {
    // Starts as NoMatch, which is what kill_by_signals returns untouched when it neither signalled
    // nor was refused any process.
    enum class Outcome { Killed, NoMatch, Refused, Failed } outcome = Outcome::NoMatch;
    /// The kill's error (Refused, Failed).
    Error error;
    /// What was killed: the pids where the platform reports them, else the name.
    json killed = json::array();
};

// Whether `name` is the agent's own image name, as taskkill compares names (in any case).
bool is_own_image(const std::string& name) {
    const auto exe = platform::executable_path();
    return exe && to_lower_unicode(exe->filename().string()) == to_lower_unicode(name);
}

NameKill kill_by_taskkill(const std::string& name) {
    NameKill result;
    // taskkill would end the agent along with the others of its image; the refusal has the
    // words of the agent's pid's.
    if (is_own_image(name)) {
        result.outcome = NameKill::Outcome::Refused;
        result.error =
            Error(fmt::format("kill {}: that is the agent itself", platform::current_process_id()),
                  ErrorKind::PermissionDenied);
        return result;
    }
    // The kill is tried first and the processes are listed only after it fails, because the
    // failure alone does not say whether a process of that name exists.
    auto killed = run_hidden_system_program("taskkill", taskkill_name_args(name, true));
    if (killed) {
        result.outcome = NameKill::Outcome::Killed;
        result.killed.push_back(json{{"name", name}});
        return result;
    }
    // Kept before the listing runs, so a Failed or Refused answer carries the reason of the kill
    // and not that of the listing.
    result.error = killed.error();
    auto listing = run_listing("tasklist", tasklist_filter_args(name));
    if (could_not_start(listing)) {
        result.outcome = NameKill::Outcome::Failed;
    } else if (listing && parse_tasklist_csv(utf8_lossy(listing->output), name)) {
        result.outcome = NameKill::Outcome::Refused;
    } else {
        result.outcome = NameKill::Outcome::NoMatch;
    }
    return result;
}

// "kill 1, 7: why; kill 9: why else": the refused pids by reason, reasons in order of first
// appearance.
std::string refusal_text(const std::vector<platform::NameKillRefusal>& refused) {
    // A vector searched in order, not a map, because a map would sort the reasons. The keys are
    // views into `refused`, which outlives this function's use of them.
    std::vector<std::pair<std::string_view, std::vector<std::uint32_t>>> by_reason;
    for (const auto& r : refused) {
        auto it = std::find_if(by_reason.begin(), by_reason.end(),
                               [&](const auto& group) { return group.first == r.reason; });
        // The insertion may move the groups in memory, so `it` is taken anew from its return value
        // before the pid is added.
        if (it == by_reason.end()) it = by_reason.insert(by_reason.end(), {r.reason, {}});
        it->second.push_back(r.pid);
    }
    std::vector<std::string> parts;
    for (const auto& [reason, pids] : by_reason)
        parts.push_back(fmt::format("kill {}: {}", fmt::join(pids, ", "), reason));
    return fmt::format("{}", fmt::join(parts, "; "));
}

NameKill kill_by_signals(const std::string& name) {
    NameKill result;
    auto report = platform::signal_processes_named(name, true);
    if (!report) {
        result.outcome = NameKill::Outcome::Failed;
        result.error = report.error();
        return result;
    }
    for (auto pid : report->signalled) result.killed.push_back(json{{"pid", pid}});
    // One refusal makes the whole outcome Refused even when other processes were signalled. Those
    // pids are already in `killed`, and process_kill passes them on beside the error.
    if (!report->refused.empty()) {
        result.outcome = NameKill::Outcome::Refused;
        result.error = Error(refusal_text(report->refused), ErrorKind::PermissionDenied);
    } else if (!report->signalled.empty()) {
        result.outcome = NameKill::Outcome::Killed;
    }
    return result;
}

// A failure answer that still lists what was killed before it: a kill that happened is never
// reported as not done.
json failure(std::string text, const json& killed) {
    json value = tool_error_owned(std::move(text));
    if (!killed.empty()) value["killed"] = killed;
    return value;
}

}  // namespace

// Anything but digits after the optional "+" makes the whole text 0, so "12a", "-1" and a lone "+"
// all give 0, and a caller cannot tell these from a real 0.
std::uint64_t parse_u64_or_zero(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    constexpr auto MAX = std::numeric_limits<std::uint64_t>::max();
    for (char c : text) {
        if (c < '0' || c > '9') return 0;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Checks before multiplying, as unsigned arithmetic would wrap silently. The maximum ends
        // in 615: with 1844674407370955161 read so far, a final 5 still fits, while a final 6
        // lowers the bound to 1844674407370955160 and gives 0.
        if (value > (MAX - digit) / 10) return 0;
        value = value * 10 + digit;
    }
    return value;
}

json parse_process_rows(std::string_view listing, std::string_view filter) {
    // The lines are views into this string, so it has to live until the rows are built; the rows
    // then own copies of their names.
    const std::string text = utf8_lossy(listing);
    std::vector<ProcessRow> rows;
    for (std::string_view raw : split_lines(text)) {
        const std::string_view line = trim_unicode(raw);
        if (line.empty()) continue;
        // The format is chosen line by line: a CSV row of tasklist opens with a quote, and other
        // lines are read as ps rows. Lines that neither parser accepts are skipped without an
        // error.
        auto row = line.front() == '"' ? tasklist_row(line) : ps_row(line);
        if (!row) continue;
        if (!filter.empty() && to_lower_unicode(row->name).find(filter) == std::string::npos)
            continue;
        rows.push_back(std::move(*row));
    }
    std::stable_sort(rows.begin(), rows.end(),
                     [](const ProcessRow& a, const ProcessRow& b) { return a.pid < b.pid; });
    json processes = json::array();
    for (auto& row : rows) {
        json entry = json::object();
        entry["pid"] = row.pid;
        entry["name"] = std::move(row.name);
        entry["mem_kb"] = row.mem_kb;
        processes.push_back(std::move(entry));
    }
    return processes;
}

ToolOutcome process_list(const json& args) {
    // Lower-cased here because parse_process_rows lowers only the names in the rows; a filter with
    // capitals would match nothing there.
    const std::string filter = to_lower_unicode(str_arg(args, "name").value_or(""));
    auto run = run_listing("tasklist", {"/FO", "CSV", "/NH"});
    // Only a failed start leads on to ps. A tasklist that timed out or exited with an error is
    // reported below and not retried with the other program.
    if (could_not_start(run)) {
        run = run_listing("ps", {"-eo", "pid,comm,rss"});
        if (could_not_start(run))
            return tool_error_owned(fmt::format("spawn: {}", run.error().message));
    }
    if (!run || run->exit_code != 0) return tool_error("process listing failed (no tasklist/ps)");
    json processes = parse_process_rows(run->output, filter);
    json result = json::object();
    result["ok"] = true;
    result["count"] = processes.size();
    result["processes"] = std::move(processes);
    return result;
}

json process_kill(const json& args, platform::TreeKill road) {
    const auto pid = non_negative_int_arg(args, "pid");
    auto name = str_arg(args, "name");
    // An empty name counts as not given, so a call with only an empty name gets the "provide pid
    // or name" error.
    if (name && name->empty()) name.reset();
    if (!pid && !name) return tool_error("provide pid or name");
    // Tested before the kill by pid, so a call with a bad name is turned down whole and not after
    // half of it was carried out.
    if (name && name->find_first_of("*?") != std::string::npos)
        return tool_error_owned(fmt::format(
            "refusing name {}: \"*\" and \"?\" are wildcards; give an exact image name", *name));

    json killed = json::array();
    if (pid) {
        // Without this bound the cast below would cut the number to 32 bits and aim at another
        // process: 4294967338 would become 42.
        if (*pid > std::numeric_limits<std::uint32_t>::max())
            return tool_error_owned(
                fmt::format("kill {} failed: pid does not fit a process id", *pid));
        auto tree = kill_process_tree(static_cast<std::uint32_t>(*pid), true);
        if (!tree)
            return tool_error_owned(fmt::format("kill {} failed: {}", *pid, tree.error().message));
        killed.push_back(json{{"pid", *pid}});
    }
    if (name) {
        NameKill by_name =
            road == platform::TreeKill::Taskkill ? kill_by_taskkill(*name) : kill_by_signals(*name);
        for (auto& entry : by_name.killed) killed.push_back(std::move(entry));
        switch (by_name.outcome) {
            case NameKill::Outcome::Killed:
            // No match is not yet an error: if the pid part killed something, the call still
            // succeeds and lists just that.
            case NameKill::Outcome::NoMatch:
                break;
            case NameKill::Outcome::Refused:
                return failure(
                    fmt::format("kill by name matched {} but the kill was REFUSED{}: {}",
                                fmt::format("name={}", *name), "", by_name.error.message),
                    killed);
            case NameKill::Outcome::Failed:
                if (by_name.error.kind == ErrorKind::NotFound)
                    return failure(fmt::format("cannot kill by name on this device: neither "
                                               "taskkill nor pgrep is available ({})",
                                               by_name.error.message),
                                   killed);
                return failure(fmt::format("kill by name failed: {}", by_name.error.message),
                               killed);
        }
    }
    // Reached with an empty list only when a name was given without a pid, since a successful kill
    // by pid has already added its entry.
    if (killed.empty())
        return tool_error_owned(
            fmt::format("no process matched {}{}", "", fmt::format("name={}", name.value_or(""))));
    json result = json::object();
    result["ok"] = true;
    result["killed"] = std::move(killed);
    return result;
}

}  // namespace tarnwick::system_tools
