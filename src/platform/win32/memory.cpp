// Win32 heap release: compacting the process heap. The Windows heap gives large free blocks
// back to the system by itself and keeps no heap per thread, so there is nothing to limit.
#include <windows.h>

#include "platform/memory.h"

namespace tarnwick::platform {

void release_free_memory() {
    // The size of the largest free block it reports is of no use here.
    (void)::HeapCompact(::GetProcessHeap(), 0);
}

void limit_heap_arenas() {}

}  // namespace tarnwick::platform
