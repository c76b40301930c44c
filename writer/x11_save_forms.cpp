#include "x11_save_forms.h"

#include <string.h>

#include "filter/kernel.h"
#include "filter/keyed_hash.h"
#include "filter/runtime_heap.h"
#include "key_alphabet.h"

namespace {

// The colors of a 16-, 24- or 32-bit bitmap, each packed as 0xRRGGBB, with
// kTransparentBit added for a 32-bit pixel whose fourth byte is below 128.
// After the first pass each slot also holds the key of its color.
constexpr uint32_t kTransparentBit = 0x01000000u;
constexpr uint32_t kNoColor = 0xFFFFFFFFu;  // an empty slot
constexpr uint32_t kFirstColorSlots = 1024;

struct UsedColor {
    uint32_t color;
    char key[kX11MaxCharsPerPixel];
};

struct UsedColorsState {
    UsedColor* slots;          // runtime heap, or null
    uint32_t slotCount;        // a power of two
    uint32_t shift;            // 32 - log2(slotCount)
    uint32_t used;             // slots taken
    uint32_t* order;           // the colors in the order of first use (runtime heap), or null
    uint32_t orderCapacity;    // colors `order` has room for
    uint32_t transparentUsed;  // of them, colors with kTransparentBit
    uint32_t lastColor;        // the first pass's last color, looked up already
    uint32_t fourthBytes;      // the first pass's fourth bytes, or-ed together
    bool fourthByteIsAlpha;    // 32 bits: some fourth byte is not 0, so they are alpha
    uint32_t charsPerPixel;    // of the keys, once the first pass has ended
};

// The table of the save in progress, module-wide as the writer's state is.
UsedColorsState g_used = {};

// The packed color of a pixel of 2, 3 or 4 bytes: a 5-5-5 word with each
// channel widened to 8 bits (its high bits repeated below); blue, green,
// red; blue, green, red and alpha.
inline uint32_t PackedColor(const uint8_t* p, uint32_t bytesPerPixel) {
    if (bytesPerPixel == 2) {
        const uint32_t v = p[0] | (uint32_t{p[1]} << 8);
        const uint32_t r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
        return (((r << 3) | (r >> 2)) << 16) | (((g << 3) | (g >> 2)) << 8) | ((b << 3) | (b >> 2));
    }
    const uint32_t rgb = (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
    if (bytesPerPixel == 3) return rgb;
    return p[3] < 128 ? rgb | kTransparentBit : rgb;
}

// A color's first slot: the top bits of its keyed hash (drawn anew for each
// save), so that no bitmap can choose colors that crowd one probe run.
inline uint32_t ColorSlot(uint32_t color, uint32_t shift) {
    const uint8_t bytes[4] = {static_cast<uint8_t>(color), static_cast<uint8_t>(color >> 8),
                              static_cast<uint8_t>(color >> 16), static_cast<uint8_t>(color >> 24)};
    return KeyedHash(bytes, 4) >> shift;
}

// The slot that holds `color` in a table of mask + 1 slots, or the empty
// slot where its search ends.
inline uint32_t FindSlot(const UsedColor* table, uint32_t mask, uint32_t shift, uint32_t color) {
    uint32_t slot = ColorSlot(color, shift);
    while (table[slot].color != color && table[slot].color != kNoColor) slot = (slot + 1) & mask;
    return slot;
}

// A table of `slots` (a power of two, 2 or more) empty slots; false when the
// heap has no room for it.
bool NewColorTable(UsedColorsState* u, uint32_t slots) {
    const size_t bytes = static_cast<size_t>(slots) * sizeof(UsedColor);
    if (bytes / sizeof(UsedColor) != slots) return false;  // beyond the address space
    auto* table = static_cast<UsedColor*>(RuntimeHeapAlloc(bytes));
    if (table == nullptr) return false;
    for (uint32_t i = 0; i < slots; ++i) table[i].color = kNoColor;
    u->slots = table;
    u->slotCount = slots;
    u->shift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) --u->shift;
    return true;
}

// Twice the slots, the colors moved over; false when the heap has no room
// (the old table is then kept, to be released with the save).
bool GrowColorTable(UsedColorsState* u) {
    UsedColor* const old = u->slots;
    const uint32_t oldSlots = u->slotCount;
    if (oldSlots > UINT32_MAX / 2 || !NewColorTable(u, 2 * oldSlots)) return false;
    const uint32_t mask = u->slotCount - 1;
    for (uint32_t i = 0; i < oldSlots; ++i) {
        if (old[i].color == kNoColor) continue;
        u->slots[FindSlot(u->slots, mask, u->shift, old[i].color)].color = old[i].color;
    }
    RuntimeHeapFree(old);
    return true;
}

// Appends `color` to the colors in the order of first use; false when the
// list cannot grow.
bool ListColor(UsedColorsState* u, uint32_t color) {
    if (u->used == u->orderCapacity) {
        if (u->orderCapacity > UINT32_MAX / 8) return false;
        const uint32_t capacity = u->orderCapacity == 0 ? kFirstColorSlots : 2 * u->orderCapacity;
        auto* order = static_cast<uint32_t*>(RuntimeHeapAlloc(capacity * sizeof(uint32_t)));
        if (order == nullptr) return false;
        if (u->used != 0) memcpy(order, u->order, u->used * sizeof(uint32_t));
        RuntimeHeapFree(u->order);
        u->order = order;
        u->orderCapacity = capacity;
    }
    u->order[u->used] = color;
    return true;
}

// The fewest characters per pixel that give every key its own characters.
uint32_t CharsPerPixelFor(uint32_t keys) {
    uint32_t cpp = 1;
    for (uint64_t room = kKeyAlphabetSize; room < keys; room *= kKeyAlphabetSize) ++cpp;
    return cpp;
}

// The characters of key index n: cpp of them, then zeros up to
// kX11MaxCharsPerPixel (keys are copied whole).
void KeyChars(uint32_t n, uint32_t cpp, char* key) {
    for (uint32_t i = cpp; i < kX11MaxCharsPerPixel; ++i) key[i] = '\0';
    for (uint32_t i = cpp; i-- > 0;) {
        key[i] = kKeyAlphabet[n % kKeyAlphabetSize];
        n /= kKeyAlphabetSize;
    }
}

// One color line written in one piece; false when the kernel did not take
// all of it.
bool WriteColorLine(FltFileHandle file, const char* key, uint32_t cpp, bool transparent,
                    uint32_t rgb) {
    char line[24];
    const uint32_t length = X11ColorLine(line, key, cpp, transparent, rgb);
    return KernelFileWrite(file, line, length) == static_cast<int32_t>(length);
}

// C's keywords (C23's and GNU C's included), which cannot name the array.
// `name` is not empty and holds no blank.
bool IsCKeyword(const char* name) {
    static const char kKeywords[] =
        " alignas alignof asm auto bool break case char const constexpr continue default do"
        " double else enum extern false float for goto if inline int long nullptr register"
        " restrict return short signed sizeof static static_assert struct switch thread_local"
        " true typedef typeof typeof_unqual union unsigned void volatile while _Alignas _Alignof"
        " _Atomic _BitInt _Bool _Complex _Decimal128 _Decimal32 _Decimal64 _Generic _Imaginary"
        " _Noreturn _Static_assert _Thread_local ";
    const size_t length = strlen(name);
    for (const char* p = strstr(kKeywords, name); p != nullptr; p = strstr(p + 1, name))
        if (p[-1] == ' ' && p[length] == ' ') return true;
    return false;
}

}  // namespace

