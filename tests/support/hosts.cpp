/*
 * Plays the host for fltLoad and fltSave, so that tests can see how the module uses each callback.
 * HostLoad and HostSave clear the results of an earlier run, fill a request with marker values,
 * publish the host in a file-level variable and run the module. The callbacks find their host
 * through that variable and note a mismatch in problems rather than stopping the run.
 * CheckRowSequence and CheckRowAccess judge the recorded calls afterwards. As the variables are
 * shared, at most one load and one save can be under way at a time.
 */
#include "tests/support/hosts.h"

#include <string.h>

#include <utility>

#include "filter/buffered_file.h"
#include "kernel/imgkernel_test.h"
#include "reader/header_check.h"
#include "reader/scanner.h"

namespace {

// Host values passed through the module and expected back unchanged.
constexpr uint32_t kStoreRowContext = 0x5707E0C7u;
constexpr uint32_t kStoreRowData = 0xDA7A0001u;
// The two parameters differ, so a module that swaps them is noticed.
constexpr uint32_t kRowParamA = 0x0A0A0A0Au;
constexpr uint32_t kRowParamB = 0x0B0B0B0Bu;
constexpr uint32_t kRowContext = 0xC0C0C0C0u;
// beginRowAccess writes these two through its pointers; fetchRow and endRowAccess expect them
// back.
constexpr uint32_t kAccessState = 0x5E5E5E5Eu;
constexpr uint32_t kAccessAux = 0xAAAA5555u;

// The bitmap a load starts from: every field but the palette must stay.
BitmapRecord LoadBitmapTemplate() {
    // Each field gets a value of its own, so that a stray write shows in HostLoad's comparison.
    // Width, height and depth are replaced when SizeBitmapForLoad can read the values line.
    BitmapRecord b;
    b.hostFlags = 0x11111111u;
    b.width = 0x22222222;
    b.height = 0x33333333;
    b.bitsPerPixel = 0x44444444u;
    b.colorCount = 0x55555555u;
    b.palette = kUntouchedPalette;
    b.rowOrder = 0x66666666u;
    b.hostData = 0x77777777u;
    return b;
}

// Set just around fltLoad. The context argument of storeRow carries a marker to be checked, so it
// cannot lead to the host.
LoadHost* g_loadHost = nullptr;

// A wrong argument is noted and the row is recorded all the same, so CheckRowSequence still sees
// the whole sequence of calls.
int32_t FLT_STDCALL HostStoreRow(uint32_t context, BitmapRecord* bitmap, uint8_t* row,
                                 uint32_t flags, int32_t index, int32_t count, uint32_t data) {
    LoadHost* host = g_loadHost;
    if (context != kStoreRowContext) host->problems.push_back("storeRow: context not passed back");
    if (data != kStoreRowData) host->problems.push_back("storeRow: data value not passed back");
    if (bitmap != &host->bitmap) host->problems.push_back("storeRow: not the request's bitmap");
    if (count != 1) host->problems.push_back("storeRow: row count is not 1");
    // The row list is empty only at the first call, so this keeps the palette field as it was when
    // rows began to arrive.
    if (host->rows.empty()) host->paletteAtFirstRow = host->bitmap.palette;
    LoadedRow copy{index, flags, {}};
    // With rowBytes 0 the row pointer is not looked at, and a null one passes.
    if (host->rowBytes != 0) {
        if (row == nullptr) {
            host->problems.push_back("storeRow: no row buffer");
        } else {
            // Copying touches every byte the row must hold: a shorter buffer
            // is a read past its end, which the sanitizers report.
            copy.bytes.assign(row, row + host->rowBytes);
        }
    }
    host->rows.push_back(std::move(copy));
    // The failing row is recorded before its result goes back: with failAtRow 2, a load that stops
    // at once leaves three rows. The default of -1 matches no valid index.
    return index == host->failAtRow ? host->failValue : 1;
}

// What the three row access callbacks share during one fltSave. The request is kept so that the
// address of its rowContext field can be compared, not just the value in it.
struct SaveCall {
    SaveHost* host;
    SaveRequest* request;
    uint8_t* buffer;  // the row buffer handed out by beginRowAccess
};

// All null outside HostSave.
SaveCall g_save = {nullptr, nullptr, nullptr};

// The call is counted before anything is checked. Wrong arguments are only noted, except null
// addresses: there the results could not be written, so access is refused.
int32_t FLT_STDCALL HostBeginRowAccess(BitmapRecord* bitmap, uint32_t* accessState,
                                       uint32_t bitsPerPixel, uint32_t* rowContext,
                                       uint8_t** rowBuffer, int32_t one, uint32_t rowParamA,
                                       uint32_t rowParamB, uint32_t* accessAux) {
    SaveHost* host = g_save.host;
    ++host->beginCalls;
    auto& p = host->problems;
    if (bitmap != &host->bitmap) p.push_back("beginRowAccess: not the request's bitmap");
    if (bitsPerPixel != host->bitmap.bitsPerPixel)
        p.push_back("beginRowAccess: not the bitmap's depth");
    // This call gets the address of rowContext, while fetchRow gets the value stored there.
    if (rowContext != &g_save.request->rowContext)
        p.push_back("beginRowAccess: not the address of rowContext");
    if (one != 1) p.push_back("beginRowAccess: constant is not 1");
    if (rowParamA != kRowParamA || rowParamB != kRowParamB)
        p.push_back("beginRowAccess: row parameters not passed");
    if (accessState == nullptr || rowBuffer == nullptr || accessAux == nullptr) {
        p.push_back("beginRowAccess: null address");
        return 0;
    }
    // A result other than 1 stands for a refusing host: no buffer is lent and the module's
    // variables stay untouched.
    if (host->beginResult != 1) return host->beginResult;
    // Exactly one row of the bitmap's depth, so that reading past it is seen.
    g_save.buffer = new uint8_t[host->rowBytes];
    *rowBuffer = g_save.buffer;
    *accessState = kAccessState;
    *accessAux = kAccessAux;
    return 1;
}

// The requested index is recorded before any refusal, so a failed fetch also counts in
// fetchedRows.
int32_t FLT_STDCALL HostFetchRow(BitmapRecord* bitmap, uint32_t accessState, uint8_t* rowBuffer,
                                 int32_t rowIndex, int32_t one, uint32_t rowContext,
                                 uint32_t rowParamA, uint32_t rowParamB, uint32_t accessAux) {
    SaveHost* host = g_save.host;
    auto& p = host->problems;
    if (host->beginCalls == 0 || host->endCalls != 0)
        p.push_back("fetchRow: called outside row access");
    if (bitmap != &host->bitmap) p.push_back("fetchRow: not the request's bitmap");
    if (accessState != kAccessState || accessAux != kAccessAux)
        p.push_back("fetchRow: access values not passed back");
    if (rowContext != kRowContext) p.push_back("fetchRow: rowContext value not passed");
    if (one != 1) p.push_back("fetchRow: constant is not 1");
    if (rowParamA != kRowParamA || rowParamB != kRowParamB)
        p.push_back("fetchRow: row parameters not passed");
    // The size before the push is the number of this call, counted from 0. failAtFetch and
    // changeAtFetch refer to it and not to the row index: with height 4 and a nonzero rowOrder,
    // call 0 should ask for row 3.
    const int32_t call = static_cast<int32_t>(host->fetchedRows.size());
    host->fetchedRows.push_back(rowIndex);
    if (call == host->failAtFetch) return host->fetchFailValue;
    if (rowIndex < 0 || rowIndex >= host->bitmap.height) {
        p.push_back("fetchRow: row index out of range");
        return 0;
    }
    // Copying rowBytes bytes is only right for the buffer allocated in beginRowAccess; the size of
    // another one is unknown here.
    if (rowBuffer == nullptr || rowBuffer != g_save.buffer) {
        p.push_back("fetchRow: not the row buffer beginRowAccess gave");
        return 0;
    }
    // Rows lie end to end: with rowBytes 9, row 2 starts at byte 18. Empty rows skip the copy, as
    // the pixel vector may then have no storage.
    if (host->rowBytes != 0)
        memcpy(rowBuffer, host->pixels.data() + static_cast<size_t>(rowIndex) * host->rowBytes,
               host->rowBytes);
    // An exclusive or with a nonzero value always changes the byte. Only the lent buffer changes,
    // not pixels, so a row read twice under the X11 rules can differ between the two passes.
    if (call == host->changeAtFetch && host->rowBytes != 0) rowBuffer[host->rowBytes - 1] ^= 0x55;
    return 1;
}

// Takes addresses where fetchRow takes values. The access variables and the buffer pointer are the
// module's own, so they are checked by their content; rowContext belongs to the request and is
// checked by its address.
int32_t FLT_STDCALL HostEndRowAccess(BitmapRecord* bitmap, uint32_t* accessState,
                                     uint32_t* rowContext, uint8_t** rowBuffer,
                                     uint32_t* accessAux) {
    SaveHost* host = g_save.host;
    auto& p = host->problems;
    ++host->endCalls;
    if (bitmap != &host->bitmap) p.push_back("endRowAccess: not the request's bitmap");
    if (accessState == nullptr || *accessState != kAccessState)
        p.push_back("endRowAccess: not the address of accessState");
    if (rowContext != &g_save.request->rowContext)
        p.push_back("endRowAccess: not the address of rowContext");
    if (rowBuffer == nullptr || *rowBuffer != g_save.buffer)
        p.push_back("endRowAccess: not the address of rowBuffer");
    if (accessAux == nullptr || *accessAux != kAccessAux)
        p.push_back("endRowAccess: not the address of accessAux");
    // The buffer is gone from here on: a later use of it is a use after free.
    delete[] g_save.buffer;
    // With null here, a later fetchRow is refused by its buffer check, and the delete at the end
    // of HostSave does nothing.
    g_save.buffer = nullptr;
    return 0;  // the writer does not use the result
}

}  // namespace

