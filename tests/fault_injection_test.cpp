// Failure injection: each allocation of a load and of a save made to fail in
// turn (kernel memory and runtime heap), each read of a load and of fltInfo,
// and each write of a save. Every time: the result code the design gives,
// nothing kept (kernel blocks, runtime heap, open files, palette objects, the
// module-wide read buffer and key table), endRowAccess exactly once when row
// access began, and the next call in the same process works as before.
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "filter/buffered_file.h"
#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "reader/color_key_table.h"
#include "reader/load_fast_path.h"
#include "test_files.h"
#include "tests/support/hosts.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

namespace {

// The files every failure is tried on: both forms, one and two characters per
// pixel, pairs of several kinds, a color name and "None".
struct SampleFile {
    const char* name;
    std::string text;
    size_t rowBytes;
    int32_t height;
};

std::vector<SampleFile> SampleFiles() {
    std::vector<SampleFile> files;
    files.push_back({"palette form, 1 character",
                     Xpm("3 2 3 1", {"a c #FF0000", "b c blue", "c c None", "abc", "cba"}), 3, 2});
    files.push_back({"palette form, 2 characters",
                     Xpm("2 2 4 2", {"aa c #000000", "bb m white c #102030", "cc s sym c red",
                                     "dd c #fff", "aabb", "ccdd"}),
                     2, 2});
    std::vector<std::string> byteKey;
    for (int i = 0; i < 256; ++i) {
        char line[32];
        snprintf(line, sizeof line, "%s c #%02x00%02x00%02x00", KeyOf(i).c_str(), i, i, i);
        byteKey.push_back(line);
    }
    byteKey.push_back(KeyOf(1) + KeyOf(128) + KeyOf(255) + KeyOf(0));
    byteKey.push_back(KeyOf(18) + KeyOf(52) + KeyOf(7) + KeyOf(9));
    files.push_back({"byte-key form", Xpm("   2     2   32768            2", byteKey), 4, 2});
    return files;
}

struct LoadOutcome {
    int32_t result = 0;
    std::vector<LoadedRow> rows;
    std::vector<uint8_t> palette;  // entries of the palette the bitmap got
    std::vector<std::string> problems;
};

LoadOutcome Load(const std::string& path, size_t rowBytes, int32_t height) {
    LoadHost host;
    host.rowBytes = rowBytes;
    HostLoad(&host, path.c_str());
    LoadOutcome out;
    out.result = host.result;
    out.rows = host.rows;
    out.problems = host.problems;
    CheckRowSequence(host, height, &out.problems);
    ReleaseLoadedPalette(&host, &out.palette);
    return out;
}

// Everything the process can hold through the module is back to nothing.
void ExpectNothingHeld(const std::string& context) {
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u) << context << ": file left open";
    EXPECT_EQ(stats.liveBlocks, 0u) << context << ": kernel memory kept";
    EXPECT_EQ(stats.livePalettes, 0u) << context << ": palette object kept";
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u) << context << ": runtime heap kept";
    EXPECT_EQ(g_runtimeHeap.liveBytes, 0u) << context;
    EXPECT_EQ(g_readBuffer.buffer, nullptr) << context << ": read buffer kept";
    EXPECT_EQ(g_colorKeyTable.buckets, nullptr) << context << ": key table kept";
}

uint32_t KernelAllocations() {
    KernelStats stats;
    KernelGetStats(&stats);
    return stats.allocs;
}

uint32_t KernelWrites() {
    KernelStats stats;
    KernelGetStats(&stats);
    return stats.writes;
}

void SetFaults(const KernelFaults& faults) {
    KernelSetFaults(&faults);
}

class FaultInjection : public ::testing::Test {
  protected:
    void SetUp() override { ClearFaults(); }
    void TearDown() override { ClearFaults(); }
    static void ClearFaults() {
        KernelSetFaults(nullptr);
        g_runtimeHeap.failCountdown = 0;
    }
};

