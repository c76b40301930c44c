#include "runtime_heap.h"

#include <stdlib.h>

#include <cstddef>

RuntimeHeapState g_runtimeHeap = {};

namespace {
// Each block carries its size in front, aligned for any type.
union BlockHeader {
    size_t size;
    std::max_align_t align;
};
}  // namespace

void* RuntimeHeapAlloc(size_t size) {
    RuntimeHeapState& h = g_runtimeHeap;
#if XPMFILTER_TEST_AIDS
    if (h.failCountdown > 0 && --h.failCountdown == 0) return nullptr;
#endif
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    auto* header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
    if (header == nullptr) return nullptr;
    header->size = size;
    ++h.liveBlocks;
    ++h.allocations;
    h.liveBytes += size;
    if (h.liveBytes > h.peakBytes) h.peakBytes = h.liveBytes;
    return header + 1;
}

void RuntimeHeapFree(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    --g_runtimeHeap.liveBlocks;
    g_runtimeHeap.liveBytes -= header->size;
    free(header);
}