bool SizeBitmapForLoad(const char* path, BitmapRecord* bitmap) {
    KernelFaults faults;
    KernelStats counters;
    // Faults and counters are saved before the file is touched and put back after it is closed, so
    // this extra read does not count towards the load under test.
    KernelGetFaults(&faults);
    KernelGetStats(&counters);
    KernelSetFaults(nullptr);
    // The load's own reading of the values line, on a handle of the host's.
    bool sized = false;
    const FltFileHandle file = KernelFileOpen(path, KERNEL_OPEN_READ, KERNEL_MODE_READ);
    if (file != 0) {
        BufferedFileSeek(file, 0, KERNEL_SEEK_START);
        ScannerReset();
        char text[kValuesTextMax + 1];
        int32_t width = 0, height = 0, charsPerPixel = 0;
        uint32_t colors = 0;
        // The bitmap is written only after the text was found, parsed and seen to have at least
        // one color. Otherwise all its fields stay as they were.
        if (ScanValuesText(file, text) &&
            ParseValuesLine(text, &width, &height, &colors, &charsPerPixel) && colors != 0) {
            bitmap->width = width;
            bitmap->height = height;
            // The X11 rules deliver a palette of more than 256 colors as 32 bits.
            bitmap->bitsPerPixel = PixelFormForValues(colors, charsPerPixel) == kWidePaletteForm
                                       ? 32
                                       : BitsPerPixelForColors(colors);
            sized = true;
        }
        KernelFileClose(file);
    }
    KernelSetFaults(&faults);
    KernelRestoreCounters(&counters);
    return sized;
}

