// The reference host's side of the contracts: what its storeRow and row
// access operations accept and refuse, and the run-time module loader.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <vector>

#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

namespace {

// Gives each test a fresh bitmap of 3 by 4 pixels at 24 bits, so a row holds 9 bytes of pixels,
// and a load request tied to it.
class HostBitmapTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(HostBitmapInit(&bitmap_, 3, 4, 24));
        ASSERT_TRUE(HostBitmapAllocate(&bitmap_));
        HostPrepareLoad(&load_, "unused.xpm", &bitmap_);
    }
    void TearDown() override { HostBitmapFree(&bitmap_); }

    // Calls through the request's function pointer, as a module would. The flags are a fixed 3 for
    // each row; the tests vary only index, count and data.
    int32_t Store(int32_t y, uint8_t* row, int32_t count = 1) {
        return load_.storeRow(load_.storeRowContext, load_.bitmap, row, 3, y, count,
                              load_.storeRowData);
    }

    HostBitmap bitmap_;
    LoadRequest load_;
};

// Each row is filled with its own value, 0x10 to 0x13, so a row stored in the wrong place shows.
TEST_F(HostBitmapTest, StoreRowTakesRowsInOrderIntoTheirPlace) {
    uint8_t row[9];
    for (int32_t y = 0; y < 4; ++y) {
        memset(row, 0x10 + y, sizeof row);
        EXPECT_EQ(Store(y, row), 1);
    }
    EXPECT_EQ(bitmap_.rowsStored, 4);
    // Compared only after all rows are in, so that a later row overwriting an earlier one is
    // caught too.
    for (int32_t y = 0; y < 4; ++y) {
        std::vector<uint8_t> want(9, static_cast<uint8_t>(0x10 + y));
        EXPECT_EQ(std::vector<uint8_t>(HostBitmapRow(&bitmap_, y), HostBitmapRow(&bitmap_, y) + 9),
                  want);
    }
}

TEST_F(HostBitmapTest, StoreRowRefusesCallsOutsideTheContract) {
    uint8_t row[9];
    memset(row, 0xAB, sizeof row);
    struct Case {
        const char* what;
        int32_t y;
        int32_t count;
        bool nullRow;
    };
    // Each case runs while row 0 is still the next one expected. A refused call must not move that
    // on, or the cases after it would test something else.
    const Case cases[] = {
        {"negative index", -1, 1, false}, {"skips row 0", 1, 1, false},
        {"past the height", 4, 1, false}, {"row count 2", 0, 2, false},
        {"row count 0", 0, 0, false},     {"no row data", 0, 1, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Store(c.y, c.nullRow ? nullptr : row, c.count), 0) << c.what;
    }
    EXPECT_EQ(bitmap_.rowsStored, 0);
    // The source row is full of 0xAB, so a first byte of 0 shows that none of the refused calls
    // copied into the bitmap.
    for (int32_t y = 0; y < 4; ++y) EXPECT_EQ(HostBitmapRow(&bitmap_, y)[0], 0) << y;
    // Once row 0 is in, repeating it is refused as well.
    EXPECT_EQ(Store(0, row), 1);
    // Row 1 is the next one expected by now.
    EXPECT_EQ(Store(0, row), 0);
}

// Walks one row access from a refused begin to a refused second end, and checks at the end how
// often the host was called.
TEST_F(HostBitmapTest, RowAccessLendsOneBufferAndTakesItBack) {
    for (int32_t y = 0; y < 4; ++y) memset(HostBitmapRow(&bitmap_, y), 0x20 + y, 9);
    SaveRequest save;
    HostPrepareSave(&save, "unused.xpm", &bitmap_);
    uint32_t state = 0, aux = 0;
    uint8_t* buffer = nullptr;

    // Rows must be asked for in the bitmap's own depth.
    EXPECT_EQ(save.beginRowAccess(save.bitmap, &state, 8, &save.rowContext, &buffer, 1,
                                  save.rowParamA, save.rowParamB, &aux),
              0);
    EXPECT_EQ(buffer, nullptr);

    ASSERT_EQ(save.beginRowAccess(save.bitmap, &state, 24, &save.rowContext, &buffer, 1,
                                  save.rowParamA, save.rowParamB, &aux),
              1);
    ASSERT_NE(buffer, nullptr);
    // A second begin while the buffer is out is refused.
    uint8_t* second = nullptr;
    // Separate variables keep the first access's state and buffer intact for the fetches below.
    uint32_t state2 = 0, aux2 = 0;
    EXPECT_EQ(save.beginRowAccess(save.bitmap, &state2, 24, &save.rowContext, &second, 1,
                                  save.rowParamA, save.rowParamB, &aux2),
              0);

    // Only the row, the state and the buffer vary, so each refusal below has a single cause.
    auto fetch = [&](int32_t y, uint32_t st, uint8_t* buf) {
        return save.fetchRow(save.bitmap, st, buf, y, 1, save.rowContext, save.rowParamA,
                             save.rowParamB, aux);
    };
    EXPECT_EQ(fetch(2, state, buffer), 1);
    // Row 2 was filled with 0x20 + 2. Bytes 0 and 8 are the ends of the 9-byte row, so both being
    // right suggests a full copy.
    EXPECT_EQ(buffer[0], 0x22);
    EXPECT_EQ(buffer[8], 0x22);
    EXPECT_EQ(fetch(4, state, buffer), 0) << "past the height";
    EXPECT_EQ(fetch(-1, state, buffer), 0) << "negative index";
    EXPECT_EQ(fetch(0, state + 1, buffer), 0) << "a state the host did not give";
    uint8_t other[9];
    EXPECT_EQ(fetch(0, state, other), 0) << "a buffer the host did not lend";

    EXPECT_EQ(save.endRowAccess(save.bitmap, &state, &save.rowContext, &buffer, &aux), 1);
    EXPECT_EQ(buffer, nullptr);
    // The end has set buffer to null, so the bitmap's own accessRow is passed instead.
    EXPECT_EQ(fetch(0, state, bitmap_.accessRow), 0) << "after the end";
    EXPECT_EQ(save.endRowAccess(save.bitmap, &state, &save.rowContext, &buffer, &aux), 0)
        << "a second end";
    // Refused calls count as well: the begins are the one with the wrong depth, the good one and
    // the one made while the buffer was out; the ends are the good one and its repeat.
    EXPECT_EQ(bitmap_.accessBegins, 3);
    EXPECT_EQ(bitmap_.accessEnds, 2);
}

