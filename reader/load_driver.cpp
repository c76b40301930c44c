#include "load_driver.h"

#include <string.h>

#include "color_key_table.h"
#include "color_spec.h"
#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "filter/keyed_hash.h"
#include "filter/rules.h"
#include "filter/runtime_heap.h"
#include "header_check.h"
#include "load_fast_path.h"
#include "pixel_key.h"
#include "scanner.h"
#if XPMFILTER_X11_RULES
#include "x11_palette_keys.h"
#endif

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
// The longest value of a pair that is kept: longer ones are names no table
// holds, and such a pair's color is no color.
constexpr int kPairValueMax = 255;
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
};

LoadState g_load = {};

// The image as the values line describes it, and the form chosen from it.
struct LoadLayout {
    int32_t width;
    int32_t height;
    bool paletteForm;        // 1 to 256 colors; otherwise the byte-key form
    bool widePalette;        // X11 rules: a palette of more than 256 colors, 32-bit rows
    bool x11Keys;            // X11 rules: keys in the X11 key table (wide palettes, keys over 7)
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
    X11PaletteKeysFree();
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
// when there is no values line, or what CheckLoadableValues finds.
int32_t ReadValuesLine(FltFileHandle file, uint32_t fileSize, LoadLayout* layout) {
    char values[kValuesTextMax + 1];
    if (!ScanValuesText(file, values)) return FLT_ERR_HEADER;

    int32_t width = 0;
    int32_t height = 0;
    uint32_t colorCount = 0;
    int32_t charsPerPixel = 0;
    // A number that does not fit its field is refused like the other bad ones.
    if (!ParseValuesLine(values, &width, &height, &colorCount, &charsPerPixel)) return FLT_ERR_BPP;
    const int32_t checked = CheckLoadableValues(width, height, colorCount, charsPerPixel, fileSize);
    if (checked != FLT_SUCCESS) return checked;

    // Palette form up to 256 colors, byte-key form above (the X11 rules
    // read more colors as a wide palette unless the values line is one the
    // module's save writes).
    const XpmPixelForm form = PixelFormForValues(colorCount, charsPerPixel);
    layout->width = width;
    layout->height = height;
    layout->paletteForm = form == kPaletteForm;
    layout->widePalette = form == kWidePaletteForm;
    layout->bytesPerPixel = layout->widePalette ? 4 : BitsPerPixelForColors(colorCount) / 8;
    layout->keyCount = layout->paletteForm || layout->widePalette ? colorCount : kByteKeyCount;
    layout->charsPerKey =
        layout->paletteForm || layout->widePalette ? charsPerPixel : kByteKeyLength;
    layout->x11Keys = layout->widePalette || layout->charsPerKey > kColorKeyMaxLength;
    layout->rowBytes = layout->bytesPerPixel * static_cast<uint32_t>(width);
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
// order (and the X11 key table where the keys need it); false when one of
// them could not be had. Nothing here grows with the number of colors
// beyond the 256 of a palette: a wide palette's tables grow as its
// definitions are read.
bool AllocateLoad(const LoadLayout* layout) {
    if (!ColorKeyTableCreate()) return false;
    g_load.keyTableCreated = true;
    g_load.rowBuffer = static_cast<uint8_t*>(KernelMemAlloc(layout->rowBytes));
    // A wide palette builds each definition in one scratch record.
    const uint32_t records = layout->widePalette ? 1 : layout->keyCount;
    g_load.definitions =
        static_cast<ColorKeyEntry*>(KernelMemAlloc(records * sizeof(ColorKeyEntry)));
    if (g_load.rowBuffer == nullptr || g_load.definitions == nullptr) return false;
#if XPMFILTER_X11_RULES
    if (layout->x11Keys &&
        !X11PaletteKeysCreate(layout->charsPerKey, layout->widePalette, layout->keyCount))
        return false;
#endif
    return true;
}

#if XPMFILTER_X11_RULES
// The pairs of a definition as the X11 rules read them, word by word. The
// key types c, m, g, g4 and s start a pair, unless they stand right after
// a key type: the first word after one is always its value (so "s c c red"
// is the symbol "c" and the color "red"). The words of a value, up to the
// next key type, are joined by single spaces, so that names of several
// words are read whole, and blanks between them cost nothing however many
// there are. The first pair of each type counts.
enum PairType { kTypeC, kTypeG, kTypeG4, kTypeM, kTypeS, kTypeNone };

struct DefinitionWords {
    char values[kTypeS][kPairValueMax + 1];
    int32_t valueLength[kTypeS];  // -1 while the pair is absent; kPairValueMax + 1 when too long
    int current;                  // the pair the words go to; kTypeNone drops them
    bool lastWasKeyType;
    char word[kPairValueMax + 2];
    int32_t wordLength;  // capped at kPairValueMax + 1
    bool ended;          // a zero byte ended the text: the rest is not read
};

PairType KeyTypeOf(const char* word, int32_t length) {
    if (length == 1 && word[0] == 'c') return kTypeC;
    if (length == 1 && word[0] == 'g') return kTypeG;
    if (length == 2 && word[0] == 'g' && word[1] == '4') return kTypeG4;
    if (length == 1 && word[0] == 'm') return kTypeM;
    if (length == 1 && word[0] == 's') return kTypeS;
    return kTypeNone;
}

// One word of the definition: a key type opens its pair, anything else is
// a word of the open pair's value.
inline void TakeWord(DefinitionWords* d, const char* word, int32_t length) {
    const PairType type = d->lastWasKeyType ? kTypeNone : KeyTypeOf(word, length);
    if (type != kTypeNone) {
        // A type met again keeps its first value; an s value is not kept.
        d->current = type != kTypeS && d->valueLength[type] < 0 ? type : kTypeNone;
        if (d->current != kTypeNone) d->valueLength[d->current] = 0;
        d->lastWasKeyType = true;
        return;
    }
    d->lastWasKeyType = false;
    if (d->current == kTypeNone) return;
    char* const value = d->values[d->current];
    int32_t& used = d->valueLength[d->current];
    const int32_t need = (used != 0 ? 1 : 0) + length;
    if (used > kPairValueMax || used + need > kPairValueMax) {
        used = kPairValueMax + 1;  // no color has so long a name
        return;
    }
    if (used != 0) value[used++] = ' ';
    memcpy(value + used, word, static_cast<size_t>(length));
    used += length;
}

// Ends the word begun in d->word, if there is one.
inline void EndWord(DefinitionWords* d) {
    if (d->wordLength == 0) return;
    TakeWord(d, d->word, d->wordLength);
    d->wordLength = 0;
}

// Bytes of the definition's text: words that lie whole among them are taken
// where they are; one that reaches the end of `bytes` is kept in d->word
// until the bytes after it come.
void TakeDefinitionBytes(DefinitionWords* d, const uint8_t* bytes, uint32_t count) {
    uint32_t i = 0;
    while (i < count && !d->ended) {
        const uint8_t byte = bytes[i];
        if (IsBlank(byte) || byte == 0) {
            EndWord(d);
            d->ended = byte == 0;  // the C string ends here
            ++i;
            continue;
        }
        uint32_t end = i;
        while (end < count && !IsBlank(bytes[end]) && bytes[end] != 0) ++end;
        const auto* word = reinterpret_cast<const char*>(bytes + i);
        const int32_t length = static_cast<int32_t>(end - i);
        if (end < count && d->wordLength == 0) {
            TakeWord(d, word, length > kPairValueMax ? kPairValueMax + 1 : length);
        } else {
            const int32_t room = kPairValueMax + 1 - d->wordLength;
            const int32_t kept = length < room ? length : room;
            memcpy(d->word + d->wordLength, word, static_cast<size_t>(kept));
            d->wordLength += kept;
            if (end < count) EndWord(d);
        }
        i = end;
    }
}

// The definition's text when it is blanks, "c", blanks, one word and
// blanks, and the word no longer than a value is kept: the word is taken as
// the c pair's value. False, with nothing taken, for any other text.
bool TakeSingleColorPair(DefinitionWords* d, const uint8_t* text, uint32_t count) {
    uint32_t i = 0;
    while (i < count && IsBlank(text[i])) ++i;
    if (i == 0 || i + 1 >= count || text[i] != 'c' || !IsBlank(text[i + 1])) return false;
    i += 2;
    while (i < count && IsBlank(text[i])) ++i;
    const uint32_t start = i;
    while (i < count && !IsBlank(text[i]) && text[i] != 0) ++i;
    const uint32_t length = i - start;
    while (i < count && IsBlank(text[i])) ++i;
    if (i != count || length == 0 || length > kPairValueMax) return false;
    memcpy(d->values[kTypeC], text + start, length);
    d->valueLength[kTypeC] = static_cast<int32_t>(length);
    return true;
}

// The X11 rules' color definition `index`: its key, then the rest of its
// string read as pairs (DefinitionWords). The color is that of c, else g,
// else g4, else m. None in any case, a definition with none of these
// pairs, and a value that is no color (an unknown name, a bad "#" form)
// are transparent, as GTK programs show them. The key is stored with its
// index: in the color key table, or in the X11 key table.
int32_t ParseColorDefinitionX11(FltFileHandle file, const LoadLayout* layout, uint32_t index,
                                ChannelArrays* channels) {
    char key[kX11MaxKeyLength + 1];
    if (SkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
    for (int32_t k = 0; k < layout->charsPerKey; ++k) {
        const int32_t c = ScannerGetChar(file);
        // A definition shorter than its key: the file is broken.
        if (c == kScanEnd || c == '"') return FLT_ERR_READ;
        key[k] = static_cast<char>(c);
    }
    key[layout->charsPerKey] = '\0';

    // The rest of the string. What the read buffer holds of it up to a '"'
    // or 0xFF is taken at once, as the rows' fast path takes it; the byte
    // after that, one by one.
    DefinitionWords words;
    for (int32_t& length : words.valueLength) length = -1;
    words.current = kTypeNone;
    words.lastWasKeyType = false;
    words.wordLength = 0;
    words.ended = false;
    for (bool first = true;; first = false) {
        const uint8_t* bytes = nullptr;
        const uint32_t span = ScannerStringSpan(&bytes);
        const void* quote = span != 0 ? memchr(bytes, '"', span) : nullptr;
        uint32_t plain = quote != nullptr
                             ? static_cast<uint32_t>(static_cast<const uint8_t*>(quote) - bytes)
                             : span;
        const void* mark = plain != 0 ? memchr(bytes, 0xFF, plain) : nullptr;
        if (mark != nullptr)
            plain = static_cast<uint32_t>(static_cast<const uint8_t*>(mark) - bytes);
        // Most definitions are one c pair, whole in the buffer: read so at
        // once.
        if (first && quote != nullptr && mark == nullptr &&
            TakeSingleColorPair(&words, bytes, plain)) {
            ScannerTakeSpan(plain);
            ScannerGetChar(file);  // the closing quote
            break;
        }
        TakeDefinitionBytes(&words, bytes, plain);
        ScannerTakeSpan(plain);
        const int32_t c = ScannerGetChar(file);
        if (c == kScanEnd) return FLT_ERR_READ;
        if (c == '"') break;
        const uint8_t byte = static_cast<uint8_t>(c);
        TakeDefinitionBytes(&words, &byte, 1);
    }
    EndWord(&words);

    const char* value = nullptr;
    for (int type = kTypeC; type <= kTypeM && value == nullptr; ++type) {
        const int32_t length = words.valueLength[type];
        if (length < 0) continue;
        if (length > kPairValueMax) {
            value = "";  // too long for a color: none
            continue;
        }
        words.values[type][length] = '\0';
        value = words.values[type];
    }
    RgbColor rgb = kNoneColor;
    const bool transparent =
        value == nullptr || X11IsNoneValue(value) || !X11ColorSpecToRgb(value, &rgb);
    if (transparent) rgb = kNoneColor;

    if (layout->x11Keys) {
        const uint8_t quad[4] = {rgb.blue, rgb.green, rgb.red,
                                 static_cast<uint8_t>(transparent ? 0 : 255)};
        if (!X11PaletteKeysDefine(key, index, quad)) return FLT_ERR_NOMEM;
        if (layout->widePalette) return FLT_SUCCESS;
    }
    channels->red[index] = rgb.red;
    channels->green[index] = rgb.green;
    channels->blue[index] = rgb.blue;
    channels->transparent[index] = transparent ? 1 : 0;
    if (layout->x11Keys) return FLT_SUCCESS;
    ColorKeyEntry* def = &g_load.definitions[index];
    memset(def, 0, sizeof *def);
    memcpy(def->key, key, static_cast<size_t>(layout->charsPerKey) + 1);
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

// One row by the decoder of its form. False at the end of input or an
// undefined key.
bool DecodeRow(FltFileHandle file, const uint16_t* fastKeys, const LoadLayout* layout,
               uint8_t* row) {
#if XPMFILTER_X11_RULES
    if (layout->x11Keys) return X11PaletteKeysDecodeRow(file, layout->width, row);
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
        // comma between them. A row is the content of one string: one that
        // does not close (a quote missing before it turned the text between
        // strings into rows) refuses the file.
        if (SkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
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
    held = held || X11PaletteKeysHeld();
#endif
    if (held) ReleaseLoad(FLT_ERR_FORMAT);
}

int32_t LoadXpmFile(LoadRequest* request) {
    g_load = LoadState{};
    // The keyed hash of this load's tables: a seed the file cannot see.
    KeyedHashNewSeed();

    const FltFileHandle file =
        BufferedFileOpen(request->fileName, KERNEL_OPEN_READ, KERNEL_MODE_READ);
    if (file == 0) return FLT_ERR_OPEN;
    g_load.file = file;
    // The file's size bounds the number of color definitions it can hold.
    const int32_t end = BufferedFileSeek(file, 0, KERNEL_SEEK_END);
    const uint32_t fileSize = end > 0 ? static_cast<uint32_t>(end) : 0;
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);
    ScannerReset();

    LoadLayout layout;
    int32_t result = ReadValuesLine(file, fileSize, &layout);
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

    // Keys of the X11 key table do not take the fast path.
    const bool fastPathFits = !layout.x11Keys;
    // The fast path only makes the load faster: without its table the keys
    // take the per-character path and the load gives the same result.
    if (fastPathFits) {
        const uint64_t pixels =
            static_cast<uint64_t>(layout.width) * static_cast<uint64_t>(layout.height);
        g_load.fastKeys = FastPathKeyTableCreate(layout.charsPerKey, pixels);
    }

    if (!GiveBitmapPalette(request->bitmap, &layout, &channels)) return ReleaseLoad(FLT_ERR_NOMEM);
    return ReleaseLoad(ReadPixelSection(file, request, &layout));
}
