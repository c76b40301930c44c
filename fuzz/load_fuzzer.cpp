// fltLoad on arbitrary bytes. Each input is loaded twice: once with a storeRow
// that takes every row, and, when rows came, once more with a storeRow that
// refuses one of them. Checked each time: the result is a load's own code or
// the host's value; rows come in order with the right flags and the depth the
// values line gives; the bitmap gets a palette exactly as the form says; and
// everything the load took is given back. A load that ends in FLT_ERR_FORMAT
// means the load guard caught a fault inside the module: that is a finding,
// even though the export survived it. A file that loads is also loaded into
// a bitmap one pixel wider, as if it had changed after fltInfo: that load
// must be refused with no row and no palette. Built for both builds of the
// module: with the X11 rules a palette of more than 256 colors comes as
// 32-bit rows whose alpha is 255, or 0 with the None color.
#include <stdint.h>

#include <string>
#include <vector>

#include "filter/buffered_file.h"
#include "fuzz_support.h"
#include "reader/header_check.h"
#include "reader/scanner.h"
#include "tests/support/hosts.h"
#include "xpmfilter.h"

namespace {

// What the values line says, read the way fltInfo reads it: `path` holds the
// input behind a signature line, so the same first string is found. The file
// is opened with a read buffer (fltInfo on a host's handle reads byte by
// byte from the kernel, which would slow every run down).
bool ReadValuesLine(const std::string& path, XpmHeaderInfo* header) {
    const FltFileHandle file = BufferedFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    FUZZ_CHECK(file > 0, "cannot open " + path);
    const int32_t described = XpmCheckHeader(file, header);
    BufferedFileClose(file);
    return described == 1;
}

uint32_t Fnv1a(const uint8_t* data, size_t size) {
    uint32_t h = 2166136261u;
    for (size_t i = 0; i < size; ++i) h = (h ^ data[i]) * 16777619u;
    return h;
}

// Values a host's storeRow may return to stop a load (never 1, and never
// FLT_ERR_FORMAT, which stands for a caught fault here).
constexpr int32_t kHostStopValues[] = {0, 2, -1, -7, -13, -28, 42, 0x7FFFFFFF, INT32_MIN};

void CheckLoad(const LoadHost& host, const XpmHeaderInfo* header, uint64_t rowBytes) {
    const int32_t result = host.result;
    FUZZ_CHECK(result != FLT_ERR_FORMAT, "the load guard fired: a fault inside the module");
    FuzzCheckProblems(host.problems, "storeRow saw a bad call");
    const bool stoppedByHost =
        host.failAtRow >= 0 && host.rows.size() > static_cast<size_t>(host.failAtRow);
    if (!stoppedByHost) {
        FUZZ_CHECK(result == FLT_SUCCESS || result == FLT_ERR_NOMEM || result == FLT_ERR_READ ||
                       result == FLT_ERR_HEADER || result == FLT_ERR_BPP,
                   "not a load's result code: " + std::to_string(result));
        FUZZ_CHECK(IsDefinedResult(result), "undefined result code");
    }

    const uint32_t palette = host.bitmap.palette;
    if (header == nullptr) {
        // No usable values line: refused before anything but the file was held.
        FUZZ_CHECK(result == FLT_ERR_HEADER || result == FLT_ERR_BPP,
                   "a load without a values line gave " + std::to_string(result));
        FUZZ_CHECK(host.rows.empty() && palette == kUntouchedPalette,
                   "went on without a values line");
        return;
    }

    std::vector<std::string> problems;
    CheckRowSequence(host, header->height, &problems);
    FuzzCheckProblems(problems, "rows out of order");

    if (!stoppedByHost) {
        if (header->width < 0 || header->height < 0)
            FUZZ_CHECK(result == FLT_ERR_BPP, "negative size accepted");
        // The kernel refuses blocks from the cap on, so only the row buffer
        // can be refused; nothing else may report a lack of memory.
        const bool rowTooBig = header->width >= 0 && rowBytes >= kFuzzKernelMemoryCap;
        if (result == FLT_ERR_NOMEM) FUZZ_CHECK(rowTooBig, "FLT_ERR_NOMEM without a refused block");
        if (rowTooBig)
            FUZZ_CHECK(result == FLT_ERR_NOMEM || result == FLT_ERR_BPP, "huge row taken");
    }

    const bool paletteForm = header->colorCount <= 256;
#if XPMFILTER_X11_RULES
    if ((header->infoFlags & FLT_INFO_ALPHA) != 0) {
        FUZZ_CHECK(header->bitsPerPixel == 32 && !paletteForm, "alpha rows for a small palette");
        for (const LoadedRow& row : host.rows)
            for (size_t i = 0; i + 3 < row.bytes.size(); i += 4) {
                const uint8_t* p = &row.bytes[i];
                FUZZ_CHECK(p[3] == 255 || (p[3] == 0 && p[0] == FLT_NONE_BLUE &&
                                           p[1] == FLT_NONE_GREEN && p[2] == FLT_NONE_RED),
                           "a wide palette's pixel is neither a color nor None");
            }
    }
#endif
    if (result == FLT_SUCCESS || !host.rows.empty()) {
        FUZZ_CHECK(host.paletteAtFirstRow == palette || host.rows.empty(),
                   "palette field changed while rows came");
        if (paletteForm) {
            FUZZ_CHECK(palette != 0 && palette != kUntouchedPalette,
                       "palette form without a palette");
        } else {
            FUZZ_CHECK(palette == 0, "byte-key form with a palette");
        }
    }
    if (palette != 0 && palette != kUntouchedPalette) {
        FUZZ_CHECK(paletteForm, "palette made for the byte-key form");
        FUZZ_CHECK(KernelPaletteGetEntries(palette, 0, 0, nullptr) == header->colorCount,
                   "palette size is not the number of colors");
        // Every pixel is a color index, below the number of colors.
        for (const LoadedRow& row : host.rows)
            for (uint8_t index : row.bytes)
                FUZZ_CHECK(index < header->colorCount, "pixel index beyond the palette");
        // Only None is marked, and it has the None color.
        std::vector<uint8_t> entries(4 * header->colorCount);
        KernelPaletteGetEntries(palette, 0, header->colorCount, entries.data());
        for (size_t i = 0; i < entries.size(); i += 4) {
            const uint8_t* e = &entries[i];
#if XPMFILTER_X11_RULES
            FUZZ_CHECK(e[3] == 0 || (e[3] == FLT_PALETTE_TRANSPARENT && e[0] == FLT_NONE_BLUE &&
                                     e[1] == FLT_NONE_GREEN && e[2] == FLT_NONE_RED),
                       "a palette entry marked otherwise than None");
#else
            FUZZ_CHECK(e[3] == 0, "a palette entry's fourth byte is not 0");
#endif
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = FuzzScratchPath("load.xpm");
    static const std::string signedPath = FuzzScratchPath("load-signed.xpm");
    FuzzSetFaults(0, 0);
    FuzzWriteFile(path, nullptr, data, size);
    FuzzWriteFile(signedPath, "/* XPM */\n", data, size);
    XpmHeaderInfo header{};
    const bool described = ReadValuesLine(signedPath, &header);
    uint64_t rowBytes = 0;
    if (described && header.width > 0)
        rowBytes = uint64_t{header.bitsPerPixel / 8} * static_cast<uint32_t>(header.width);

    LoadHost host;
    // Rows are copied in full; one beyond the cap is never delivered.
    host.rowBytes = rowBytes < kFuzzKernelMemoryCap ? static_cast<size_t>(rowBytes) : 0;
    Holdings before = CurrentHoldings();
    HostLoad(&host, path.c_str());
    CheckLoad(host, described ? &header : nullptr, rowBytes);
    ReleaseLoadedPalette(&host, nullptr);
    CheckNothingHeld(before, "fltLoad");
    if (host.result == FLT_SUCCESS) {
        LoadHost skewed;
        skewed.widthSkew = 1;
        before = CurrentHoldings();
        HostLoad(&skewed, path.c_str());
        FUZZ_CHECK(skewed.result == FLT_ERR_FORMAT,
                   "a bitmap of another width was loaded: " + std::to_string(skewed.result));
        FUZZ_CHECK(skewed.rows.empty() && skewed.bitmap.palette == kUntouchedPalette,
                   "rows or a palette for a bitmap of another width");
        CheckNothingHeld(before, "fltLoad into a bitmap of another width");
    }
    if (host.rows.empty()) return 0;

    // Again, with the host refusing one of the rows that came.
    const std::vector<LoadedRow> allRows = host.rows;
    const uint32_t h = Fnv1a(data, size);
    LoadHost stopping;
    stopping.rowBytes = host.rowBytes;
    stopping.failAtRow = static_cast<int32_t>(h % allRows.size());
    stopping.failValue =
        kHostStopValues[(h >> 16) % (sizeof kHostStopValues / sizeof kHostStopValues[0])];
    before = CurrentHoldings();
    HostLoad(&stopping, path.c_str());
    FUZZ_CHECK(stopping.result == stopping.failValue,
               "storeRow's result not passed on: " + std::to_string(stopping.result));
    CheckLoad(stopping, described ? &header : nullptr, rowBytes);
    for (size_t i = 0; i < stopping.rows.size(); ++i)
        FUZZ_CHECK(stopping.rows[i].bytes == allRows[i].bytes,
                   "a row read differently the second time");
    ReleaseLoadedPalette(&stopping, nullptr);
    CheckNothingHeld(before, "fltLoad stopped by storeRow");
    return 0;
}
