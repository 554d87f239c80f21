// The race of a tool handler against its call's cancellation, and the handlers that change
// something.
#include "plugins/tool_call.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/channel_error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/multiple_exceptions.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "life/panic.h"

namespace tarnwick {

namespace asio = boost::asio;
using nlohmann::json;

namespace {

// The meeting point of one call's two branches: the handler's end and the call's
// cancellation, each noted here and announced on `wake`. decide() settles what the call
// answers; what comes after that is dropped.
struct CallRace {
    explicit CallRace(const asio::any_io_executor& executor) : wake(executor, 1) {}

    void handler_ended(ToolCallRace outcome) {
        {
            std::lock_guard lock(mutex);
            if (decided) return;
            ended.emplace(std::move(outcome));
        }
        wake.try_send(boost::system::error_code{});
    }

    void cancelled() {
        {
            std::lock_guard lock(mutex);
            if (decided) return;
            cancel_seen = true;
        }
        wake.try_send(boost::system::error_code{});
    }

    // Whether the call can be decided now: the handler has ended, or the cancellation came
    // and the handler has begun no change that it must be let finish.
    bool ready(const CancellationToken& cancel) {
        std::lock_guard lock(mutex);
        return ended || (cancel_seen && !cancel.change_begun());
    }

    // The handler's end when it is there, else the cancellation (with its cause).
    ToolCallRace decide(const CancellationToken& cancel) {
        std::lock_guard lock(mutex);
        decided = true;
        if (ended) return std::move(*ended);
        cut_off = true;
        return ToolCallCancelled{cancel.cancelled_by_stop()};
    }

    std::mutex mutex;
    std::optional<ToolCallRace> ended;
    bool cancel_seen = false;
    bool decided = false;
    // Decided as cancelled before the handler ended.
    bool cut_off = false;
    asio::experimental::concurrent_channel<void(boost::system::error_code)> wake;
    // Bound to the handler's coroutine; emitted only on the handler's strand.
    asio::cancellation_signal stop_tool;
};

// Whether `error` is the abort of an operation or of a channel wait, or several such aborts at
// once (the branches of a wait on more than one thing).
bool is_abort(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        return e.code() == asio::error::operation_aborted ||
               e.code() == asio::experimental::error::channel_cancelled;
    } catch (const asio::multiple_exceptions& e) {
        return is_abort(e.first_exception());
    } catch (...) {
        return false;
    }
}

// Whether the exception in flight is the abort that the stop request of a cancelled call
// raises at the handler's next wait.
bool is_stop_of_cancelled_call(CallRace& race) {
    {
        std::lock_guard lock(race.mutex);
        if (!race.cut_off) return false;
    }
    return is_abort(std::current_exception());
}

// Runs the tool handler; anything it throws is the panic of the guard.
// A handler stopped because its call was cancelled ends quietly: that is no fault.
asio::awaitable<void> run_guarded(std::shared_ptr<CallRace> race,
                                  std::shared_ptr<const ToolRoute> route, json arguments,
                                  CancellationToken token) {
    ToolCallRace result = ToolCallPanicked{};
    try {
        result = co_await route->handler(std::move(arguments), std::move(token));
    } catch (...) {
        std::string description = describe_current_exception();
        if (!is_stop_of_cancelled_call(*race))
            report_panic("tool handler " + route->name + " threw: " + description);
        result = ToolCallPanicked{std::move(description)};
    }
    race->handler_ended(std::move(result));
}

// Changes begun by handlers and not yet ended.
std::atomic<std::size_t> changes_in_flight{0};

asio::awaitable<ToolOutcome> run_change(std::shared_ptr<const ToolHandler> handler, json arguments,
                                        CancellationToken cancel) {
    auto change = begin_tool_change(cancel);
    if (!change) co_return std::unexpected(tool_call_cancelled_error(cancel));
    co_return co_await (*handler)(std::move(arguments), std::move(cancel));
}

}  // namespace

