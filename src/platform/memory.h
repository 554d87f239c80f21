// The process's memory: handing memory the program has freed, or no longer uses, back to the
// system.
#pragma once

namespace tarnwick::platform {

/// Gives the heap's free memory back to the system, where the allocator keeps it otherwise.
/// Best effort; it may take a few milliseconds on a large heap, so run it on the blocking pool.
void release_free_memory();

/// Gives back what start-up left resident and idle work does not use: the heap's free memory,
/// and the pages of program and library files that were only read (start-up code, data read
/// once). Those stay in the system's file cache and come back on their next use, as they would
/// after the system reclaimed them; pages the process has written are kept. Best effort; run
/// it once start-up has settled, on the blocking pool.
void release_start_up_pages();

/// Keeps the allocator from giving each thread a heap of its own, whose freed memory would
/// stay with it. Call once at start, before other threads run.
void limit_heap_arenas();

}  // namespace tarnwick::platform
