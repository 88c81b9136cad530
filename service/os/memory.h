#pragma once
// Memory the process has freed, handed back to the system.

namespace os {

// Keeps the allocator from holding on to large freed blocks for later. Call it once, first thing
// in main, before any task starts.
void limitRetainedMemory();

// Returns the free pages the allocator keeps for later to the system, so the resident size of a
// long-running process follows what it holds now rather than the largest peak it has seen. Costs
// a walk over the allocator's free lists: call it after freeing something large, not in a loop.
void releaseFreeMemory();

}  // namespace os