// The order matters: the template is sized, then skewed, then copied for the comparison, and only
// then does the load run.
int32_t HostLoad(LoadHost* host, const char* path) {
    host->rows.clear();
    host->problems.clear();
    host->paletteAtFirstRow = 0;
    host->bitmap = LoadBitmapTemplate();
    SizeBitmapForLoad(path, &host->bitmap);
    // Added as unsigned values because signed overflow is undefined. A width of 0x7FFFFFFF with a
    // skew of 1 wraps to 0x80000000, a negative width.
    host->bitmap.width = static_cast<int32_t>(static_cast<uint32_t>(host->bitmap.width) +
                                              static_cast<uint32_t>(host->widthSkew));
    // Taken after the skew, so it holds exactly what the module is given.
    const BitmapRecord sized = host->bitmap;
    LoadRequest request{};
    request.fileName = path;
    request.bitmap = &host->bitmap;
    request.storeRow = HostStoreRow;
    request.storeRowData = kStoreRowData;
    request.storeRowContext = kStoreRowContext;
    g_loadHost = host;
    host->result = fltLoad(&request);
    g_loadHost = nullptr;
    BitmapRecord expected = sized;
    // The palette is the one field a load may write. Taking over its new value lets one memcmp
    // cover the rest of the record.
    expected.palette = host->bitmap.palette;
    if (memcmp(&expected, &host->bitmap, sizeof expected) != 0)
        host->problems.push_back("load: a bitmap field other than the palette was written");
    return host->result;
}

