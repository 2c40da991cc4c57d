/*
 * Hands freed heap memory back to the system and logs the drop in resident size, measured through
 * /proc/self/statm.
 */
#include <palavo/base/log.h>
#include <palavo/memory_relief/memory_relief.h>

#include <cstdio>
#include <malloc.h>
#include <unistd.h>

namespace palavo::memory_relief {

namespace {

long resident_bytes()
{
    long pages = 0, resident = 0;
    if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
        // A malformed line counts as 0 resident pages, like a file that cannot be opened.
        if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        std::fclose(statm);
    }
    return resident * ::sysconf(_SC_PAGESIZE);
}

} // namespace

void release_freed_heap()
{
    auto before = resident_bytes();
    ::malloc_trim(0);
    auto after = resident_bytes();
    // The size may also grow between the readings; that is logged as 0.
    log::debug("palavo::memory_relief", "release_freed_heap: allocator returned {} bytes to the OS", before > after ? before - after : 0);
}

void reclaim_metal_buffer_pool() { }

} // namespace palavo::memory_relief