TEST_F(FaultInjection, EveryKernelAllocationOfALoad) {
    for (const SampleFile& file : SampleFiles()) {
        SCOPED_TRACE(file.name);
        const std::string path = WriteTempFile(file.text);
        const uint32_t start = KernelAllocations();
        const LoadOutcome clean = Load(path, file.rowBytes, file.height);
        ASSERT_EQ(clean.result, FLT_SUCCESS);
        ASSERT_TRUE(clean.problems.empty()) << clean.problems.front();
        // The read buffer, the row buffer, the color definition array.
        ASSERT_EQ(KernelAllocations() - start, 3u);

        for (int32_t n = 1; n <= 3; ++n) {
            const std::string at = "allocation " + std::to_string(n);
            KernelFaults faults{};
            faults.allocFailAt = n;
            SetFaults(faults);
            const uint32_t before = KernelAllocations();
            const LoadOutcome got = Load(path, file.rowBytes, file.height);
            const uint32_t tried = KernelAllocations() - before;
            KernelSetFaults(nullptr);
            EXPECT_TRUE(got.problems.empty()) << at << ": " << got.problems.front();
            if (n == 1) {
                // The read buffer is asked for again at half the size, and
                // the load goes on with it.
                EXPECT_EQ(got.result, FLT_SUCCESS) << at;
                EXPECT_EQ(tried, 4u) << at;
                EXPECT_TRUE(got.rows == clean.rows) << at;
                EXPECT_EQ(got.palette, clean.palette) << at;
            } else {
                EXPECT_EQ(got.result, FLT_ERR_NOMEM) << at;
                EXPECT_TRUE(got.rows.empty()) << at;
            }
            ExpectNothingHeld(at);
            const LoadOutcome next = Load(path, file.rowBytes, file.height);
            EXPECT_EQ(next.result, FLT_SUCCESS) << "the load after " << at;
            EXPECT_TRUE(next.rows == clean.rows) << "the load after " << at;
        }
    }
}

TEST_F(FaultInjection, ReadBufferTakesTheSizeItCanGet) {
    // Blocks of 25 bytes or more refused: the read buffer is asked for at
    // 32767, 16383, ... 31 bytes and granted at 15; the row buffer (1 byte)
    // and the one definition record are small enough.
    const std::string text = Xpm("1 1 1 1", {"a c #102030", "a"});
    const std::string path = WriteTempFile(text);
    KernelFaults faults{};
    faults.allocFailMin = 25;
    KernelResetCounters();
    SetFaults(faults);
    const LoadOutcome got = Load(path, 1, 1);
    KernelSetFaults(nullptr);
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(got.result, FLT_SUCCESS);
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0].bytes, std::vector<uint8_t>{0});
    EXPECT_EQ(got.palette, (std::vector<uint8_t>{0x30, 0x20, 0x10, 0}));
    EXPECT_EQ(stats.allocs, 11u + 1u + 2u);
    // One refill per 15 bytes, and one that meets the end.
    EXPECT_EQ(stats.reads, (text.size() + 14) / 15 + 1);
    ExpectNothingHeld("15-byte read buffer");
    EXPECT_EQ(Load(path, 1, 1).result, FLT_SUCCESS);
}

// Every runtime-heap allocation of a load failing in turn. On the
// per-character path each one ends the load with FLT_ERR_NOMEM. The fast path
// makes one more, its key table, which is optional: when it fails the
// load goes on without it and gives exactly what it gives with it.
TEST_F(FaultInjection, EveryRuntimeHeapAllocationOfALoad) {
    const int32_t fastPath = g_loadFastPath;
    struct Restore {
        int32_t value;
        ~Restore() { g_loadFastPath = value; }
    } restore{fastPath};
    for (const int32_t mode : {0, 1}) {
        g_loadFastPath = mode;
        SCOPED_TRACE(mode ? "fast path" : "per-character path");
        for (const SampleFile& file : SampleFiles()) {
            SCOPED_TRACE(file.name);
            const std::string path = WriteTempFile(file.text);
            const uint64_t start = g_runtimeHeap.allocations;
            const LoadOutcome clean = Load(path, file.rowBytes, file.height);
            ASSERT_EQ(clean.result, FLT_SUCCESS);
            const uint64_t count = g_runtimeHeap.allocations - start;
            // The key table, one entry per counted pair, and the palette
            // entries in the palette form.
            ASSERT_GE(count, 3u);

            int optional = 0;
            for (uint64_t n = 1; n <= count; ++n) {
                const std::string at = "heap allocation " + std::to_string(n);
                g_runtimeHeap.failCountdown = static_cast<int64_t>(n);
                const LoadOutcome got = Load(path, file.rowBytes, file.height);
                EXPECT_EQ(g_runtimeHeap.failCountdown, 0) << at << " was not made";
                g_runtimeHeap.failCountdown = 0;
                ExpectNothingHeld(at);
                if (got.result == FLT_SUCCESS) {
                    ++optional;
                    EXPECT_TRUE(got.rows == clean.rows) << at;
                    EXPECT_EQ(got.palette, clean.palette) << at;
                } else {
                    EXPECT_EQ(got.result, FLT_ERR_NOMEM) << at;
                    EXPECT_TRUE(got.rows.empty()) << at;
                    EXPECT_TRUE(got.palette.empty()) << at << ": palette made without its entries";
                }
                EXPECT_TRUE(got.problems.empty()) << at << ": " << got.problems.front();
                const LoadOutcome next = Load(path, file.rowBytes, file.height);
                EXPECT_EQ(next.result, FLT_SUCCESS) << "the load after " << at;
                EXPECT_TRUE(next.rows == clean.rows) << "the load after " << at;
            }
            EXPECT_EQ(optional, mode) << "only the fast path's key table may fail without effect";
        }
    }
}

