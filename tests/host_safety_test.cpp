// The installed module and kernel as a host uses them: the module opened at
// run time, files opened through the kernel the module imports, bitmaps
// sized from fltInfo, and nothing between the module and the system's
// allocator (no memory cap, no fault plan). One table per export of the
// sizes and requests that matter; a file rewritten between fltInfo and
// fltLoad; on 32-bit Windows every heap of the process validated after
// each case (natively the sanitizer build watches every block).
#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

#if defined(_WIN32)
#include <malloc.h>
#include <windows.h>
#endif

namespace {

// True when every heap of the process is sound.
bool HeapsIntact() {
#if defined(_WIN32)
    if (_heapchk() != _HEAPOK) return false;
    HANDLE heaps[256];
    const DWORD count = GetProcessHeaps(256, heaps);
    for (DWORD i = 0; i < count && i < 256; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
#endif
    return true;
}

class HostSafety : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(XpmModuleOpen(XPM_TEST_MODULE_PATH, &module_, &error)) << error;
    }
    void TearDown() override {
        EXPECT_TRUE(HeapsIntact()) << "a heap of the process is damaged";
        XpmModuleClose(&module_);
    }

    int32_t Info(const std::string& path, FileInfoRecord* info) {
        const FltFileHandle file = KernelFileOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_MODE_READ);
        InfoRequest request{};
        request.fileHandle = file;
        request.info = info;
        const int32_t result = module_.info(&request);
        if (file != 0) KernelFileClose(file);
        return result;
    }

    // fltInfo, a bitmap of that size, fltLoad: as a host does it. The file
    // at `loadPath` is the one loaded (another when it changed in between).
    int32_t SizedLoad(const std::string& infoPath, const std::string& loadPath,
                      HostBitmap* bitmap) {
        FileInfoRecord info{};
        const int32_t described = Info(infoPath, &info);
        if (described != FLT_SUCCESS) return described;
        if (HostBitmapInit(bitmap, info.width, info.height, info.bitsPerPixel)) {
            if (!HostBitmapAllocate(bitmap)) return 0;
        } else {
            // Sizes no bitmap can have: the record as fltInfo gave them, with
            // no storage (storeRow would refuse every row).
            bitmap->record.width = info.width;
            bitmap->record.height = info.height;
            bitmap->record.bitsPerPixel = info.bitsPerPixel;
        }
        bitmap->record.palette = kUntouched;
        LoadRequest request;
        HostPrepareLoad(&request, loadPath.c_str(), bitmap);
        const int32_t result = module_.load(&request);
        if (bitmap->record.palette == kUntouched) bitmap->record.palette = 0;
        return result;
    }

    static constexpr uint32_t kUntouched = 0xA5A5A5A5u;
    XpmModule module_{};
};

// An XPM text: the values line, `colors` definitions of `cpp`-character
// keys, and `rows` rows of `rowText` each.
std::string Xpm(const std::string& values, int colors, int cpp, int rows,
                const std::string& rowText) {
    static const char kAlphabet[] =
        ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::string text = "/* XPM */\nstatic char *x[] = {\n\"" + values + "\",\n";
    for (int i = 0; i < colors; ++i) {
        std::string key;
        for (int k = 0, n = i; k < cpp; ++k, n /= 64) key += kAlphabet[n % 64];
        char color[16];
        snprintf(color, sizeof color, "#%02X%02X%02X", i & 255, (i * 7) & 255, (i * 13) & 255);
        text += "\"" + key + " c " + color + "\",\n";
    }
    for (int y = 0; y < rows; ++y) text += "\"" + rowText + "\",\n";
    return text + "};\n";
}

