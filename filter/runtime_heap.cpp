#include "runtime_heap.h"

#include <stdlib.h>

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__)
#define XPMFILTER_HEAP_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define XPMFILTER_HEAP_ASAN 1
#endif
#endif
#if XPMFILTER_HEAP_ASAN
#include <sanitizer/asan_interface.h>
#define XPMFILTER_POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define XPMFILTER_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define XPMFILTER_POISON(p, n) ((void)(p), (void)(n))
#define XPMFILTER_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

RuntimeHeapState g_runtimeHeap = {};

namespace {

// Small blocks (the color key table's entries, tens to hundreds a load) are
// cut one after the other from chunks of 4 KiB, so that a load's entries
// cost the C heap two calls a chunk rather than two an entry. A chunk counts
// its live blocks and goes back to the C heap when the last one is freed, so
// that nothing is held once a call has given back what it took. Larger
// blocks come straight from the C heap.
struct Chunk {
    size_t used;  // bytes cut so far, this header included
    size_t live;  // blocks cut and not yet freed
};

constexpr size_t kAlign = alignof(std::max_align_t);
constexpr size_t kChunkBytes = 4096;
constexpr size_t kSmallBlockMax = 64;  // payload bytes

constexpr size_t RoundUp(size_t n) {
    return (n + kAlign - 1) / kAlign * kAlign;
}

// Each block carries its size and its chunk (null for a block of the C heap)
// in front, aligned for any type.
struct alignas(std::max_align_t) BlockHeader {
    size_t size;
    Chunk* chunk;
};

constexpr size_t kChunkHeader = RoundUp(sizeof(Chunk));

// The chunk that small blocks are cut from, or null.
Chunk* g_chunk = nullptr;

void CountAllocation(size_t size) {
    RuntimeHeapState& h = g_runtimeHeap;
    ++h.liveBlocks;
    ++h.allocations;
    h.liveBytes += size;
    if (h.liveBytes > h.peakBytes) h.peakBytes = h.liveBytes;
}

BlockHeader* CutSmallBlock(size_t size) {
    const size_t need = sizeof(BlockHeader) + RoundUp(size);
    if (g_chunk == nullptr || g_chunk->used + need > kChunkBytes) {
        // A full chunk (never one without live blocks: the last free of a
        // chunk gives it back) stays until its last block is freed.
        auto* chunk = static_cast<Chunk*>(malloc(kChunkBytes));
        if (chunk == nullptr) return nullptr;
        chunk->used = kChunkHeader;
        chunk->live = 0;
        XPMFILTER_POISON(reinterpret_cast<char*>(chunk) + kChunkHeader, kChunkBytes - kChunkHeader);
        g_chunk = chunk;
    }
    char* at = reinterpret_cast<char*>(g_chunk) + g_chunk->used;
    XPMFILTER_UNPOISON(at, need);
    g_chunk->used += need;
    ++g_chunk->live;
    auto* header = reinterpret_cast<BlockHeader*>(at);
    header->chunk = g_chunk;
    return header;
}

}  // namespace

void* RuntimeHeapAlloc(size_t size) {
#if XPMFILTER_TEST_AIDS
    if (g_runtimeHeap.failCountdown > 0 && --g_runtimeHeap.failCountdown == 0) return nullptr;
#endif
    if (size > SIZE_MAX - sizeof(BlockHeader)) return nullptr;
    BlockHeader* header;
    if (size <= kSmallBlockMax) {
        header = CutSmallBlock(size);
    } else {
        header = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
        if (header != nullptr) header->chunk = nullptr;
    }
    if (header == nullptr) return nullptr;
    header->size = size;
    CountAllocation(size);
    return header + 1;
}

void RuntimeHeapFree(void* block) {
    if (block == nullptr) return;
    BlockHeader* header = static_cast<BlockHeader*>(block) - 1;
    --g_runtimeHeap.liveBlocks;
    g_runtimeHeap.liveBytes -= header->size;
    Chunk* chunk = header->chunk;
    if (chunk == nullptr) {
        free(header);
        return;
    }
    XPMFILTER_POISON(header, sizeof(BlockHeader) + RoundUp(header->size));
    if (--chunk->live != 0) return;
    if (chunk == g_chunk) g_chunk = nullptr;
    XPMFILTER_UNPOISON(chunk, kChunkBytes);
    free(chunk);
}
