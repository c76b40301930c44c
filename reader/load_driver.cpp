#include "load_driver.h"

#include <string.h>

#include "color_key_table.h"
#include "color_spec.h"
#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "filter/runtime_heap.h"
#include "header_check.h"
#include "load_fast_path.h"
#include "scanner.h"

int32_t g_loadFastPath = 1;

#if defined(__GNUC__)
#define XPM_NOINLINE __attribute__((noinline))
#else
#define XPM_NOINLINE
#endif

namespace {

// Direct lookup of pixel keys of one or two characters, derived from the
// color key table once the color section is complete: 256 cells indexed by
// the key's byte, or 65536 indexed by its two bytes taken as one 16-bit
// value in the machine's byte order (one load per key). A cell holds a
// color index (0..255) or kNotDirect. A key is held only when it has exactly
// the key length (no zero byte that would shorten it as a string) and no '"'
// or 0xFF (which the scanner does not deliver as plain bytes); for such a
// key the cell holds what ColorKeyTableLookup gives. Every other key,
// defined or not, reads kNotDirect and goes to the per-character path.
constexpr uint16_t kNotDirect = 0x100;

inline uint32_t DirectCellCount(int32_t charsPerKey) {
    return charsPerKey == 1 ? 256u : 65536u;
}

// What a load holds, module-wide so that the guard of fltLoad can give it
// back after a fault. Released in this order: palette entries, definition
// array, row buffer, color key table, file.
struct LoadState {
    FltFileHandle file;
    uint8_t* paletteQuads;       // runtime heap
    ColorKeyEntry* definitions;  // kernel memory
    uint8_t* rowBuffer;          // kernel memory
    uint16_t* directKeys;        // runtime heap; null when keys take the per-character path
    int32_t keyTableCreated;
};

LoadState g_load = {0, nullptr, nullptr, nullptr, nullptr, 0};

constexpr int kKeyTypeMax = 2;
constexpr int kColorValueMax = 39;

inline bool IsBlank(int32_t c) {
    return c == ' ' || c == '\t';
}

// Gives back everything held, in the fixed order, and returns `result`.
int32_t ReleaseLoad(int32_t result) {
    FreePaletteQuads(g_load.paletteQuads);
    g_load.paletteQuads = nullptr;
    if (g_load.definitions != nullptr) KernelMemFree(g_load.definitions);
    g_load.definitions = nullptr;
    if (g_load.rowBuffer != nullptr) KernelMemFree(g_load.rowBuffer);
    g_load.rowBuffer = nullptr;
    RuntimeHeapFree(g_load.directKeys);
    g_load.directKeys = nullptr;
    if (g_load.keyTableCreated) ColorKeyTableFree();
    g_load.keyTableCreated = 0;
    FltFileHandle file = g_load.file;
    g_load.file = 0;
    if (result == FLT_SUCCESS) {
        BufferedFileClose(file);
        return result;
    }
    return CloseFileAndReturn(file, result);
}

// Takes next characters until a double quote or the end; returns the last.
inline int32_t SkipToQuote(FltFileHandle file) {
    int32_t c;
    do {
        c = ScannerGetChar(file);
    } while (c != '"' && c != kScanEnd);
    return c;
}

// The cell index of a two-character key.
inline uint32_t DirectIndex2(const uint8_t* key) {
    uint16_t index;
    memcpy(&index, key, sizeof index);
    return index;
}

// A key the direct table can hold: exactly `length` bytes, none of them 0,
// '"' or 0xFF.
inline bool IsDirectKey(const ColorKeyEntry* entry, int32_t length) {
    for (int32_t k = 0; k < length; ++k) {
        const uint8_t byte = static_cast<uint8_t>(entry->key[k]);
        if (byte == 0 || byte == '"' || byte == 0xFF) return false;
    }
    return entry->key[length] == '\0';
}

// Fills the cells of a direct table for keys of `charsPerKey` characters
// (1 or 2) from the color key table as the color section left it. Each key
// stands in the chain of its bucket only, newest first, so the first entry
// met for a key in chain order is the one ColorKeyTableLookup returns.
void FillDirectKeys(int32_t charsPerKey, uint16_t* cells) {
    const uint32_t count = DirectCellCount(charsPerKey);
    for (uint32_t i = 0; i < count; ++i) cells[i] = kNotDirect;
    const ColorKeyTableState& keys = g_colorKeyTable;
    for (int32_t b = 0; b < keys.bucketCount; ++b)
        for (const ColorKeyEntry* e = keys.buckets[b]; e != nullptr; e = e->next) {
            if (!IsDirectKey(e, charsPerKey)) continue;
            uint32_t index = static_cast<uint8_t>(e->key[0]);
            if (charsPerKey == 2) index = DirectIndex2(reinterpret_cast<const uint8_t*>(e->key));
            if (cells[index] == kNotDirect) cells[index] = e->colorData[0];
        }
}

// Up to n keys of one character from `text` into `out`; returns how many,
// stopping before the first key the table does not hold.
inline uint32_t DecodeDirectKeys1(const uint16_t* cells, const uint8_t* text, uint32_t n,
                                  uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t value = cells[text[i]];
        if (value >= kNotDirect) return i;
        out[i] = static_cast<uint8_t>(value);
    }
    return n;
}

