// The process's heap: handing memory the program has freed back to the system.
#pragma once

namespace tarnwick::platform {

/// Gives the heap's free memory back to the system, where the allocator keeps it otherwise.
/// Best effort; it may take a few milliseconds on a large heap, so run it on the blocking pool.
void release_free_memory();

/// Keeps the allocator from giving each thread a heap of its own, whose freed memory would
/// stay with it. Call once at start, before other threads run.
void limit_heap_arenas();

}  // namespace tarnwick::platform
