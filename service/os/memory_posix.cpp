#include "os/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace os {

// glibc raises its mapping and trimming thresholds each time a large mapped block is freed, up to
// 32 and 64 MiB. After the first large client-log batch, every task's arena would then keep that
// much free memory at its top for good, and malloc_trim does not trim the top of a task's arena.
// Fixing both thresholds at their usual 128 KiB keeps them where they are: large blocks are
// mapped and unmapped on their own, and an arena gives its top back once it is that large.
void limitRetainedMemory() {
#if defined(__GLIBC__)
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    ::mallopt(M_TRIM_THRESHOLD, 128 * 1024);
#endif
}

// glibc keeps freed blocks mapped and gives back only the top of each arena; a batch of many small
// pieces freed below pieces still held stays resident. malloc_trim walks every arena and returns
// the whole free pages in the middle as well.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace os
