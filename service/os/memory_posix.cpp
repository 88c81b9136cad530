#include "os/memory.h"

#include <cstdlib>  // defines __GLIBC__ on glibc

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace os {

// glibc keeps freed blocks mapped and gives back only the top of each arena; a batch of many small
// pieces freed below pieces still held stays resident. malloc_trim walks every arena and returns
// the whole free pages in the middle as well.
void releaseFreeMemory() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
}

}  // namespace os
