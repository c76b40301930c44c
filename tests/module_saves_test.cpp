// The module's own rules write what they have always written: a table of
// saves of every form (one and two characters per pixel, the byte-key form
// of 16, 24 and 32 bits, both row orders, palette entries and 32-bit pixels
// whose fourth bytes are set, array names that are not C identifiers),
// compared byte for byte with the files stored in tests/module_saves.
//
// XPM_STORE_MODULE_SAVES=FOLDER writes the files there instead of comparing
// (for a new case; a stored file never changes).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "tests/support/hosts.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

#ifndef XPM_SOURCE_DIR
#error "XPM_SOURCE_DIR names the source tree"
#endif

namespace {

namespace fs = std::filesystem;

struct StoredSave {
    const char* file;  // stored file, and the title of the path saved to
    uint32_t bitsPerPixel;
    int32_t width, height;
    uint32_t colors;  // 8 bits: palette entries
    uint32_t rowOrder;
    uint32_t seed;
};

const StoredSave kSaves[] = {
    {"icon.xpm", 8, 16, 12, 5, 0, 1},  {"go-home.xpm", 8, 9, 7, 64, 1, 2},
    {"1icon.xpm", 8, 11, 6, 65, 0, 3}, {"my pic.xpm", 8, 20, 20, 256, 1, 4},
    {"deep16.xpm", 16, 7, 5, 0, 0, 5}, {"deep24.xpm", 24, 6, 6, 0, 1, 6},
    {"deep32.xpm", 32, 5, 4, 0, 0, 7}, {"empty.xpm", 24, 0, 3, 0, 0, 8},
};

uint8_t NextByte(uint32_t* seed) {
    *seed = *seed * 1103515245u + 12345u;
    return static_cast<uint8_t>(*seed >> 16);
}

// Makes the bitmap of a case: palette entries whose fourth bytes run
// through 0, 0xFF and others (the module's rules ignore them), pixel bytes
// of every value (8-bit ones above the palette too, which the writer takes
// modulo the number of colors).
void MakeSave(const StoredSave& c, SaveHost* host) {
    uint32_t seed = c.seed;
    host->bitmap.width = c.width;
    host->bitmap.height = c.height;
    host->bitmap.bitsPerPixel = c.bitsPerPixel;
    host->bitmap.colorCount = c.colors;
    host->bitmap.rowOrder = c.rowOrder;
    if (c.bitsPerPixel == 8) {
        std::vector<uint8_t> entries(4 * c.colors);
        for (uint32_t i = 0; i < c.colors; ++i) {
            for (int k = 0; k < 3; ++k) entries[4 * i + k] = NextByte(&seed);
            entries[4 * i + 3] = i % 3 == 0 ? 0xFF : static_cast<uint8_t>(i);
        }
        host->bitmap.palette = KernelCreatePalette(entries.data(), c.colors);
    }
    host->rowBytes = static_cast<size_t>(c.width) * (c.bitsPerPixel / 8);
    host->pixels.resize(host->rowBytes * static_cast<size_t>(c.height));
    for (uint8_t& b : host->pixels) b = NextByte(&seed);
}

std::string StoredText(const std::string& file) {
    return ReadWholeFile((fs::path(XPM_SOURCE_DIR) / "tests" / "module_saves" / file).string());
}

TEST(ModuleSaves, EveryFormIsWrittenAsStored) {
    const char* store = getenv("XPM_STORE_MODULE_SAVES");
    for (const StoredSave& c : kSaves) {
        SCOPED_TRACE(c.file);
        SaveHost host;
        MakeSave(c, &host);
        const fs::path folder = TempPath("saves");
        fs::create_directories(folder);
        const std::string path = (folder / c.file).string();
        EXPECT_EQ(HostSave(&host, path.c_str()), FLT_SUCCESS);
        if (host.bitmap.palette != 0) KernelPaletteRelease(host.bitmap.palette);
        EXPECT_TRUE(host.problems.empty()) << host.problems.front();
        const std::string written = ReadWholeFile(path);
        if (store != nullptr && store[0] != '\0') {
            std::ofstream(fs::path(store) / c.file, std::ios::binary) << written;
            continue;
        }
        const std::string stored = StoredText(c.file);
        ASSERT_FALSE(stored.empty()) << "no stored file";
        EXPECT_TRUE(written == stored) << "differs from the stored file";
    }
}

}  // namespace