ToolChange::ToolChange() {
    changes_in_flight.fetch_add(1);
}

ToolChange::ToolChange(ToolChange&& other) noexcept
    : counted_(std::exchange(other.counted_, false)) {}

ToolChange& ToolChange::operator=(ToolChange&& other) noexcept {
    if (this != &other) {
        if (counted_) changes_in_flight.fetch_sub(1);
        counted_ = std::exchange(other.counted_, false);
    }
    return *this;
}

ToolChange::~ToolChange() {
    if (counted_) changes_in_flight.fetch_sub(1);
}

std::optional<ToolChange> begin_tool_change(const CancellationToken& cancel) {
    // Counted before it is marked: a stop that sees the mark also sees the count.
    ToolChange change;
    if (!cancel.begin_change()) return std::nullopt;
    return change;
}

asio::awaitable<ToolCallRace> select_tool_call_or_cancel(const CancellationToken& cancel,
                                                         std::shared_ptr<const ToolRoute> route,
                                                         json arguments) {
    const auto executor = co_await asio::this_coro::executor;
    auto race = std::make_shared<CallRace>(executor);
    auto strand = asio::make_strand(executor);

    // Watched before the handler starts: the handler may run at once on another worker, and a
    // cancellation that comes meanwhile must not go unseen.
    const auto watch = cancel.on_cancel([race] { race->cancelled(); });
    // The completion handler keeps the race, and with it the stop signal, alive until the
    // spawned coroutine has completely finished: Asio still touches the bound slot after
    // run_guarded returns.
    asio::co_spawn(
        strand, run_guarded(race, std::move(route), std::move(arguments), cancel),
        asio::bind_cancellation_slot(race->stop_tool.slot(), [race](std::exception_ptr) {}));

    // A handler that answered without waiting has already ended here (it started in this
    // thread): then there is nothing to wait for. A wake-up for a cancellation that a begun
    // change outlasts is followed by another wait, for the handler's end.
    while (!race->ready(cancel)) {
        try {
            co_await race->wake.async_receive(asio::use_awaitable);
        } catch (const boost::system::system_error&) {
            // The awaiting coroutine itself was cancelled: treated as the call's cancellation.
            // Nobody waits for the answer any more; a begun change still runs to its end.
            break;
        }
    }
    cancel.remove_callback(watch);

    ToolCallRace result = race->decide(cancel);
    if (std::holds_alternative<ToolCallCancelled>(result) && !cancel.change_begun()) {
        asio::post(strand, [race] { race->stop_tool.emit(asio::cancellation_type::terminal); });
    }
    co_return result;
}

namespace {

// The Internal error of a call cut off before its outcome, by the stop or by its client.
CommandError cut_off_error(bool by_stop) {
    return CommandError(
        CommandError::Internal{std::string(by_stop ? TOOL_CALL_STOPPED : TOOL_CALL_CANCELLED)});
}

}  // namespace

ToolOutcome tool_call_outcome(ToolCallRace race) {
    if (const auto* cancelled = std::get_if<ToolCallCancelled>(&race))
        return std::unexpected(cut_off_error(cancelled->by_stop));
    if (std::holds_alternative<ToolCallPanicked>(race))
        return std::unexpected(
            CommandError(CommandError::Internal{std::string(TOOL_HANDLER_PANICKED)}));
    return std::move(std::get<ToolOutcome>(race));
}

CommandError tool_call_cancelled_error(const CancellationToken& cancel) {
    return cut_off_error(cancel.cancelled_by_stop());
}

ToolHandler changing_handler(ToolHandler handler) {
    auto shared = std::make_shared<const ToolHandler>(std::move(handler));
    return [shared](json arguments, CancellationToken cancel) {
        return run_change(shared, std::move(arguments), std::move(cancel));
    };
}

std::size_t tool_changes_in_flight() {
    return changes_in_flight.load();
}

}  // namespace tarnwick
