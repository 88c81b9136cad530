#include "os/memory.h"

#include <windows.h>

namespace os {

// The C runtime allocates from the process heap. The heap already decommits large free blocks by
// itself; compacting merges the neighbouring free blocks a batch of many small pieces leaves, so
// they reach that size and are decommitted as well.
void releaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace os
