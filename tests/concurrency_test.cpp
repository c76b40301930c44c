// One call of the module at a time: a call that starts while another is in
// progress, on another thread or from a host operation of that call,
// returns FLT_ERR_FORMAT at once and touches nothing, and the call in
// progress goes on undisturbed. The hosts here call the kernel only from
// inside the module's calls or while no thread runs, as the kernel allows.
#include <gtest/gtest.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kernel/imgkernel_test.h"
#include "kernel_state_test.h"
#include "test_files.h"
#include "tests/support/hosts.h"
#include "xpmfilter.h"

namespace {

constexpr const char kImage[] =
    "/* XPM */\nstatic char *x[] = {\n\"4 3 2 1\",\n\"a c #FF0000\",\n\"b c #0000FF\",\n"
    "\"abab\",\n\"baba\",\n\"aabb\"\n};\n";
constexpr uint8_t kRows[3][4] = {{0, 1, 0, 1}, {1, 0, 1, 0}, {0, 0, 1, 1}};

// What one thread's loads saw; storeRowContext says which thread's it is.
struct LoadLog {
    int rows = 0;
    bool rowsRight = true;
    std::atomic<bool>* inside = nullptr;  // set while the row callback waits
    std::atomic<bool>* release = nullptr;
};
LoadLog g_logs[2];

int32_t FLT_STDCALL StoreRow(uint32_t context, BitmapRecord*, uint8_t* row, uint32_t, int32_t index,
                             int32_t, uint32_t) {
    LoadLog& log = g_logs[context];
    if (index < 0 || index > 2 || memcmp(row, kRows[index], 4) != 0) log.rowsRight = false;
    ++log.rows;
    if (log.inside != nullptr && index == 1) {
        // Hold the load here until the other thread has made its calls.
        log.inside->store(true, std::memory_order_release);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!log.release->load(std::memory_order_acquire) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    return 1;
}

int32_t Load(const std::string& path, uint32_t thread, BitmapRecord* bitmap) {
    bitmap->width = 4;
    bitmap->height = 3;
    bitmap->bitsPerPixel = 8;
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = bitmap;
    request.storeRow = StoreRow;
    request.storeRowContext = thread;
    return fltLoad(&request);
}

int32_t Describe(FltFileHandle file, FileInfoRecord* info) {
    InfoRequest request{};
    request.fileHandle = file;
    request.info = info;
    return fltInfo(&request);
}

// A save host that records its calls; it touches no kernel.
struct SaveLog {
    int begins = 0, fetches = 0, ends = 0;
    uint8_t row[4] = {};
};
SaveLog g_saveLog;

int32_t FLT_STDCALL Begin(BitmapRecord*, uint32_t*, uint32_t, uint32_t*, uint8_t** rowBuffer,
                          int32_t, uint32_t, uint32_t, uint32_t*) {
    ++g_saveLog.begins;
    *rowBuffer = g_saveLog.row;
    return 1;
}
int32_t FLT_STDCALL Fetch(BitmapRecord*, uint32_t, uint8_t*, int32_t, int32_t, uint32_t, uint32_t,
                          uint32_t, uint32_t) {
    ++g_saveLog.fetches;
    return 1;
}
int32_t FLT_STDCALL End(BitmapRecord*, uint32_t*, uint32_t*, uint8_t**, uint32_t*) {
    ++g_saveLog.ends;
    return 1;
}

int32_t Save(const std::string& path, BitmapRecord* bitmap) {
    bitmap->width = 4;
    bitmap->height = 1;
    bitmap->bitsPerPixel = 24;
    SaveRequest request{};
    request.fileName = path.c_str();
    request.bitmap = bitmap;
    request.beginRowAccess = Begin;
    request.fetchRow = Fetch;
    request.endRowAccess = End;
    return fltSave(&request);
}

// Every test leaves the kernel and the runtime heap as it found them.
class Concurrency : public KernelStateTest {};

// Thread 0's load is held inside storeRow while thread 1 calls every
// export: each returns FLT_ERR_FORMAT without opening, writing or calling
// anything, and the held load then finishes with every row.
TEST_F(Concurrency, ACallDuringAnotherReturnsAtOnceAndTouchesNothing) {
    const std::string image = WriteTempFile(kImage);
    const std::string output = TempPath("busy.xpm");
    const FltFileHandle described = KernelFileOpen(image.c_str(), 0, KERNEL_MODE_READ);
    ASSERT_NE(described, 0);
    std::atomic<bool> inside{false}, release{false};
    g_logs[0] = LoadLog{};
    g_logs[1] = LoadLog{};
    g_logs[0].inside = &inside;
    g_logs[0].release = &release;
    g_saveLog = SaveLog{};

    BitmapRecord held{};
    held.palette = 7;
    int32_t heldResult = 0;
    std::thread loader([&] { heldResult = Load(image, 0, &held); });
    // A held load that fails before its second row must fail the test, not
    // hang it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!inside.load(std::memory_order_acquire) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    if (!inside.load(std::memory_order_acquire)) {
        loader.join();
        FAIL() << "the held load never reached its second row (result " << heldResult << ")";
    }

    KernelStats before;
    KernelGetStats(&before);
    FileInfoRecord info;
    memset(&info, 0x5A, sizeof info);
    BitmapRecord other{};
    other.palette = 9;
    const int32_t infoResult = Describe(described, &info);
    const int32_t loadResult = Load(image, 1, &other);
    BitmapRecord saved{};
    const int32_t saveResult = Save(output, &saved);
    KernelStats after;
    KernelGetStats(&after);
    release.store(true, std::memory_order_release);
    loader.join();

    EXPECT_EQ(infoResult, FLT_ERR_FORMAT);
    EXPECT_EQ(info.format, 0x5A5A5A5Au) << "the record was written";
    EXPECT_EQ(loadResult, FLT_ERR_FORMAT);
    EXPECT_EQ(g_logs[1].rows, 0);
    EXPECT_EQ(other.palette, 9u);
    EXPECT_EQ(saveResult, FLT_ERR_FORMAT);
    EXPECT_EQ(g_saveLog.begins + g_saveLog.fetches + g_saveLog.ends, 0);
    EXPECT_FALSE(FileExists(output));
    EXPECT_EQ(after.opens, before.opens);
    EXPECT_EQ(after.reads, before.reads);
    EXPECT_EQ(after.allocs, before.allocs);

    EXPECT_EQ(heldResult, FLT_SUCCESS);
    EXPECT_EQ(g_logs[0].rows, 3);
    EXPECT_TRUE(g_logs[0].rowsRight);
    KernelPaletteRelease(held.palette);
    // Free again: the next call runs.
    EXPECT_EQ(Describe(described, &info), FLT_SUCCESS);
    KernelFileClose(described);
}

// storeRow calling back into the module: every export refuses, the load
// goes on with all its rows. Kernel calls of its own are allowed there.
std::string g_reenterImage;
int32_t g_reentered[3];
int g_reenterRows = 0;
uint32_t g_paletteSeen = 0;

int32_t FLT_STDCALL ReenteringStoreRow(uint32_t, BitmapRecord* bitmap, uint8_t* row, uint32_t,
                                       int32_t index, int32_t, uint32_t) {
    if (memcmp(row, kRows[index], 4) == 0) ++g_reenterRows;
    void* block = KernelMemAlloc(64);
    if (block != nullptr) KernelMemFree(block);
    g_paletteSeen = KernelPaletteGetEntries(bitmap->palette, 0, 0, nullptr);
    FileInfoRecord info{};
    g_reentered[0] = Describe(1, &info);
    BitmapRecord inner{};
    g_reentered[1] = Load(g_reenterImage, 1, &inner);
    g_reentered[2] = Save(TempPath("inner.xpm"), &inner);
    return 1;
}

TEST_F(Concurrency, AHostCallbackCannotReenterTheModule) {
    g_reenterImage = WriteTempFile(kImage);
    g_reenterRows = 0;
    g_logs[1] = LoadLog{};
    g_saveLog = SaveLog{};
    BitmapRecord bitmap{};
    bitmap.width = 4;
    bitmap.height = 3;
    bitmap.bitsPerPixel = 8;
    LoadRequest request{};
    request.fileName = g_reenterImage.c_str();
    request.bitmap = &bitmap;
    request.storeRow = ReenteringStoreRow;
    EXPECT_EQ(fltLoad(&request), FLT_SUCCESS);
    EXPECT_EQ(g_reenterRows, 3);
    EXPECT_EQ(g_paletteSeen, 2u);
    for (int32_t result : g_reentered) EXPECT_EQ(result, FLT_ERR_FORMAT);
    EXPECT_EQ(g_logs[1].rows, 0);
    EXPECT_EQ(g_saveLog.begins, 0);
    KernelPaletteRelease(bitmap.palette);
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u);
    EXPECT_EQ(stats.liveBlocks, 0u);
}