bool X11UsedColorsBegin() {
    g_used = UsedColorsState{};
    g_used.lastColor = kNoColor;
    KeyedHashNewSeed();
    KeyedHashPrepare(4);
    return NewColorTable(&g_used, kFirstColorSlots);
}

bool X11UsedColorsAddRow(const uint8_t* row, int32_t width, uint32_t bytesPerPixel) {
    UsedColorsState* const u = &g_used;
    const uint8_t* pixel = row;
    uint32_t fourthBytes = u->fourthBytes;
    uint32_t last = u->lastColor;
    bool grown = true;
    for (int32_t x = 0; x < width; ++x, pixel += bytesPerPixel) {
        if (bytesPerPixel == 4) fourthBytes |= pixel[3];
        const uint32_t color = PackedColor(pixel, bytesPerPixel);
        if (color == last) continue;
        last = color;
        UsedColor* const table = u->slots;
        const uint32_t slot = FindSlot(table, u->slotCount - 1, u->shift, color);
        if (table[slot].color == color) continue;
        if (!ListColor(u, color)) {
            grown = false;
            break;
        }
        table[slot].color = color;
        ++u->used;
        if (color & kTransparentBit) ++u->transparentUsed;
        if (uint64_t{u->used} * 4 > uint64_t{u->slotCount} * 3 && !GrowColorTable(u)) {
            grown = false;
            break;
        }
    }
    u->fourthBytes = fourthBytes;
    u->lastColor = last;
    return grown;
}