// Meant to be called once per load, since the handle stays in the bitmap's palette field after the
// release.
void ReleaseLoadedPalette(LoadHost* host, std::vector<uint8_t>* entries) {
    uint32_t palette = host->bitmap.palette;
    if (entries != nullptr) entries->clear();
    // Zero and the marker both mean that there is no palette object to release. The entries have
    // been cleared by then, so the caller gets an empty list.
    if (palette == 0 || palette == kUntouchedPalette) return;
    if (entries != nullptr) {
        // This first call only asks for the number of entries, to size the vector: 2 entries take
        // 8 bytes.
        uint32_t n = KernelPaletteGetEntries(palette, 0, 0, nullptr);
        entries->resize(static_cast<size_t>(n) * 4);
        KernelPaletteGetEntries(palette, 0, n, entries->data());
    }
    KernelPaletteRelease(palette);
}

// A wrong index ends the check, because the rows after it would mostly repeat the same complaint.
// Wrong flags are noted row by row.
void CheckRowSequence(const LoadHost& host, int32_t height, std::vector<std::string>* problems) {
    const auto& rows = host.rows;
    for (size_t i = 0; i < rows.size(); ++i) {
        const int32_t y = static_cast<int32_t>(i);
        if (rows[i].index != y) {
            problems->push_back("row " + std::to_string(i) + " came with index " +
                                std::to_string(rows[i].index));
            return;
        }
        // The two tests are independent: with height 1 the single row must carry both the first
        // and the last flag.
        uint32_t flags = FLT_ROW_BASE;
        if (y == 0) flags |= FLT_ROW_FIRST;
        if (y == height - 1) flags |= FLT_ROW_LAST;
        if (rows[i].flags != flags)
            problems->push_back("row " + std::to_string(i) + " has flags " +
                                std::to_string(rows[i].flags));
    }
    // A negative height counts as 0, so that no rows are expected.
    const size_t all = height > 0 ? static_cast<size_t>(height) : 0;
    if (rows.size() > all) problems->push_back("more rows than the height");
    // True once the failing call was reached: with failAtRow 2 that takes three recorded rows, and
    // a fourth means the load went on. The sign is tested first, since -1 cast to size_t would be
    // huge. A load that fails for another reason may stop short without complaint.
    const bool stoppedByHost =
        host.failAtRow >= 0 && rows.size() > static_cast<size_t>(host.failAtRow);
    if (stoppedByHost) {
        if (rows.size() != static_cast<size_t>(host.failAtRow) + 1)
            problems->push_back("rows delivered after storeRow failed");
        if (host.result != host.failValue)
            problems->push_back("storeRow's result not returned: got " +
                                std::to_string(host.result));
    } else if (host.result == FLT_SUCCESS && rows.size() != all) {
        problems->push_back("success with " + std::to_string(rows.size()) + " of " +
                            std::to_string(all) + " rows");
    }
}

