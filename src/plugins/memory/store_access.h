// The memory store's locked state, for the store's own source files: the index under its
// mutex, the serialised append, and the recency rebuild.
#pragma once

#include <mutex>
#include <string_view>

#include "plugins/memory/store.h"

namespace tarnwick {

struct MemoryStoreAccess {
    /// The index with its mutex held.
    struct Locked {
        std::unique_lock<std::mutex> lock;
        MemoryIndex& index;
    };

    static Locked locked(const MemoryStore& store) {
        return Locked{std::unique_lock(store.index_mutex_), store.index_};
    }

    static std::mutex& append_mutex(MemoryStore& store) { return store.append_mutex_; }

    /// append_memory_lines under the store's append mutex.
    static bool append(MemoryStore& store, std::string_view line);

    /// Sorts `recency` again when records changed since the last sort.
    static void rebuild_recency(MemoryIndex& index);
};

}  // namespace tarnwick
