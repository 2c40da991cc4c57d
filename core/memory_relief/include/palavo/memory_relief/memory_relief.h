// Returning freed memory to the operating system after large releases (model
// unloads, long takes).
#pragma once

namespace palavo::memory_relief {

// Asks the allocator to give back as much freed memory as it can
// (malloc_trim(0)) and logs how much the resident size shrank.
void release_freed_heap();

// Prunes the accelerator's free buffer pool. Whisper runs on the CPU device
// here, which keeps no such pool, so this does nothing.
void reclaim_metal_buffer_pool();

} // namespace palavo::memory_relief
