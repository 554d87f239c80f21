// The redemptions of panel grants with the management console: work that any request can
// start without proving anything, so it is bounded and kept off the shared blocking pool. At
// most GRANT_REDEMPTIONS_MAX exchanges with the console run at once, each on a thread of its
// own; a grant that arrives while that many run for other grants is not asked at all, nothing
// queued. A grant asked for again while its exchange runs joins it instead of asking the
// console twice. An exchange is cancelled once every request waiting for it has gone, and at
// stop.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "async/cancellation.h"

namespace tarnwick::web {

/// Exchanges with the console that may run at once.
inline constexpr std::size_t GRANT_REDEMPTIONS_MAX = 4;

/// What a redemption came to for one request that asked for it.
enum class GrantOutcome {
    /// The console took the grant, and this request is the one to get the token page.
    Redeemed,
    /// The console refused it or could not be asked, the grant went to another request that
    /// asked for it at the same time (one grant opens one page), or the lane has stopped.
    NotRedeemed,
    /// GRANT_REDEMPTIONS_MAX exchanges for other grants were running: the console was not asked.
    Busy,
};

class GrantRedemptions {
  public:
    /// One exchange with the console for `grant`, run on a thread of its own: true when the
    /// console took it. It must end soon once `cancel` is cancelled.
    using Exchange = std::function<bool(const std::string& grant, const CancellationToken& cancel)>;

    explicit GrantRedemptions(std::size_t in_flight_max = GRANT_REDEMPTIONS_MAX);
    GrantRedemptions(const GrantRedemptions&) = delete;
    GrantRedemptions& operator=(const GrantRedemptions&) = delete;
    /// Stops, then waits for the exchanges still running to end.
    ~GrantRedemptions();

    /// Redeems `grant` through `exchange`, or joins the exchange that runs for it already (then
    /// `exchange` is not used). Of the requests that wait for one exchange when the console
    /// takes the grant, the one that has waited longest gets Redeemed. When the awaiting
    /// coroutine is cancelled (its client has gone), it leaves the exchange, and the last one
    /// to leave cancels it.
    boost::asio::awaitable<GrantOutcome> redeem(std::string grant, Exchange exchange);

    /// Cancels every exchange as the agent's stop (its token's cancelled_by_stop says so) and
    /// answers every request waiting for one NotRedeemed at once; from now on every redeem
    /// answers NotRedeemed without asking.
    void stop();

    /// Exchanges running now (a cancelled one until it has ended).
    std::size_t in_flight() const;

    /// Whether an exchange for `grant` runs now that a request may join.
    bool running(const std::string& grant) const;

    struct Core;

  private:
    std::shared_ptr<Core> core_;
};

/// The process's redemptions.
GrantRedemptions& grant_redemptions();

}  // namespace tarnwick::web
