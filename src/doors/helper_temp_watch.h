// The stand-in folders of running helpers, watched: a stand-in that is found gone or replaced
// while helpers use it (a temporary-files cleaner removed it, and anyone may have made its name
// since) stops every running helper that was given it, at once, so that none goes on making its
// sockets and files in a folder another account may own; each is then started again with a new
// folder, or says why it was ended. The folders are looked at every few seconds while helpers
// run, and at each use of the helpers (check_now).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace tarnwick {

/// How often the stand-in folders of running helpers are looked at.
inline constexpr std::chrono::seconds HELPER_TEMP_WATCH_INTERVAL{2};

/// What is done for a running helper whose folder was lost, told why.
struct HelperTempLoss {
    /// Ends the helper at once, without waiting (a kill, a close). From any thread.
    std::function<void(const std::string& why)> stop;
    /// Then starts it again with a new folder, or says why not; may be empty.
    std::function<boost::asio::awaitable<void>(std::string why)> restart{};
};

/// One running helper's folder under watch, for as long as the object lives; an empty one
/// watches nothing.
class HelperTempWatch {
  public:
    struct Shared;

    HelperTempWatch() = default;
    HelperTempWatch(HelperTempWatch&& other) noexcept;
    HelperTempWatch& operator=(HelperTempWatch&& other) noexcept;
    HelperTempWatch(const HelperTempWatch&) = delete;
    HelperTempWatch& operator=(const HelperTempWatch&) = delete;
    ~HelperTempWatch();

    /// The folder watched; empty when none is.
    const std::filesystem::path& folder() const { return folder_; }
    /// Why the folder was found lost, once it was (its helper was stopped then).
    std::optional<std::string> lost() const;

  private:
    friend class HelperTempWatcher;
    HelperTempWatch(std::shared_ptr<Shared> shared, std::uint64_t id, std::filesystem::path folder)
        : shared_(std::move(shared)), id_(id), folder_(std::move(folder)) {}
    void release();

    std::shared_ptr<Shared> shared_;
    std::uint64_t id_ = 0;
    std::filesystem::path folder_;
};

/// The watch over the folders of running helpers: a look (check_helper_temp of each folder)
/// every `interval` while any is watched, and one whenever check_now asks.
class HelperTempWatcher {
  public:
    explicit HelperTempWatcher(
        std::chrono::steady_clock::duration interval = HELPER_TEMP_WATCH_INTERVAL);

    /// Watches `folder`, as a helper that runs now was given it (helper_temp_given): once it is
    /// found lost, `loss.stop` and then `loss.restart` run, once. Only a stand-in is watched
    /// (nothing else can be lost that way): for any other folder the watch is empty. The
    /// periodic looks run on `executor`.
    HelperTempWatch watch(const boost::asio::any_io_executor& executor,
                          std::filesystem::path folder, HelperTempLoss loss);

    /// Looks at every watched folder now, stops the helpers of those lost and returns once
    /// their restarts have ended; for each use of the helpers, before it. Looks run one at a
    /// time. Not from a restart (it would wait for itself).
    boost::asio::awaitable<void> check_now();

  private:
    std::shared_ptr<HelperTempWatch::Shared> shared_;
};

/// The watcher of the agent's own helpers.
HelperTempWatcher& helper_temp_watcher();

}  // namespace tarnwick
