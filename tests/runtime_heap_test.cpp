// The runtime heap: small blocks are cut from shared chunks, large ones come
// from the C heap. Blocks of every size, freed in any order, must not
// overlap, must be aligned for any type, and must leave nothing behind (under
// ASan and valgrind a chunk kept after its last block would show as a leak).
#include "filter/runtime_heap.h"

#include <gtest/gtest.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace {

struct Block {
    uint8_t* data;
    size_t size;
    uint8_t fill;
};

void ExpectIntact(const Block& b) {
    for (size_t i = 0; i < b.size; ++i)
        ASSERT_EQ(b.data[i], b.fill) << "block of " << b.size << " bytes, byte " << i;
}

TEST(RuntimeHeap, BlocksOfEverySizeInAnyOrder) {
    std::mt19937 random(7);
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const RuntimeHeapState before = g_runtimeHeap;
        std::vector<Block> blocks;
        // Sizes around the small-block limit and chunk size, mostly small:
        // several chunks fill up while others still hold live blocks.
        for (int i = 0; i < 400; ++i) {
            const size_t size = i % 10 == 9 ? 60 + random() % 5000 : 1 + random() % 80;
            auto* data = static_cast<uint8_t*>(RuntimeHeapAlloc(size));
            ASSERT_NE(data, nullptr);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(data) % alignof(std::max_align_t), 0u);
            const auto fill = static_cast<uint8_t>(i);
            memset(data, fill, size);
            blocks.push_back({data, size, fill});
            // Some blocks go back at once, others stay to the end.
            if (random() % 3 == 0) {
                const size_t k = random() % blocks.size();
                ExpectIntact(blocks[k]);
                RuntimeHeapFree(blocks[k].data);
                blocks.erase(blocks.begin() + static_cast<std::ptrdiff_t>(k));
            }
        }
        EXPECT_EQ(g_runtimeHeap.liveBlocks, before.liveBlocks + blocks.size());
        std::shuffle(blocks.begin(), blocks.end(), random);
        for (const Block& b : blocks) {
            ExpectIntact(b);
            RuntimeHeapFree(b.data);
        }
        EXPECT_EQ(g_runtimeHeap.liveBlocks, before.liveBlocks);
        EXPECT_EQ(g_runtimeHeap.liveBytes, before.liveBytes);
    }
}

TEST(RuntimeHeap, NullIsIgnoredAndHugeSizesFail) {
    const RuntimeHeapState before = g_runtimeHeap;
    RuntimeHeapFree(nullptr);
    EXPECT_EQ(RuntimeHeapAlloc(SIZE_MAX), nullptr);
    EXPECT_EQ(RuntimeHeapAlloc(SIZE_MAX - 8), nullptr);
    EXPECT_EQ(g_runtimeHeap.liveBlocks, before.liveBlocks);
    EXPECT_EQ(g_runtimeHeap.allocations, before.allocations);
}

}  // namespace
