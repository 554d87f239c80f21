// POSIX heap release: glibc's malloc_trim and arena limit; other C libraries are left to
// their own ways.
#include "platform/memory.h"

#include <malloc.h>

namespace tarnwick::platform {

namespace {

#if defined(__GLIBC__)
/// Arenas glibc's malloc may create. Each further arena keeps the free space at its top, which
/// malloc_trim does not return; the agent's threads allocate too little to contend for one.
constexpr int HEAP_ARENA_MAX = 1;
#endif

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    // Returns the free pages inside the arena as well as the free space at its top.
    ::malloc_trim(0);
#endif
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, HEAP_ARENA_MAX);
#endif
}

}  // namespace tarnwick::platform
