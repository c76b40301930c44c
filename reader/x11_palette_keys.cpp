#include "x11_palette_keys.h"

#include <string.h>

#include "filter/keyed_hash.h"
#include "filter/runtime_heap.h"
#include "scanner.h"

X11PaletteKeysState g_x11Keys = {};

namespace {

// Room for the first definitions: as many as the values line announces,
// within these bounds (the most is a small constant, whatever the claim).
constexpr uint32_t kLeastCapacity = 64;
constexpr uint32_t kMostFirstCapacity = 1024;

inline uint32_t KeyHashOf(const uint8_t* key) {
    return KeyedHash(key, g_x11Keys.keyLength);
}

inline const uint8_t* KeyOf(uint32_t index) {
    return g_x11Keys.keys + static_cast<size_t>(index) * static_cast<uint32_t>(g_x11Keys.keyLength);
}

inline bool SameKey(const uint8_t* a, const uint8_t* b, int32_t length) {
    for (int32_t k = 0; k < length; ++k)
        if (a[k] != b[k]) return false;
    return true;
}

// The slot that holds `key`, or the empty slot where its probe run ends.
inline uint32_t FindSlot(const uint8_t* key) {
    const X11PaletteKeysState& t = g_x11Keys;
    uint32_t i = KeyHashOf(key) & t.slotMask;
    for (;;) {
        const uint32_t held = t.slots[i];
        if (held == 0 || SameKey(KeyOf(held - 1), key, t.keyLength)) return i;
        i = (i + 1) & t.slotMask;
    }
}

// A block of `count` items of `size` bytes with the first `kept` of `old`
// copied over and `old` freed; null (with `old` kept) when no memory was had.
void* Regrown(void* old, size_t kept, size_t count, size_t size) {
    void* block = RuntimeHeapAlloc(count * size);
    if (block == nullptr) return nullptr;
    if (kept != 0) memcpy(block, old, kept * size);
    RuntimeHeapFree(old);
    return block;
}

// Twice the slots, each key moved to its place among them.
bool GrowSlots() {
    X11PaletteKeysState& t = g_x11Keys;
    const uint32_t count = 2 * (t.slotMask + 1);
    auto* slots = static_cast<uint32_t*>(RuntimeHeapAlloc(count * sizeof(uint32_t)));
    if (slots == nullptr) return false;
    memset(slots, 0, count * sizeof(uint32_t));
    uint32_t* const old = t.slots;
    const uint32_t oldCount = t.slotMask + 1;
    t.slots = slots;
    t.slotMask = count - 1;
    for (uint32_t i = 0; i < oldCount; ++i)
        if (old[i] != 0) t.slots[FindSlot(KeyOf(old[i] - 1))] = old[i];
    RuntimeHeapFree(old);
    return true;
}

// Room for one more definition in the key and color blocks.
bool GrowBlocks() {
    X11PaletteKeysState& t = g_x11Keys;
    if (t.capacity > UINT32_MAX / 2) return false;
    const uint32_t capacity = 2 * t.capacity;
    void* keys = Regrown(t.keys, t.defined, capacity, static_cast<size_t>(t.keyLength));
    if (keys == nullptr) return false;
    t.keys = static_cast<uint8_t*>(keys);
    if (t.wide) {
        void* colors = Regrown(t.colors, t.defined, capacity, 4);
        if (colors == nullptr) return false;
        t.colors = static_cast<uint8_t*>(colors);
    }
    t.capacity = capacity;
    return true;
}

}  // namespace

bool X11PaletteKeysCreate(int32_t keyLength, bool wide, uint32_t announced) {
    X11PaletteKeysState& t = g_x11Keys;
    t = X11PaletteKeysState{};
    t.keyLength = keyLength;
    t.wide = wide;
    KeyedHashPrepare(keyLength);
    uint32_t capacity = kLeastCapacity;
    while (capacity < announced && capacity < kMostFirstCapacity) capacity *= 2;
    const uint32_t slots = 2 * capacity;
    t.slots = static_cast<uint32_t*>(RuntimeHeapAlloc(slots * sizeof(uint32_t)));
    t.keys = static_cast<uint8_t*>(
        RuntimeHeapAlloc(capacity * static_cast<size_t>(static_cast<uint32_t>(keyLength))));
    if (wide) t.colors = static_cast<uint8_t*>(RuntimeHeapAlloc(capacity * 4));
    if (t.slots == nullptr || t.keys == nullptr || (wide && t.colors == nullptr)) return false;
    memset(t.slots, 0, slots * sizeof(uint32_t));
    t.slotMask = slots - 1;
    t.capacity = capacity;
    return true;
}

bool X11PaletteKeysDefine(const char* key, uint32_t index, const uint8_t* color) {
    X11PaletteKeysState& t = g_x11Keys;
    if (index != t.defined) return false;
    if (index == t.capacity && !GrowBlocks()) return false;
    // At most half the slots in use: probe runs stay short.
    if (2 * (uint64_t{t.keysUsed} + 1) > uint64_t{t.slotMask} + 1 && !GrowSlots()) return false;
    const size_t length = static_cast<uint32_t>(t.keyLength);
    memcpy(t.keys + index * length, key, length);
    if (t.wide) memcpy(t.colors + 4 * static_cast<size_t>(index), color, 4);
    ++t.defined;
    const uint32_t slot = FindSlot(t.keys + index * length);
    if (t.slots[slot] == 0) ++t.keysUsed;
    t.slots[slot] = index + 1;
    return true;
}

bool X11PaletteKeysDecodeRow(FltFileHandle file, int32_t width, uint8_t* out) {
    const X11PaletteKeysState& t = g_x11Keys;
    const int32_t length = t.keyLength;
    uint8_t copy[kX11MaxKeyLength];
    for (int32_t x = 0; x < width; ++x) {
        // A key that the read buffer holds whole, without a '"', 0xFF or
        // zero byte, is looked up where it lies; any other is taken
        // character by character.
        const uint8_t* key = nullptr;
        const uint32_t span = ScannerStringSpan(&key);
        bool plain = span >= static_cast<uint32_t>(length);
        for (int32_t k = 0; plain && k < length; ++k)
            plain = key[k] != '"' && key[k] != 0xFF && key[k] != 0;
        if (plain) {
            ScannerTakeSpan(static_cast<uint32_t>(length));
        } else {
            for (int32_t k = 0; k < length; ++k) {
                const int32_t c = ScannerGetChar(file);
                if (c == kScanEnd || c == '"' || c == 0) return false;
                copy[k] = static_cast<uint8_t>(c);
            }
            key = copy;
        }
        const uint32_t held = t.slots[FindSlot(key)];
        const uint32_t index = held != 0 ? held - 1 : 0;
        if (t.wide) {
            memcpy(out, t.colors + 4 * static_cast<size_t>(index), 4);
            out += 4;
        } else {
            *out++ = static_cast<uint8_t>(index);
        }
    }
    return true;
}

void X11PaletteKeysFree() {
    RuntimeHeapFree(g_x11Keys.slots);
    RuntimeHeapFree(g_x11Keys.keys);
    RuntimeHeapFree(g_x11Keys.colors);
    g_x11Keys = X11PaletteKeysState{};
}

bool X11PaletteKeysHeld() {
    return g_x11Keys.slots != nullptr || g_x11Keys.keys != nullptr || g_x11Keys.colors != nullptr;
}
