// How the process's heap gives memory back to the system: the allocator set up at start for a
// small resident footprint, and the memory a large piece of work freed returned at its end.
#pragma once

namespace Host {

// One heap for every thread, and large blocks (a screenshot's pictures) mapped on their own
// whatever was freed before, so that freeing them gives them back at once. Call before any
// thread starts.
void KeepHeapSmall();

// Gives the free pages of the heap back to the system; after work that freed much.
void ReturnFreeMemory();

}  // namespace Host
