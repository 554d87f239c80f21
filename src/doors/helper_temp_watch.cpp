// The watch over running helpers' stand-in folders: the registry of watched folders, the look
// at them, and the periodic look that runs while any is watched.
#include "doors/helper_temp_watch.h"

#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include <spdlog/logger.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "async/async_mutex.h"
#include "async/blocking.h"
#include "doors/helper_temp.h"
#include "files/logging.h"

namespace tarnwick {

namespace fs = std::filesystem;
namespace asio = boost::asio;

// Keeps a registry of helper folders and checks them, periodically and on demand, running an
// entry's callbacks once when its folder is found lost. HelperTempWatcher::watch adds an entry and
// hands back a HelperTempWatch, whose destruction erases it again. An entry added while no
// periodic look runs starts a coroutine, which sleeps for the interval, calls look, and ends when
// it wakes to an empty registry; check_now awaits the same look directly. Handles, watcher and
// coroutine share ownership of this state, so it outlives whichever goes first. `mutex` is not
// held across a co_await.
struct HelperTempWatch::Shared {
    struct Entry {
        fs::path folder;
        HelperTempLoss loss;
        // Set once, by look; the entry is skipped from then on but stays until its handle goes, so
        // that lost() can still tell why.
        std::optional<std::string> lost;
    };

    explicit Shared(std::chrono::steady_clock::duration every) : interval(every) {}

    const std::chrono::steady_clock::duration interval;
    std::mutex mutex;
    std::map<std::uint64_t, Entry> entries;
    std::uint64_t next_id = 1;
    // The number of the periodic look that runs, 0 when none does; under `mutex`.
    std::uint64_t loop = 0;
    std::uint64_t loops_started = 0;
    // One look at a time, restarts included: a second waits, then finds them done.
    AsyncMutex looking;
};

namespace {

using Shared = HelperTempWatch::Shared;

asio::awaitable<void> look(std::shared_ptr<Shared> shared) {
    const auto serialised = co_await shared->looking.lock();
    std::vector<std::pair<std::uint64_t, fs::path>> watched;
    {
        std::lock_guard lock(shared->mutex);
        for (const auto& [id, entry] : shared->entries)
            if (!entry.lost) watched.emplace_back(id, entry.folder);
    }
    if (watched.empty()) co_return;
    // `watched` can be captured by reference because it lives in this coroutine's frame, which
    // waits here until the checks are done.
    auto found = co_await run_blocking([&watched] {
        std::vector<std::pair<std::uint64_t, std::string>> lost;
        for (const auto& [id, folder] : watched)
            if (auto intact = check_helper_temp(folder); !intact)
                lost.emplace_back(id, intact.error().text());
        return lost;
    });
    // Holds copies of the callbacks, to be called with the mutex free: one that drops its watch
    // enters release(), which locks the same mutex.
    std::vector<std::pair<HelperTempLoss, std::string>> stopping;
    {
        std::lock_guard lock(shared->mutex);
        for (auto& [id, why] : found) {
            const auto entry = shared->entries.find(id);
            // Its helper may have ended meanwhile, its watch with it.
            if (entry == shared->entries.end() || entry->second.lost) continue;
            // Marked before any callback runs, so that no later look takes this entry up again.
            // The text is copied here because the next line moves it away.
            entry->second.lost = why;
            stopping.emplace_back(entry->second.loss, std::move(why));
        }
    }
    if (stopping.empty()) co_return;
    const auto logger = component_logger("agent");
    // Every helper of a lost folder is stopped before any is started again.
    for (auto& [loss, why] : stopping) {
        logger->warn(
            "helper temp: a running helper's folder is not the folder that was made any more "
            "({}); the helper is stopped",
            why);
        if (loss.stop) loss.stop(why);
    }
    for (auto& [loss, why] : stopping)
        if (loss.restart) co_await loss.restart(std::move(why));
}

asio::awaitable<void> look_periodically(std::shared_ptr<Shared> shared, std::uint64_t number) {
    // A look whose runtime goes away while it waits is over too.
    struct Ending {
        Shared& shared;
        std::uint64_t number;
        ~Ending() {
            std::lock_guard lock(shared.mutex);
            // Only its own number is cleared: if look 1 has ended and a new watch has started look
            // 2 before this runs, `loop` is 2 and stays so.
            if (shared.loop == number) shared.loop = 0;
        }
    } ending{*shared, number};
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(shared->interval);
        co_await timer.async_wait(asio::use_awaitable);
        {
            std::lock_guard lock(shared->mutex);
            // Tested and cleared under one lock, the one watch() inserts under: a new entry is
            // either seen here or finds 0 and starts its own look.
            if (shared->entries.empty()) {
                shared->loop = 0;
                co_return;
            }
        }
        try {
            co_await look(shared);
        } catch (const std::exception& e) {
            component_logger("agent")->warn("helper temp: a look at the helpers' folders: {}",
                                            e.what());
        }
    }
}

}  // namespace

HelperTempWatch::HelperTempWatch(HelperTempWatch&& other) noexcept
    : shared_(std::move(other.shared_)),
      id_(std::exchange(other.id_, 0)),
      folder_(std::move(other.folder_)) {}

HelperTempWatch& HelperTempWatch::operator=(HelperTempWatch&& other) noexcept {
    if (this != &other) {
        // The old entry goes first; once shared_ and id_ are overwritten, nothing could erase it.
        release();
        shared_ = std::move(other.shared_);
        id_ = std::exchange(other.id_, 0);
        folder_ = std::move(other.folder_);
    }
    return *this;
}

HelperTempWatch::~HelperTempWatch() {
    release();
}

void HelperTempWatch::release() {
    if (!shared_) return;
    {
        std::lock_guard lock(shared_->mutex);
        shared_->entries.erase(id_);
    }
    shared_.reset();
}

std::optional<std::string> HelperTempWatch::lost() const {
    if (!shared_) return std::nullopt;
    std::lock_guard lock(shared_->mutex);
    const auto entry = shared_->entries.find(id_);
    return entry == shared_->entries.end() ? std::nullopt : entry->second.lost;
}

HelperTempWatcher::HelperTempWatcher(std::chrono::steady_clock::duration interval)
    : shared_(std::make_shared<Shared>(interval)) {}

HelperTempWatch HelperTempWatcher::watch(const asio::any_io_executor& executor, fs::path folder,
                                         HelperTempLoss loss) {
    if (folder.empty() || !is_helper_stand_in(folder)) return {};
    std::uint64_t id = 0;
    std::uint64_t start = 0;
    {
        std::lock_guard lock(shared_->mutex);
        id = shared_->next_id++;
        shared_->entries.emplace(id, Shared::Entry{folder, std::move(loss), std::nullopt});
        // `start` stays 0 when a periodic look already runs, so that one serves every entry.
        if (shared_->loop == 0) start = shared_->loop = ++shared_->loops_started;
    }
    // The coroutine gets its own shared_ptr, so the state lasts even if the watcher is destroyed
    // while the timer waits.
    if (start != 0) asio::co_spawn(executor, look_periodically(shared_, start), asio::detached);
    return HelperTempWatch(shared_, id, std::move(folder));
}

asio::awaitable<void> HelperTempWatcher::check_now() {
    co_await look(shared_);
}

HelperTempWatcher& helper_temp_watcher() {
    static HelperTempWatcher watcher;
    return watcher;
}

}  // namespace tarnwick
