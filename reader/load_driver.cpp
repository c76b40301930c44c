#include "load_driver.h"

#include <string.h>

#include "color_key_table.h"
#include "color_spec.h"
#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "filter/runtime_heap.h"
#include "header_check.h"
#include "load_fast_path.h"
#include "pixel_key.h"
#include "scanner.h"

#if XPMFILTER_X11_RULES
bool g_undefinedKeyIsFirstColor = false;
#endif

namespace {

// The color of the value "None" (exactly so, letter case included), and the
// gray that a color specification gets when ColorSpecToRgb cannot read it.
constexpr RgbColor kNoneColor = {FLT_NONE_RED, FLT_NONE_GREEN, FLT_NONE_BLUE};
constexpr RgbColor kFallbackGray = {128, 128, 128};

constexpr int kKeyTypeMax = 2;
constexpr int kColorValueMax = 39;
constexpr uint32_t kMaxPaletteColors = 256;
constexpr uint32_t kByteKeyCount = 256;
constexpr int32_t kByteKeyLength = 2;
constexpr uint32_t kMaxBytesPerPixel = 4;
#if XPMFILTER_X11_RULES
// The most colors a wide palette may have (each takes 4 bytes of color and
// two to four 16-byte key slots).
constexpr uint32_t kMaxWidePaletteColors = 1u << 24;
// The shortest color definition, a key between two quotes, and the byte
// before the next one: a values line that asks for more definitions than
// the file can hold is refused before anything is allocated for them.
constexpr uint32_t kMinDefinitionBytes = 3;
// The text of a definition after its key that is read as pairs: longer
// values are names no table holds.
constexpr int kDefinitionTextMax = 255;
#endif

#if XPMFILTER_X11_RULES
// A wide palette's key table: a key of up to 7 characters packed into the
// low 56 bits (bytes after a zero byte dropped, as the string comparison of
// the color key table has it) with bit 63 marking a used slot, and its
// color index. One probe sequence per pixel instead of a chain of the 257
// buckets, which a palette of thousands of colors would make long.
struct WideKeySlot {
    uint64_t key;
    uint32_t index;
};
#endif

// What a load holds, module-wide so that the guard of fltLoad can give it
// back after a fault. Released in this order: palette entries, definition
// array, row buffer, the fast path's key table, color key table, file.
struct LoadState {
    FltFileHandle file;
    uint8_t* paletteQuads;       // runtime heap
    ColorKeyEntry* definitions;  // kernel memory
    uint8_t* rowBuffer;          // kernel memory
    uint16_t* fastKeys;          // runtime heap; null when keys take the per-character path
    bool keyTableCreated;
#if XPMFILTER_X11_RULES
    uint8_t* wideColors;    // runtime heap: a wide palette's blue, green, red, alpha per index
    WideKeySlot* wideKeys;  // runtime heap: a wide palette's keys, open addressing
    uint32_t wideKeyMask;   // slots - 1 (a power of two, at least twice the colors)
#endif
};

#if XPMFILTER_X11_RULES
#define XPM_LOAD_STATE_EMPTY \
    { 0, nullptr, nullptr, nullptr, nullptr, false, nullptr, nullptr, 0 }
#else
#define XPM_LOAD_STATE_EMPTY \
    { 0, nullptr, nullptr, nullptr, nullptr, false }
#endif

LoadState g_load = XPM_LOAD_STATE_EMPTY;

// The image as the values line describes it, and the form chosen from it.
struct LoadLayout {
    int32_t width;
    int32_t height;
    bool paletteForm;  // 1 to 256 colors; otherwise the byte-key form
#if XPMFILTER_X11_RULES
    bool widePalette;  // X11 rules: a palette of more than 256 colors, 32-bit rows
#endif
    uint32_t bytesPerPixel;  // 1 in the palette form; 2, 3 or 4
    uint32_t keyCount;       // color definitions to read
    int32_t charsPerKey;     // the values line's characters per pixel, or 2
    uint32_t rowBytes;       // width x bytes per pixel
};

// The color of each color index, palette form only. An index whose
// definition has only 's' pairs is never given a color; its palette entry is
// black.
struct ChannelArrays {
    uint8_t red[kMaxPaletteColors];
    uint8_t green[kMaxPaletteColors];
    uint8_t blue[kMaxPaletteColors];
#if XPMFILTER_X11_RULES
    uint8_t transparent[kMaxPaletteColors];  // 1 for None: the entry gets FLT_PALETTE_TRANSPARENT
#endif
};

inline bool IsBlank(int32_t c) {
    return c == ' ' || c == '\t';
}

// Palette entries (blue, green, red, 0) of the first `count` color indices,
// from the runtime heap; null when no memory was available.
uint8_t* BuildPaletteQuads(uint32_t count, const ChannelArrays* channels) {
    auto* quads = static_cast<uint8_t*>(RuntimeHeapAlloc(static_cast<size_t>(count) * 4u));
    if (quads == nullptr) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        quads[4 * i + 0] = channels->blue[i];
        quads[4 * i + 1] = channels->green[i];
        quads[4 * i + 2] = channels->red[i];
#if XPMFILTER_X11_RULES
        quads[4 * i + 3] = channels->transparent[i] ? FLT_PALETTE_TRANSPARENT : 0;
#else
        quads[4 * i + 3] = 0;
#endif
    }
    return quads;
}