// Init refuses bad depths and negative sizes by itself, before there is any storage to free.
TEST(HostBitmapInitTest, RefusesDepthsAndSizesABitmapCannotHave) {
    HostBitmap bitmap;
    for (uint32_t bits : {0u, 1u, 4u, 15u, 48u}) EXPECT_FALSE(HostBitmapInit(&bitmap, 2, 2, bits));
    EXPECT_FALSE(HostBitmapInit(&bitmap, -1, 2, 8));
    EXPECT_FALSE(HostBitmapInit(&bitmap, 2, -1, 8));
    // Sizes whose storage cannot be counted in this address space are
    // refused by one of the two steps, never allocated short.
    if (HostBitmapInit(&bitmap, 0x7FFFFFFF, 0x7FFFFFFF, 32)) {
        // Reached only if Init accepts the huge size. Allocation must then fail and leave the
        // pixel pointer null.
        EXPECT_FALSE(HostBitmapAllocate(&bitmap));
        EXPECT_EQ(bitmap.pixels, nullptr);
        HostBitmapFree(&bitmap);
    }
    // Zero sizes are valid, unlike negative ones: an empty bitmap must pass both steps.
    ASSERT_TRUE(HostBitmapInit(&bitmap, 0, 0, 32));
    EXPECT_TRUE(HostBitmapAllocate(&bitmap));
    HostBitmapFree(&bitmap);
}

TEST(HostBitmapPaletteTest, ThePaletteObjectBelongsToTheBitmap) {
    HostBitmap bitmap;
    ASSERT_TRUE(HostBitmapInit(&bitmap, 1, 1, 8));
    // Two entries of four bytes each: blue, green, red and a zero.
    const uint8_t entries[] = {1, 2, 3, 0, 4, 5, 6, 0};
    ASSERT_TRUE(HostBitmapSetPalette(&bitmap, entries, 2));
    const uint32_t first = bitmap.record.palette;
    EXPECT_EQ(bitmap.record.colorCount, 2u);
    ASSERT_TRUE(HostBitmapSetPalette(&bitmap, entries, 1));  // replaces the first
    const uint32_t second = bitmap.record.palette;
    // The first palette had 2 entries, so a count of 0 for its handle shows that the object is
    // gone.
    EXPECT_EQ(KernelPaletteGetEntries(first, 0, 0, nullptr), 0u) << "the first was not released";
    uint8_t got[256 * 4];
    EXPECT_EQ(HostBitmapGetPalette(&bitmap, got), 1u);
    // Byte 2 is the red of the first entry.
    EXPECT_EQ(got[2], 3);
    // A palette has 1 to 256 entries; these are the counts just outside that range.
    EXPECT_FALSE(HostBitmapSetPalette(&bitmap, entries, 0));
    EXPECT_FALSE(HostBitmapSetPalette(&bitmap, entries, 257));
    HostBitmapFree(&bitmap);
    EXPECT_EQ(KernelPaletteGetEntries(second, 0, 0, nullptr), 0u) << "the second was not released";
}

TEST(ModuleLoaderTest, OpensTheModuleAndTakesItsThreeExports) {
    XpmModule module;
    std::string error;
    ASSERT_TRUE(XpmModuleOpen(XPM_TEST_MODULE_PATH, &module, &error)) << error;
    ASSERT_NE(module.info, nullptr);
    ASSERT_NE(module.load, nullptr);
    ASSERT_NE(module.save, nullptr);
    // fltInfo refuses a handle of 0 and leaves the record alone.
    FileInfoRecord info;
    // A fill pattern makes a write to the record visible: format must still read 0x5A5A5A5A after
    // the refused call.
    memset(&info, 0x5A, sizeof info);
    // Zeroing the request is what makes its file handle 0.
    InfoRequest request = {};
    request.info = &info;
    EXPECT_EQ(module.info(&request), FLT_ERR_FORMAT);
    EXPECT_EQ(info.format, 0x5A5A5A5Au);
    XpmModuleClose(&module);
    // Closing must clear the pointers, as they would otherwise lead into a module that is no
    // longer loaded.
    EXPECT_EQ(module.info, nullptr);
}

TEST(ModuleLoaderTest, NamesTheFileItCouldNotOpen) {
    XpmModule module;
    std::string error;
    EXPECT_FALSE(XpmModuleOpen("no-such-module-here.bin", &module, &error));
    // The message must carry the path, so that a user can tell which module failed to open.
    EXPECT_NE(error.find("no-such-module-here.bin"), std::string::npos) << error;
    EXPECT_EQ(module.handle, nullptr);
}

}  // namespace
