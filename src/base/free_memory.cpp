#include "base/free_memory.h"

#include <malloc.h>

#include <cstddef>

// Present only when jemalloc is linked in: the weak reference stays null otherwise.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

// jemalloc's settings, read when it starts (glibc's malloc ignores the symbol). Freed pages go
// back to the system within a second rather than ten, and at once once they are unused
// (no "muzzy" stage); a background thread does it, so a server that has gone idle after a
// large turn shrinks too instead of waiting for its next allocation.
// Four arenas rather than four per processor: the server makes and ends threads all along (a
// connection, a terminal, a stream each), each new one is given the arena with the fewest
// threads, and every arena once used keeps its own partly filled pages and metadata, so with
// 32 arenas memory crept up for as long as new threads kept landing on arenas not used yet.
// Blocks above 4 KiB are not kept in each thread's cache: a hundred threads each holding
// blocks of up to 32 KiB for their next allocation held megabytes nobody used.
extern "C" {
__attribute__((used)) const char* malloc_conf =
    "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0,narenas:4,tcache_max:4096";
}

namespace zanu {

void releaseFreeMemory() {
  if (mallctl) {
    // Every arena (4096 stands for all of them in jemalloc's names).
    (void)mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
    return;
  }
  ::malloc_trim(0);
}

void releaseThreadCache() {
  if (mallctl) (void)mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
}

}  // namespace zanu
