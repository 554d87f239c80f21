// The completion wait and the small output helpers it shares with the background jobs.
#include "plugins/terminal/tools/completion.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "files/text_file.h"
#include "tools/terminal/shell_integration.h"

namespace tarnwick::terminal {

namespace {

using Clock = std::chrono::steady_clock;

bool is_continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The largest character boundary at or below `i`.
std::size_t floor_boundary(std::string_view s, std::size_t i) {
    if (i >= s.size()) return s.size();
    while (i > 0 && is_continuation(s[i])) --i;
    return i;
}

// The smallest character boundary at or above `i`.
std::size_t ceil_boundary(std::string_view s, std::size_t i) {
    while (i < s.size() && is_continuation(s[i])) ++i;
    return std::min(i, s.size());
}

// Where the text taken from `pending` ends when all but the last `keep` bytes go: moved back
// to the start of a character split there, so that each piece decodes whole. It looks back
// at most three bytes (a character's longest tail), so stray continuation bytes cannot hold
// text back for good.
std::size_t pending_cut(std::string_view pending, std::size_t keep) {
    std::size_t cut = pending.size() - keep;
    for (int back = 0; back < 3 && cut > 0 && is_continuation(pending[cut]); ++back) --cut;
    return is_continuation(pending[cut]) ? pending.size() - keep : cut;
}

// Most text gathered before it joins the capped text: the cap drops the oldest text by
// moving the rest of it, which is paid once per this many bytes instead of once per read.
// Below the cap, so one push of what was gathered keeps just what pushes of its pieces keep.
constexpr std::size_t TEXT_GATHER_BYTES = CAPTURE_TEXT_CAP / 4;

// The captured text, with what was gathered since its last push.
struct CapturedText {
    std::string gathered;

    // Appends a piece of text, as push_capped_text onto the outcome's text would.
    void push(std::string piece, WaitOutcome& out) {
        if (gathered.size() + piece.size() > TEXT_GATHER_BYTES) flush(out);
        if (piece.size() > TEXT_GATHER_BYTES)
            push_capped_text(out.text, out.truncated, piece);
        else if (gathered.empty())
            gathered = std::move(piece);
        else
            gathered += piece;
    }

    void flush(WaitOutcome& out) {
        if (gathered.empty()) return;
        push_capped_text(out.text, out.truncated, gathered);
        gathered.clear();
    }
};

// The bytes of `pending` before `count` become text.
void move_pending(std::string& pending, std::size_t count, CapturedText& text, WaitOutcome& out) {
    text.push(utf8_lossy(std::string_view(pending).substr(0, count)), out);
    pending.erase(0, count);
}

// What a wait has taken in of the session's output: the text, the bytes held back so that a
// marker split over two reads is found whole, and the end markers seen.
class Capture {
  public:
    Capture(const WaitRequest& request, OutputStore& output) : request_(request), output_(output) {
        out_.cursor = request.cursor;
    }

    // Takes in what the session printed since the last look: end markers are noted and the
    // text before the held-back bytes moves out of them. Whether anything was new.
    bool take_fresh(Clock::time_point now) {
        const std::string fresh =
            read_output_since(output_, request_.session_id, out_.cursor, &out_.truncated);
        if (fresh.empty()) return false;
        out_.cursor += fresh.size();
        pending_ += fresh;
        if (request_.marker_mode) {
            while (auto marker = find_exec_end_marker(pending_, request_.nonce)) {
                move_pending(pending_, marker->end, text_, out_);
                out_.exit_code = marker->exit_status;
                marker_at_ = now;
            }
            // Everything held back lies after the last end marker, and the marker is shorter
            // than what is held back, so a prompt completed since is seen here.
            if (marker_at_ && has_osc633_marker(pending_, 'B')) prompt_complete_ = true;
        } else {
            while (auto marker = scan_osc133_done(pending_)) {
                move_pending(pending_, marker->start, text_, out_);
                pending_.erase(0, marker->end - marker->start);
                out_.exit_code = marker->code;
                marker_at_ = now;
                set_prompt_ready(output_, request_.session_id);
            }
            // A shell that marks its prompts the OSC 133 way ends the grace the same way.
            if (marker_at_ && has_osc_marker(pending_, "133", 'B')) prompt_complete_ = true;
        }
        if (pending_.size() > PENDING_KEEP_BYTES)
            move_pending(pending_, pending_cut(pending_, PENDING_KEEP_BYTES), text_, out_);
        return true;
    }

    // When the last end marker was found, if one was.
    const std::optional<Clock::time_point>& marker_at() const { return marker_at_; }
    // Marker mode: the shell has drawn its next prompt after the last end marker.
    bool prompt_complete() const { return prompt_complete_; }
    const std::uint64_t& cursor() const { return out_.cursor; }

    WaitOutcome finish(std::string reason, bool timed_out = false) {
        out_.wait_reason = std::move(reason);
        out_.timed_out = timed_out;
        move_pending(pending_, pending_.size(), text_, out_);
        text_.flush(out_);
        return std::move(out_);
    }

