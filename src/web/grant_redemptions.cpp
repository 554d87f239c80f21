// Grant redemptions: a table of the exchanges that run, by grant, under one mutex; each
// exchange on a detached thread that holds the table until it ends.
#include "web/grant_redemptions.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "async/cancellation_asio.h"

namespace tarnwick::web {

namespace asio = boost::asio;

namespace {

// One exchange with the console and the requests that wait for it. `done`, `askers` and
// `winner` are the table's, read and written under its mutex.
struct Flight {
    // Ends the exchange.
    CancellationToken cancel;
    // Cancelled once the outcome is known: wakes the requests that wait.
    CancellationToken settled;
    bool done = false;
    // The requests that wait, in the order they came.
    std::deque<std::uint64_t> askers;
    // The request that gets the token page.
    std::optional<std::uint64_t> winner;
};

}  // namespace

struct GrantRedemptions::Core : std::enable_shared_from_this<GrantRedemptions::Core> {
    explicit Core(std::size_t max) : max(std::max<std::size_t>(max, 1)) {}

    // A request's place with the exchange for its grant: none (and `refusal`) when it gets
    // none.
    struct Place {
        std::shared_ptr<Flight> flight;
        std::uint64_t asker = 0;
        bool start = false;
        GrantOutcome refusal = GrantOutcome::NotRedeemed;
    };

    Place join(const std::string& grant) {
        std::lock_guard lock(mutex);
        Place place;
        if (stopped) return place;
        if (const auto it = flights.find(grant); it != flights.end()) {
            place.flight = it->second;
        } else {
            if (running >= max) {
                place.refusal = GrantOutcome::Busy;
                return place;
            }
            place.flight = std::make_shared<Flight>();
            flights.emplace(grant, place.flight);
            ++running;
            place.start = true;
        }
        place.asker = ++next_asker;
        place.flight->askers.push_back(place.asker);
        return place;
    }

    void start(const std::string& grant, const std::shared_ptr<Flight>& flight, Exchange exchange) {
        try {
            std::thread([self = shared_from_this(), grant, flight, exchange = std::move(exchange)] {
                bool taken = false;
                try {
                    taken = exchange(grant, flight->cancel);
                } catch (const std::exception&) {
                    // An exchange that failed has not redeemed anything.
                }
                self->settle(grant, *flight, taken);
            }).detach();
        } catch (const std::system_error&) {
            settle(grant, *flight, false);
        }
    }

    void settle(const std::string& grant, Flight& flight, bool taken) {
        {
            std::lock_guard lock(mutex);
            --running;
            if (const auto it = flights.find(grant);
                it != flights.end() && it->second.get() == &flight)
                flights.erase(it);
            if (!flight.done) {
                flight.done = true;
                if (taken && !flight.askers.empty()) flight.winner = flight.askers.front();
            }
        }
        flight.settled.cancel();
        ended.notify_all();
    }

    // A request that stops waiting before it has read its outcome; the last one to leave an
    // exchange that runs cancels it, and a later request for the grant starts a new one.
    void leave(const std::string& grant, const std::shared_ptr<Flight>& flight,
               std::uint64_t asker) {
        bool cancel = false;
        {
            std::lock_guard lock(mutex);
            std::erase(flight->askers, asker);
            if (flight->askers.empty() && !flight->done) {
                if (const auto it = flights.find(grant);
                    it != flights.end() && it->second == flight)
                    flights.erase(it);
                cancel = true;
            }
        }
        if (cancel) flight->cancel.cancel();
    }

    GrantOutcome outcome(const Flight& flight, std::uint64_t asker) const {
        std::lock_guard lock(mutex);
        return flight.winner == asker ? GrantOutcome::Redeemed : GrantOutcome::NotRedeemed;
    }

    void stop() {
        std::vector<std::shared_ptr<Flight>> running_flights;
        {
            std::lock_guard lock(mutex);
            stopped = true;
            for (auto& [grant, flight] : flights) {
                flight->done = true;
                running_flights.push_back(flight);
            }
            flights.clear();
        }
        for (const auto& flight : running_flights) {
            flight->cancel.cancel_for_stop();
            flight->settled.cancel();
        }
    }

    void wait_ended() {
        std::unique_lock lock(mutex);
        ended.wait(lock, [this] { return running == 0; });
    }

    const std::size_t max;
    mutable std::mutex mutex;
    std::condition_variable ended;
    std::map<std::string, std::shared_ptr<Flight>, std::less<>> flights;
    std::size_t running = 0;
    std::uint64_t next_asker = 0;
    bool stopped = false;
};

namespace {

// A request's wait for its exchange: one that ends before its outcome is read (its client has
// gone, its coroutine is cancelled) leaves the exchange.
class Waiting {
  public:
    Waiting(std::shared_ptr<GrantRedemptions::Core> core, const std::string& grant,
            std::shared_ptr<Flight> flight, std::uint64_t asker)
        : core_(std::move(core)), grant_(grant), flight_(std::move(flight)), asker_(asker) {}
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    ~Waiting() {
        if (!read_) core_->leave(grant_, flight_, asker_);
    }

    GrantOutcome outcome() {
        read_ = true;
        return core_->outcome(*flight_, asker_);
    }

  private:
    std::shared_ptr<GrantRedemptions::Core> core_;
    const std::string grant_;
    std::shared_ptr<Flight> flight_;
    std::uint64_t asker_;
    bool read_ = false;
};

}  // namespace

GrantRedemptions::GrantRedemptions(std::size_t in_flight_max)
    : core_(std::make_shared<Core>(in_flight_max)) {}

GrantRedemptions::~GrantRedemptions() {
    core_->stop();
    core_->wait_ended();
}

asio::awaitable<GrantOutcome> GrantRedemptions::redeem(std::string grant, Exchange exchange) {
    const auto core = core_;
    Core::Place place = core->join(grant);
    if (!place.flight) co_return place.refusal;
    if (place.start) core->start(grant, place.flight, std::move(exchange));
    Waiting waiting(core, grant, place.flight, place.asker);
    // Cancelled through Asio (the client has gone), this throws, and `waiting` leaves.
    co_await wait_cancelled(place.flight->settled);
    co_return waiting.outcome();
}

void GrantRedemptions::stop() {
    core_->stop();
}

std::size_t GrantRedemptions::in_flight() const {
    std::lock_guard lock(core_->mutex);
    return core_->running;
}

bool GrantRedemptions::running(const std::string& grant) const {
    std::lock_guard lock(core_->mutex);
    return core_->flights.contains(grant);
}

GrantRedemptions& grant_redemptions() {
    // Never destroyed: its exchanges are cancelled at stop and end with the process.
    static GrantRedemptions* const redemptions = new GrantRedemptions;
    return *redemptions;
}

}  // namespace tarnwick::web