// Releases entries from BuildPaletteQuads; null is ignored.
void FreePaletteQuads(uint8_t* quads) {
    RuntimeHeapFree(quads);
}

// Gives back everything held, in the fixed order, and returns `result`.
int32_t ReleaseLoad(int32_t result) {
    FreePaletteQuads(g_load.paletteQuads);
    g_load.paletteQuads = nullptr;
    if (g_load.definitions != nullptr) KernelMemFree(g_load.definitions);
    g_load.definitions = nullptr;
    if (g_load.rowBuffer != nullptr) KernelMemFree(g_load.rowBuffer);
    g_load.rowBuffer = nullptr;
    FastPathKeyTableFree(g_load.fastKeys);
    g_load.fastKeys = nullptr;
#if XPMFILTER_X11_RULES
    RuntimeHeapFree(g_load.wideColors);
    g_load.wideColors = nullptr;
    RuntimeHeapFree(g_load.wideKeys);
    g_load.wideKeys = nullptr;
#endif
    if (g_load.keyTableCreated) ColorKeyTableFree();
    g_load.keyTableCreated = false;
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

// The values line and the form it asks for. FLT_SUCCESS, FLT_ERR_HEADER
// when there is no values line, FLT_ERR_BPP for numbers that describe no
// image this driver can read, or FLT_ERR_NOMEM for a row whose size does not
// fit a 32-bit count.
#if XPMFILTER_X11_RULES
int32_t ReadValuesLine(FltFileHandle file, uint32_t fileSize, LoadLayout* layout) {
#else
int32_t ReadValuesLine(FltFileHandle file, LoadLayout* layout) {
#endif
    char values[kValuesTextMax + 1];
    if (!ScanValuesText(file, values)) return FLT_ERR_HEADER;

    int32_t width = 0;
    int32_t height = 0;
    uint32_t colorCount = 0;
    int32_t charsPerPixel = 0;
    // A number that does not fit its field is refused like the other bad ones.
    if (!ParseValuesLine(values, &width, &height, &colorCount, &charsPerPixel)) return FLT_ERR_BPP;
    if (colorCount == 0 || charsPerPixel < 1) return FLT_ERR_BPP;
    // Negative sizes describe no image: refused like the other bad numbers.
    if (width < 0 || height < 0) return FLT_ERR_BPP;

    // Palette form up to 256 colors, byte-key form above (the X11 rules
    // read more colors as a wide palette unless the values line is one the
    // module's save writes).
    const XpmPixelForm form = PixelFormForValues(colorCount, charsPerPixel);
    layout->width = width;
    layout->height = height;
    layout->paletteForm = form == kPaletteForm;
    layout->bytesPerPixel = BitsPerPixelForColors(colorCount) / 8;
    layout->keyCount = layout->paletteForm ? colorCount : kByteKeyCount;
    layout->charsPerKey = layout->paletteForm ? charsPerPixel : kByteKeyLength;
#if XPMFILTER_X11_RULES
    layout->widePalette = form == kWidePaletteForm;
    if (layout->widePalette) {
        if (colorCount > kMaxWidePaletteColors || colorCount > fileSize / kMinDefinitionBytes)
            return FLT_ERR_BPP;
        layout->bytesPerPixel = 4;
        layout->keyCount = colorCount;
        layout->charsPerKey = charsPerPixel;
    }
#endif
    // A palette-form key longer than 7 characters fits no key field: refused.
    if (layout->charsPerKey > kColorKeyMaxLength) return FLT_ERR_BPP;
    // The row buffer's size must fit the kernel's 32-bit count exactly; a
    // product that overflows is refused rather than allocated short.
    const uint64_t rowBytes =
        static_cast<uint64_t>(layout->bytesPerPixel) * static_cast<uint32_t>(width);
    if (rowBytes > 0xFFFFFFFFu) return FLT_ERR_NOMEM;
    layout->rowBytes = static_cast<uint32_t>(rowBytes);
    return FLT_SUCCESS;
}

// The host sizes its bitmap from what fltInfo reported for the file. A file
// that says otherwise now (it was replaced or rewritten in between) would
// hand the host rows of another size than its bitmap's: such a load is
// refused before any row or palette. One test, after the values line, of
// whatever size and depth the reading rules chose.
bool BitmapAgrees(const BitmapRecord* bitmap, const LoadLayout* layout) {
    return bitmap->width == layout->width && bitmap->height == layout->height &&
           bitmap->bitsPerPixel == layout->bytesPerPixel * 8;
}

// The color key table, the row buffer and the definition array, in this
// order; false when one of them could not be had.
bool AllocateLoad(const LoadLayout* layout) {
    if (!ColorKeyTableCreate()) return false;
    g_load.keyTableCreated = true;
    g_load.rowBuffer = static_cast<uint8_t*>(KernelMemAlloc(layout->rowBytes));
#if XPMFILTER_X11_RULES
    if (layout->widePalette) {
        // A wide palette keeps its colors in one block of 4 bytes an index
        // and builds each definition in one scratch record.
        g_load.definitions = static_cast<ColorKeyEntry*>(KernelMemAlloc(sizeof(ColorKeyEntry)));
        g_load.wideColors =
            static_cast<uint8_t*>(RuntimeHeapAlloc(4 * static_cast<size_t>(layout->keyCount)));
        uint64_t slots = 1;
        while (slots < 2 * static_cast<uint64_t>(layout->keyCount)) slots *= 2;
        g_load.wideKeys = static_cast<WideKeySlot*>(
            RuntimeHeapAlloc(static_cast<size_t>(slots) * sizeof(WideKeySlot)));
        if (g_load.wideKeys != nullptr)
            memset(g_load.wideKeys, 0, static_cast<size_t>(slots) * sizeof(WideKeySlot));
        g_load.wideKeyMask = static_cast<uint32_t>(slots - 1);
        return g_load.rowBuffer != nullptr && g_load.definitions != nullptr &&
               g_load.wideColors != nullptr && g_load.wideKeys != nullptr;
    }
#endif
    g_load.definitions =
        static_cast<ColorKeyEntry*>(KernelMemAlloc(layout->keyCount * sizeof(ColorKeyEntry)));
    return g_load.rowBuffer != nullptr && g_load.definitions != nullptr;
}

#if XPMFILTER_X11_RULES
// A key of `length` characters as the wide key table holds it.
inline uint64_t PackWideKey(const char* key, int32_t length) {
    uint64_t packed = 0;
    for (int32_t k = 0; k < length && key[k] != '\0'; ++k)
        packed |= static_cast<uint64_t>(static_cast<uint8_t>(key[k])) << (8 * k);
    return packed | (uint64_t{1} << 63);
}

// The slot of a packed key: its own, or the empty one where it would go.
inline WideKeySlot* FindWideKey(uint64_t packed) {
    uint32_t i = static_cast<uint32_t>((packed * 0x9E3779B97F4A7C15u) >> 32) & g_load.wideKeyMask;
    for (;;) {
        WideKeySlot* slot = &g_load.wideKeys[i];
        if (slot->key == packed || slot->key == 0) return slot;
        i = (i + 1) & g_load.wideKeyMask;
    }
}

// The X11 rules' color definition `index`: its key, then the rest of its
// string read as words. The key types c, m, g, g4 and s start a pair; the
// words after one, up to the next, are its value, so that names of several
// words are read whole. The first pair of each type counts; the color is
// that of c, else g, else g4, else m. None in any case, a definition with
// none of these pairs, and a value that is no color (an unknown name, a bad
// "#" form) are transparent, as GTK programs show them. The key is stored
// with its index: in the color key table, or in the wide key table.
int32_t ParseColorDefinitionX11(FltFileHandle file, const LoadLayout* layout, uint32_t index,
                                ChannelArrays* channels) {
    ColorKeyEntry* def = &g_load.definitions[layout->widePalette ? 0 : index];
    memset(def, 0, sizeof *def);
    if (SkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
    for (int32_t k = 0; k < layout->charsPerKey; ++k) {
        const int32_t c = ScannerGetChar(file);
        // A definition shorter than its key: the file is broken.
        if (c == kScanEnd || c == '"') return FLT_ERR_READ;
        def->key[k] = static_cast<char>(c);
    }
    def->key[layout->charsPerKey] = '\0';

    // The rest of the string, blanks and all; what does not fit is dropped.
    char text[kDefinitionTextMax + 1];
    int32_t length = 0;
    for (;;) {
        const int32_t c = ScannerGetChar(file);
        if (c == kScanEnd) return FLT_ERR_READ;
        if (c == '"') break;
        if (length < kDefinitionTextMax) text[length++] = static_cast<char>(c);
    }
    text[length] = '\0';

    // Pairs by key type, in order of preference: c, g, g4, m. The value of
    // each is its words joined by single spaces and ended by a zero byte,
    // written into `text` in place: a value never outgrows its words, and
    // at least the blank before the next key type is free for its zero byte.
    enum { kTypeC, kTypeG, kTypeG4, kTypeM, kTypeS, kTypeNone };
    const char* values[kTypeNone] = {nullptr, nullptr, nullptr, nullptr, nullptr};
    int current = kTypeNone;  // the pair the words go to; kTypeNone drops them
    char* out = text;
    for (char* p = text; *p != '\0';) {
        while (IsBlank(*p)) ++p;
        if (*p == '\0') break;
        char* word = p;
        while (*p != '\0' && !IsBlank(*p)) ++p;
        const size_t wordLength = static_cast<size_t>(p - word);
        int type = kTypeNone;
        if (wordLength == 1 && word[0] == 'c') type = kTypeC;
        if (wordLength == 1 && word[0] == 'g') type = kTypeG;
        if (wordLength == 2 && word[0] == 'g' && word[1] == '4') type = kTypeG4;
        if (wordLength == 1 && word[0] == 'm') type = kTypeM;
        if (wordLength == 1 && word[0] == 's') type = kTypeS;
        if (type != kTypeNone) {
            if (current != kTypeNone) *out++ = '\0';
            current = values[type] == nullptr ? type : kTypeNone;
            if (current != kTypeNone) values[current] = out;
            continue;
        }
        if (current == kTypeNone) continue;
        if (out != values[current]) *out++ = ' ';
        memmove(out, word, wordLength);
        out += wordLength;
    }
    if (current != kTypeNone) *out = '\0';

    const char* value = nullptr;
    for (int type = kTypeC; type <= kTypeM && value == nullptr; ++type) value = values[type];
    RgbColor rgb = kNoneColor;
    bool transparent = value == nullptr || X11IsNoneValue(value) || !X11ColorSpecToRgb(value, &rgb);
    if (transparent) rgb = kNoneColor;

    if (layout->widePalette) {
        uint8_t* quad = g_load.wideColors + 4 * static_cast<size_t>(index);
        quad[0] = rgb.blue;
        quad[1] = rgb.green;
        quad[2] = rgb.red;
        quad[3] = transparent ? 0 : 255;
        // A later definition of the same key wins, as in the color key table.
        const uint64_t packed = PackWideKey(def->key, layout->charsPerKey);
        WideKeySlot* slot = FindWideKey(packed);
        slot->key = packed;
        slot->index = index;
        return FLT_SUCCESS;
    }
    channels->red[index] = rgb.red;
    channels->green[index] = rgb.green;
    channels->blue[index] = rgb.blue;
    channels->transparent[index] = transparent ? 1 : 0;
    def->colorData[0] = static_cast<uint8_t>(index);
    if (!ColorKeyTableInsert(def)) return FLT_ERR_NOMEM;
    return FLT_SUCCESS;
}
#endif

// The color of a counted pair's value in the palette form.
RgbColor PairColor(const char* value) {
    if (strcmp(value, "None") == 0) return kNoneColor;
    RgbColor rgb;
    if (!ColorSpecToRgb(value, &rgb)) return kFallbackGray;
    return rgb;
}

// Color definition `index`: its key, then pairs of key type and color value
// up to the definition's closing quote or its first 'c' pair. Each counted
// (non-'s') pair stores the color at `index` of the channel arrays (palette
// form) and inserts the key with that index into the color key table.
// FLT_SUCCESS, FLT_ERR_READ when the input ends, or FLT_ERR_NOMEM when a key
// cannot be stored.
int32_t ParseColorDefinition(FltFileHandle file, const LoadLayout* layout, uint32_t index,
                             ChannelArrays* channels) {
    ColorKeyEntry* def = &g_load.definitions[index];
    memset(def, 0, sizeof *def);
    if (SkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
    for (int32_t k = 0; k < layout->charsPerKey; ++k)
        def->key[k] = static_cast<char>(ScannerGetChar(file));
    def->key[layout->charsPerKey] = '\0';

    int32_t c;
    do {
        c = ScannerGetChar(file);
    } while (IsBlank(c));
    if (c == kScanEnd) return FLT_ERR_READ;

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
        if (c == kScanEnd) return FLT_ERR_READ;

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
            if (layout->paletteForm) {
                const RgbColor rgb = PairColor(value);
                channels->red[index] = rgb.red;
                channels->green[index] = rgb.green;
                channels->blue[index] = rgb.blue;
            }
            def->colorData[0] = static_cast<uint8_t>(index);
            // A key that cannot be stored would make its pixels look
            // undefined later; report the lack of memory at once instead.
            if (!ColorKeyTableInsert(def)) return FLT_ERR_NOMEM;
            if (keyType[0] == 'c') {
                // The rest of the definition is ignored. The current
                // character is tested first: after a value it is usually the
                // closing quote already, and taking the next one would
                // swallow the next definition's opening quote.
                while (c != '"' && c != kScanEnd) c = ScannerGetChar(file);
                return FLT_SUCCESS;
            }
        }
        if (c == '"') return FLT_SUCCESS;
    }
}

// The color section: keyCount definitions, one per color index.
int32_t ParseColorSection(FltFileHandle file, const LoadLayout* layout, ChannelArrays* channels) {
    for (uint32_t i = 0; i < layout->keyCount; ++i) {
#if XPMFILTER_X11_RULES
        // The module's own byte-key files are read by the module's rules.
        const int32_t result = layout->paletteForm || layout->widePalette
                                   ? ParseColorDefinitionX11(file, layout, i, channels)
                                   : ParseColorDefinition(file, layout, i, channels);
#else
        const int32_t result = ParseColorDefinition(file, layout, i, channels);
#endif
        if (result != FLT_SUCCESS) return result;
    }
    return FLT_SUCCESS;
}

// Palette form: the bitmap gets a palette object made from the channel
// arrays. Byte-key form: no palette (the field is set to 0). False when the
// palette entries could not be had.
bool GiveBitmapPalette(BitmapRecord* bitmap, const LoadLayout* layout,
                       const ChannelArrays* channels) {
    if (!layout->paletteForm) {  // byte keys and wide palettes: no palette
        bitmap->palette = 0;
        return true;
    }
    g_load.paletteQuads = BuildPaletteQuads(layout->keyCount, channels);
    if (g_load.paletteQuads == nullptr) return false;
    bitmap->palette = KernelCreatePalette(g_load.paletteQuads, layout->keyCount);
    return true;
}

// Per-character row decoder, palette form: `width` keys of `charsPerKey`
// characters, each looked up in the color key table. False at the end of
// input or an undefined key.
bool DecodeRowPerCharacter(FltFileHandle file, int32_t charsPerKey, int32_t width, uint8_t* out) {
    for (int32_t x = 0; x < width; ++x)
        if (!DecodePixelKey(file, charsPerKey, out++)) return false;
    return true;
}

// Byte-key row decoder, per character: each pixel's `bytesPerPixel` keys of
// two characters are all read before they are looked up, one row byte per
// key. False at the end of input or an undefined key.
bool DecodeRowByteKeys(FltFileHandle file, uint32_t bytesPerPixel, int32_t width, uint8_t* out) {
    char keys[kMaxBytesPerPixel][kByteKeyLength + 1];
    for (int32_t x = 0; x < width; ++x) {
        for (uint32_t b = 0; b < bytesPerPixel; ++b) {
            for (int32_t k = 0; k < kByteKeyLength; ++k) {
                const int32_t c = ScannerGetChar(file);
                if (c == kScanEnd) return false;
                keys[b][k] = static_cast<char>(c);
            }
            keys[b][kByteKeyLength] = '\0';
        }
        for (uint32_t b = 0; b < bytesPerPixel; ++b) {
            const ColorKeyEntry* entry = ColorKeyTableLookup(keys[b]);
            if (entry == nullptr) return false;
            *out++ = entry->colorData[0];
        }
    }
    return true;
}

#if XPMFILTER_X11_RULES
// Wide palette row decoder: `width` keys, each looked up in the wide key
// table, written as the blue, green, red and alpha of its color. A key the
// color section did not define takes the first color. False at the end of
// input or the row's closing quote (a row shorter than the width).
bool DecodeRowWidePalette(FltFileHandle file, int32_t charsPerKey, int32_t width, uint8_t* out) {
    const uint8_t* const colors = g_load.wideColors;
    char key[kColorKeyMaxLength + 1];
    for (int32_t x = 0; x < width; ++x) {
        for (int32_t k = 0; k < charsPerKey; ++k) {
            const int32_t c = ScannerGetChar(file);
            if (c == kScanEnd || c == '"') return false;
            key[k] = static_cast<char>(c);
        }
        const WideKeySlot* slot = FindWideKey(PackWideKey(key, charsPerKey));
        const uint32_t index = slot->key != 0 ? slot->index : 0;
        memcpy(out, colors + 4 * static_cast<size_t>(index), 4);
        out += 4;
    }
    return true;
}
#endif

// One row by the decoder of its form. False at the end of input or an
// undefined key.
bool DecodeRow(FltFileHandle file, const uint16_t* fastKeys, const LoadLayout* layout,
               uint8_t* row) {
#if XPMFILTER_X11_RULES
    if (layout->widePalette)
        return DecodeRowWidePalette(file, layout->charsPerKey, layout->width, row);
#endif
    if (fastKeys != nullptr)
        return DecodeRowFastPath(file, fastKeys, layout->charsPerKey, layout->rowBytes, row);
    if (layout->paletteForm)
        return DecodeRowPerCharacter(file, layout->charsPerKey, layout->width, row);
    return DecodeRowByteKeys(file, layout->bytesPerPixel, layout->width, row);
}

// The flags storeRow gets with row `y` of `height`.
inline uint32_t RowFlags(int32_t y, int32_t height) {
    uint32_t flags = FLT_ROW_BASE;
    if (y == 0) flags |= FLT_ROW_FIRST;
    if (y == height - 1) flags |= FLT_ROW_LAST;
    return flags;
}

// The pixel section: each row decoded into the row buffer and handed to
// storeRow. Indices are 32-bit: sizes above 32767 do not wrap. FLT_SUCCESS,
// FLT_ERR_READ, or storeRow's result when it is not 1.
int32_t ReadPixelSection(FltFileHandle file, const LoadRequest* request, const LoadLayout* layout) {
    const uint16_t* const fastKeys = g_load.fastKeys;
    uint8_t* const row = g_load.rowBuffer;
    for (int32_t y = 0; y < layout->height; ++y) {
        if (SkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
        if (!DecodeRow(file, fastKeys, layout, row)) return FLT_ERR_READ;
#if XPMFILTER_X11_RULES
        // Past the row's closing quote: rows may stand with or without a
        // comma between them.
        SkipToQuote(file);
#else
        // Past the row's closing quote and the comma after it.
        int32_t c;
        do {
            c = ScannerGetChar(file);
        } while (c != ',' && c != kScanEnd);
#endif

        const int32_t stored =
            request->storeRow(request->storeRowContext, request->bitmap, row,
                              RowFlags(y, layout->height), y, 1, request->storeRowData);
        if (stored != 1) return stored;
    }
    return FLT_SUCCESS;
}

}  // namespace

void LoadXpmAbandon() {
    bool held = g_load.file != 0 || g_load.keyTableCreated || g_load.rowBuffer != nullptr ||
                g_load.definitions != nullptr || g_load.paletteQuads != nullptr ||
                g_load.fastKeys != nullptr;
#if XPMFILTER_X11_RULES
    held = held || g_load.wideColors != nullptr || g_load.wideKeys != nullptr;
#endif
    if (held) ReleaseLoad(FLT_ERR_FORMAT);
}

int32_t LoadXpmFile(LoadRequest* request) {
    g_load = LoadState XPM_LOAD_STATE_EMPTY;

    const FltFileHandle file =
        BufferedFileOpen(request->fileName, KERNEL_OPEN_READ, KERNEL_MODE_READ);
    if (file == 0) return FLT_ERR_OPEN;
    g_load.file = file;
#if XPMFILTER_X11_RULES
    // The file's size bounds the number of color definitions it can hold.
    const int32_t end = BufferedFileSeek(file, 0, KERNEL_SEEK_END);
    const uint32_t fileSize = end > 0 ? static_cast<uint32_t>(end) : 0;
#else
    BufferedFileSeek(file, 0, KERNEL_SEEK_END);
#endif
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);
    ScannerReset();

    LoadLayout layout;
#if XPMFILTER_X11_RULES
    int32_t result = ReadValuesLine(file, fileSize, &layout);
#else
    int32_t result = ReadValuesLine(file, &layout);
#endif
    if (result != FLT_SUCCESS) return ReleaseLoad(result);
    if (!BitmapAgrees(request->bitmap, &layout)) return ReleaseLoad(FLT_ERR_FORMAT);
#if XPMFILTER_X11_RULES
    // Undefined keys take the first color in a palette, as GTK programs
    // show them; the module's own byte-key files keep failing on them.
    g_undefinedKeyIsFirstColor = layout.paletteForm || layout.widePalette;
#endif
    if (!AllocateLoad(&layout)) return ReleaseLoad(FLT_ERR_NOMEM);

    ChannelArrays channels = {};
    result = ParseColorSection(file, &layout, &channels);
    if (result != FLT_SUCCESS) return ReleaseLoad(result);

#if XPMFILTER_X11_RULES
    const bool fastPathFits = !layout.widePalette;  // a wide palette's indices do not fit it
#else
    const bool fastPathFits = true;
#endif
    // The fast path only makes the load faster: without its table the keys
    // take the per-character path and the load gives the same result.
    if (fastPathFits) g_load.fastKeys = FastPathKeyTableCreate(layout.charsPerKey);

    if (!GiveBitmapPalette(request->bitmap, &layout, &channels)) return ReleaseLoad(FLT_ERR_NOMEM);
    return ReleaseLoad(ReadPixelSection(file, request, &layout));
}