// The same for keys of two characters.
inline uint32_t DecodeDirectKeys2(const uint16_t* cells, const uint8_t* text, uint32_t n,
                                  uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t value = cells[DirectIndex2(text + 2 * i)];
        if (value >= kNotDirect) return i;
        out[i] = static_cast<uint8_t>(value);
    }
    return n;
}

// The `count` keys of one row into `out`. Keys are taken straight from the
// read buffer while the scanner is inside the row's string and the direct
// table holds them; every other key (one that crosses the end of the
// buffer, holds a '"', 0xFF or zero byte, is not defined, or comes after the
// string has ended) takes the per-character path and the color key table,
// exactly as the plain loop takes it. In the byte-key form a pixel's keys
// are taken one after the other; as every failure ends the load with the
// same result, the order of reading and looking up does not show.
// Returns 1, or 0 for the end of input or an undefined key (FLT_ERR_READ).
// Kept out of line: inside the driver's long body its loops lose their
// registers to the rest of the load.
XPM_NOINLINE int32_t DecodeRowDirect(FltFileHandle file, const uint16_t* cells, int32_t charsPerKey,
                                     uint32_t count, uint8_t* out) {
    uint32_t done = 0;
    while (done < count) {
        const uint8_t* text = nullptr;
        const uint32_t span = ScannerStringSpan(&text);
        const uint32_t fit = charsPerKey == 1 ? span : span / 2;
        const uint32_t n = count - done < fit ? count - done : fit;
        if (n != 0) {
            const uint32_t got = charsPerKey == 1 ? DecodeDirectKeys1(cells, text, n, out + done)
                                                  : DecodeDirectKeys2(cells, text, n, out + done);
            ScannerTakeSpan(got * static_cast<uint32_t>(charsPerKey));
            done += got;
            if (done == count) break;
        }
        char key[3];
        for (int32_t k = 0; k < charsPerKey; ++k) {
            const int32_t c = ScannerGetChar(file);
            if (c == kScanEnd) return 0;
            key[k] = static_cast<char>(c);
        }
        key[charsPerKey] = '\0';
        const ColorKeyEntry* entry = ColorKeyTableLookup(key);
        if (entry == nullptr) return 0;
        out[done++] = entry->colorData[0];
    }
    return 1;
}

}  // namespace

uint8_t* BuildPaletteQuads(uint32_t count, const uint8_t* red, const uint8_t* green,
                           const uint8_t* blue) {
    auto* quads = static_cast<uint8_t*>(RuntimeHeapAlloc(static_cast<size_t>(count) * 4u));
    if (quads == nullptr) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        quads[4 * i + 0] = blue[i];
        quads[4 * i + 1] = green[i];
        quads[4 * i + 2] = red[i];
        quads[4 * i + 3] = 0;
    }
    return quads;
}

void FreePaletteQuads(uint8_t* quads) {
    RuntimeHeapFree(quads);
}

void LoadXpmAbandon() {
    if (g_load.file != 0 || g_load.keyTableCreated || g_load.rowBuffer != nullptr ||
        g_load.definitions != nullptr || g_load.paletteQuads != nullptr ||
        g_load.directKeys != nullptr)
        ReleaseLoad(FLT_ERR_FORMAT);
}

