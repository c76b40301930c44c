// Values-line numbers at the edges of their fields, through fltInfo and
// fltLoad: a width, height or characters per pixel outside the signed
// 32-bit range, and a number of colors whose magnitude does not fit 32 bits,
// are refused instead of wrapping; the values just inside are read as they
// stand, and a minus sign before the number of colors still wraps it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/imgkernel_test.h"
#include "test_files.h"
#include "tests/support/hosts.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

namespace {

// The 256 definitions of the byte-key form: keys "00" to "ff" by value.
std::vector<std::string> ByteKeyDefinitions() {
    std::vector<std::string> definitions;
    const char* digits = "0123456789abcdef";
    for (int i = 0; i < 256; ++i)
        definitions.push_back(std::string{digits[i / 16], digits[i % 16]} + " c #000000");
    return definitions;
}

struct InfoOutcome {
    int32_t result;
    FileInfoRecord info;
};

InfoOutcome Describe(const std::string& path) {
    InfoOutcome out{};
    const FltFileHandle file = KernelFileOpen(path.c_str(), KERNEL_OPEN_READ, KERNEL_MODE_READ);
    EXPECT_GT(file, 0);
    InfoRequest request{};
    request.fileHandle = file;
    request.info = &out.info;
    out.result = fltInfo(&request);
    KernelFileClose(file);
    return out;
}

std::vector<std::vector<uint8_t>> g_rows;
size_t g_rowBytes = 0;

int32_t FLT_STDCALL KeepRow(uint32_t, BitmapRecord*, uint8_t* row, uint32_t, int32_t, int32_t,
                            uint32_t) {
    g_rows.emplace_back(row, row + g_rowBytes);
    return 1;
}

// fltLoad with every kernel allocation of 64 MiB or more refused, so that a
// huge width that is read as it stands ends in FLT_ERR_NOMEM at its row
// buffer rather than in a real allocation.
int32_t Load(const std::string& path, size_t rowBytes) {
    g_rows.clear();
    g_rowBytes = rowBytes;
    BitmapRecord bitmap{};
    SizeBitmapForLoad(path.c_str(), &bitmap);
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.storeRow = KeepRow;
    KernelFaults faults{};
    faults.allocFailMin = 64u << 20;
    KernelSetFaults(&faults);
    const int32_t result = fltLoad(&request);
    KernelSetFaults(nullptr);
    if (bitmap.palette != 0) KernelPaletteRelease(bitmap.palette);
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u);
    EXPECT_EQ(stats.liveBlocks, 0u);
    return result;
}

struct RangeCase {
    const char* values;
    int32_t infoResult;
    int32_t width, height;  // as fltInfo reports them
    uint32_t bitsPerPixel;
    int32_t loadResult;
};

TEST(ValuesRange, NumbersAtTheEdgesOfTheirFields) {
    const RangeCase cases[] = {
        // Width.
        {"2147483647 1 1 1", FLT_SUCCESS, 2147483647, 1, 8, FLT_ERR_NOMEM},
        {"2147483648 1 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"-2147483648 1 1 1", FLT_SUCCESS, INT32_MIN, 1, 8, FLT_ERR_BPP},
        {"-2147483649 1 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"4294967297 1 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"-4294967292 1 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"99999999999999999999999 1 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        // Height: the file holds one row of the many that 2147483647 asks for.
        {"1 2147483647 1 1", FLT_SUCCESS, 1, 2147483647, 8, FLT_ERR_READ},
        {"1 2147483648 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"1 -2147483648 1 1", FLT_SUCCESS, 1, INT32_MIN, 8, FLT_ERR_BPP},
        {"1 -2147483649 1 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        // Characters per pixel: fltInfo refuses only 0, a load anything
        // outside 1 to 7.
        {"1 1 1 2147483647", FLT_SUCCESS, 1, 1, 8, FLT_ERR_BPP},
        {"1 1 1 2147483648", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"1 1 1 -2147483648", FLT_SUCCESS, 1, 1, 8, FLT_ERR_BPP},
        {"1 1 1 -2147483649", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        // Number of colors: unsigned, a minus sign wrapping it; only a
        // magnitude beyond 32 bits is refused.
        {"1 1 4294967295 1", FLT_SUCCESS, 1, 1, 32, FLT_SUCCESS},
        {"1 1 -1 1", FLT_SUCCESS, 1, 1, 32, FLT_SUCCESS},
        {"1 1 4294967296 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        {"1 1 -4294967295 1", FLT_SUCCESS, 1, 1, 8, FLT_SUCCESS},
        {"1 1 -4294967296 1", FLT_ERR_FORMAT, 0, 0, 0, FLT_ERR_BPP},
        // Text after the fourth number is not read.
        {"1 1 1 1 99999999999", FLT_SUCCESS, 1, 1, 8, FLT_SUCCESS},
    };
    for (const RangeCase& c : cases) {
        SCOPED_TRACE(c.values);
        const bool byteKeys = c.bitsPerPixel == 32;
        std::vector<std::string> strings =
            byteKeys ? ByteKeyDefinitions() : std::vector<std::string>{"a c #102030"};
        strings.push_back(byteKeys ? "01ff7f80" : "a");
        const std::string path = WriteTempFile(Xpm(c.values, strings));

        const InfoOutcome info = Describe(path);
        EXPECT_EQ(info.result, c.infoResult);
        if (c.infoResult == FLT_SUCCESS) {
            EXPECT_EQ(info.info.width, c.width);
            EXPECT_EQ(info.info.height, c.height);
            EXPECT_EQ(info.info.bitsPerPixel, c.bitsPerPixel);
        } else {
            EXPECT_EQ(info.info.format, 0u) << "a refused file left its mark in the record";
        }

        EXPECT_EQ(Load(path, byteKeys ? 4 : 1), c.loadResult);
        if (c.loadResult == FLT_SUCCESS) {
            ASSERT_EQ(g_rows.size(), 1u);
            EXPECT_EQ(g_rows[0], byteKeys ? (std::vector<uint8_t>{0x01, 0xff, 0x7f, 0x80})
                                          : std::vector<uint8_t>{0});
        }
    }
}

}  // namespace