  private:
    const WaitRequest& request_;
    OutputStore& output_;
    WaitOutcome out_;
    CapturedText text_;
    std::string pending_;
    std::optional<Clock::time_point> marker_at_;
    bool prompt_complete_ = false;
};

}  // namespace

void interrupt_session(const SessionManager& sessions, std::string_view session_id) {
    if (auto backend = sessions.session_backend(session_id, false)) (*backend)->interrupt();
}

void set_prompt_ready(OutputStore& output, std::string_view session_id) {
    std::lock_guard lock(output.mutex);
    if (auto it = output.state.live.find(session_id); it != output.state.live.end())
        it->second.prompt_ready = true;
}

WaitClock real_wait_clock() {
    return WaitClock{
        .now = [] { return Clock::now(); },
        .sleep = [](std::chrono::milliseconds d) -> boost::asio::awaitable<void> {
            boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, d);
            co_await timer.async_wait(boost::asio::use_awaitable);
        },
        .sleep_or_output = [](OutputWatch& watch, std::uint64_t offset,
                              std::chrono::milliseconds d) { return watch.sleep(offset, d); },
    };
}

boost::asio::awaitable<void> sleep_or_output(const WaitClock& clock, OutputWatch& watch,
                                             std::uint64_t offset,
                                             std::chrono::milliseconds limit) {
    if (clock.sleep_or_output)
        co_await clock.sleep_or_output(watch, offset, limit);
    else
        co_await clock.sleep(limit);
}

std::string read_output_since(OutputStore& output, std::string_view session_id,
                              std::uint64_t& cursor, bool* gap) {
    std::lock_guard lock(output.mutex);
    const OutputBuffer* found = output.state.find_buffer(session_id);
    if (!found) return {};
    const OutputBuffer& buffer = *found;
    if (cursor < buffer.mem_start) {
        cursor = buffer.mem_start;
        if (gap) *gap = true;
    }
    if (cursor >= buffer.end()) return {};
    return buffer.bytes.substr(static_cast<std::size_t>(cursor - buffer.mem_start));
}

std::optional<Osc133Done> scan_osc133_done(std::string_view b) {
    constexpr std::string_view PREFIX = "\x1b]133;D;";
    // Only an ESC can start a marker: the search jumps from one to the next.
    for (std::size_t i = b.find('\x1b');
         i != std::string_view::npos && i + PREFIX.size() <= b.size(); i = b.find('\x1b', i + 1)) {
        if (b.substr(i, PREFIX.size()) != PREFIX) continue;
        std::size_t j = i + PREFIX.size();
        std::int64_t code = 0;
        bool fits = true;
        while (j < b.size() && b[j] >= '0' && b[j] <= '9') {
            code = code * 10 + (b[j] - '0');
            if (code > INT32_MAX) fits = false, code = INT32_MAX;
            ++j;
        }
        if (j == i + PREFIX.size() || !fits || j >= b.size() || b[j] != '\a') continue;
        return Osc133Done{i, j + 1, static_cast<std::int32_t>(code)};
    }
    return std::nullopt;
}

void push_capped_text(std::string& text, bool& truncated, std::string_view piece) {
    if (piece.size() > CAPTURE_TEXT_CAP) {
        truncated = true;
        const std::size_t keep = floor_boundary(piece, CAPTURE_TEXT_CAP);
        piece = piece.substr(ceil_boundary(piece, piece.size() - keep));
    }
    if (text.size() + piece.size() > CAPTURE_TEXT_CAP) {
        truncated = true;
        const std::size_t excess = text.size() + piece.size() - CAPTURE_TEXT_CAP;
        text.erase(0, floor_boundary(text, std::min(excess, text.size())));
    }
    text.append(piece);
}

boost::asio::awaitable<WaitOutcome> wait_for_completion(SessionManager sessions,
                                                        SharedOutput output, WaitRequest request,
                                                        WaitClock clock) {
    Capture capture(request, *output);
    std::optional<Clock::time_point> quiet_since;
    std::optional<Clock::time_point> idle_deadline;
    unsigned polls = 0;
    OutputWatch watch(output, request.session_id, co_await boost::asio::this_coro::executor);

    for (;;) {
        co_await sleep_or_output(clock, watch, capture.cursor(), COMPLETION_POLL_INTERVAL);
        if (++polls % TOUCH_EVERY_POLLS == 0) (void)sessions.touch_session(request.session_id);
        const auto now = clock.now();

        if (!sessions.has_session(request.session_id)) {
            // Its last output may have come since the last look; it is in the history now.
            capture.take_fresh(now);
            co_return capture.finish("closed");
        }

        const auto& marker_at = capture.marker_at();
        if (capture.take_fresh(now)) {
            quiet_since.reset();
            // The command's output ended at the marker and the prompt after it is whole:
            // nothing the grace waits for is still to come.
            if (capture.prompt_complete()) co_return capture.finish("marker");
            if (marker_at && now - *marker_at >= MARKER_GRACE) co_return capture.finish("marker");
        } else {
            if (!quiet_since) quiet_since = now;
            if (marker_at) {
                if (now - *marker_at >= MARKER_GRACE) co_return capture.finish("marker");
            } else if (!request.marker_mode && now - *quiet_since >= request.quiet) {
                if (!idle_deadline) {
                    quiet_since = now;
                    idle_deadline = now + request.idle_window;
                } else if (now >= *idle_deadline) {
                    co_return capture.finish("idle");
                }
            }
        }

        if (now >= request.deadline) {
            // The command has ended; only the grace for its prompt was cut short.
            if (marker_at) co_return capture.finish("marker");
            interrupt_session(sessions, request.session_id);
            co_return capture.finish("timeout", true);
        }
    }
}

WaitOutcome typing_cut_outcome(OutputStore& output, const WaitRequest& request) {
    Capture capture(request, output);
    capture.take_fresh(Clock::now());
    WaitOutcome out = capture.finish("timeout", true);
    out.exit_code.reset();
    return out;
}

}  // namespace tarnwick::terminal