// A read that fails is the end of the input at that point: the load must end
// exactly as the load of the file cut off there does.
TEST_F(FaultInjection, EveryReadOfALoad) {
    // A read buffer of 2047 bytes (the larger sizes refused) gives a read for
    // every 2047 bytes: a long comment before the values line, a color
    // section of 256 definitions and 24 rows of pixels span many of them.
    std::string comment = "/*";
    while (comment.size() < 5000) comment += " padding before the values line";
    comment += " */\n";
    std::vector<std::string> strings;
    for (int i = 0; i < 256; ++i) strings.push_back(KeyOf(i) + " c #" + std::to_string(100000 + i));
    for (int y = 0; y < 24; ++y) {
        std::string row;
        for (int x = 0; x < 100; ++x) row += KeyOf((x * 7 + y) % 256);
        strings.push_back(row);
    }
    const std::string text = Xpm("100 24 256 2", strings, comment);
    const std::string path = WriteTempFile(text);
    KernelFaults small{};
    small.allocFailSizes[0] = 32767;
    small.allocFailSizes[1] = 16383;
    small.allocFailSizes[2] = 8191;
    small.allocFailSizes[3] = 4095;
    constexpr size_t kBufferSize = 2047;

    SetFaults(small);
    KernelResetCounters();
    const LoadOutcome clean = Load(path, 100, 24);
    KernelStats stats;
    KernelGetStats(&stats);
    ASSERT_EQ(clean.result, FLT_SUCCESS);
    const uint32_t reads = stats.reads;
    ASSERT_EQ(reads, (text.size() + kBufferSize - 1) / kBufferSize + 1)
        << "one read per buffer and one that meets the end";

    std::set<int32_t> seen;
    for (uint32_t k = 1; k <= reads; ++k) {
        const std::string at = "read " + std::to_string(k);
        const std::string cut =
            WriteTempFile(text.substr(0, std::min(text.size(), (k - 1) * kBufferSize)));
        SetFaults(small);
        const LoadOutcome expected = Load(cut, 100, 24);
        KernelFaults failing = small;
        failing.readFailAt = static_cast<int32_t>(k);
        SetFaults(failing);
        const LoadOutcome got = Load(path, 100, 24);
        KernelSetFaults(nullptr);
        EXPECT_EQ(got.result, expected.result) << at;
        EXPECT_TRUE(got.rows == expected.rows) << at;
        EXPECT_TRUE(got.problems.empty()) << at << ": " << got.problems.front();
        ExpectNothingHeld(at);
        seen.insert(got.result);
        const LoadOutcome next = Load(path, 100, 24);
        EXPECT_EQ(next.result, FLT_SUCCESS) << "the load after " << at;
    }
    // Reads fail before the values line, in the color section, among the
    // rows, and at the end, where nothing more was needed.
    EXPECT_EQ(seen, (std::set<int32_t>{FLT_ERR_HEADER, FLT_ERR_READ, FLT_SUCCESS}));
    KernelFaults first = small;
    first.readFailAt = 1;
    SetFaults(first);
    EXPECT_EQ(Load(path, 100, 24).result, FLT_ERR_HEADER) << "nothing could be read";
    first.readFailAt = static_cast<int32_t>(reads);
    SetFaults(first);
    EXPECT_EQ(Load(path, 100, 24).result, FLT_SUCCESS) << "the last read only meets the end";
}

