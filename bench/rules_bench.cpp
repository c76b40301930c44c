// xpmbench_rules: the same bitmaps saved by both builds of the module side
// by side in one run, each build opened as a shared library as hosts open
// it (both over the one installed kernel, libxpmfilter-kernel): an 8-bit 4096 x
// 4096 image of 256 colors, and a 1024 x 1024 24-bit photo of 100,000
// colors. Every contender runs once per round, in turn (the order rotating);
// figures are medians with their minimum and maximum. The X11 build's file
// is loaded back by the X11 build and compared pixel by pixel. Exit status 1
// when a file does not load back to the same pixels.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "tests/support/bench_inputs.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

#ifndef XPMBENCH_MODULE
#define XPMBENCH_MODULE ""
#endif
#ifndef XPMBENCH_X11_MODULE
#define XPMBENCH_X11_MODULE ""
#endif

namespace fs = std::filesystem;

namespace {

// The 0xRRGGBB color of pixel x of a row, and whether it is transparent (a
// palette entry's mark, or 32-bit alpha 0).
uint32_t PixelColor(const HostBitmap* bitmap, const uint8_t* row, int32_t x, const uint8_t* entries,
                    bool* clear) {
    // For 24-bit and 32-bit bitmaps the color bytes are read straight from the row.
    const uint8_t* p = row + static_cast<size_t>(x) * bitmap->bytesPerPixel;
    // An 8-bit pixel is an index into four-byte palette entries, so index 7 moves p to entries +
    // 28. From here on the same byte offsets serve palette and direct pixels alike.
    if (bitmap->record.bitsPerPixel == 8) p = entries + 4 * p[0];
    *clear = bitmap->record.bitsPerPixel == 8 ? p[3] == FLT_PALETTE_TRANSPARENT
                                              : bitmap->record.bitsPerPixel == 32 && p[3] == 0;
    // Bytes lie blue, green, red: 0x10, 0x20, 0x30 give 0x302010.
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// The X11 file loads back through the X11 build to the source's pixels.
bool SameImageBack(const XpmModule& x11, const std::string& path, HostBitmap* source) {
    // The file is opened here only to learn its size and depth. It is closed again before the
    // load, which is given the path instead of this handle.
    FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    if (file == 0) return false;
    FileInfoRecord info = {};
    InfoRequest infoRequest = {};
    infoRequest.fileHandle = file;
    infoRequest.info = &info;
    const int32_t described = x11.info(&infoRequest);
    KernelFileClose(file);
    // The bitmap to load into takes its shape from what the X11 build reported. The tests run in
    // order, so info's fields are used only after a successful description.
    HostBitmap back;
    if (described != FLT_SUCCESS ||
        !HostBitmapInit(&back, info.width, info.height, info.bitsPerPixel) ||
        !HostBitmapAllocate(&back))
        return false;
    LoadRequest request;
    HostPrepareLoad(&request, path.c_str(), &back);
    // The sizes must agree before any row is compared, since the loops below use the file's width
    // and height to index the source as well. Depth is not compared: a bitmap that comes back at
    // another depth still passes if its colors match.
    bool same = x11.load(&request) == FLT_SUCCESS && info.width == source->record.width &&
                info.height == source->record.height;
    uint8_t sourceEntries[256 * 4] = {}, backEntries[256 * 4] = {};
    HostBitmapGetPalette(source, sourceEntries);
    HostBitmapGetPalette(&back, backEntries);
    // Both loops also test same, so the comparison ends at the first differing pixel, and a failed
    // load compares nothing.
    for (int32_t y = 0; same && y < info.height; ++y) {
        const uint8_t* a = HostBitmapRow(source, y);
        const uint8_t* b = HostBitmapRow(&back, y);
        for (int32_t x = 0; same && x < info.width; ++x) {
            bool clearA = false, clearB = false;
            const uint32_t ca = PixelColor(source, a, x, sourceEntries, &clearA);
            const uint32_t cb = PixelColor(&back, b, x, backEntries, &clearB);
            // Two transparent pixels match whatever color lies beneath them; a transparent and an
            // opaque one differ even when their colors are equal.
            same = clearA == clearB && (clearA || ca == cb);
        }
    }
    HostBitmapFree(&back);
    return same;
}

// The results for one image: timings gathered over the rounds, then facts read from the files that
// the last round left.
struct Row {
    std::string name;
    Timing module, x11;
    uint64_t moduleBytes = 0, x11Bytes = 0;
    std::string x11Values;  // the values line the X11 rules wrote
    bool verified = false;
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5;
    bool quick = false;
    // Options apply in order: "--rounds 7 --quick" ends with 1 round, while "--quick --rounds 7"
    // runs 7 rounds on the small images. A final "--rounds" without a number falls through to the
    // usage text.
    for (int i = 1; i < argc; ++i) {
        if (strcmp(argv[i], "--quick") == 0) {
            quick = true;
            rounds = 1;
        } else if (strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
            // atoi gives 0 for text that is not a number; the lower bound of 1 ensures that each
            // contender has at least one timing.
            rounds = std::max(1, atoi(argv[++i]));
        } else {
            fprintf(stderr,
                    "Usage: xpmbench_rules [--rounds N] [--quick]\n"
                    "Saves the same bitmaps through both builds of the module, side by side.\n");
            return 2;
        }
    }
    XpmModule own{}, x11{};
    std::string error;
    if (!XpmModuleOpen(XPMBENCH_MODULE, &own, &error, XpmRules::kModule) ||
        !XpmModuleOpen(XPMBENCH_X11_MODULE, &x11, &error, XpmRules::kX11)) {
        fprintf(stderr, "xpmbench_rules: %s\n", error.c_str());
        return 1;
    }
    std::string pattern = (fs::temp_directory_path() / "xpmbench-rules-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so it needs a writable, null-terminated
    // copy of the pattern.
    std::vector<char> folder(pattern.begin(), pattern.end());
    folder.push_back('\0');
    if (mkdtemp(folder.data()) == nullptr) {
        fprintf(stderr, "xpmbench_rules: cannot make a temporary folder\n");
        return 1;
    }
    const fs::path dir = folder.data();

    struct Image {
        const char* what;
        int32_t size;
        uint32_t colors;  // 0: the benchmark's 8-bit image of 256 colors
    };
    const Image images[] = {{"8-bit 256c", quick ? 256 : 4096, 0},
                            {"24-bit 100,000 colors", quick ? 64 : 1024, 100000}};
    std::vector<Row> rows;
    for (const Image& image : images) {
        Row row;
        row.name = std::to_string(image.size) + "x" + std::to_string(image.size) + " " + image.what;
        fprintf(stderr, "xpmbench_rules: %s\n", row.name.c_str());
        const BenchImage bench = {"p4096-256c", image.size, image.size,
                                  256,          2,          BenchLayout::kPalette};
        // An image cannot hold more colors than pixels. The quick photo has 64 x 64 = 4096 pixels,
        // so 100,000 is cut to 4096; the full one has 1,048,576 and keeps its 100,000.
        const uint32_t colors = std::min<uint32_t>(
            image.colors, static_cast<uint32_t>(image.size) * static_cast<uint32_t>(image.size));
        HostBitmap bitmap;
        HostBitmapInit(&bitmap, image.size, image.size, image.colors == 0 ? 8 : 24);
        if (!HostBitmapAllocate(&bitmap)) {
            fprintf(stderr, "xpmbench_rules: no memory for the bitmap\n");
            return 1;
        }
        for (int32_t y = 0; y < image.size; ++y) {
            if (image.colors == 0)
                BenchRow(bench, y, HostBitmapRow(&bitmap, y));
            else
                ManyColorsRow(image.size, y, colors, HostBitmapRow(&bitmap, y));
        }
        if (image.colors == 0) {
            uint8_t entries[256 * 4];
            BenchPalette(bench, entries);
            HostBitmapSetPalette(&bitmap, entries, 256);
        }
        const std::string ownPath = (dir / "module.xpm").string();
        const std::string x11Path = (dir / "x11.xpm").string();
        // Each side's file of the round before is removed outside the timing.
        auto save = [&](const XpmModule& m, const std::string& path, Timing* t) {
            // With an error code passed in, a file that is not there yet, as in the first round,
            // does not throw.
            std::error_code ec;
            fs::remove(path, ec);
            SaveRequest request;
            HostPrepareSave(&request, path.c_str(), &bitmap);
            // The clock starts after the request is prepared, so only the module's save call is
            // measured.
            const Clock::time_point start = Clock::now();
            const bool ok = m.save(&request) == FLT_SUCCESS;
            t->ms.push_back(MsSince(start));
            // One failed save marks the whole series as failed; later successes cannot set it
            // back.
            t->ok = t->ok && ok;
        };
        for (int r = 0; r < rounds; ++r) {
            // Even rounds start with the module's rules, odd rounds with the X11 build, so neither
            // always runs second. With 5 rounds the module's rules go first 3 times.
            if (r % 2 == 0) {
                save(own, ownPath, &row.module);
                save(x11, x11Path, &row.x11);
            } else {
                save(x11, x11Path, &row.x11);
                save(own, ownPath, &row.module);
            }
        }
        // Files are removed only just before a save, so those of the last round are still here to
        // be measured and read.
        row.moduleBytes = FileSize(ownPath);
        row.x11Bytes = FileSize(x11Path);
        if (FILE* f = fopen(x11Path.c_str(), "rb")) {
            char line[256];
            // The values line is taken to be the fourth line of the X11 file; a file with fewer
            // lines leaves the text empty.
            for (int i = 0; i < 4 && fgets(line, sizeof line, f) != nullptr; ++i)
                if (i == 3) row.x11Values = std::string(line, strcspn(line, "\n"));
            fclose(f);
        }
        // Checked once, after all timing. A failed X11 save in any round skips the load and leaves
        // the row unverified. The source bitmap must stay allocated until this returns.
        row.verified = row.x11.ok && SameImageBack(x11, x11Path, &bitmap);
        HostBitmapFree(&bitmap);
        rows.push_back(row);
    }
    std::error_code ec;
    // Sizes, values line and check result are already held in rows, so the report below no longer
    // needs the files.
    fs::remove_all(dir, ec);

    printf(
        "SAVE BY BOTH RULES (fltSave of the same bitmap through each build, opened as a shared "
        "library; %d rounds, medians in ms (min-max); the X11 file loaded back by the X11 build)\n",
        rounds);
    printf("%-34s %24s %8s %24s %8s %8s  %-24s %s\n", "bitmap", "module's rules ms", "MB",
           "X11 rules ms", "MB", "xmodule", "X11 values line", "checked");
    int status = 0;
    double eightBit = 0;
    for (const Row& r : rows) {
        // Module time over X11 time: 30 ms against 20 ms gives 1.50, meaning the X11 rules are
        // faster. A zero X11 median gives 0 instead of a division by zero.
        const double ratio = r.x11.median() > 0 ? r.module.median() / r.x11.median() : 0;
        // The target's figure is found by the "8-bit" in the image's label, so renaming that label
        // would leave it at 0 and report the goal as not met.
        if (r.name.find("8-bit") != std::string::npos) eightBit = ratio;
        printf("%-34s %24s %8.1f %24s %8.1f %7.2fx  %-24s %s\n", r.name.c_str(),
               TimeCell(r.module).c_str(), r.moduleBytes / 1e6, TimeCell(r.x11).c_str(),
               r.x11Bytes / 1e6, ratio, r.x11Values.c_str(),
               r.verified ? "loads back" : "X11 WRONG");
        // A missed speed goal is only printed; it does not change the exit status.
        if (!r.verified) status = 1;
    }
    printf("\nTARGET\n  %-66s %6.2f  goal >= 1 (no slower)  %s\n",
           "save 8-bit 256c: X11 rules speed / module's own rules", eightBit,
           eightBit >= 1 ? "met" : "NOT MET");
    XpmModuleClose(&own);
    XpmModuleClose(&x11);
    return status;
}
