// The reference host's bitmap and the host operations the module calls.
//
// The operations are called from inside the module, and a load runs under
// the module's fault guard, which may jump over their frames: they hold no
// object with a destructor and throw nothing.
#include <stdlib.h>
#include <string.h>

#include <type_traits>

#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

static_assert(std::is_standard_layout<HostBitmap>::value,
              "the module's BitmapRecord* must convert back to the HostBitmap");

namespace {

// Marks the accessState and accessAux values the host hands to a save, so
// that fetchRow and endRowAccess can tell them from stray values.
constexpr uint32_t kAccessStateToken = 0x58504d41u;  // "XPMA"

// The largest pixel storage a bitmap may ask for: 512 GiB.
constexpr uint64_t kMaxPixelBytes = uint64_t{1} << 39;

HostBitmap* FromRecord(BitmapRecord* record) {
    return reinterpret_cast<HostBitmap*>(record);
}

bool ValidDepth(uint32_t bitsPerPixel) {
    return bitsPerPixel == 8 || bitsPerPixel == 16 || bitsPerPixel == 24 || bitsPerPixel == 32;
}

}  // namespace

bool HostBitmapInit(HostBitmap* bitmap, int32_t width, int32_t height, uint32_t bitsPerPixel) {
    memset(bitmap, 0, sizeof *bitmap);
    bitmap->lastRowIndex = -1;
    if (width < 0 || height < 0 || !ValidDepth(bitsPerPixel)) return false;
    const uint64_t rowBytes = static_cast<uint64_t>(width) * (bitsPerPixel / 8);
    if (rowBytes > SIZE_MAX) return false;
    bitmap->record.width = width;
    bitmap->record.height = height;
    bitmap->record.bitsPerPixel = bitsPerPixel;
    bitmap->record.colorCount = 0;
    bitmap->record.palette = 0;
    bitmap->record.rowOrder = 0;
    bitmap->bytesPerPixel = bitsPerPixel / 8;
    bitmap->rowBytes = static_cast<size_t>(rowBytes);
    return true;
}

bool HostBitmapAllocate(HostBitmap* bitmap) {
    free(bitmap->pixels);
    bitmap->pixels = nullptr;
    const uint64_t rowBytes = bitmap->rowBytes;
    const uint64_t height = static_cast<uint64_t>(bitmap->record.height);
    if (rowBytes != 0 && height > (SIZE_MAX - 1) / rowBytes) return false;
    const uint64_t total = rowBytes * height;
    // Sizes no machine here can hold are refused before the allocator is
    // asked (some allocators, a sanitizer's among them, end the process on
    // requests beyond their range instead of failing them).
    if (total > kMaxPixelBytes) return false;
    // calloc checks nothing more here; one extra byte keeps a 0-byte image
    // from looking like a failed allocation.
    bitmap->pixels = static_cast<uint8_t*>(calloc(static_cast<size_t>(total) + 1, 1));
    return bitmap->pixels != nullptr;
}

void HostBitmapFree(HostBitmap* bitmap) {
    free(bitmap->pixels);
    bitmap->pixels = nullptr;
    free(bitmap->accessRow);
    bitmap->accessRow = nullptr;
    bitmap->accessOpen = 0;
    if (bitmap->record.palette != 0) KernelPaletteRelease(bitmap->record.palette);
    bitmap->record.palette = 0;
}

uint8_t* HostBitmapRow(HostBitmap* bitmap, int32_t y) {
    if (bitmap->pixels == nullptr || y < 0 || y >= bitmap->record.height) return nullptr;
    return bitmap->pixels + static_cast<size_t>(y) * bitmap->rowBytes;
}

void HostRow555To24(const uint8_t* in, size_t width, bool blueFirst, uint8_t* out) {
    // Where red and blue go in each triple.
    const size_t redAt = blueFirst ? 2 : 0, blueAt = 2 - redAt;
    for (size_t x = 0; x < width; ++x) {
        const uint32_t v = in[2 * x] | (static_cast<uint32_t>(in[2 * x + 1]) << 8);
        out[3 * x + redAt] = HostExpand5((v >> 10) & 31);
        out[3 * x + 1] = HostExpand5((v >> 5) & 31);
        out[3 * x + blueAt] = HostExpand5(v & 31);
    }
}

void HostRowBgrToRgb(const uint8_t* in, size_t width, size_t inBytes, bool keepFourth,
                     uint8_t* out) {
    const size_t outBytes = keepFourth ? 4 : 3;
    for (size_t x = 0; x < width; ++x) {
        const uint8_t* p = in + inBytes * x;
        uint8_t* q = out + outBytes * x;
        q[0] = p[2];
        q[1] = p[1];
        q[2] = p[0];
        if (keepFourth) q[3] = p[3];
    }
}

bool HostBitmapSetPalette(HostBitmap* bitmap, const uint8_t* entries, uint32_t count) {
    if (count == 0 || count > 256) return false;
    uint32_t palette = KernelCreatePalette(entries, count);
    if (palette == 0) return false;
    if (bitmap->record.palette != 0) KernelPaletteRelease(bitmap->record.palette);
    bitmap->record.palette = palette;
    bitmap->record.colorCount = count;
    return true;
}

uint32_t HostBitmapGetPalette(const HostBitmap* bitmap, uint8_t* entries) {
    if (bitmap->record.palette == 0) return 0;
    uint32_t count = KernelPaletteGetEntries(bitmap->record.palette, 0, 0, nullptr);
    if (count > 256) count = 256;
    KernelPaletteGetEntries(bitmap->record.palette, 0, count, entries);
    return count;
}