// fltInfo reads the host's file without a buffer, one kernel read per byte,
// and no further than the values line's closing quote: every read is needed,
// and a failing one ends the description as the end of the file would.
TEST_F(FaultInjection, EveryReadOfAnInfo) {
    const std::string text = "/* XPM */\nstatic char *t[] = {\n\"12 5 300 2\",\n\"..\"";
    const std::string path = WriteTempFile(text);
    auto describe = [](const std::string& file, FileInfoRecord* info, int32_t readFailAt) {
        const FltFileHandle handle = KernelFileOpen(file.c_str(), 0, KERNEL_MODE_READ);
        EXPECT_GT(handle, 0);
        KernelFaults faults{};
        faults.readFailAt = readFailAt;
        SetFaults(faults);
        memset(info, 0x5A, sizeof *info);
        InfoRequest request{0, handle, info};
        const int32_t result = fltInfo(&request);
        KernelSetFaults(nullptr);
        KernelStats stats;
        KernelGetStats(&stats);
        EXPECT_EQ(stats.openFiles, 1u) << "fltInfo closed the host's file";
        KernelFileClose(handle);
        return result;
    };
    KernelResetCounters();
    FileInfoRecord clean;
    ASSERT_EQ(describe(path, &clean, 0), FLT_SUCCESS);
    EXPECT_EQ(clean.bitsPerPixel, 16u);
    KernelStats stats;
    KernelGetStats(&stats);
    // The 9 bytes of the signature, then from the first byte again up to the
    // values line's closing quote.
    const size_t closingQuote = text.find('"', text.find('"') + 1);
    ASSERT_EQ(stats.reads, 9u + closingQuote + 1);

    FileInfoRecord untouched;
    memset(&untouched, 0x5A, sizeof untouched);
    for (uint32_t k = 1; k <= stats.reads; ++k) {
        const std::string at = "read " + std::to_string(k);
        FileInfoRecord got;
        EXPECT_EQ(describe(path, &got, static_cast<int32_t>(k)), FLT_ERR_FORMAT) << at;
        EXPECT_EQ(memcmp(&got, &untouched, sizeof got), 0) << at << ": record written";
        ExpectNothingHeld(at);
    }
    FileInfoRecord got;
    EXPECT_EQ(describe(path, &got, static_cast<int32_t>(stats.reads + 1)), FLT_SUCCESS);
    EXPECT_EQ(memcmp(&got, &clean, sizeof got), 0);
}

// Bitmaps for the save: both forms, one and two characters per pixel, both
// row orders.
struct SampleBitmap {
    const char* name;
    uint32_t bitsPerPixel;
    int32_t width;
    int32_t height;
    uint32_t colorCount;
    uint32_t rowOrder;
};

constexpr SampleBitmap kBitmaps[] = {
    {"8 bits, 2 colors", 8, 3, 2, 2, 0}, {"8 bits, 70 colors, rows downward", 8, 4, 3, 70, 1},
    {"16 bits", 16, 2, 2, 0, 0},         {"24 bits, rows downward", 24, 3, 2, 0, 1},
    {"32 bits", 32, 2, 1, 0, 0},
};

struct SaveFixture {
    SaveHost host;
    uint32_t palette = 0;

    explicit SaveFixture(const SampleBitmap& b) {
        host.bitmap.bitsPerPixel = b.bitsPerPixel;
        host.bitmap.width = b.width;
        host.bitmap.height = b.height;
        host.bitmap.colorCount = b.colorCount;
        host.bitmap.rowOrder = b.rowOrder;
        host.rowBytes = static_cast<size_t>(b.width) * (b.bitsPerPixel / 8);
        host.pixels.resize(host.rowBytes * static_cast<size_t>(b.height));
        for (size_t i = 0; i < host.pixels.size(); ++i)
            host.pixels[i] = static_cast<uint8_t>(i * 29 + 3);
        if (b.bitsPerPixel == 8) {
            std::vector<uint8_t> entries(4 * b.colorCount);
            for (size_t i = 0; i < entries.size(); ++i) entries[i] = static_cast<uint8_t>(i * 13);
            palette = KernelCreatePalette(entries.data(), b.colorCount);
            host.bitmap.palette = palette;
        }
    }
    ~SaveFixture() {
        if (palette != 0) KernelPaletteRelease(palette);
    }

