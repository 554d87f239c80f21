// The blocking pool.
#include "async/blocking.h"

#include <algorithm>
#include <thread>

namespace tarnwick {

namespace {
// Blocking work is mostly waiting (disk, child processes, the network), so the pool is
// wider than the machine.
constexpr unsigned MIN_BLOCKING_THREADS = 8;
}  // namespace

boost::asio::thread_pool& blocking_pool() {
    // Never destroyed: it lives as long as the process, and joining its threads from a static
    // destructor at exit can hang (under wine it does, now and then) for no gain.
    static auto* pool = new boost::asio::thread_pool(
        std::max(MIN_BLOCKING_THREADS, 2 * std::max(1u, std::thread::hardware_concurrency())));
    return *pool;
}

}  // namespace tarnwick