bool HostRowInSequence(const HostBitmap* bitmap, const uint8_t* row, int32_t rowIndex,
                       int32_t rowCount) {
    return rowCount == 1 && rowIndex >= 0 && rowIndex < bitmap->record.height &&
           rowIndex == bitmap->lastRowIndex + 1 && (row != nullptr || bitmap->rowBytes == 0);
}

extern "C" {

// Takes one decoded row: rows must come once each, in order, with a row
// count of 1, within the bitmap's height.
int32_t FLT_STDCALL HostStoreRow(uint32_t storeRowContext, BitmapRecord* record, uint8_t* row,
                                 uint32_t flags, int32_t rowIndex, int32_t rowCount,
                                 uint32_t storeRowData) {
    (void)storeRowContext;
    (void)storeRowData;
    if (record == nullptr) return 0;
    HostBitmap* bitmap = FromRecord(record);
    const bool inSequence = HostRowInSequence(bitmap, row, rowIndex, rowCount);
    int32_t result = 1;
    if (bitmap->sink != nullptr) {
        // The sink sees every call, and decides itself what to refuse.
        result = bitmap->sink(bitmap->sinkData, bitmap, row, flags, rowIndex, rowCount);
    } else if (bitmap->pixels != nullptr && inSequence) {
        if (bitmap->rowBytes != 0) memcpy(HostBitmapRow(bitmap, rowIndex), row, bitmap->rowBytes);
    } else {
        return 0;
    }
    if (result == 1) {
        bitmap->lastRowIndex = rowIndex;
        ++bitmap->rowsStored;
    }
    return result;
}

// Lends the writer one row buffer of the bitmap's own depth.
int32_t FLT_STDCALL HostBeginRowAccess(BitmapRecord* record, uint32_t* accessState,
                                       uint32_t bitsPerPixel, uint32_t* rowContext,
                                       uint8_t** rowBuffer, int32_t one, uint32_t rowParamA,
                                       uint32_t rowParamB, uint32_t* accessAux) {
    (void)rowContext;
    (void)rowParamA;
    (void)rowParamB;
    if (record == nullptr || accessState == nullptr || rowBuffer == nullptr || accessAux == nullptr)
        return 0;
    HostBitmap* bitmap = FromRecord(record);
    ++bitmap->accessBegins;
    if (bitmap->accessOpen || one != 1 || bitsPerPixel != record->bitsPerPixel ||
        (bitmap->pixels == nullptr && bitmap->source == nullptr))
        return 0;
    // At least one byte, so that a 0-wide bitmap still gets a buffer; a row
    // of SIZE_MAX bytes (possible with 32-bit sizes) would wrap to none.
    if (bitmap->rowBytes == SIZE_MAX) return FLT_ERR_NOMEM;
    bitmap->accessRow = static_cast<uint8_t*>(calloc(bitmap->rowBytes + 1, 1));
    if (bitmap->accessRow == nullptr) return FLT_ERR_NOMEM;
    bitmap->accessOpen = 1;
    bitmap->rowsFetched = 0;
    *rowBuffer = bitmap->accessRow;
    *accessState = kAccessStateToken;
    *accessAux = kAccessStateToken ^ 1u;
    return 1;
}

// Copies row `rowIndex` into the lent buffer.
int32_t FLT_STDCALL HostFetchRow(BitmapRecord* record, uint32_t accessState, uint8_t* rowBuffer,
                                 int32_t rowIndex, int32_t one, uint32_t rowContext,
                                 uint32_t rowParamA, uint32_t rowParamB, uint32_t accessAux) {
    (void)rowContext;
    (void)rowParamA;
    (void)rowParamB;
    if (record == nullptr) return 0;
    HostBitmap* bitmap = FromRecord(record);
    if (!bitmap->accessOpen || accessState != kAccessStateToken ||
        accessAux != (kAccessStateToken ^ 1u) || rowBuffer != bitmap->accessRow || one != 1 ||
        rowIndex < 0 || rowIndex >= record->height)
        return 0;
    if (bitmap->source != nullptr) {
        if (bitmap->source(bitmap->sourceData, bitmap, rowBuffer, rowIndex) != 1) return 0;
    } else if (bitmap->rowBytes != 0) {
        memcpy(rowBuffer, HostBitmapRow(bitmap, rowIndex), bitmap->rowBytes);
    }
    ++bitmap->rowsFetched;
    return 1;
}

// Takes the lent buffer back.
int32_t FLT_STDCALL HostEndRowAccess(BitmapRecord* record, uint32_t* accessState,
                                     uint32_t* rowContext, uint8_t** rowBuffer,
                                     uint32_t* accessAux) {
    (void)rowContext;
    if (record == nullptr) return 0;
    HostBitmap* bitmap = FromRecord(record);
    ++bitmap->accessEnds;
    if (!bitmap->accessOpen) return 0;
    free(bitmap->accessRow);
    bitmap->accessRow = nullptr;
    bitmap->accessOpen = 0;
    if (rowBuffer != nullptr) *rowBuffer = nullptr;
    if (accessState != nullptr) *accessState = 0;
    if (accessAux != nullptr) *accessAux = 0;
    return 1;
}

}  // extern "C"

void HostPrepareLoad(LoadRequest* request, const char* fileName, HostBitmap* bitmap) {
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = &bitmap->record;
    request->storeRow = HostStoreRow;
    bitmap->rowsStored = 0;
    bitmap->lastRowIndex = -1;
}

void HostPrepareSave(SaveRequest* request, const char* fileName, HostBitmap* bitmap) {
    memset(request, 0, sizeof *request);
    request->fileName = fileName;
    request->bitmap = &bitmap->record;
    request->beginRowAccess = HostBeginRowAccess;
    request->fetchRow = HostFetchRow;
    request->endRowAccess = HostEndRowAccess;
    bitmap->accessBegins = 0;
    bitmap->accessEnds = 0;
    bitmap->rowsFetched = 0;
}
