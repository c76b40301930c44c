// xpmtool's BMP reader on arbitrary bytes (headers, palette, masks, rows,
// RLE8 and RLE4 data). Checked: a file that Open accepts delivers every row
// (Open has made sure the data holds them); palette indices stay within
// what the depth can hold; a second reading after Rewind gives the same
// rows. Rows are read up to a bounded number of pixels, so that a huge
// image that RLE codes make of a few bytes does not stall the run.
#include <stdint.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "image_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchPath("bmp");
    FuzzWriteFile(path, "", data, size);
    std::unique_ptr<ImageReader> reader = MakeBmpReader();
    RowImage header;
    std::string error;
    if (!reader->Open(path, &header, &error)) {
        FUZZ_CHECK(!error.empty(), "a refusal without a message");
        return 0;
    }
    FUZZ_CHECK(header.width > 0 && header.height > 0, "a size Open should have refused");
    const bool indexed = header.layout == PixelLayout::kIndex8;
    if (indexed)
        FUZZ_CHECK(!header.palette.empty() && header.palette.size() <= 4 * 256 &&
                       header.palette.size() % 4 == 0,
                   "palette of " + std::to_string(header.palette.size()) + " bytes");
    const size_t rowBytes = static_cast<size_t>(header.width) * PixelLayoutBytes(header.layout);
    if (rowBytes > (size_t{1} << 20)) return 0;
    const int64_t rows =
        std::min<int64_t>(header.height, static_cast<int64_t>((size_t{1} << 22) / rowBytes) + 1);
    std::vector<uint8_t> first(rowBytes * static_cast<size_t>(rows));
    for (int64_t y = 0; y < rows; ++y) {
        uint8_t* row = first.data() + rowBytes * static_cast<size_t>(y);
        FUZZ_CHECK(reader->ReadRow(row, &error), "row " + std::to_string(y) + ": " + error);
        if (indexed)
            for (size_t x = 0; x < rowBytes; ++x)
                FUZZ_CHECK(row[x] <= header.indexLimit, "index " + std::to_string(row[x]));
    }
    FUZZ_CHECK(reader->Rewind(&error), error);
    std::vector<uint8_t> row(rowBytes);
    for (int64_t y = 0; y < rows; ++y) {
        FUZZ_CHECK(reader->ReadRow(row.data(), &error), error);
        FUZZ_CHECK(std::equal(row.begin(), row.end(), first.begin() + rowBytes * y),
                   "row " + std::to_string(y) + " differs when read again");
    }
    return 0;
}
