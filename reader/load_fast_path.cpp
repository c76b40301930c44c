#include "load_fast_path.h"

#include <string.h>

#include "color_key_table.h"
#include "filter/runtime_heap.h"
#include "pixel_key.h"
#include "scanner.h"

#if XPMFILTER_TEST_AIDS
int32_t g_loadFastPath = 1;
#endif

namespace {

// The table is one block of cells. Cell 0 tells its form, the rest holds
// the keys' color indices:
// - direct: 256 cells indexed by a one-character key's byte, or 65536
//   indexed by a two-character key's bytes taken as one 16-bit value in the
//   machine's byte order (one load per key);
// - paged, for two-character keys only: 256 cells indexed by a key's first
//   byte, each the start of that byte's page, then the lowest second byte of
//   any key and the count of second bytes from it to the highest, then the
//   pages. A page has a cell for each of those second bytes; every first byte
//   that no key has shares page 0, which holds no key, and a second byte
//   outside the range holds no key either. The block is as large as the
//   bytes in use need (some 16 KiB for an icon whose keys take 90 printable
//   characters in either place), a small part of the direct form's 128 KiB,
//   at one more load and a compare per key.
// A key cell holds a color index (0..255) or kNoFastKey. A key is held only
// when it has exactly the key length (no zero byte that would shorten it as
// a string) and no '"' or 0xFF (which the scanner does not deliver as plain
// bytes); for such a key the cell holds what ColorKeyTableLookup gives.
// Every other key, defined or not, reads kNoFastKey and takes the
// per-character path.
constexpr uint16_t kNoFastKey = 0xFFFF;  // every byte 0xFF: the cells are filled by memset
constexpr uint16_t kFormDirect = 0;
constexpr uint16_t kFormPaged = 1;

inline uint32_t DirectCellCount(int32_t charsPerKey) {
    return charsPerKey == 1 ? 256u : 65536u;
}

// The cell index of a two-character key in the direct form.
inline uint32_t DirectIndex2(const uint8_t* key) {
    uint16_t index;
    memcpy(&index, key, sizeof index);
    return index;
}

// A key the table can hold: exactly `length` bytes, none of them 0, '"' or
// 0xFF.
inline bool IsFastPathKey(const ColorKeyEntry* entry, int32_t length) {
    for (int32_t k = 0; k < length; ++k) {
        const uint8_t byte = static_cast<uint8_t>(entry->key[k]);
        if (byte == 0 || byte == '"' || byte == 0xFF) return false;
    }
    return entry->key[length] == '\0';
}

inline void FillNoKey(uint16_t* cells, uint32_t count) {
    memset(cells, 0xFF, count * sizeof *cells);
}

// The key cell of `entry` (a key the table can hold) in a table of either
// form.
inline uint16_t* KeyCell(uint16_t* table, int32_t charsPerKey, const ColorKeyEntry* entry) {
    const auto* key = reinterpret_cast<const uint8_t*>(entry->key);
    if (table[0] == kFormPaged)
        return table + 1 + 256 + 2 + table[1 + key[0]] + (key[1] - table[1 + 256]);
    return table + 1 + (charsPerKey == 1 ? key[0] : DirectIndex2(key));
}

// Fills the key cells from the color key table. Each key stands in the chain
// of its bucket only, newest first, so the first entry met for a key in chain
// order is the one ColorKeyTableLookup returns.
void FillKeyCells(uint16_t* table, int32_t charsPerKey) {
    const ColorKeyTableState& keys = g_colorKeyTable;
    for (int32_t b = 0; b < keys.bucketCount; ++b)
        for (const ColorKeyEntry* e = keys.buckets[b]; e != nullptr; e = e->next) {
            if (!IsFastPathKey(e, charsPerKey)) continue;
            uint16_t* cell = KeyCell(table, charsPerKey, e);
            if (*cell == kNoFastKey) *cell = e->colorData[0];
        }
}

uint16_t* CreateDirectTable(int32_t charsPerKey) {
    const uint32_t count = DirectCellCount(charsPerKey);
    auto* table = static_cast<uint16_t*>(RuntimeHeapAlloc((1 + count) * sizeof(uint16_t)));
    if (table == nullptr) return nullptr;
    table[0] = kFormDirect;
    FillNoKey(table + 1, count);
    return table;
}

// Page starts are relative to the first page and fit 16 bits: at most 253
// first bytes (all but 0, '"' and 0xFF) after page 0 make 254 pages of at
// most 253 cells.
uint16_t* CreatePagedTable() {
    bool firstUsed[256] = {};
    uint32_t low = 255, high = 0;
    const ColorKeyTableState& keys = g_colorKeyTable;
    for (int32_t b = 0; b < keys.bucketCount; ++b)
        for (const ColorKeyEntry* e = keys.buckets[b]; e != nullptr; e = e->next) {
            if (!IsFastPathKey(e, 2)) continue;
            firstUsed[static_cast<uint8_t>(e->key[0])] = true;
            const uint8_t second = static_cast<uint8_t>(e->key[1]);
            if (second < low) low = second;
            if (second > high) high = second;
        }
    const uint32_t span = low <= high ? high - low + 1 : 1;
    uint16_t pageOf[256];
    uint32_t pages = 1;
    for (uint32_t first = 0; first < 256; ++first)
        pageOf[first] = firstUsed[first] ? static_cast<uint16_t>(span * pages++) : 0;
    const uint32_t count = 1 + 256 + 2 + span * pages;
    auto* table = static_cast<uint16_t*>(RuntimeHeapAlloc(count * sizeof(uint16_t)));
    if (table == nullptr) return nullptr;
    table[0] = kFormPaged;
    memcpy(table + 1, pageOf, sizeof pageOf);
    table[1 + 256] = static_cast<uint16_t>(low <= high ? low : 0);
    table[1 + 256 + 1] = static_cast<uint16_t>(span);
    FillNoKey(table + 1 + 256 + 2, span * pages);
    return table;
}

// Up to n keys of one character from `text` into `out`; returns how many,
// stopping before the first key the table does not hold.
inline uint32_t DecodeFastPathKeys1(const uint16_t* cells, const uint8_t* text, uint32_t n,
                                    uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t value = cells[text[i]];
        if (value >= kNoFastKey) return i;
        out[i] = static_cast<uint8_t>(value);
    }
    return n;
}

