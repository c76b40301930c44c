// The PNG chunk reader of xpmtool's PNG codecs on arbitrary bytes.
// Checked: what it accepts is a header the decoder may be given (a valid
// size, depth and color type; a palette only where one applies, within what
// the depth indexes and present for palette images; a tRNS chunk only of the
// size its color type takes); a refusal has a message; the file is left at
// its start; a second reading gives the same result.
#include <stdint.h>
#include <stdio.h>

#include <string>

#include "fuzz_support.h"
#include "tools/xpmtool/png_chunks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = FuzzScratchPath("png");
    FuzzWriteFile(path, "", data, size);
    FILE* file = fopen(path.c_str(), "rb");
    FUZZ_CHECK(file != nullptr, path);
    PngChunks chunks, again;
    std::string error, errorAgain;
    const bool ok = ReadPngChunks(file, &chunks, &error);
    FUZZ_CHECK(ftell(file) == 0, "the file is not back at its start");
    const bool okAgain = ReadPngChunks(file, &again, &errorAgain);
    fclose(file);
    FUZZ_CHECK(ok == okAgain && error == errorAgain, "a second reading differs: " + errorAgain);
    if (!ok) {
        FUZZ_CHECK(!error.empty(), "a refusal without a message");
        return 0;
    }
    FUZZ_CHECK(chunks.palette == again.palette && chunks.transparency == again.transparency &&
                   chunks.imageDataBytes == again.imageDataBytes,
               "a second reading gives other chunks");
    FUZZ_CHECK(chunks.width >= 1 && chunks.width <= 0x7FFFFFFFu && chunks.height >= 1 &&
                   chunks.height <= 0x7FFFFFFFu,
               std::to_string(chunks.width) + " x " + std::to_string(chunks.height));
    const uint8_t type = chunks.colorType, depth = chunks.bitDepth;
    const bool depthOk =
        type == 0   ? (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)
        : type == 3 ? (depth == 1 || depth == 2 || depth == 4 || depth == 8)
                    : (type == 2 || type == 4 || type == 6) && (depth == 8 || depth == 16);
    FUZZ_CHECK(depthOk, "color type " + std::to_string(type) + ", depth " + std::to_string(depth));
    const size_t entries = chunks.palette.size() / 3;
    FUZZ_CHECK(chunks.palette.size() % 3 == 0 && entries <= 256,
               "palette of " + std::to_string(chunks.palette.size()) + " bytes");
    if (type == 3) FUZZ_CHECK(entries >= 1 && entries <= (1u << depth), "palette entries");
    if ((type & 2) == 0) FUZZ_CHECK(entries == 0, "a palette in a gray image");
    const size_t trns = chunks.transparency.size();
    FUZZ_CHECK(chunks.hasTransparency == (trns > 0), "tRNS flag");
    if (trns > 0) {
        const bool sizeOk = type == 3   ? trns <= entries
                            : type == 0 ? trns == 2
                                        : type == 2 && trns == 6;
        FUZZ_CHECK(sizeOk, "tRNS of " + std::to_string(trns) + " bytes for color type " +
                               std::to_string(type));
    }
    (void)PngImageDataSuffices(chunks);
    return 0;
}
