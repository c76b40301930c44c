#include "xpm_writer.h"

#include <string.h>

#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "filter/keyed_hash.h"
#include "filter/runtime_heap.h"
#include "platform_text.h"

namespace {

#if XPMFILTER_X11_RULES
// Pixel key characters: the printable ones except '"' and '\' (which end or
// escape a C string) and '?' (which starts a trigraph in strict ISO C), the
// module's own 64 first. A key of c characters is index n in base 92, the
// highest digit first.
constexpr char kKeyAlphabet[] =
    ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!$%&'()*+,-/:;<=>@[]^_`{|}~ ";
constexpr uint32_t kKeyAlphabetSize = sizeof kKeyAlphabet - 1;
static_assert(kKeyAlphabetSize == 92, "the key alphabet has 92 characters");
constexpr uint32_t kMaxCharsPerPixel = 4;
#else
// Pixel key characters: index n is one character (n < 64) or the characters
// at n / 64 and n % 64.
constexpr char kKeyAlphabet[] = ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr uint32_t kKeyAlphabetSize = sizeof kKeyAlphabet - 1;
static_assert(kKeyAlphabetSize == 64, "the key alphabet has 64 characters");
constexpr uint32_t kByteKeyCount = 256;
constexpr uint32_t kMaxBytesPerPixel = 4;
#endif

constexpr uint32_t kMaxPaletteColors = 256;
constexpr uint32_t kMaxOneCharColors = kKeyAlphabetSize;

#if XPMFILTER_X11_RULES
// The colors a 16-, 24- or 32-bit bitmap uses, each packed as 0xRRGGBB, with
// kTransparentBit added for a 32-bit pixel whose fourth byte is below 128.
// An open-addressing table (linear probing, at most three quarters full) on
// the runtime heap, probed by the save's keyed hash; after the first pass
// over the rows each slot also holds the key of its color. The colors are
// also listed in the order in which the rows first show them, the order of
// their color lines and keys, so that a bitmap is always saved as the same
// text whatever the hash.
constexpr uint32_t kTransparentBit = 0x01000000u;
constexpr uint32_t kNoColor = 0xFFFFFFFFu;  // an empty slot
constexpr uint32_t kFirstColorSlots = 1024;
// Pixels whose keys go to the file in one write.
constexpr uint32_t kRowTextPixels = 16384;

struct UsedColor {
    uint32_t color;
    char key[kMaxCharsPerPixel];
};
#endif

// Everything one save holds. Released in this order on every way out once
// the file is open: row access ended, key table freed, file closed.
struct WriterState {
    SaveRequest* request;
    BitmapRecord* bitmap;
    FltFileHandle file;
    bool rowAccessOpen;    // beginRowAccess succeeded and endRowAccess is still due
    uint32_t accessState;  // host value set by beginRowAccess, passed to fetchRow
    uint32_t accessAux;    // the same
    uint8_t* rowBuffer;    // the host's row, set by beginRowAccess
    // False: the palette form of an 8-bit bitmap. True: 16, 24 or 32 bits,
    // written in the byte-key form by the module's rules and in the palette
    // form of the colors used by the X11 rules.
    bool deepForm;
#if XPMFILTER_X11_RULES
    bool fourthByteIsAlpha;    // 32 bits: some fourth byte is not 0, so they are alpha
    UsedColor* usedColors;     // runtime heap, or null
    uint32_t colorSlots;       // a power of two
    uint32_t colorShift;       // 32 - log2(colorSlots)
    uint32_t colorsUsed;       // slots taken
    uint32_t* colorOrder;      // the colors in the order of first use (runtime heap), or null
    uint32_t orderCapacity;    // colors colorOrder has room for
    uint32_t transparentUsed;  // of them, colors with kTransparentBit
    char* rowText;             // keys of up to kRowTextPixels pixels (runtime heap), or null
#endif
    uint32_t keyCount;        // colorCount, or 256 in the byte-key form
    uint32_t charsPerPixel;   // characters of one key: 1 or 2
    uint32_t bytesPerPixel;   // bytes of one pixel in the row data
    char* keyTable;           // two-character key of each index (runtime heap), or null
    char pixelKeys[2 * 256];  // palette form: the key of (byte % keyCount) for every byte
                              // value, 1 or 2 characters each, so that rows need no division
    char line[kTextLineSize];
};

// The save in progress, module-wide so that one that an exception cut short
// can be finished (WriteXpmAbandon) after the guard of fltSave has left its
// frames.
WriterState g_writer = {};

// One piece of text as one kernel write; false when the kernel did not take
// all of it.
inline bool WritePiece(WriterState* s, const void* text, uint32_t length) {
    return KernelFileWrite(s->file, text, length) == static_cast<int32_t>(length);
}

// A piece of fixed text, without its zero.
template <size_t N>
inline bool WriteLiteral(WriterState* s, const char (&text)[N]) {
    return WritePiece(s, text, static_cast<uint32_t>(N - 1));
}

// The piece formatted into the line buffer.
inline bool WriteLine(WriterState* s) {
    return WritePiece(s, s->line, static_cast<uint32_t>(PlatformTextLength(s->line)));
}

// Ends the host's row access if it is open; never twice.
void EndRowAccess(WriterState* s) {
    if (!s->rowAccessOpen) return;
    s->rowAccessOpen = false;
    s->request->endRowAccess(s->bitmap, &s->accessState, &s->request->rowContext, &s->rowBuffer,
                             &s->accessAux);
}

void ReleaseKeyTable(WriterState* s) {
    RuntimeHeapFree(s->keyTable);
    s->keyTable = nullptr;
#if XPMFILTER_X11_RULES
    RuntimeHeapFree(s->usedColors);
    s->usedColors = nullptr;
    RuntimeHeapFree(s->colorOrder);
    s->colorOrder = nullptr;
    RuntimeHeapFree(s->rowText);
    s->rowText = nullptr;
#endif
}

// The rows in the order a save takes them: from the top when rowOrder is 0,
// otherwise from the bottom. Every pass over the rows asks for the same.
inline int32_t FirstRow(const BitmapRecord* bitmap) {
    return bitmap->rowOrder == 0 || bitmap->height <= 0 ? 0 : bitmap->height - 1;
}

inline int32_t RowStep(const BitmapRecord* bitmap) {
    return bitmap->rowOrder == 0 ? 1 : -1;
}

// Row y from the host into the row buffer; false when fetchRow failed.
bool FetchRow(WriterState* s, int32_t y) {
    SaveRequest* const request = s->request;
    return request->fetchRow(s->bitmap, s->accessState, s->rowBuffer, y, 1, request->rowContext,
                             request->rowParamA, request->rowParamB, s->accessAux) == 1;
}

// The one way out after the open: ends row access, frees the key table and
// closes the file, in this order. A save that went well still fails with
// FLT_ERR_WRITE when the close cannot write out what the kernel holds.
int32_t FinishSave(WriterState* s, int32_t result) {
    EndRowAccess(s);
    ReleaseKeyTable(s);
    const FltFileHandle file = s->file;
    s->file = 0;
    if (result != FLT_SUCCESS) return CloseFileAndReturn(file, result);
    return BufferedFileClose(file) < 0 ? FLT_ERR_WRITE : FLT_SUCCESS;
}

#if XPMFILTER_X11_RULES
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
bool NewColorTable(WriterState* s, uint32_t slots) {
    const size_t bytes = static_cast<size_t>(slots) * sizeof(UsedColor);
    if (bytes / sizeof(UsedColor) != slots) return false;  // beyond the address space
    auto* table = static_cast<UsedColor*>(RuntimeHeapAlloc(bytes));
    if (table == nullptr) return false;
    for (uint32_t i = 0; i < slots; ++i) table[i].color = kNoColor;
    s->usedColors = table;
    s->colorSlots = slots;
    s->colorShift = 32;
    for (uint32_t n = slots; n > 1; n >>= 1) --s->colorShift;
    return true;
}

// Twice the slots, the colors moved over; false when the heap has no room
// (the old table is then kept, to be released with the save).
bool GrowColorTable(WriterState* s) {
    UsedColor* const old = s->usedColors;
    const uint32_t oldSlots = s->colorSlots;
    if (oldSlots > UINT32_MAX / 2 || !NewColorTable(s, 2 * oldSlots)) return false;
    const uint32_t mask = s->colorSlots - 1;
    for (uint32_t i = 0; i < oldSlots; ++i) {
        if (old[i].color == kNoColor) continue;
        s->usedColors[FindSlot(s->usedColors, mask, s->colorShift, old[i].color)].color =
            old[i].color;
    }
    RuntimeHeapFree(old);
    return true;
}

// Appends `color` to the colors in the order of first use; false when the
// list cannot grow.
bool ListColor(WriterState* s, uint32_t color) {
    if (s->colorsUsed == s->orderCapacity) {
        if (s->orderCapacity > UINT32_MAX / 8) return false;
        const uint32_t capacity = s->orderCapacity == 0 ? kFirstColorSlots : 2 * s->orderCapacity;
        auto* order = static_cast<uint32_t*>(RuntimeHeapAlloc(capacity * sizeof(uint32_t)));
        if (order == nullptr) return false;
        if (s->colorsUsed != 0) memcpy(order, s->colorOrder, s->colorsUsed * sizeof(uint32_t));
        RuntimeHeapFree(s->colorOrder);
        s->colorOrder = order;
        s->orderCapacity = capacity;
    }
    s->colorOrder[s->colorsUsed] = color;
    return true;
}

// The first pass: every row fetched once in rowOrder direction and its
// colors collected. FLT_SUCCESS, FLT_ERR_FORMAT when fetchRow fails or
// FLT_ERR_NOMEM when the table cannot grow; nothing has been written.
int32_t CollectUsedColors(WriterState* s) {
    KeyedHashNewSeed();
    KeyedHashPrepare(4);
    if (!NewColorTable(s, kFirstColorSlots)) return FLT_ERR_NOMEM;
    BitmapRecord* const bitmap = s->bitmap;
    const int32_t height = bitmap->height;
    const int32_t width = bitmap->width;
    const uint32_t bytesPerPixel = s->bytesPerPixel;
    const int32_t step = RowStep(bitmap);
    int32_t y = FirstRow(bitmap);
    uint32_t fourthBytes = 0;
    uint32_t last = kNoColor;
    for (int32_t done = 0; done < height; ++done, y += step) {
        if (!FetchRow(s, y)) return FLT_ERR_FORMAT;
        const uint8_t* pixel = s->rowBuffer;
        for (int32_t x = 0; x < width; ++x, pixel += bytesPerPixel) {
            if (bytesPerPixel == 4) fourthBytes |= pixel[3];
            const uint32_t color = PackedColor(pixel, bytesPerPixel);
            if (color == last) continue;
            last = color;
            UsedColor* const table = s->usedColors;
            const uint32_t slot = FindSlot(table, s->colorSlots - 1, s->colorShift, color);
            if (table[slot].color == color) continue;
            if (!ListColor(s, color)) return FLT_ERR_NOMEM;
            table[slot].color = color;
            ++s->colorsUsed;
            if (color & kTransparentBit) ++s->transparentUsed;
            if (uint64_t{s->colorsUsed} * 4 > uint64_t{s->colorSlots} * 3 && !GrowColorTable(s))
                return FLT_ERR_NOMEM;
        }
    }
    // A 32-bit bitmap whose fourth bytes are all 0 is opaque.
    s->fourthByteIsAlpha = fourthBytes != 0;
    return FLT_SUCCESS;
}

// The number of keys the collected colors need: one per opaque color, one
// for all transparent ones, and one (black) when there are no pixels.
uint32_t UsedColorKeyCount(const WriterState* s) {
    if (s->colorsUsed == 0) return 1;
    if (!s->fourthByteIsAlpha || s->transparentUsed == 0) return s->colorsUsed;
    return s->colorsUsed - s->transparentUsed + 1;
}

// The fewest characters per pixel that give every key its own characters.
uint32_t CharsPerPixelFor(uint32_t keys) {
    uint32_t cpp = 1;
    for (uint64_t room = kKeyAlphabetSize; room < keys; room *= kKeyAlphabetSize) ++cpp;
    return cpp;
}

// The characters of key index n: cpp of them, then zeros up to
// kMaxCharsPerPixel (keys are copied whole).
void KeyChars(uint32_t n, uint32_t cpp, char* key) {
    for (uint32_t i = cpp; i < kMaxCharsPerPixel; ++i) key[i] = '\0';
    for (uint32_t i = cpp; i-- > 0;) {
        key[i] = kKeyAlphabet[n % kKeyAlphabetSize];
        n /= kKeyAlphabetSize;
    }
}

// The text buffer of WriteRowText for the characters per pixel chosen;
// false when the heap has no room for it.
bool NewRowText(WriterState* s) {
    const uint32_t width = static_cast<uint32_t>(s->bitmap->width > 0 ? s->bitmap->width : 0);
    const uint32_t pixels = width < kRowTextPixels ? width : kRowTextPixels;
    s->rowText =
        static_cast<char*>(RuntimeHeapAlloc(pixels * s->charsPerPixel + kMaxCharsPerPixel));
    return s->rowText != nullptr;
}

// One color line: the key, then None or #RRGGBB. Put together here rather
// than formatted: a photo has hundreds of thousands of these lines.
bool WriteColorLine(WriterState* s, const char* key, bool transparent, uint32_t rgb) {
    static const char kHex[] = "0123456789ABCDEF";
    char* p = s->line;
    *p++ = '"';
    for (uint32_t i = 0; i < s->charsPerPixel; ++i) *p++ = key[i];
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
    return WritePiece(s, s->line, static_cast<uint32_t>(p - s->line));
}

// The color lines of the collected colors, in the order of first use; each
// slot then holds its key. All transparent colors share one key.
bool WriteUsedColorLines(WriterState* s) {
    const uint32_t cpp = s->charsPerPixel;
    char key[kMaxCharsPerPixel];
    if (s->colorsUsed == 0) {
        KeyChars(0, cpp, key);
        return WriteColorLine(s, key, false, 0);
    }
    uint32_t next = 0;
    const UsedColor* noneSlot = nullptr;
    const uint32_t mask = s->colorSlots - 1;
    for (uint32_t i = 0; i < s->colorsUsed; ++i) {
        UsedColor* used =
            &s->usedColors[FindSlot(s->usedColors, mask, s->colorShift, s->colorOrder[i])];
        const bool transparent = s->fourthByteIsAlpha && (used->color & kTransparentBit) != 0;
        if (transparent && noneSlot != nullptr) {
            memcpy(used->key, noneSlot->key, kMaxCharsPerPixel);
            continue;
        }
        KeyChars(next++, cpp, used->key);
        if (transparent) noneSlot = used;
        if (!WriteColorLine(s, used->key, transparent, used->color & 0xFFFFFF)) return false;
    }
    return true;
}

// Writes the row in s->rowBuffer as the keys of its pixels, put together
// in s->rowText and written a piece of kRowTextPixels pixels at a time.
// 1, 0 at the first write that fails, -1 when a color was not collected (the
// host gave another row the second time).
int32_t WriteRowText(WriterState* s) {
    const FltFileHandle file = s->file;
    const uint8_t* pixel = s->rowBuffer;
    const uint32_t width = static_cast<uint32_t>(s->bitmap->width > 0 ? s->bitmap->width : 0);
    const uint32_t bytesPerPixel = s->bytesPerPixel;
    const uint32_t cpp = s->charsPerPixel;
    const UsedColor* const table = s->usedColors;
    const uint32_t mask = s->colorSlots - 1;
    const uint32_t shift = s->colorShift;
    const char* const pixelKeys = s->pixelKeys;
    uint32_t last = kNoColor;
    const char* key = nullptr;
    for (uint32_t x = 0; x < width;) {
        const uint32_t count = width - x < kRowTextPixels ? width - x : kRowTextPixels;
        char* out = s->rowText;
        if (!s->deepForm) {
            // Palette form: each byte's key is ready in pixelKeys.
            if (cpp == 1) {
                for (uint32_t i = 0; i < count; ++i) *out++ = pixelKeys[pixel[i]];
            } else {
                for (uint32_t i = 0; i < count; ++i, out += 2)
                    memcpy(out, pixelKeys + 2u * pixel[i], 2);
            }
            pixel += count;
        } else {
            for (uint32_t i = 0; i < count; ++i, pixel += bytesPerPixel, out += cpp) {
                const uint32_t color = PackedColor(pixel, bytesPerPixel);
                if (color != last) {
                    const uint32_t slot = FindSlot(table, mask, shift, color);
                    if (table[slot].color != color) return -1;  // a color the first pass missed
                    last = color;
                    key = table[slot].key;
                }
                memcpy(out, key, kMaxCharsPerPixel);  // the text has room past the last key
            }
        }
        const uint32_t length = count * cpp;
        if (KernelFileWrite(file, s->rowText, length) != static_cast<int32_t>(length)) return 0;
        x += count;
    }
    return 1;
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

// Makes the array name a C identifier: every byte other than a letter, a
// digit or '_' becomes '_'; a name that starts with a digit or is a keyword
// gets "xpm_" in front; an empty name becomes "image".
void MakeCIdentifier(char* name, uint32_t size) {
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
#endif

#if !XPMFILTER_X11_RULES
// Writes the `width` pixels of the row in s->rowBuffer, one write per pixel.
// False at the first write that fails. What the loops use is held in locals:
// the state's fields would be read again after every kernel call.
bool WriteRowPixels(WriterState* s) {
    const FltFileHandle file = s->file;
    const uint8_t* pixel = s->rowBuffer;
    const int32_t width = s->bitmap->width;
    const char* const keyTable = s->keyTable;
    const char* const pixelKeys = s->pixelKeys;
    if (s->deepForm) {
        // Every byte of the pixel, as stored, becomes the key of its value.
        const uint32_t bytesPerPixel = s->bytesPerPixel;
        const uint32_t length = 2 * bytesPerPixel;
        char keys[2 * kMaxBytesPerPixel];
        for (int32_t x = 0; x < width; ++x) {
            for (uint32_t b = 0; b < bytesPerPixel; ++b) {
                const char* key = keyTable + 2u * pixel[b];
                keys[2 * b] = key[0];
                keys[2 * b + 1] = key[1];
            }
            if (KernelFileWrite(file, keys, length) != static_cast<int32_t>(length)) return false;
            pixel += bytesPerPixel;
        }
    } else if (s->charsPerPixel == 1) {
        for (int32_t x = 0; x < width; ++x) {
            if (KernelFileWrite(file, pixelKeys + pixel[x], 1) != 1) return false;
        }
    } else {
        for (int32_t x = 0; x < width; ++x) {
            if (KernelFileWrite(file, pixelKeys + 2u * pixel[x], 2) != 2) return false;
        }
    }
    return true;
}
#endif

// The pixel section and the end of the file, after the last color line:
// each row fetched from the host in rowOrder direction and written as one
// string of keys. Ends row access, frees the key table and closes the file
// on every way out; returns the result of the save. A fetchRow failure gives
// FLT_ERR_FORMAT and leaves what was written, up to the failing row's
// opening quote.
int32_t WriteXpmPixels(WriterState* s) {
#if !XPMFILTER_X11_RULES
    // (Under the X11 rules no comment stands between the colors and the
    // rows: a reader that takes the lines as they come would read it as a row.)
    if (!WriteLiteral(s, "/* pixels */\n")) return FinishSave(s, FLT_ERR_WRITE);
#endif

    BitmapRecord* const bitmap = s->bitmap;
    const int32_t height = bitmap->height;
    const int32_t step = RowStep(bitmap);
    int32_t y = FirstRow(bitmap);
    for (int32_t done = 0; done < height; ++done, y += step) {
        if (!WriteLiteral(s, "\"")) return FinishSave(s, FLT_ERR_WRITE);
        if (!FetchRow(s, y)) return FinishSave(s, FLT_ERR_FORMAT);
#if XPMFILTER_X11_RULES
        const int32_t written = WriteRowText(s);
        if (written != 1) return FinishSave(s, written < 0 ? FLT_ERR_FORMAT : FLT_ERR_WRITE);
#else
        if (!WriteRowPixels(s)) return FinishSave(s, FLT_ERR_WRITE);
#endif
        if (done != height - 1 && !WriteLiteral(s, "\",\n")) return FinishSave(s, FLT_ERR_WRITE);
    }

    // Row access ends and the key table goes as soon as the last row is
    // written: the closing text needs neither. FinishSave then finds both
    // released (EndRowAccess and ReleaseKeyTable do nothing the second time).
    EndRowAccess(s);
    ReleaseKeyTable(s);
    // The quote closes the last row's string; with no row there is none to
    // close, and a lone quote would leave the file inside a string.
    const bool closed = height > 0 ? WriteLiteral(s, "\"\n};\n") : WriteLiteral(s, "};\n");
    if (!closed) return FinishSave(s, FLT_ERR_WRITE);
    return FinishSave(s, FLT_SUCCESS);
}

// The header, up to and with "/* colors */"; false at the first write that
// fails.
bool WriteHeader(WriterState* s, const char* arrayName) {
    const BitmapRecord* bitmap = s->bitmap;
#if XPMFILTER_X11_RULES
    const uint32_t colors = s->keyCount;
#else
    // The byte-key form announces 2 to the power (bits per pixel - 1) colors,
    // which a reader takes for the same depth.
    const uint32_t colors = s->deepForm ? 1u << (bitmap->bitsPerPixel - 1) : bitmap->colorCount;
#endif

    if (!WriteLiteral(s, "/* XPM */\n")) return false;
    PlatformFormatText(s->line, "static char *%s[] = {\n", arrayName);
    if (!WriteLine(s)) return false;
    if (!WriteLiteral(s, "/* width height num_colors chars_per_pixel */\n")) return false;
#if XPMFILTER_X11_RULES
    // The plain values line, and no comment before the first color: readers
    // that take the lines as they come read both.
    PlatformFormatText(s->line, "\"%d %d %lu %d\",\n", bitmap->width, bitmap->height,
                       static_cast<unsigned long>(colors), static_cast<int>(s->charsPerPixel));
    return WriteLine(s);
#else
    PlatformFormatText(s->line, "\"   %3d   %3d   %lu            %1d\",\n", bitmap->width,
                       bitmap->height, static_cast<unsigned long>(colors),
                       static_cast<int>(s->charsPerPixel));
    if (!WriteLine(s)) return false;
    return WriteLiteral(s, "/* colors */\n");
#endif
}

#if XPMFILTER_X11_RULES
// One color line per palette index, in index order: None for an entry
// marked FLT_PALETTE_TRANSPARENT, otherwise #RRGGBB; false at the first
// write that fails.
bool WriteColorLines(WriterState* s, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                     const bool* transparent) {
    for (uint32_t i = 0; i < s->keyCount; ++i) {
        const uint32_t rgb = (uint32_t{red[i]} << 16) | (uint32_t{green[i]} << 8) | blue[i];
        const char* key = s->charsPerPixel == 1 ? &kKeyAlphabet[i] : &s->keyTable[2 * i];
        if (!WriteColorLine(s, key, transparent[i], rgb)) return false;
    }
    return true;
}
#else
// One color line per key index, in index order; false at the first write
// that fails.
bool WriteColorLines(WriterState* s, const uint8_t* red, const uint8_t* green,
                     const uint8_t* blue) {
    for (uint32_t i = 0; i < s->keyCount; ++i) {
        if (s->deepForm) {
            // A gray ramp: byte value i under the key of index i.
            PlatformFormatText(s->line, "\"%c%c c #%02x00%02x00%02x00\",\n", s->keyTable[2 * i],
                               s->keyTable[2 * i + 1], i, i, i);
        } else if (s->charsPerPixel == 1) {
            PlatformFormatText(s->line, "\"%c c #%02x00%02x00%02x00\",\n", kKeyAlphabet[i],
                               unsigned{red[i]}, unsigned{green[i]}, unsigned{blue[i]});
        } else {
            PlatformFormatText(s->line, "\"%c%c c #%02x00%02x00%02x00\",\n", s->keyTable[2 * i],
                               s->keyTable[2 * i + 1], unsigned{red[i]}, unsigned{green[i]},
                               unsigned{blue[i]});
        }
        if (!WriteLine(s)) return false;
    }
    return true;
}
#endif

// The save from the open on: names the array, creates the file, starts the
// host's row access, writes the header and the color section and goes on
// with the pixel section.
int32_t WriteOpenedSave(WriterState* s);

}  // namespace

// Checks the size and depth; nothing is touched when they are refused.
int32_t WriteXpmFile(SaveRequest* request) {
    WriterState* const s = &g_writer;
    *s = WriterState{};
    s->request = request;
    s->bitmap = request->bitmap;
    BitmapRecord* const bitmap = s->bitmap;

    // A negative size describes no bitmap (and a load would refuse the file).
    if (bitmap->width < 0 || bitmap->height < 0) return FLT_ERR_BPP;

    // Depth: 8 bits with 1 to 256 colors (beyond that the pixel modulo and
    // the palette arrays have no meaning), or 16, 24, 32 bits.
    switch (bitmap->bitsPerPixel) {
        case 8:
            if (bitmap->colorCount == 0 || bitmap->colorCount > kMaxPaletteColors)
                return FLT_ERR_BPP;
            s->deepForm = false;
            s->keyCount = bitmap->colorCount;
            s->charsPerPixel = bitmap->colorCount <= kMaxOneCharColors ? 1 : 2;
            s->bytesPerPixel = 1;
            break;
        case 16:
        case 24:
        case 32:
            s->deepForm = true;
#if !XPMFILTER_X11_RULES
            // (Under the X11 rules keys and their number come from the colors
            // used, once known.)
            s->keyCount = kByteKeyCount;
            s->charsPerPixel = 2;
#endif
            s->bytesPerPixel = bitmap->bitsPerPixel / 8;
            break;
        default:
            return FLT_ERR_BPP;
    }
    return WriteOpenedSave(s);
}

int32_t WriteXpmAbandon() {
    WriterState* const s = &g_writer;
    try {
        EndRowAccess(s);
    } catch (...) {
        // Row access was marked ended before the call: it is not retried.
    }
    return FinishSave(s, FLT_ERR_FORMAT);
}

namespace {

int32_t WriteOpenedSave(WriterState* s) {
    SaveRequest* const request = s->request;
    BitmapRecord* const bitmap = s->bitmap;

    // Array name: the file title up to its first full stop, otherwise as it is,
    // except for the two bytes that would stop a reader from passing over the
    // array head: a '"' would open a string there (the values line would then
    // not be found) and 0xFF reads as the end of the input. Both become '_'.
    char title[kFileTitleSize];
    PlatformGetFileTitle(request->fileName, title);
    if (char* stop = strchr(title, '.')) *stop = '\0';
#if XPMFILTER_X11_RULES
    // Under the X11 rules the name is made a C identifier (room for a prefix).
    char arrayName[kFileTitleSize + 4];
    memcpy(arrayName, title, sizeof title);
    MakeCIdentifier(arrayName, sizeof arrayName);
#else
    char* const arrayName = title;
    for (char* p = arrayName; *p != '\0'; ++p)
        if (*p == '"' || static_cast<uint8_t>(*p) == 0xFF) *p = '_';
#endif

    const FltFileHandle file = BufferedFileOpen(
        request->fileName, KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE | KERNEL_OPEN_TRUNCATE,
        KERNEL_MODE_WRITE);
    if (file < 1) return FLT_ERR_OPEN;
    s->file = file;

    // Rows are asked for in the bitmap's own depth. On failure the file stays
    // empty and the host's result is passed on.
    const int32_t begun = request->beginRowAccess(
        bitmap, &s->accessState, bitmap->bitsPerPixel, &request->rowContext, &s->rowBuffer, 1,
        request->rowParamA, request->rowParamB, &s->accessAux);
    if (begun != 1) return FinishSave(s, begun);
    s->rowAccessOpen = true;

#if XPMFILTER_X11_RULES
    if (s->deepForm) {
        const int32_t collected = CollectUsedColors(s);
        if (collected != FLT_SUCCESS) return FinishSave(s, collected);
        s->keyCount = UsedColorKeyCount(s);
        s->charsPerPixel = CharsPerPixelFor(s->keyCount);
        if (!NewRowText(s)) return FinishSave(s, FLT_ERR_NOMEM);
        if (!WriteHeader(s, arrayName) || !WriteUsedColorLines(s))
            return FinishSave(s, FLT_ERR_WRITE);
        return WriteXpmPixels(s);
    }
    bool transparent[kMaxPaletteColors] = {};
#endif
    uint8_t red[kMaxPaletteColors] = {};
    uint8_t green[kMaxPaletteColors] = {};
    uint8_t blue[kMaxPaletteColors] = {};
    if (!s->deepForm) {
        // Entries of blue, green, red and a fourth byte.
        uint8_t entries[kMaxPaletteColors * 4] = {};
        KernelGetBitmapColors(bitmap, 0, kMaxPaletteColors, entries);
        for (uint32_t i = 0; i < kMaxPaletteColors; ++i) {
            red[i] = entries[4 * i + 2];
            green[i] = entries[4 * i + 1];
            blue[i] = entries[4 * i + 0];
#if XPMFILTER_X11_RULES
            transparent[i] = entries[4 * i + 3] == FLT_PALETTE_TRANSPARENT;
#endif
        }
    }

#if XPMFILTER_X11_RULES
    if (!NewRowText(s)) return FinishSave(s, FLT_ERR_NOMEM);
#endif
    if (!WriteHeader(s, arrayName)) return FinishSave(s, FLT_ERR_WRITE);

    if (s->charsPerPixel == 2) {
        s->keyTable = static_cast<char*>(RuntimeHeapAlloc(2u * s->keyCount));
        if (s->keyTable == nullptr) return FinishSave(s, FLT_ERR_NOMEM);
        for (uint32_t n = 0; n < s->keyCount; ++n) {
            s->keyTable[2 * n] = kKeyAlphabet[n / kKeyAlphabetSize];
            s->keyTable[2 * n + 1] = kKeyAlphabet[n % kKeyAlphabetSize];
        }
    }
    if (!s->deepForm) {
        // A pixel byte is taken modulo the number of keys; done here once
        // for each byte value instead of once per pixel.
        for (uint32_t b = 0; b < 256; ++b) {
            const uint32_t n = b % s->keyCount;
            if (s->charsPerPixel == 1) {
                s->pixelKeys[b] = kKeyAlphabet[n];
            } else {
                s->pixelKeys[2 * b] = s->keyTable[2 * n];
                s->pixelKeys[2 * b + 1] = s->keyTable[2 * n + 1];
            }
        }
    }

#if XPMFILTER_X11_RULES
    if (!WriteColorLines(s, red, green, blue, transparent)) return FinishSave(s, FLT_ERR_WRITE);
#else
    if (!WriteColorLines(s, red, green, blue)) return FinishSave(s, FLT_ERR_WRITE);
#endif
    return WriteXpmPixels(s);
}

}  // namespace
