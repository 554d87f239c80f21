// POSIX memory release: glibc's malloc_trim and arena limit (other C libraries are left to
// their own ways), and dropping the read-only pages of the loaded program and libraries from
// the resident set.
#include "platform/memory.h"

#include <elf.h>
#include <link.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

namespace tarnwick::platform {

namespace {

#if defined(__GLIBC__)
/// Arenas glibc's malloc may create. Each further arena keeps the free space at its top, which
/// malloc_trim does not return; the agent's threads allocate too little to contend for one.
constexpr int HEAP_ARENA_MAX = 1;
#endif

/// Drops from the resident set the whole pages of one loaded program or library that are
/// mapped read-only from its file: code and constant data. Called by dl_iterate_phdr, which
/// keeps the object loaded meanwhile. Pages the loader wrote (relocated data it then made
/// read-only) lie in the object's RELRO range and are left alone, and so is an object whose
/// code the loader relocated in place.
int drop_read_only_segments(dl_phdr_info* info, std::size_t, void*) {
    // The main program has an empty name; the kernel's vDSO has no file behind it.
    if (info->dlpi_name && info->dlpi_name[0] != '\0' && info->dlpi_name[0] != '/') return 0;
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    std::uintptr_t relro_start = 0;
    std::uintptr_t relro_end = 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_GNU_RELRO) {
            relro_start = info->dlpi_addr + header.p_vaddr;
            relro_end = relro_start + header.p_memsz;
        }
        if (header.p_type == PT_DYNAMIC) {
            const auto* entry =
                reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + header.p_vaddr);
            for (; entry->d_tag != DT_NULL; ++entry) {
                if (entry->d_tag == DT_TEXTREL) return 0;
                if (entry->d_tag == DT_FLAGS && (entry->d_un.d_val & DF_TEXTREL)) return 0;
            }
        }
    }
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) || header.p_filesz == 0) continue;
        const std::uintptr_t from = info->dlpi_addr + header.p_vaddr;
        // Whole pages inside the segment only: a page at either end may be shared with a
        // neighbour.
        const std::uintptr_t start = (from + page - 1) / page * page;
        const std::uintptr_t end = (from + header.p_filesz) / page * page;
        if (end <= start) continue;
        if (relro_start < end && start < relro_end) continue;
        (void)::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    }
    return 0;
}

}  // namespace

void release_free_memory() {
#if defined(__GLIBC__)
    // Returns the free pages inside the arena as well as the free space at its top.
    ::malloc_trim(0);
#endif
}

void release_start_up_pages() {
    release_free_memory();
    ::dl_iterate_phdr(drop_read_only_segments, nullptr);
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, HEAP_ARENA_MAX);
#endif
}

}  // namespace tarnwick::platform