TEST_F(HostSafety, InfoTable) {
    struct Case {
        const char* name;
        std::string text;
        int32_t result;
        int32_t width, height;
        uint32_t bitsPerPixel, imageSize;
    };
    const Case cases[] = {
        {"empty sizes", Xpm("0 0 2 1", 2, 1, 0, ""), FLT_SUCCESS, 0, 0, 8, 0},
        {"width 0", Xpm("0 3 2 1", 2, 1, 3, ""), FLT_SUCCESS, 0, 3, 8, 0},
        {"height 0", Xpm("5 0 2 1", 2, 1, 0, ""), FLT_SUCCESS, 5, 0, 8, 0},
        // Reported as the values line gives them; a load refuses them.
        {"negative width", Xpm("-3 2 2 1", 2, 1, 2, "..."), FLT_SUCCESS, -3, 2, 8,
         ((0u - 3u) * 8u + 31u) >> 3 & ~3u},
        // imageSize wraps modulo 2^32: 65536 x 65536 bytes is 0.
        {"4 GiB of pixels", Xpm("65536 65536 2 1", 2, 1, 0, ""), FLT_SUCCESS, 65536, 65536, 8, 0},
        {"a row of 0xFFFFFFFC bytes", Xpm("1073741823 1 4294967295 2", 0, 2, 0, ""), FLT_SUCCESS,
         1073741823, 1, 32, 0x1FFFFFFCu},
        {"not XPM", "hello\n", FLT_ERR_FORMAT, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTempFile(c.text);
        FileInfoRecord info;
        memset(&info, 0x5A, sizeof info);
        const FileInfoRecord before = info;
        ASSERT_EQ(Info(path, &info), c.result);
        if (c.result != FLT_SUCCESS) {
            EXPECT_EQ(memcmp(&info, &before, sizeof info), 0) << "a refusal wrote the record";
            continue;
        }
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
        EXPECT_EQ(info.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(info.imageSize, c.imageSize);
        EXPECT_TRUE(HeapsIntact());
    }
    // No request, no record, no file: FLT_ERR_FORMAT.
    EXPECT_EQ(module_.info(nullptr), FLT_ERR_FORMAT);
    InfoRequest noRecord{};
    noRecord.fileHandle = 1;
    EXPECT_EQ(module_.info(&noRecord), FLT_ERR_FORMAT);
    FileInfoRecord info{};
    InfoRequest noFile{};
    noFile.info = &info;
    EXPECT_EQ(module_.info(&noFile), FLT_ERR_FORMAT);
}

TEST_F(HostSafety, LoadTable) {
    struct Case {
        const char* name;
        std::string text;
        int32_t result;
        int32_t rows;
    };
    const std::string row256(2 * 256, '.');
    const Case cases[] = {
        {"width 0", Xpm("0 3 2 1", 2, 1, 3, ""), FLT_SUCCESS, 3},
        {"height 0", Xpm("4 0 2 1", 2, 1, 0, ""), FLT_SUCCESS, 0},
        {"negative width", Xpm("-3 2 2 1", 2, 1, 2, "..."), FLT_ERR_BPP, 0},
        {"negative height", Xpm("3 -2 2 1", 2, 1, 2, "..."), FLT_ERR_BPP, 0},
        // The largest palette, definition array and key table: 256 colors
        // of 7-character keys.
        {"256 colors, 7 characters", Xpm("2 2 256 7", 256, 7, 2, std::string(14, '.')), FLT_SUCCESS,
         2},
        {"256 byte keys, 32 bits", Xpm("256 2 4294967295 2", 256, 2, 2, std::string(2048, '.')),
         FLT_SUCCESS, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteTempFile(c.text);
        HostBitmap bitmap;
        const int32_t result = SizedLoad(path, path, &bitmap);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bitmap.rowsStored, c.rows);
        HostBitmapFree(&bitmap);
        EXPECT_TRUE(HeapsIntact());
    }
    // A request without what a load needs: FLT_ERR_FORMAT, nothing touched.
    EXPECT_EQ(module_.load(nullptr), FLT_ERR_FORMAT);
    HostBitmap bitmap;
    ASSERT_TRUE(HostBitmapInit(&bitmap, 1, 1, 8));
    LoadRequest request;
    HostPrepareLoad(&request, "none.xpm", &bitmap);
    request.storeRow = nullptr;
    EXPECT_EQ(module_.load(&request), FLT_ERR_FORMAT);
    HostPrepareLoad(&request, "none.xpm", &bitmap);
    request.bitmap = nullptr;
    EXPECT_EQ(module_.load(&request), FLT_ERR_FORMAT);
}

// A values line that asks for a row of 0xFFFFFFFC bytes (1073741823 pixels
// of 4 bytes) in front of 40 KB of pixel keys. On a 32-bit system the
// kernel's block for it would wrap to a few bytes; it must be refused, and
// no byte written outside a block.
TEST_F(HostSafety, TheRowOfFourGigabytesIsRefused) {
    if (sizeof(size_t) > 4) GTEST_SKIP() << "no 32-bit sizes here";
    const std::string path =
        WriteTempFile(Xpm("1073741823 1 4294967295 2", 256, 2, 1, std::string(40000, '.')));
    FileInfoRecord info{};
    ASSERT_EQ(Info(path, &info), FLT_SUCCESS);
    // The host cannot hold such a bitmap either; it hands the module a
    // bitmap record of that size with a storeRow that keeps nothing.
    HostBitmap bitmap;
    ASSERT_TRUE(HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel));
    bitmap.sink = [](void*, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t) {
        return int32_t{1};
    };
    LoadRequest request;
    HostPrepareLoad(&request, path.c_str(), &bitmap);
    EXPECT_EQ(module_.load(&request), FLT_ERR_NOMEM);
    EXPECT_EQ(bitmap.rowsStored, 0);
    EXPECT_TRUE(HeapsIntact());
    // The kernel itself: the counts within a header's size of 4 GiB.
    for (uint32_t count : {0xFFFFFFFFu, 0xFFFFFFFCu, 0xFFFFFFF0u}) {
        void* block = KernelMemAlloc(count);
        EXPECT_EQ(block, nullptr) << count;
        if (block != nullptr) KernelMemFree(block);
    }
    EXPECT_TRUE(HeapsIntact());
}

// The file changes between fltInfo and fltLoad (a thumbnailer reading a
// shared folder): no row arrives and no palette is made for the bitmap that
// fltInfo's answer sized.
TEST_F(HostSafety, AFileChangedAfterInfoDeliversNoRow) {
    const std::string original = Xpm("3 2 2 1", 2, 1, 2, "...");
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"narrower", Xpm("2 2 2 1", 2, 1, 2, "..")},
        {"wider", Xpm("4 2 2 1", 2, 1, 2, "....")},
        {"taller", Xpm("3 3 2 1", 2, 1, 3, "...")},
        {"deeper", Xpm("3 2 300 2", 256, 2, 2, "....")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string infoPath = WriteTempFile(original);
        const std::string loadPath = WriteTempFile(c.text);
        HostBitmap bitmap;
        EXPECT_EQ(SizedLoad(infoPath, loadPath, &bitmap), FLT_ERR_FORMAT);
        EXPECT_EQ(bitmap.rowsStored, 0);
        EXPECT_EQ(bitmap.record.palette, 0u) << "a palette was made";
        HostBitmapFree(&bitmap);
    }
    // Unchanged, the same steps load it.
    const std::string path = WriteTempFile(original);
    HostBitmap bitmap;
    EXPECT_EQ(SizedLoad(path, path, &bitmap), FLT_SUCCESS);
    EXPECT_EQ(bitmap.rowsStored, 2);
    HostBitmapFree(&bitmap);
}