    int32_t Save(const std::string& path) {
        HostSave(&host, path.c_str());
        std::vector<std::string> problems = host.problems;
        CheckRowAccess(host, &problems);
        for (const std::string& p : problems) ADD_FAILURE() << p;
        return host.result;
    }
};

// Only the bitmap's own palette may still be alive while a fixture exists.
void ExpectOnlyBitmapPalette(const SaveFixture& fixture, const std::string& context) {
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u) << context << ": file left open";
    EXPECT_EQ(stats.liveBlocks, 0u) << context << ": kernel memory kept";
    EXPECT_EQ(stats.livePalettes, fixture.palette != 0 ? 1u : 0u) << context;
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u) << context << ": runtime heap kept";
    EXPECT_EQ(g_readBuffer.buffer, nullptr) << context;
}

TEST_F(FaultInjection, EveryWriteOfASave) {
    for (const SampleBitmap& bitmap : kBitmaps) {
        SCOPED_TRACE(bitmap.name);
        SaveFixture fixture(bitmap);
        const std::string path = TempPath("save.xpm");
        const uint32_t start = KernelWrites();
        ASSERT_EQ(fixture.Save(path), FLT_SUCCESS);
        const uint32_t writes = KernelWrites() - start;
        const std::string clean = ReadWholeFile(path);
        ASSERT_GT(writes, 10u);

        for (uint32_t k = 1; k <= writes; ++k) {
            const std::string at = "write " + std::to_string(k);
            KernelFaults faults{};
            faults.writeFailAt = static_cast<int32_t>(k);
            SetFaults(faults);
            const int32_t result = fixture.Save(path);
            KernelSetFaults(nullptr);
            EXPECT_EQ(result, FLT_ERR_WRITE) << at;
            EXPECT_EQ(fixture.host.beginCalls, 1) << at;
            EXPECT_EQ(fixture.host.endCalls, 1) << at;
            EXPECT_LE(fixture.host.fetchedRows.size(), static_cast<size_t>(bitmap.height)) << at;
            ExpectOnlyBitmapPalette(fixture, at);
            EXPECT_EQ(fixture.Save(path), FLT_SUCCESS) << "the save after " << at;
            EXPECT_EQ(ReadWholeFile(path), clean) << "the save after " << at;
        }
    }
}

TEST_F(FaultInjection, EveryAllocationOfASave) {
    for (const SampleBitmap& bitmap : kBitmaps) {
        SCOPED_TRACE(bitmap.name);
        SaveFixture fixture(bitmap);
        const std::string path = TempPath("save.xpm");
        const uint32_t kernelStart = KernelAllocations();
        const uint64_t heapStart = g_runtimeHeap.allocations;
        ASSERT_EQ(fixture.Save(path), FLT_SUCCESS);
        const std::string clean = ReadWholeFile(path);
        // A file opened for writing has no read buffer: a save takes no
        // kernel memory. The key table is the one runtime-heap block, made
        // for two characters per pixel only.
        EXPECT_EQ(KernelAllocations() - kernelStart, 0u);
        const uint64_t heap = g_runtimeHeap.allocations - heapStart;
        const bool twoCharacters = bitmap.bitsPerPixel != 8 || bitmap.colorCount > 64;
        EXPECT_EQ(heap, twoCharacters ? 1u : 0u);

        for (uint64_t n = 1; n <= heap; ++n) {
            const std::string at = "heap allocation " + std::to_string(n);
            g_runtimeHeap.failCountdown = static_cast<int64_t>(n);
            const int32_t result = fixture.Save(path);
            EXPECT_EQ(g_runtimeHeap.failCountdown, 0) << at << " was not made";
            g_runtimeHeap.failCountdown = 0;
            EXPECT_EQ(result, FLT_ERR_NOMEM) << at;
            EXPECT_EQ(fixture.host.endCalls, fixture.host.beginCalls) << at;
            EXPECT_TRUE(fixture.host.fetchedRows.empty()) << at;
            ExpectOnlyBitmapPalette(fixture, at);
            EXPECT_EQ(fixture.Save(path), FLT_SUCCESS) << "the save after " << at;
            EXPECT_EQ(ReadWholeFile(path), clean) << "the save after " << at;
        }
    }
}

}  // namespace