int32_t LoadXpmFile(LoadRequest* request) {
    g_load = LoadState{0, nullptr, nullptr, nullptr, nullptr, 0};

    // Opening and values line.
    FltFileHandle file = BufferedFileOpen(request->fileName, 0, KERNEL_MODE_READ);
    if (file == 0) return FLT_ERR_OPEN;
    g_load.file = file;
    BufferedFileSeek(file, 0, KERNEL_SEEK_END);
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);
    ScannerReset();

    char values[kValuesTextMax + 1];
    if (!ScanValuesText(file, values)) return ReleaseLoad(FLT_ERR_HEADER);
    int32_t c;  // the current character of the sections below

    int32_t width = 0;
    int32_t height = 0;
    uint32_t colorCount = 0;
    int32_t charsPerPixel = 0;
    ParseValuesLine(values, &width, &height, &colorCount, &charsPerPixel);
    if (colorCount == 0 || charsPerPixel < 1) return ReleaseLoad(FLT_ERR_BPP);
    // Negative sizes describe no image: refused like the other bad numbers.
    if (width < 0 || height < 0) return ReleaseLoad(FLT_ERR_BPP);

    // Choice of form: palette form up to 256 colors, byte-key form above.
    const bool paletteForm = colorCount <= 256;
    const uint32_t bytesPerPixel = BitsPerPixelForColors(colorCount) / 8;
    const uint32_t keyCount = paletteForm ? colorCount : 256;
    const int32_t charsPerKey = paletteForm ? charsPerPixel : 2;
    // A palette-form key longer than 7 characters fits no key field: refused.
    if (charsPerKey > kColorKeyMaxLength) return ReleaseLoad(FLT_ERR_BPP);

    // Allocations.
    if (!ColorKeyTableCreate()) return ReleaseLoad(FLT_ERR_NOMEM);
    g_load.keyTableCreated = 1;
    // The row buffer's size must fit the kernel's 32-bit count exactly; a
    // product that overflows is refused rather than allocated short.
    const uint64_t rowBytes = static_cast<uint64_t>(bytesPerPixel) * static_cast<uint32_t>(width);
    if (rowBytes > 0xFFFFFFFFu) return ReleaseLoad(FLT_ERR_NOMEM);
    g_load.rowBuffer = static_cast<uint8_t*>(KernelMemAlloc(static_cast<uint32_t>(rowBytes)));
    g_load.definitions =
        static_cast<ColorKeyEntry*>(KernelMemAlloc(keyCount * sizeof(ColorKeyEntry)));
    if (g_load.rowBuffer == nullptr || g_load.definitions == nullptr)
        return ReleaseLoad(FLT_ERR_NOMEM);

    // Channel arrays. An index whose definition has only 's' pairs is never
    // given a color; its palette entry is black.
    uint8_t red[256] = {};
    uint8_t green[256] = {};
    uint8_t blue[256] = {};

    // Color section.
    for (uint32_t i = 0; i < keyCount; ++i) {
        ColorKeyEntry* def = &g_load.definitions[i];
        memset(def, 0, sizeof *def);
        if (SkipToQuote(file) == kScanEnd) return ReleaseLoad(FLT_ERR_READ);
        for (int32_t k = 0; k < charsPerKey; ++k)
            def->key[k] = static_cast<char>(ScannerGetChar(file));
        def->key[charsPerKey] = '\0';

        do {
            c = ScannerGetChar(file);
        } while (IsBlank(c));
        if (c == kScanEnd) return ReleaseLoad(FLT_ERR_READ);

        for (;;) {
            // Key type: up to 2 characters up to a blank.
            char keyType[kKeyTypeMax + 1];
            int typeLength = 0;
            while (!IsBlank(c) && c != kScanEnd && typeLength < kKeyTypeMax) {
                keyType[typeLength++] = static_cast<char>(c);
                c = ScannerGetChar(file);
            }
            keyType[typeLength] = '\0';
            // Exactly one character after the key type is passed over, then blanks.
            do {
                c = ScannerGetChar(file);
            } while (IsBlank(c));
            if (c == kScanEnd) return ReleaseLoad(FLT_ERR_READ);

            // Color value: up to 39 characters, ended by a blank or a quote.
            char value[kColorValueMax + 1];
            int valueLength = 0;
            while (!IsBlank(c) && c != '"' && c != kScanEnd && valueLength < kColorValueMax) {
                value[valueLength++] = static_cast<char>(c);
                c = ScannerGetChar(file);
            }
            value[valueLength] = '\0';
            while (IsBlank(c)) c = ScannerGetChar(file);

            if (keyType[0] != 's') {
                if (paletteForm) {
                    RgbColor rgb;
                    if (strcmp(value, "None") == 0) {
                        rgb = RgbColor{178, 192, 220};
                    } else if (!ColorSpecToRgb(value, &rgb)) {
                        rgb = RgbColor{128, 128, 128};
                    }
                    red[i] = rgb.red;
                    green[i] = rgb.green;
                    blue[i] = rgb.blue;
                }
                def->colorData[0] = static_cast<uint8_t>(i);
                // A key that cannot be stored would make its pixels look
                // undefined later; report the lack of memory at once instead.
                if (!ColorKeyTableInsert(def)) return ReleaseLoad(FLT_ERR_NOMEM);
                if (keyType[0] == 'c') {
                    // The rest of the definition is ignored. The current
                    // character is tested first: after a value it is usually
                    // the closing quote already, and taking the next one would
                    // swallow the next definition's opening quote.
                    while (c != '"' && c != kScanEnd) c = ScannerGetChar(file);
                    break;
                }
            }
            if (c == '"') break;
        }
    }

    // The direct key table for keys of one or two characters. It only makes
    // the load faster: when it cannot be had, the keys take the
    // per-character path and the load gives the same result without it.
    if (g_loadFastPath && (charsPerKey == 1 || charsPerKey == 2)) {
        g_load.directKeys = static_cast<uint16_t*>(
            RuntimeHeapAlloc(DirectCellCount(charsPerKey) * sizeof(uint16_t)));
        if (g_load.directKeys != nullptr) FillDirectKeys(charsPerKey, g_load.directKeys);
    }

    // Palette.
    BitmapRecord* bitmap = request->bitmap;
    if (paletteForm) {
        g_load.paletteQuads = BuildPaletteQuads(keyCount, red, green, blue);
        if (g_load.paletteQuads == nullptr) return ReleaseLoad(FLT_ERR_NOMEM);
        bitmap->palette = KernelCreatePalette(g_load.paletteQuads, keyCount);
    } else {
        bitmap->palette = 0;
    }

    // Pixel section. Indices are 32-bit: sizes above 32767 do not wrap.
    // Keys of one or two characters go through the direct table; the loops
    // below are the per-character path.
    const uint16_t* const directKeys = g_load.directKeys;
    const uint32_t keysPerRow = static_cast<uint32_t>(rowBytes);
    uint8_t* const row = g_load.rowBuffer;
    for (int32_t y = 0; y < height; ++y) {
        if (SkipToQuote(file) == kScanEnd) return ReleaseLoad(FLT_ERR_READ);
        uint8_t* out = row;
        if (directKeys != nullptr) {
            if (!DecodeRowDirect(file, directKeys, charsPerKey, keysPerRow, row))
                return ReleaseLoad(FLT_ERR_READ);
        } else if (paletteForm) {
            char key[kColorKeyMaxLength + 1];
            for (int32_t x = 0; x < width; ++x) {
                for (int32_t k = 0; k < charsPerKey; ++k) {
                    c = ScannerGetChar(file);
                    if (c == kScanEnd) return ReleaseLoad(FLT_ERR_READ);
                    key[k] = static_cast<char>(c);
                }
                key[charsPerKey] = '\0';
                const ColorKeyEntry* entry = ColorKeyTableLookup(key);
                if (entry == nullptr) return ReleaseLoad(FLT_ERR_READ);
                *out++ = entry->colorData[0];
            }
        } else {
            char keys[4][3];
            for (int32_t x = 0; x < width; ++x) {
                for (uint32_t b = 0; b < bytesPerPixel; ++b) {
                    for (int k = 0; k < 2; ++k) {
                        c = ScannerGetChar(file);
                        if (c == kScanEnd) return ReleaseLoad(FLT_ERR_READ);
                        keys[b][k] = static_cast<char>(c);
                    }
                    keys[b][2] = '\0';
                }
                for (uint32_t b = 0; b < bytesPerPixel; ++b) {
                    const ColorKeyEntry* entry = ColorKeyTableLookup(keys[b]);
                    if (entry == nullptr) return ReleaseLoad(FLT_ERR_READ);
                    *out++ = entry->colorData[0];
                }
            }
        }
        do {
            c = ScannerGetChar(file);
        } while (c != ',' && c != kScanEnd);

        uint32_t flags = 3;
        if (y == 0) flags += 4;
        if (y == height - 1) flags += 8;
        int32_t stored = request->storeRow(request->storeRowContext, bitmap, row, flags, y, 1,
                                           request->storeRowData);
        if (stored != 1) return ReleaseLoad(stored);
    }
    return ReleaseLoad(FLT_SUCCESS);
}
