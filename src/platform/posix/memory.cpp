// POSIX memory release: glibc's malloc_trim and arena limit (other C libraries are left to
// their own ways), and dropping clean file-backed pages from the resident set.
#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

namespace tarnwick::platform {

namespace {

#if defined(__GLIBC__)
/// Arenas glibc's malloc may create. Each further arena keeps the free space at its top, which
/// malloc_trim does not return; the agent's threads allocate too little to contend for one.
constexpr int HEAP_ARENA_MAX = 1;
#endif

/// One mapping of /proc/self/smaps, as far as dropping its pages is concerned.
struct Mapping {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
    /// Read-only (or executable) and private, backed by a file.
    bool file_read_only = false;
    /// Pages of it the process wrote (copied on write); their contents exist nowhere else.
    bool has_private_copies = false;
};

/// A mapping's header line: "start-end perms offset dev inode [path]"; false for other lines.
bool parse_mapping_header(const std::string& line, Mapping& mapping) {
    unsigned long long start = 0;
    unsigned long long end = 0;
    char perms[8] = {};
    int path_at = -1;
    if (std::sscanf(line.c_str(), "%llx-%llx %7s %*s %*s %*s %n", &start, &end, perms, &path_at) <
        3)
        return false;
    mapping = Mapping{};
    mapping.start = static_cast<std::uintptr_t>(start);
    mapping.end = static_cast<std::uintptr_t>(end);
    const bool has_path = path_at >= 0 && static_cast<std::size_t>(path_at) < line.size() &&
                          line[static_cast<std::size_t>(path_at)] == '/';
    mapping.file_read_only = has_path && perms[0] == 'r' && perms[1] != 'w' && perms[3] == 'p';
    return true;
}

/// Drops the mapping's pages from the resident set when all of them are the file's own.
void drop_clean_pages(const Mapping& mapping) {
    if (!mapping.file_read_only || mapping.has_private_copies || mapping.end <= mapping.start)
        return;
    // Clean file pages: the next access maps them again from the file cache.
    (void)::madvise(reinterpret_cast<void*>(mapping.start), mapping.end - mapping.start,
                    MADV_DONTNEED);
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
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    Mapping current;
    bool have = false;
    while (std::getline(smaps, line)) {
        Mapping next;
        if (parse_mapping_header(line, next)) {
            if (have) drop_clean_pages(current);
            current = next;
            have = true;
            continue;
        }
        // A read-only mapping holds written pages when relocations were applied to it before it
        // was made read-only (the loader's RELRO pages): those copies are anonymous memory (or
        // swap) and must stay. A file page that is merely dirty in the file cache is the file's.
        unsigned long long kb = 0;
        if (have &&
            (std::sscanf(line.c_str(), "Anonymous: %llu", &kb) == 1 ||
             std::sscanf(line.c_str(), "Swap: %llu", &kb) == 1) &&
            kb > 0)
            current.has_private_copies = true;
    }
    if (have) drop_clean_pages(current);
}

void limit_heap_arenas() {
#if defined(__GLIBC__)
    ::mallopt(M_ARENA_MAX, HEAP_ARENA_MAX);
#endif
}

}  // namespace tarnwick::platform
