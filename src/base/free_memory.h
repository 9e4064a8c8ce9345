#pragma once

namespace zanu {

// Hands the pages of freed blocks back to the system now, whichever allocator the program was
// linked with (jemalloc in the server, glibc's malloc in tests and sanitizer builds). For after
// a burst of large buffers, so the process does not keep its peak.
void releaseFreeMemory();

// Hands the blocks the calling thread keeps for its own next allocations back to the shared
// heap (jemalloc's thread cache; nothing under another allocator). For a thread about to wait
// long: only its own allocations ever use those blocks.
void releaseThreadCache();

}  // namespace zanu
