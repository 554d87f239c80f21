// The race of a tool call against its cancellation, driven step by step on one thread: a
// handler's end that is there when the race looks is answered even when the cancellation came
// with it; a save that has begun is waited for and answered with what it did; a save cancelled
// before it began answers as cancelled and stores nothing; a change begun part-way decides
// what a cancellation comes to.
#include "plugins/tool_call.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <mutex>
#include <optional>

#include "async/cancellation_asio.h"
#include "plugins/memory/store_access.h"
#include "plugins/memory/tools.h"
#include "support/temp_dir.h"

namespace tarnwick {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

const std::string CANCELLED = "Internal error: tool call cancelled by client";
const std::string STOPPED = "Internal error: tool call cut off: the agent is stopping";

// One call of `route` raced against `cancel` on a single-threaded runtime that the test steps.
class SteppedCall {
  public:
    SteppedCall(std::shared_ptr<const ToolRoute> route, json arguments, CancellationToken cancel)
        : cancel_(std::move(cancel)) {
        asio::co_spawn(io_,
                       select_tool_call_or_cancel(cancel_, std::move(route), std::move(arguments)),
                       [this](std::exception_ptr error, ToolCallRace race) {
                           if (error) std::rethrow_exception(error);
                           answer_ = tool_call_outcome(std::move(race));
                       });
    }

    /// Runs what is ready now, without waiting for anything.
    void step() {
        io_.poll();
        io_.restart();
    }
    /// Runs until the call and everything it started have ended.
    void finish() { io_.run(); }
    /// Cancels the call as its client does.
    void cancel() const { cancel_.cancel(); }

    /// The call's answer as its text: the result as JSON, or the error's display text.
    std::optional<std::string> answer() const {
        if (!answer_) return std::nullopt;
        return *answer_ ? (*answer_)->dump() : answer_->error().to_string();
    }

  private:
    // Lives as long as the race, which holds it by reference.
    CancellationToken cancel_;
    asio::io_context io_;
    std::optional<ToolOutcome> answer_;
};

std::shared_ptr<const ToolRoute> memory_route(const std::shared_ptr<MemoryStore>& store,
                                              std::string_view name) {
    for (auto& route : memory_tool_router(store))
        if (route.name == name) return std::make_shared<const ToolRoute>(std::move(route));
    return nullptr;
}

class ToolCallRaceTest : public ::testing::Test {
  protected:
    ToolCallRaceTest()
        : store_(open_memory_store(dir_.path() / "memory", {})),
          save_(memory_route(store_, "memory_save")) {}

    std::size_t stored() const {
        const json listed = memory_list_reply(*store_, json::object());
        return listed["results"].size();
    }

