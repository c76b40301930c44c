// fltSave on bitmaps decoded from the input: depth, width, height, row order,
// number of colors, palette, the results of beginRowAccess and fetchRow, a
// failing write or runtime-heap allocation, the output's name, and the pixels.
// Checked: the result is the one the design gives for what happened (depth
// refused before anything is touched, the host's own value from
// beginRowAccess, FLT_ERR_FORMAT for a failed fetch, FLT_ERR_WRITE for a
// failed write, FLT_ERR_NOMEM for a failed allocation, success only when
// nothing failed); endRowAccess comes exactly once when row access began and
// never otherwise; rows are asked for in rowOrder's direction; nothing is
// kept; and a save that succeeded loads back to the same rows and colors.
#include <stdint.h>
#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "filter/runtime_heap.h"
#include "fuzz_support.h"
#include "reader/header_check.h"
#include "tests/support/hosts.h"
#include "xpmfilter.h"

namespace {

// The input read byte by byte; 0 once it is used up.
struct InputBytes {
    const uint8_t* data;
    size_t size;
    size_t next;
    uint8_t Take() { return next < size ? data[next++] : 0; }
};

// Depths, the valid four more often than the rest.
constexpr uint32_t kDepths[16] = {8, 8, 8, 8, 8, 16, 16, 24, 24, 24, 32, 32, 1, 4, 15, 0};
constexpr uint32_t kRowOrders[4] = {0, 1, 2, 0xFFFFFFFFu};
// What a failing host operation returns (never 1).
constexpr int32_t kHostFailures[8] = {0, -1, 2, -9, -28, 0x7FFFFFFF, INT32_MIN, 7};

// Output names: the array name comes from the file title. Windows takes no
// '"' in a file name, so that one cannot be created there.
#if defined(_WIN32)
constexpr bool kQuoteInNameOpens = false;
#else
constexpr bool kQuoteInNameOpens = true;
#endif

struct Title {
    const char* name;
    bool opens;  // the file can be created
};

constexpr Title kTitles[] = {
    {"dot.xpm", true},
    {"sun.set.xpm", true},
    {"my pic.xpm", true},
    {"noextension", true},
    {".hidden.xpm", true},
    {"ends-with-a-dot.", true},
    {"9lives-and-hyphens.xpm", true},
    {"a-file-title-far-longer-than-the-forty-byte-title-buffer.xpm", true},
    {"x", true},
    {"quote\"in-name.xpm", kQuoteInNameOpens},
    {"\xff-in-name.xpm", true},
    {"no-such-folder/out.xpm", false},
};
constexpr size_t kTitleCount = sizeof kTitles / sizeof kTitles[0];

bool FileExists(const std::string& path, uintmax_t* size) {
    std::error_code ec;
    *size = std::filesystem::file_size(path, ec);
    return !ec;
}

// Describes a saved file through the header check.
XpmHeaderInfo DescribeSaved(const std::string& path) {
    const FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    FUZZ_CHECK(file > 0, "saved file does not open");
    XpmHeaderInfo header{};
    const int32_t described = XpmCheckHeader(file, &header);
    KernelFileClose(file);
    FUZZ_CHECK(described == 1, "saved file is not described");
    return header;
}

// Loads a saved file of `height` rows into `loader` (its rowBytes set) and
// checks the load and its row calls.
void LoadSaved(LoadHost* loader, const std::string& path, int32_t height) {
    HostLoad(loader, path.c_str());
    FUZZ_CHECK(loader->result == FLT_SUCCESS,
               "saved file does not load: " + std::to_string(loader->result));
    FuzzCheckProblems(loader->problems, "storeRow saw a bad call loading a saved file");
    std::vector<std::string> problems;
    CheckRowSequence(*loader, height, &problems);
    FuzzCheckProblems(problems, "rows of a saved file");
}

#if XPMFILTER_X11_RULES
// What the X11 rules make of a pixel of 2, 3 or 4 bytes: 0xRRGGBB, or
// kClear for a transparent one (32 bits, alpha below 128, unless every
// fourth byte of the bitmap is 0).
constexpr uint32_t kClear = 0xFFFFFFFFu;

uint32_t X11Color(const uint8_t* p, uint32_t bytes, bool alpha) {
    if (bytes == 2) {
        const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
        auto widen = [](uint32_t c) { return (c << 3) | (c >> 2); };
        return (widen((v >> 10) & 31) << 16) | (widen((v >> 5) & 31) << 8) | widen(v & 31);
    }
    if (bytes == 4 && alpha && p[3] < 128) return kClear;
    return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

// Loads a file the X11 rules saved back (X11 build) and compares the
// colors and transparency of every pixel with what the host gave.
void CheckRoundTrip(const SaveHost& saved, const std::vector<uint8_t>& sourcePalette,
                    const std::string& path) {
    const BitmapRecord& bm = saved.bitmap;
    const bool deep = bm.bitsPerPixel != 8;
    const uint32_t bytes = deep ? bm.bitsPerPixel / 8 : 1;
    bool alpha = false;
    if (bytes == 4)
        for (size_t i = 3; i < saved.pixels.size(); i += 4) alpha = alpha || saved.pixels[i] != 0;
    // The colors the source's pixels stand for, row by row as fetched.
    std::vector<uint32_t> want;
    for (int32_t y = 0; y < bm.height; ++y) {
        const uint8_t* row =
            saved.pixels.data() + static_cast<size_t>(saved.fetchedRows[y]) * saved.rowBytes;
        for (int32_t x = 0; x < bm.width; ++x) {
            if (deep) {
                want.push_back(X11Color(row + static_cast<size_t>(x) * bytes, bytes, alpha));
                continue;
            }
            const size_t e = 4u * (row[x] % bm.colorCount);
            uint8_t entry[4] = {0, 0, 0, 0};
            for (size_t k = 0; k < 4; ++k)
                if (e + k < sourcePalette.size()) entry[k] = sourcePalette[e + k];
            want.push_back(entry[3] == FLT_PALETTE_TRANSPARENT ? kClear
                                                               : X11Color(entry, 3, false));
        }
    }
    const XpmHeaderInfo header = DescribeSaved(path);
    FUZZ_CHECK(header.width == bm.width && header.height == bm.height,
               "saved file describes another size");
    if (!deep) FUZZ_CHECK(header.colorCount == bm.colorCount, "saved number of colors");
    std::vector<uint32_t> distinct(want);
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    if (deep)
        FUZZ_CHECK(header.colorCount == (distinct.empty() ? 1 : distinct.size()),
                   "saved number of colors is not that of the colors used");

    LoadHost loader;
    loader.rowBytes = static_cast<size_t>(bm.width) * (header.bitsPerPixel / 8);
    LoadSaved(&loader, path, bm.height);
    std::vector<uint8_t> entries;
    ReleaseLoadedPalette(&loader, &entries);
    for (size_t y = 0; y < loader.rows.size(); ++y) {
        for (int32_t x = 0; x < bm.width; ++x) {
            const uint8_t* p =
                loader.rows[y].bytes.data() + static_cast<size_t>(x) * (header.bitsPerPixel / 8);
            uint32_t got;
            if (header.bitsPerPixel == 8) {
                FUZZ_CHECK(4u * p[0] + 3 < entries.size(), "pixel beyond the loaded palette");
                const uint8_t* e = &entries[4u * p[0]];
                got = e[3] == FLT_PALETTE_TRANSPARENT ? kClear : X11Color(e, 3, false);
            } else {
                FUZZ_CHECK(header.bitsPerPixel == 32, "loaded depth of a saved file");
                got = X11Color(p, 4, true);
            }
            FUZZ_CHECK(got == want[y * static_cast<size_t>(bm.width) + x],
                       "row " + std::to_string(y) + " pixel " + std::to_string(x) + " differs");
        }
    }
}
#else
// Loads the saved file back and compares it with what the host gave.
void CheckRoundTrip(const SaveHost& saved, const std::vector<uint8_t>& sourcePalette,
                    const std::string& path) {
    const BitmapRecord& bm = saved.bitmap;
    const XpmHeaderInfo header = DescribeSaved(path);
    FUZZ_CHECK(header.width == bm.width && header.height == bm.height &&
                   header.bitsPerPixel == bm.bitsPerPixel,
               "saved file describes another size or depth");
    const uint32_t colors = bm.bitsPerPixel == 8 ? bm.colorCount : 1u << (bm.bitsPerPixel - 1);
    FUZZ_CHECK(header.colorCount == colors, "saved number of colors");

    LoadHost loader;
    loader.rowBytes = saved.rowBytes;
    LoadSaved(&loader, path, bm.height);

    // The file holds the rows in the order they were fetched.
    for (size_t i = 0; i < loader.rows.size(); ++i) {
        const uint8_t* source =
            saved.pixels.data() + static_cast<size_t>(saved.fetchedRows[i]) * saved.rowBytes;
        for (size_t x = 0; x < saved.rowBytes; ++x) {
            const uint8_t want = bm.bitsPerPixel == 8 ? source[x] % bm.colorCount : source[x];
            FUZZ_CHECK(loader.rows[i].bytes[x] == want,
                       "row " + std::to_string(i) + " byte " + std::to_string(x) + " differs");
        }
    }

    std::vector<uint8_t> entries;
    ReleaseLoadedPalette(&loader, &entries);
    if (bm.bitsPerPixel != 8) {
        FUZZ_CHECK(loader.bitmap.palette == 0, "byte-key file loaded with a palette");
        return;
    }
    FUZZ_CHECK(entries.size() == 4u * bm.colorCount, "loaded palette size");
    for (size_t j = 0; j < bm.colorCount; ++j) {
        for (size_t k = 0; k < 3; ++k) {
            const uint8_t want = 4 * j + k < sourcePalette.size() ? sourcePalette[4 * j + k] : 0;
            FUZZ_CHECK(entries[4 * j + k] == want,
                       "palette entry " + std::to_string(j) + " differs");
        }
        FUZZ_CHECK(entries[4 * j + 3] == 0, "palette entry's fourth byte");
    }
}
#endif

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    InputBytes in{data, size, 0};
    SaveHost host;
    BitmapRecord& bm = host.bitmap;
    bm.hostFlags = 0x13572468u;
    bm.hostData = 0x24681357u;
    bm.bitsPerPixel = kDepths[in.Take() & 15];
    bm.width = in.Take() % 41;
    const uint8_t shape = in.Take();
    bm.height = shape % 9;
    bm.rowOrder = kRowOrders[(shape >> 4) & 3];
    const uint8_t colorsLow = in.Take();
    const uint8_t colorsHigh = in.Take();
    // Mostly 1 to 256 colors; sometimes any value up to 1023, 0 included.
    bm.colorCount = (colorsHigh & 0x80) ? colorsLow | ((colorsHigh & 3u) << 8) : colorsLow + 1u;

    const Holdings before = CurrentHoldings();
    FuzzSetFaults(0, 0);
    // The bitmap's palette: 0 to 255 entries (none: no palette object).
    std::vector<uint8_t> sourcePalette(4u * in.Take());
    for (uint8_t& byte : sourcePalette) byte = in.Take();
    bm.palette = sourcePalette.empty()
                     ? 0
                     : KernelCreatePalette(sourcePalette.data(),
                                           static_cast<uint32_t>(sourcePalette.size() / 4));

    const uint8_t begin = in.Take();
    host.beginResult = (begin & 15) == 0 ? kHostFailures[(begin >> 4) & 7] : 1;
    const uint8_t fetch = in.Take();
    if ((fetch & 7) == 0) {
        host.failAtFetch = (fetch >> 3) % 9;
        host.fetchFailValue = kHostFailures[(fetch >> 5) & 7];
    }
    const uint8_t fault = in.Take();
    int32_t writeFailAt = 0;
    int64_t heapFailAt = 0;
    if ((fault & 3) == 1) writeFailAt = 1 + ((fault >> 2) | (in.Take() << 6)) % 1500;
    if ((fault & 3) == 2) heapFailAt = 1 + (fault >> 2) % 3;
    const size_t title = in.Take() % kTitleCount;

    const uint32_t bpp = bm.bitsPerPixel;
    const bool depthOk = bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    host.rowBytes = static_cast<size_t>(bm.width) * (depthOk ? bpp / 8 : 1);
    host.pixels.resize(host.rowBytes * static_cast<size_t>(bm.height));
    // The pixels: the rest of the input, over and over.
    const size_t rest = in.next < size ? size - in.next : 0;
    for (size_t i = 0; i < host.pixels.size(); ++i)
        host.pixels[i] = rest != 0 ? data[in.next + i % rest] : static_cast<uint8_t>(i * 37);

    const std::string path = FuzzScratchFolder() + "/" + kTitles[title].name;
    FuzzRemoveFile(path);
    // Whether the system takes the name at all: a name with bytes outside
    // the system's code page (0xFF under a plain "C" locale on Windows) may
    // not be creatable, and the save must then report FLT_ERR_OPEN.
    bool creatable = kTitles[title].opens;
    if (creatable) {
        FILE* probe = fopen(path.c_str(), "wb");
        creatable = probe != nullptr;
        if (probe != nullptr) fclose(probe);
        FuzzRemoveFile(path);
    }
    KernelStats statsBefore;
    KernelGetStats(&statsBefore);
    FuzzSetFaults(writeFailAt, 0);
    g_runtimeHeap.failCountdown = heapFailAt;
    HostSave(&host, path.c_str());
    const bool heapFailed = heapFailAt > 0 && g_runtimeHeap.failCountdown == 0;
    g_runtimeHeap.failCountdown = 0;
    FuzzSetFaults(0, 0);
    KernelStats statsAfter;
    KernelGetStats(&statsAfter);
    const uint32_t writes = statsAfter.writes - statsBefore.writes;
    const bool writeFailed = writeFailAt > 0 && writes >= static_cast<uint32_t>(writeFailAt);
    const bool fetchFailed =
        host.failAtFetch >= 0 && host.fetchedRows.size() > static_cast<size_t>(host.failAtFetch);

    const int32_t result = host.result;
    const std::string got = "result " + std::to_string(result);
    FuzzCheckProblems(host.problems, "the host saw a bad call");
    std::vector<std::string> problems;
    CheckRowAccess(host, &problems);
    FuzzCheckProblems(problems, "row access");
    uintmax_t fileSize = 0;
    const bool fileMade = FileExists(path, &fileSize);

    const bool colorsOk = bpp != 8 || (bm.colorCount >= 1 && bm.colorCount <= 256);
    if (!depthOk || !colorsOk) {
        FUZZ_CHECK(result == FLT_ERR_BPP, got + " for a refused depth or number of colors");
        FUZZ_CHECK(statsAfter.opens == statsBefore.opens && !fileMade && host.beginCalls == 0,
                   "a refused bitmap touched the file or the host");
    } else if (!creatable) {
        FUZZ_CHECK(result == FLT_ERR_OPEN && host.beginCalls == 0, got + " for a file not created");
    } else if (host.beginResult != 1) {
        FUZZ_CHECK(result == host.beginResult, got + ": not beginRowAccess's own value");
        FUZZ_CHECK(fileMade && fileSize == 0 && writes == 0, "written without row access");
    } else if (!writeFailed && !fetchFailed && !heapFailed) {
        FUZZ_CHECK(result == FLT_SUCCESS, got + " with nothing failing");
    } else {
        // One of the failures that happened decides the code.
        FUZZ_CHECK((writeFailed && result == FLT_ERR_WRITE) ||
                       (fetchFailed && result == FLT_ERR_FORMAT) ||
                       (heapFailed && result == FLT_ERR_NOMEM),
                   got + " after a failure");
    }
    FUZZ_CHECK(IsDefinedResult(result) || result == host.beginResult, got + " is undefined");

    if (result == FLT_SUCCESS) CheckRoundTrip(host, sourcePalette, path);
    if (bm.palette != 0) KernelPaletteRelease(bm.palette);
    FuzzRemoveFile(path);
    CheckNothingHeld(before, "fltSave");
    return 0;
}
