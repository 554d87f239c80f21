// Running one tool call against its cancellation: the handler runs on a strand of its own
// under a panic guard and races the call's cancellation token. The handler's end decides the
// outcome when it is there by the time the race looks, also when the cancellation came with
// it; a cancellation alone cuts the handler off, which is told to stop through its coroutine's
// cancellation slot, unless the handler has begun a change (changing_handler): then the race
// waits for its end and answers what it did. The MCP dispatcher and the web API's direct tool
// route both call tools this way.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "async/cancellation.h"
#include "plugins/mod.h"

namespace tarnwick {

/// The call's token fired (or the awaiting coroutine was cancelled) before the handler ended.
struct ToolCallCancelled {
    /// The token fired for the agent's stop (CancellationToken::cancelled_by_stop).
    bool by_stop = false;
};
/// The handler threw; what it threw has been reported.
struct ToolCallPanicked {
    /// What was thrown: the exception's text, or "unknown exception".
    std::string description;
};
/// How a raced tool call ended.
using ToolCallRace = std::variant<ToolCallCancelled, ToolCallPanicked, ToolOutcome>;

/// The message of the Internal error that a call its client cancelled answers.
inline constexpr std::string_view TOOL_CALL_CANCELLED = "tool call cancelled by client";
/// The message of the Internal error that a call cut off by the agent's stop answers.
inline constexpr std::string_view TOOL_CALL_STOPPED = "tool call cut off: the agent is stopping";
/// The message of the Internal error that a call whose handler threw answers.
inline constexpr std::string_view TOOL_HANDLER_PANICKED = "tool handler panicked";

/// Calls `route`'s handler with `arguments` and `cancel`, and answers as soon as the handler
/// ends or `cancel` fires, without waiting for a handler that does not heed its stop request;
/// a handler that has ended by the time the race looks is answered, whatever else fired. Once
/// the handler has marked a change as begun on `cancel` (CancellationToken::begin_change),
/// `cancel` no longer ends the race: the handler's end does. A handler that throws ends the
/// race as panicked (reported with report_panic, unless it is the stop of a cancelled call).
/// Cancellation of the awaiting coroutine counts as `cancel`, and leaves a handler that has
/// begun a change running to its end.
boost::asio::awaitable<ToolCallRace> select_tool_call_or_cancel(
    const CancellationToken& cancel, std::shared_ptr<const ToolRoute> route,
    nlohmann::json arguments);

/// The outcome a raced call answers: the handler's own, or the Internal error of a cancelled
/// call or of a panicked handler (what it threw is left out).
ToolOutcome tool_call_outcome(ToolCallRace race);

/// The Internal error of a call that `cancel` cut off before it had its outcome: that the
/// agent is stopping when the stop fired it, else that the client cancelled the call.
CommandError tool_call_cancelled_error(const CancellationToken& cancel);

/// A change that a tool handler has begun on its call's token: while it lives it counts among
/// tool_changes_in_flight, so a graceful stop lets it end.
class ToolChange {
  public:
    ToolChange(ToolChange&& other) noexcept;
    ToolChange& operator=(ToolChange&& other) noexcept;
    ToolChange(const ToolChange&) = delete;
    ToolChange& operator=(const ToolChange&) = delete;
    ~ToolChange();

  private:
    friend std::optional<ToolChange> begin_tool_change(const CancellationToken& cancel);
    ToolChange();

    bool counted_ = true;
};

/// Begins a change part-way through a handler's work (a download's commit, after a transfer
/// that stayed cancellable): marks it on `cancel` (CancellationToken::begin_change), so a
/// cancellation or a stop that comes later waits for the handler's end and its answer. None
/// when the call is cancelled already: then the change must not begin, and the handler drops
/// what it prepared and answers as cancelled. Any thread.
std::optional<ToolChange> begin_tool_change(const CancellationToken& cancel);

/// The handler of a tool that changes something (writes a file, appends to a store, ends a
/// process), bounded work: it marks its call's change as begun before `handler` runs, so a
/// cancellation or a stop that comes later waits for the change and its answer. A call
/// cancelled before that is answered as cancelled, and `handler` does not run.
ToolHandler changing_handler(ToolHandler handler);

/// Calls of changing handlers that have begun and not yet ended, in the whole process: a
/// graceful stop lets them end before it takes away what they use.
std::size_t tool_changes_in_flight();

}  // namespace tarnwick
