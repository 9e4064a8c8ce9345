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
extern "C" {
__attribute__((used)) const char* malloc_conf = "background_thread:true,dirty_decay_ms:1000,muzzy_decay_ms:0";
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

}  // namespace zanu
