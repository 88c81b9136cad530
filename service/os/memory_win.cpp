#include "os/memory.h"

#include <windows.h>

namespace os {

// The process heap has no thresholds that grow with use: it decommits large free blocks by itself.
void limitRetainedMemory() {}

// The C runtime allocates from the process heap. The heap already decommits large free blocks by
// itself; compacting merges the neighbouring free blocks a batch of many small pieces leaves, so
// they reach that size and are decommitted as well.
void releaseFreeMemory() { ::HeapCompact(::GetProcessHeap(), 0); }

}  // namespace os
