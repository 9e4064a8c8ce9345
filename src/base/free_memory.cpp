#include "base/free_memory.h"

#include <malloc.h>

#include <cstddef>

// Present only when jemalloc is linked in: the weak reference stays null otherwise.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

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
