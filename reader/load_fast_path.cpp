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

// The table: 256 cells indexed by a one-character key's byte, or 65536
// indexed by a two-character key's bytes taken as one 16-bit value in the
// machine's byte order (one load per key). A cell holds a color index
// (0..255) or kNoFastKey. A key is held only when it has exactly the key
// length (no zero byte that would shorten it as a string) and no '"' or 0xFF
// (which the scanner does not deliver as plain bytes); for such a key the
// cell holds what ColorKeyTableLookup gives. Every other key, defined or
// not, reads kNoFastKey and takes the per-character path.
constexpr uint16_t kNoFastKey = 0x100;

inline uint32_t FastPathCellCount(int32_t charsPerKey) {
    return charsPerKey == 1 ? 256u : 65536u;
}

// The cell index of a two-character key.
inline uint32_t FastPathIndex2(const uint8_t* key) {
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

// Fills the cells from the color key table. Each key stands in the chain of
// its bucket only, newest first, so the first entry met for a key in chain
// order is the one ColorKeyTableLookup returns.
void FillFastPathTable(int32_t charsPerKey, uint16_t* cells) {
    const uint32_t count = FastPathCellCount(charsPerKey);
    for (uint32_t i = 0; i < count; ++i) cells[i] = kNoFastKey;
    const ColorKeyTableState& keys = g_colorKeyTable;
    for (int32_t b = 0; b < keys.bucketCount; ++b)
        for (const ColorKeyEntry* e = keys.buckets[b]; e != nullptr; e = e->next) {
            if (!IsFastPathKey(e, charsPerKey)) continue;
            uint32_t index = static_cast<uint8_t>(e->key[0]);
            if (charsPerKey == 2) index = FastPathIndex2(reinterpret_cast<const uint8_t*>(e->key));
            if (cells[index] == kNoFastKey) cells[index] = e->colorData[0];
        }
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

// The same for keys of two characters.
inline uint32_t DecodeFastPathKeys2(const uint16_t* cells, const uint8_t* text, uint32_t n,
                                    uint8_t* out) {
    for (uint32_t i = 0; i < n; ++i) {
        const uint32_t value = cells[FastPathIndex2(text + 2 * i)];
        if (value >= kNoFastKey) return i;
        out[i] = static_cast<uint8_t>(value);
    }
    return n;
}

}  // namespace

uint16_t* FastPathKeyTableCreate(int32_t charsPerKey) {
    if (!g_loadFastPath || (charsPerKey != 1 && charsPerKey != 2)) return nullptr;
    auto* cells =
        static_cast<uint16_t*>(RuntimeHeapAlloc(FastPathCellCount(charsPerKey) * sizeof(uint16_t)));
    if (cells != nullptr) FillFastPathTable(charsPerKey, cells);
    return cells;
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
            const uint32_t got = charsPerKey == 1 ? DecodeFastPathKeys1(table, text, n, out + done)
                                                  : DecodeFastPathKeys2(table, text, n, out + done);
            ScannerTakeSpan(got * static_cast<uint32_t>(charsPerKey));
            done += got;
            if (done == count) break;
        }
        if (!DecodePixelKey(file, charsPerKey, out + done)) return false;
        ++done;
    }
    return true;
}