int32_t HostSave(SaveHost* host, const char* path) {
    host->beginCalls = 0;
    host->endCalls = 0;
    host->fetchedRows.clear();
    host->problems.clear();
    SaveRequest request{};
    request.fileName = path;
    request.bitmap = &host->bitmap;
    request.hostReserved0 = 0x12345678u;
    request.rowContext = kRowContext;
    request.rowParamA = kRowParamA;
    request.rowParamB = kRowParamB;
    request.hostReserved1 = 0x87654321u;
    request.beginRowAccess = HostBeginRowAccess;
    request.endRowAccess = HostEndRowAccess;
    request.fetchRow = HostFetchRow;
    // Must be set before fltSave, and with this very request, as the callbacks compare addresses
    // inside it.
    g_save = SaveCall{host, &request, nullptr};
    const BitmapRecord before = host->bitmap;
    host->result = fltSave(&request);
    if (memcmp(&before, &host->bitmap, sizeof before) != 0)
        host->problems.push_back("save: the bitmap record was written");
    if (request.rowContext != kRowContext) host->problems.push_back("save: rowContext written");
    delete[] g_save.buffer;  // row access that was never ended
    g_save = SaveCall{nullptr, nullptr, nullptr};
    return host->result;
}

void CheckRowAccess(const SaveHost& host, std::vector<std::string>* problems) {
    // A begin that the host refused must be followed by neither a fetch nor an end.
    const bool accessBegun = host.beginCalls == 1 && host.beginResult == 1;
    if (host.beginCalls > 1) problems->push_back("beginRowAccess called more than once");
    if (accessBegun && host.endCalls != 1)
        problems->push_back("endRowAccess called " + std::to_string(host.endCalls) +
                            " times after row access began");
    if (!accessBegun && host.endCalls != 0)
        problems->push_back("endRowAccess called without row access");
    if (!accessBegun && !host.fetchedRows.empty())
        problems->push_back("fetchRow called without row access");

    const int32_t height = host.bitmap.height > 0 ? host.bitmap.height : 0;
    const auto& rows = host.fetchedRows;
#if XPMFILTER_X11_RULES
    // The X11 rules read the rows of a 16-, 24- or 32-bit bitmap twice: once
    // for the colors it uses, once to write them.
    const size_t passes = host.bitmap.bitsPerPixel == 8 ? 1 : 2;
#else
    const size_t passes = 1;
#endif
    for (size_t i = 0; i < rows.size(); ++i) {
        // The remainder restarts the count for a second pass. With height 3 and two passes n runs
        // 0, 1, 2, 0, 1, 2, and a nonzero rowOrder turns that into rows 2, 1, 0, 2, 1, 0. Height 0
        // is handled apart to avoid a division by zero.
        const int32_t n = height == 0 ? 0 : static_cast<int32_t>(i % static_cast<size_t>(height));
        const int32_t want = host.bitmap.rowOrder == 0 ? n : height - 1 - n;
        if (rows[i] != want) {
            problems->push_back("fetch " + std::to_string(i) + " asked for row " +
                                std::to_string(rows[i]) + ", not " + std::to_string(want));
            return;
        }
    }
    const size_t all = passes * static_cast<size_t>(height);
    if (rows.size() > all) problems->push_back("more fetches than rows");
    // The failing fetch must be the last: failAtFetch 1 allows two recorded fetches, numbers 0 and
    // 1.
    const bool fetchFailed =
        host.failAtFetch >= 0 && rows.size() > static_cast<size_t>(host.failAtFetch);
    if (fetchFailed && rows.size() != static_cast<size_t>(host.failAtFetch) + 1)
        problems->push_back("rows fetched after fetchRow failed");
    if (host.result == FLT_SUCCESS && rows.size() != all)
        problems->push_back("success without every row fetched");
}