uint32_t X11UsedColorsEndPass(uint32_t* charsPerPixel) {
    UsedColorsState* const u = &g_used;
    // A 32-bit bitmap whose fourth bytes are all 0 is opaque.
    u->fourthByteIsAlpha = u->fourthBytes != 0;
    uint32_t keys = u->used;
    if (u->used == 0) {
        keys = 1;
    } else if (u->fourthByteIsAlpha && u->transparentUsed != 0) {
        keys = u->used - u->transparentUsed + 1;
    }
    u->charsPerPixel = CharsPerPixelFor(keys);
    *charsPerPixel = u->charsPerPixel;
    return keys;
}

bool X11UsedColorsWriteLines(FltFileHandle file) {
    UsedColorsState* const u = &g_used;
    const uint32_t cpp = u->charsPerPixel;
    char key[kX11MaxCharsPerPixel];
    if (u->used == 0) {
        KeyChars(0, cpp, key);
        return WriteColorLine(file, key, cpp, false, 0);
    }
    // Each slot then holds its key. All transparent colors share one key.
    uint32_t next = 0;
    const UsedColor* noneSlot = nullptr;
    const uint32_t mask = u->slotCount - 1;
    for (uint32_t i = 0; i < u->used; ++i) {
        UsedColor* used = &u->slots[FindSlot(u->slots, mask, u->shift, u->order[i])];
        const bool transparent = u->fourthByteIsAlpha && (used->color & kTransparentBit) != 0;
        if (transparent && noneSlot != nullptr) {
            memcpy(used->key, noneSlot->key, kX11MaxCharsPerPixel);
            continue;
        }
        KeyChars(next++, cpp, used->key);
        if (transparent) noneSlot = used;
        if (!WriteColorLine(file, used->key, cpp, transparent, used->color & 0xFFFFFF))
            return false;
    }
    return true;
}

bool X11UsedColorsRowKeys(const uint8_t* pixels, uint32_t count, uint32_t bytesPerPixel,
                          char* out) {
    const UsedColor* const table = g_used.slots;
    const uint32_t mask = g_used.slotCount - 1;
    const uint32_t shift = g_used.shift;
    const uint32_t cpp = g_used.charsPerPixel;
    const uint8_t* pixel = pixels;
    uint32_t last = kNoColor;
    const char* key = nullptr;
    for (uint32_t i = 0; i < count; ++i, pixel += bytesPerPixel, out += cpp) {
        const uint32_t color = PackedColor(pixel, bytesPerPixel);
        if (color != last) {
            const uint32_t slot = FindSlot(table, mask, shift, color);
            if (table[slot].color != color) return false;  // a color the first pass missed
            last = color;
            key = table[slot].key;
        }
        memcpy(out, key, kX11MaxCharsPerPixel);  // the text has room past the last key
    }
    return true;
}

void X11UsedColorsFree() {
    RuntimeHeapFree(g_used.slots);
    g_used.slots = nullptr;
    RuntimeHeapFree(g_used.order);
    g_used.order = nullptr;
}

uint32_t X11ColorLine(char* line, const char* key, uint32_t cpp, bool transparent, uint32_t rgb) {
    static const char kHex[] = "0123456789ABCDEF";
    char* p = line;
    *p++ = '"';
    for (uint32_t i = 0; i < cpp; ++i) *p++ = key[i];
    if (transparent) {
        memcpy(p, " c None\",\n", 10);
        p += 10;
    } else {
        memcpy(p, " c #", 4);
        p += 4;
        for (int shift = 20; shift >= 0; shift -= 4) *p++ = kHex[(rgb >> shift) & 15];
        memcpy(p, "\",\n", 3);
        p += 3;
    }
    return static_cast<uint32_t>(p - line);
}

void X11MakeCIdentifier(char* name, uint32_t size) {
    for (char* p = name; *p != '\0'; ++p) {
        const char c = *p;
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '_') *p = '_';
    }
    const size_t length = strlen(name);
    if (length == 0) {
        memcpy(name, "image", 6);
    } else if ((name[0] >= '0' && name[0] <= '9') || IsCKeyword(name)) {
        if (length + 5 > size) return;
        memmove(name + 4, name, length + 1);
        memcpy(name, "xpm_", 4);
    }
}
