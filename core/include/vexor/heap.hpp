// The process heap after a burst of short-lived allocations.
//
// A training cycle allocates and frees buffers of sizes that change from one
// cycle to the next (batches of a few hundred rows more or less, model
// exports, checkpoints). The allocator keeps the freed pages, and since the
// next cycle's sizes rarely fit the holes left, the heap of a long run keeps
// growing in resident size although what it holds does not.
#pragma once

namespace vexor::heap {

// Hands the pages of free heap memory back to the system (their contents
// are gone, their addresses stay usable). Nothing on an allocator without
// such a call.
void release_free_pages() noexcept;

}  // namespace vexor::heap