// Two threads calling the module over and over, with no lock of their own:
// no crash, no hang, every call a load's own result or FLT_ERR_FORMAT for a
// call refused because the other was in progress; a load that runs delivers
// the whole image.
TEST_F(Concurrency, TwoThreadsManyTimes) {
    const std::string image = WriteTempFile(kImage);
    constexpr int kRounds = 3000;
    std::vector<uint32_t> palettes[2];
    int done[2] = {0, 0}, refused[2] = {0, 0}, wrong[2] = {0, 0};
    std::atomic<bool> go{false};
    auto run = [&](uint32_t thread) {
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        for (int i = 0; i < kRounds; ++i) {
            g_logs[thread].rows = 0;
            g_logs[thread].rowsRight = true;
            BitmapRecord bitmap{};
            const int32_t result = Load(image, thread, &bitmap);
            if (result == FLT_SUCCESS && g_logs[thread].rows == 3 && g_logs[thread].rowsRight) {
                ++done[thread];
                palettes[thread].push_back(bitmap.palette);
            } else if (result == FLT_ERR_FORMAT && g_logs[thread].rows == 0) {
                ++refused[thread];
            } else {
                ++wrong[thread];
            }
        }
    };
    g_logs[0] = LoadLog{};
    g_logs[1] = LoadLog{};
    std::thread first(run, 0u), second(run, 1u);
    go.store(true, std::memory_order_release);
    first.join();
    second.join();
    for (int t = 0; t < 2; ++t) {
        EXPECT_EQ(wrong[t], 0) << "thread " << t;
        EXPECT_EQ(done[t] + refused[t], kRounds);
        for (uint32_t palette : palettes[t]) KernelPaletteRelease(palette);
    }
    // No fairness is promised (a refused call does not wait), but loads ran.
    EXPECT_GT(done[0] + done[1], 0);
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u);
    EXPECT_EQ(stats.liveBlocks, 0u);
    EXPECT_EQ(stats.livePalettes, 0u);
}

}  // namespace