// The same for keys of two characters, direct form.
inline uint32_t DecodeFastPathKeys2(const uint16_t* cells, const uint8_t* text, uint32_t n,
                                    uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t value = cells[DirectIndex2(text + 2 * i)];
        if (value >= kNoFastKey) return i;
        out[i] = static_cast<uint8_t>(value);
    }
    return n;
}

// The same for keys of two characters, paged form.
inline uint32_t DecodeFastPathKeysPaged(const uint16_t* pageOf, const uint8_t* text, uint32_t n,
                                        uint8_t* out) {
    const uint32_t low = pageOf[256], span = pageOf[256 + 1];
    const uint16_t* pages = pageOf + 256 + 2;
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t column = static_cast<uint32_t>(text[2 * i + 1]) - low;  // wraps below low
        if (column >= span) return i;
        const uint32_t value = pages[pageOf[text[2 * i]] + column];
        if (value >= kNoFastKey) return i;
        out[i] = static_cast<uint8_t>(value);
    }
    return n;
}

inline uint32_t DecodeFastPathKeys(const uint16_t* table, int32_t charsPerKey, const uint8_t* text,
                                   uint32_t n, uint8_t* out) {
    if (table[0] == kFormPaged) return DecodeFastPathKeysPaged(table + 1, text, n, out);
    if (charsPerKey == 1) return DecodeFastPathKeys1(table + 1, text, n, out);
    return DecodeFastPathKeys2(table + 1, text, n, out);
}

}  // namespace

uint16_t* FastPathKeyTableCreate(int32_t charsPerKey, uint64_t pixelCount) {
    if (!g_loadFastPath || (charsPerKey != 1 && charsPerKey != 2)) return nullptr;
    const bool paged = charsPerKey == 2 && g_loadFastPath != 2 &&
                       (pixelCount < kFastPathDirectPixels || g_loadFastPath == 3);
    uint16_t* table = paged ? CreatePagedTable() : CreateDirectTable(charsPerKey);
    if (table != nullptr) FillKeyCells(table, charsPerKey);
    return table;
}

void FastPathKeyTableFree(uint16_t* table) {
    RuntimeHeapFree(table);
}

// A key that crosses the end of the buffer, holds a '"', 0xFF or zero byte,
// is not defined, or comes after the string has ended takes the
// per-character path. In the byte-key form a pixel's keys are taken one
// after the other; as every failure ends the load with the same result, the
// order of reading and looking up does not show.
bool DecodeRowFastPath(FltFileHandle file, const uint16_t* table, int32_t charsPerKey,
                       uint32_t count, uint8_t* out) {
    uint32_t done = 0;
    while (done < count) {
        const uint8_t* text = nullptr;
        const uint32_t span = ScannerStringSpan(&text);
        const uint32_t fit = charsPerKey == 1 ? span : span / 2;
        const uint32_t n = count - done < fit ? count - done : fit;
        if (n != 0) {
            const uint32_t got = DecodeFastPathKeys(table, charsPerKey, text, n, out + done);
            ScannerTakeSpan(got * static_cast<uint32_t>(charsPerKey));
            done += got;
            if (done == count) break;
        }
        if (!DecodePixelKey(file, charsPerKey, out + done)) return false;
        ++done;
    }
    return true;
}
