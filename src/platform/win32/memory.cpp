// Win32 memory release: compacting the C library's heap and the process heap, and trimming
// the working set. The Windows heap gives large free blocks back to the system by itself and
// keeps no heap per thread, so there is nothing to limit.
#include <malloc.h>
#include <windows.h>

#include "platform/memory.h"

namespace tarnwick::platform {

void release_free_memory() {
    // malloc's own heap, which need not be the process heap; then the process heap. The size
    // of the largest free block HeapCompact reports is of no use here.
    (void)::_heapmin();
    (void)::HeapCompact(::GetProcessHeap(), 0);
}

void release_start_up_pages() {
    release_free_memory();
    // Moves the pages out of the working set; the memory manager keeps them on its standby
    // list and faults them back in on their next use.
    (void)::SetProcessWorkingSetSize(::GetCurrentProcess(), static_cast<SIZE_T>(-1),
                                     static_cast<SIZE_T>(-1));
}

void limit_heap_arenas() {}

}  // namespace tarnwick::platform
