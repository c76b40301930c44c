// The key tables against files made to attack them (tests/support/
// hostile_xpm.h): keys chosen to meet in one bucket or one probe run of a
// fixed hash are spread like keys drawn at random, and a values line that
// claims millions of colors buys no memory. Through each build of the
// module: hostile_tables_test (its own rules), hostile_tables_test_x11.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/keyed_hash.h"
#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "reader/color_key_table.h"
#include "test_files.h"
#include "tests/support/hostile_xpm.h"
#include "tests/support/hosts.h"
#if XPMFILTER_X11_RULES
#include "reader/x11_palette_keys.h"
#endif

namespace {

#if XPMFILTER_X11_RULES
#define HOSTILE_SUITE X11HostileTables
#else
#define HOSTILE_SUITE ModuleHostileTables
#endif

// The longest chain of the color key table.
size_t LongestChain() {
    size_t longest = 0;
    for (int32_t b = 0; b < g_colorKeyTable.bucketCount; ++b) {
        size_t length = 0;
        for (const ColorKeyEntry* e = g_colorKeyTable.buckets[b]; e != nullptr; e = e->next)
            ++length;
        if (length > longest) longest = length;
    }
    return longest;
}

// 256 keys of one byte sum would make one chain of a byte-sum table; under
// the keyed hash they spread as 256 keys drawn at random do (the longest
// chain of 256 keys in 257 buckets is rarely above 6).
TEST(HOSTILE_SUITE, KeysOfOneByteSumDoNotShareAChain) {
    for (KeyChoice choice : {KeyChoice::kColliding, KeyChoice::kRandom}) {
        const std::vector<std::string> keys = PaletteKeys(choice);
        ASSERT_EQ(keys.size(), 256u);
        KeyedHashNewSeed();
        ASSERT_TRUE(ColorKeyTableCreate());
        uint8_t index = 0;
        for (const std::string& key : keys) {
            ColorKeyEntry entry{};
            snprintf(entry.key, sizeof entry.key, "%s", key.c_str());
            entry.colorData[0] = index++;
            ASSERT_TRUE(ColorKeyTableInsert(&entry));
        }
        EXPECT_LE(LongestChain(), 16u);
        index = 0;
        for (const std::string& key : keys) {
            const ColorKeyEntry* found = ColorKeyTableLookup(key.c_str());
            ASSERT_NE(found, nullptr);
            EXPECT_EQ(found->colorData[0], index++);
        }
        ColorKeyTableFree();
    }
}

// The whole load of a crafted 256-color file gives each key its own color.
TEST(HOSTILE_SUITE, AOneSumPaletteLoadsKeyByKey) {
    const std::vector<std::string> keys = PaletteKeys(KeyChoice::kColliding);
    const std::string path = WriteTempFile(KeysXpm(keys, 64, 8));
    LoadHost host;
    host.rowBytes = 64;
    ASSERT_EQ(HostLoad(&host, path.c_str()), FLT_SUCCESS);
    ASSERT_EQ(host.rows.size(), 8u);
    for (size_t y = 0; y < 8; ++y)
        for (size_t x = 0; x < 64; ++x) EXPECT_EQ(host.rows[y].bytes[x], (y * 64 + x) % 256);
    ReleaseLoadedPalette(&host, nullptr);
}

#if XPMFILTER_X11_RULES
// The longest run of used slots in the X11 key table.
uint32_t LongestRun() {
    uint32_t longest = 0, run = 0;
    for (uint32_t i = 0; i <= 2 * (g_x11Keys.slotMask + 1); ++i) {
        run = g_x11Keys.slots[i & g_x11Keys.slotMask] != 0 ? run + 1 : 0;
        if (run > longest) longest = run;
    }
    return longest;
}

// 50,000 keys that a fixed multiplicative hash puts into one eighth of its
// slots (one cluster of 50,000 for its linear probe) make runs as short as
// random keys do under the keyed hash.
TEST(HOSTILE_SUITE, CollidingWideKeysMakeNoLongProbeRun) {
    for (KeyChoice choice : {KeyChoice::kColliding, KeyChoice::kRandom}) {
        const std::vector<std::string> keys = WideKeys(50000, choice);
        ASSERT_EQ(keys.size(), 50000u);
        KeyedHashNewSeed();
        ASSERT_TRUE(X11PaletteKeysCreate(4, true, 50000));
        const uint8_t color[4] = {1, 2, 3, 255};
        for (uint32_t i = 0; i < keys.size(); ++i)
            ASSERT_TRUE(X11PaletteKeysDefine(keys[i].c_str(), i, color));
        EXPECT_EQ(g_x11Keys.keysUsed, 50000u);
        EXPECT_LT(LongestRun(), 200u);
        X11PaletteKeysFree();
    }
}

// The crafted wide palette loads with the right pixels.
TEST(HOSTILE_SUITE, ACollidingWidePaletteLoadsKeyByKey) {
    const std::vector<std::string> keys = WideKeys(5000, KeyChoice::kColliding);
    const std::string path = WriteTempFile(KeysXpm(keys, 100, 60));
    LoadHost host;
    host.rowBytes = 400;
    ASSERT_EQ(HostLoad(&host, path.c_str()), FLT_SUCCESS);
    ASSERT_EQ(host.rows.size(), 60u);
    for (size_t i = 0; i < 6000; ++i) {
        const uint32_t rgb = ((i % 5000) * 2654435761u) & 0xFFFFFF;
        const uint8_t* pixel = &host.rows[i / 100].bytes[4 * (i % 100)];
        EXPECT_EQ(pixel[0] | pixel[1] << 8 | pixel[2] << 16, static_cast<int>(rgb)) << i;
        EXPECT_EQ(pixel[3], 255);
    }
}
#endif

// A values line of a million colors, one definition and 3 MB of comment:
// the load holds no more than the few tables of a small file, as the
// definitions it read ask for, and fails where the definitions run out.
TEST(HOSTILE_SUITE, ClaimedColorsBuyNoMemory) {
    const std::string path = WriteTempFile(ClaimedColorsXpm(1000000, 3000000));
    g_runtimeHeap.peakBytes = g_runtimeHeap.liveBytes;
    KernelResetCounters();
    LoadHost host;
    host.rowBytes = 4;
    EXPECT_EQ(HostLoad(&host, path.c_str()), FLT_ERR_READ);
    KernelStats kernel;
    KernelGetStats(&kernel);
    EXPECT_LT(g_runtimeHeap.peakBytes, 64u * 1024);
    EXPECT_LT(kernel.peakBytes, 64u * 1024);  // the read buffer and a row
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u);
}

}  // namespace