TEST_F(HostSafety, SaveTable) {
    struct Case {
        const char* name;
        int32_t width, height;
        uint32_t bitsPerPixel;
        int32_t result;
        bool created;
    };
    const Case cases[] = {
        {"width 0", 0, 2, 8, FLT_SUCCESS, true},
        {"height 0", 3, 0, 24, FLT_SUCCESS, true},
        {"negative width", -1, 2, 8, FLT_ERR_BPP, false},
        {"negative height", 2, -1, 32, FLT_ERR_BPP, false},
        {"depth 15", 2, 2, 15, FLT_ERR_BPP, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = TempPath("save.xpm");
        remove(path.c_str());
        HostBitmap bitmap;
        // A bitmap of an allowed size and depth, then the record as the case has it.
        ASSERT_TRUE(
            HostBitmapInit(&bitmap, c.width < 0 ? 0 : c.width, c.height < 0 ? 0 : c.height, 8));
        ASSERT_TRUE(HostBitmapAllocate(&bitmap));
        const uint8_t entries[] = {0, 0, 0, 0, 255, 255, 255, 0};
        ASSERT_TRUE(HostBitmapSetPalette(&bitmap, entries, 2));
        bitmap.record.width = c.width;
        bitmap.record.height = c.height;
        bitmap.record.bitsPerPixel = c.bitsPerPixel;
        SaveRequest request;
        HostPrepareSave(&request, path.c_str(), &bitmap);
        EXPECT_EQ(module_.save(&request), c.result);
        EXPECT_EQ(FileExists(path), c.created);
        if (c.created) {
            const std::string text = ReadWholeFile(path);
            // The array is closed, and a file ends outside any string.
            const size_t end = text.size();
            ASSERT_GE(end, 3u);
            EXPECT_EQ(text.substr(end - 3), "};\n");
            EXPECT_NE(text.substr(end > 4 ? end - 4 : 0), "\"};\n");
            size_t quotes = 0;
            for (char ch : text) quotes += ch == '"';
            EXPECT_EQ(quotes % 2, 0u) << text;
            // And the module loads it back.
            HostBitmap back;
            EXPECT_EQ(SizedLoad(path, path, &back), FLT_SUCCESS);
            EXPECT_EQ(back.rowsStored, c.height);
            HostBitmapFree(&back);
        }
        HostBitmapFree(&bitmap);
        EXPECT_TRUE(HeapsIntact());
    }
    // fltSave without a request or its parts: FLT_ERR_FORMAT, as fltInfo and fltLoad.
    EXPECT_EQ(module_.save(nullptr), FLT_ERR_FORMAT);
    HostBitmap bitmap;
    ASSERT_TRUE(HostBitmapInit(&bitmap, 1, 1, 24));
    SaveRequest request;
    HostPrepareSave(&request, TempPath("none.xpm").c_str(), &bitmap);
    request.bitmap = nullptr;
    EXPECT_EQ(module_.save(&request), FLT_ERR_FORMAT);
    HostPrepareSave(&request, TempPath("none.xpm").c_str(), &bitmap);
    request.fetchRow = nullptr;
    EXPECT_EQ(module_.save(&request), FLT_ERR_FORMAT);
}

#if defined(_WIN32)
// A structured exception from a host operation, as a host whose compiler
// raises its C++ exceptions so would throw one: the load and the save end
// with FLT_ERR_FORMAT; the save has ended row access and closed its file
// (Windows removes no file that is still open), and the module goes on.
TEST_F(HostSafety, AStructuredExceptionFromTheHostEndsTheCall) {
    const std::string image = WriteTempFile(Xpm("3 2 2 1", 2, 1, 2, "..."));
    FileInfoRecord info{};
    ASSERT_EQ(Info(image, &info), FLT_SUCCESS);
    HostBitmap loaded;
    ASSERT_TRUE(HostBitmapInit(&loaded, info.width, info.height, info.bitsPerPixel));
    loaded.sink = [](void*, HostBitmap*, const uint8_t*, uint32_t, int32_t, int32_t) -> int32_t {
        RaiseException(0xE0000042u, 0, 0, nullptr);
        return 1;
    };
    LoadRequest load;
    HostPrepareLoad(&load, image.c_str(), &loaded);
    EXPECT_EQ(module_.load(&load), FLT_ERR_FORMAT);
    HostBitmapFree(&loaded);

    HostBitmap saved;
    ASSERT_TRUE(HostBitmapInit(&saved, 3, 2, 24));
    saved.source = [](void*, HostBitmap*, uint8_t*, int32_t) -> int32_t {
        RaiseException(0xE0000042u, 0, 0, nullptr);
        return 1;
    };
    const std::string path = TempPath("raised.xpm");
    SaveRequest save;
    HostPrepareSave(&save, path.c_str(), &saved);
    EXPECT_EQ(module_.save(&save), FLT_ERR_FORMAT);
    EXPECT_EQ(saved.accessBegins, 1);
    EXPECT_EQ(saved.accessEnds, 1);
    EXPECT_EQ(remove(path.c_str()), 0) << "the output file is still open";
    HostBitmapFree(&saved);

    HostBitmap again;
    EXPECT_EQ(SizedLoad(image, image, &again), FLT_SUCCESS);
    EXPECT_EQ(again.rowsStored, 2);
    HostBitmapFree(&again);
}
#endif

}  // namespace