    const json note_ = {{"title", "kept"}, {"content", "what was learned"}};
    test::TempDir dir_;
    std::shared_ptr<MemoryStore> store_;
    std::shared_ptr<const ToolRoute> save_;
};

TEST_F(ToolCallRaceTest, AHandlersEndThatCameWithTheCancellationIsAnswered) {
    CancellationToken release;
    auto route = std::make_shared<const ToolRoute>(
        ToolRoute{"settles", "test tool", json::object(),
                  [release](json, CancellationToken) -> asio::awaitable<ToolOutcome> {
                      co_await wait_cancelled(release);
                      co_return json{{"done", true}};
                  }});
    CancellationToken call;
    SteppedCall stepped(route, json::object(), call);
    stepped.step();
    ASSERT_FALSE(stepped.answer());

    // Both ready before the race looks again: the handler's end is what the call answers.
    release.cancel();
    call.cancel();
    stepped.finish();
    EXPECT_EQ(stepped.answer(), json({{"done", true}}).dump());
}

TEST_F(ToolCallRaceTest, ACancelledSaveThatHasBegunIsAnsweredWithWhatItDid) {
    // The save is handed to the blocking pool and held there at the store's append.
    std::unique_lock held(MemoryStoreAccess::append_mutex(*store_));
    CancellationToken call;
    SteppedCall stepped(save_, note_, call);
    stepped.step();

    call.cancel();
    stepped.step();
    EXPECT_FALSE(stepped.answer()) << *stepped.answer();

    held.unlock();
    stepped.finish();
    const json answer = json::parse(stepped.answer().value_or("null"), nullptr, false);
    EXPECT_TRUE(answer.is_object() && answer["ok"] == true) << *stepped.answer();
    EXPECT_EQ(stored(), 1u);
}

TEST_F(ToolCallRaceTest, ASaveCancelledBeforeItBeganStoresNothing) {
    CancellationToken call;
    call.cancel();
    SteppedCall stepped(save_, note_, call);
    stepped.finish();
    EXPECT_EQ(stepped.answer(), CANCELLED);
    EXPECT_EQ(stored(), 0u);
}

// A call cut off names who cut it: its client, or the agent's stop (which reaches the call's
// token through its parents), whether the handler ends on its own with its token's error or
// is cut off by the race. A client's cancel that came first stays the client's.
TEST_F(ToolCallRaceTest, ACallCutOffNamesItsClientOrTheStop) {
    CancellationToken never;
    const auto route = [&never](bool heeds) {
        return std::make_shared<const ToolRoute>(ToolRoute{
            "waits", "test tool", json::object(),
            [heeds, never](json, CancellationToken cancel) -> asio::awaitable<ToolOutcome> {
                co_await wait_cancelled(heeds ? cancel : never);
                co_return std::unexpected(tool_call_cancelled_error(cancel));
            }});
    };
    struct Case {
        const char* name;
        bool heeds;
        bool client_cancels;
        bool agent_stops;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"client, handler ignores", false, true, false, CANCELLED},
        {"client, handler heeds", true, true, false, CANCELLED},
        {"stop, handler ignores", false, false, true, STOPPED},
        {"stop, handler heeds", true, false, true, STOPPED},
        {"client then stop", true, true, true, CANCELLED},
    };
    for (const auto& c : cases) {
        CancellationToken shutdown;
        const CancellationToken session = shutdown.child();
        SteppedCall stepped(route(c.heeds), json::object(), session.child());
        stepped.step();
        ASSERT_FALSE(stepped.answer()) << c.name;
        if (c.client_cancels) stepped.cancel();
        if (c.agent_stops) shutdown.cancel_for_stop();
        stepped.finish();
        EXPECT_EQ(stepped.answer(), c.answer) << c.name;
    }

    // A save the stop cut off before it began stores nothing and says why.
    CancellationToken shutdown;
    shutdown.cancel_for_stop();
    SteppedCall stepped(save_, note_, shutdown.child());
    stepped.finish();
    EXPECT_EQ(stepped.answer(), STOPPED);
    EXPECT_EQ(stored(), 0u);
}

// A handler that begins its change part-way (after a transfer that stayed cancellable): a
// cancellation before that point cuts the call off at once; one after it waits for the
// handler's end and its answer, and the change counts among those a stop waits for while it
// lasts.
TEST_F(ToolCallRaceTest, AChangeBegunPartWayDecidesWhatACancellationComesTo) {
    for (const bool begun_first : {false, true}) {
        SCOPED_TRACE(begun_first);
        CancellationToken transferred;
        CancellationToken committed;
        auto route = std::make_shared<const ToolRoute>(
            ToolRoute{"lands", "test tool", json::object(),
                      [transferred, committed](
                          json, CancellationToken cancel) -> asio::awaitable<ToolOutcome> {
                          co_await wait_cancelled(transferred);
                          const auto change = begin_tool_change(cancel);
                          if (!change) co_return tool_call_outcome(ToolCallCancelled{});
                          co_await wait_cancelled(committed);
                          co_return json{{"ok", true}};
                      }});
        CancellationToken call;
        SteppedCall stepped(route, json::object(), call);
        stepped.step();
        if (begun_first) {
            transferred.cancel();
            stepped.step();
            EXPECT_EQ(tool_changes_in_flight(), 1u);
        }
        call.cancel();
        stepped.step();
        if (!begun_first) {
            EXPECT_EQ(stepped.answer(), CANCELLED);
            // A handler that goes on to its commit anyway finds the call cancelled.
            transferred.cancel();
            stepped.finish();
            EXPECT_EQ(stepped.answer(), CANCELLED);
            EXPECT_EQ(tool_changes_in_flight(), 0u);
            EXPECT_FALSE(call.change_begun());
            continue;
        }
        EXPECT_FALSE(stepped.answer()) << *stepped.answer();
        committed.cancel();
        stepped.finish();
        EXPECT_EQ(stepped.answer(), json({{"ok", true}}).dump());
        EXPECT_EQ(tool_changes_in_flight(), 0u);
    }

    CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_FALSE(begin_tool_change(cancelled));
    EXPECT_FALSE(cancelled.change_begun());
    EXPECT_EQ(tool_changes_in_flight(), 0u);
}

}  // namespace
}  // namespace tarnwick
