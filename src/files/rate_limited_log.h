// Log lines that any account can cause as often as it likes (refusals of connections and
// requests that proved nothing): each kind is written as it is a few times a window, and past
// that only counted, with one summary line a window saying how many more there were. So a
// flood writes a bounded number of bytes a minute and never pushes the owner's lines out of a
// log, while its first lines and its size stay on record. A summary is written when its window
// ends (the process's log has a thread for that), or before the next line of its kind after
// that, and every count left is written at stop. The lines a stop writes (what it cut short)
// never go through it: they are bounded by what runs when the stop comes, and always said.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwick {

/// Lines of one kind written as they are in one window; the rest are counted.
inline constexpr std::size_t RATE_LIMITED_LINES = 20;
/// The window of those lines, and of one summary line per kind.
inline constexpr std::chrono::seconds RATE_LIMIT_WINDOW{60};

class RateLimitedLog {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    /// Writes the summary of a window of one kind: `more` lines were counted, not written.
    using Summary = std::function<void(std::uint64_t more)>;

    explicit RateLimitedLog(Clock clock = std::chrono::steady_clock::now,
                            std::size_t lines = RATE_LIMITED_LINES,
                            std::chrono::steady_clock::duration window = RATE_LIMIT_WINDOW);
    RateLimitedLog(const RateLimitedLog&) = delete;
    RateLimitedLog& operator=(const RateLimitedLog&) = delete;

    /// Whether a line of `kind` is to be written now: true for the first lines of the kind's
    /// window, false (the line counted) past them. A window of the kind that has ended has its
    /// summary written first. `make_summary` is called only when this line opens a window: it
    /// gives what writes that window's summary.
    bool admit(std::string_view kind, const std::function<Summary()>& make_summary);

    /// Writes the summaries of the windows that have ended and forgets those windows.
    void poll();
    /// Writes the summary of every count now, whether its window has ended or not (at stop).
    void flush();
    /// Whether any count waits for its summary.
    bool counting() const;
    /// Calls `wake` (outside the log's lock) whenever a window starts counting, so that a
    /// thread can write its summary when it ends.
    void when_counting(std::function<void()> wake);

  private:
    struct Window {
        std::chrono::steady_clock::time_point start;
        std::size_t written = 0;
        std::uint64_t counted = 0;
        Summary summary;
    };
    using Due = std::vector<std::pair<Summary, std::uint64_t>>;
    void take_ended(Due& due, std::chrono::steady_clock::time_point now, bool all);

    const Clock clock_;
    const std::size_t lines_;
    const std::chrono::steady_clock::duration window_;
    mutable std::mutex mutex_;
    std::map<std::string, Window, std::less<>> windows_;
    std::size_t counting_ = 0;
    std::function<void()> wake_;
};

/// The process's log of refusals, for access.log and agent.log alike (kinds name their log):
/// real time, and a thread that writes each summary as its window ends.
RateLimitedLog& refusal_log();

/// Writes every count of refusal_log() now: called at stop, before the logs are last flushed.
void flush_refusal_log();

/// Whether a warning of `kind` by the logger of `component` (logging.h) is to be written now,
/// through refusal_log(); the count of those that are not goes to the same logger as one
/// warning a minute.
bool refusal_warning_due(std::string_view component, std::string_view kind);

}  // namespace tarnwick
