// The module's runtime-heap allocations (color key table, palette entries,
// writer key table) go through these two routines, which keep a count of
// live blocks and bytes so that tests and benchmarks can see what a call
// holds, and which a test can make fail (in the module's test build only).
#ifndef XPMFILTER_FILTER_RUNTIME_HEAP_H
#define XPMFILTER_FILTER_RUNTIME_HEAP_H

#include <stddef.h>
#include <stdint.h>

struct RuntimeHeapState {
    uint32_t liveBlocks;   // blocks allocated and not yet freed
    uint64_t liveBytes;    // their payload bytes
    uint64_t peakBytes;    // highest liveBytes since the last reset
    uint64_t allocations;  // successful allocations since the last reset
#if XPMFILTER_TEST_AIDS
    int64_t failCountdown;  // > 0: the allocation that brings it to 0 fails; <= 0: none fail
#endif
};

extern RuntimeHeapState g_runtimeHeap;

// A block of `size` bytes (at least 1), or null.
void* RuntimeHeapAlloc(size_t size);
// Gives back a block from RuntimeHeapAlloc; null is ignored.
void RuntimeHeapFree(void* block);

#endif
