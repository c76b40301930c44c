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
#include "x11_definitions.h"
#include "x11_palette_keys.h"

bool g_undefinedKeyIsFirstColor = false;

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
    uint8_t transparent[kMaxPaletteColors];  // X11 rules: 1 for None, whose entry is marked
};

inline bool IsBlank(int32_t c) {
    return c == ' ' || c == '\t';
}

// Palette entries (blue, green, red, and 0 or the X11 rules' mark) of the first `count` color
// indices, from the runtime heap; null when no memory was available.
uint8_t* BuildPaletteQuads(uint32_t count, const ChannelArrays* channels) {
    auto* quads = static_cast<uint8_t*>(RuntimeHeapAlloc(static_cast<size_t>(count) * 4u));
    if (quads == nullptr) return nullptr;
    for (uint32_t i = 0; i < count; ++i) {
        quads[4 * i + 0] = channels->blue[i];
        quads[4 * i + 1] = channels->green[i];
        quads[4 * i + 2] = channels->red[i];
        quads[4 * i + 3] = kX11Rules && channels->transparent[i] ? FLT_PALETTE_TRANSPARENT : 0;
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
    if constexpr (kX11Rules) X11PaletteKeysFree();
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
    layout->x11Keys =
        kX11Rules && (layout->widePalette || layout->charsPerKey > kColorKeyMaxLength);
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
    // Keys of the X11 key table need no definition records; one is had all
    // the same, as every load holds the array.
    const uint32_t records = layout->x11Keys ? 1 : layout->keyCount;
    g_load.definitions =
        static_cast<ColorKeyEntry*>(KernelMemAlloc(records * sizeof(ColorKeyEntry)));
    if (g_load.rowBuffer == nullptr || g_load.definitions == nullptr) return false;
    if constexpr (kX11Rules) {
        if (layout->x11Keys &&
            !X11PaletteKeysCreate(layout->charsPerKey, layout->widePalette, layout->keyCount))
            return false;
    }
    return true;
}

// The X11 rules' color definition `index`, read by X11ReadColorDefinition
// (x11_definitions.cpp). In the X11 key table (wide palettes, keys over 7
// characters) its key is stored with its index, and a wide palette's color
// with them; a palette's color goes to the channel arrays, with the mark of
// None, and its key, unless the X11 key table holds it, to the color key
// table.
int32_t ParseColorDefinitionX11(FltFileHandle file, const LoadLayout* layout, uint32_t index,
                                ChannelArrays* channels) {
    char key[kX11MaxKeyLength + 1];
    RgbColor rgb = kNoneColor;
    bool transparent = true;
    if constexpr (kX11Rules) {
        const int32_t read =
            X11ReadColorDefinition(file, layout->charsPerKey, key, &rgb, &transparent);
        if (read != FLT_SUCCESS) return read;
        if (layout->x11Keys) {
            const uint8_t quad[4] = {rgb.blue, rgb.green, rgb.red,
                                     static_cast<uint8_t>(transparent ? 0 : 255)};
            if (!X11PaletteKeysDefine(key, index, quad)) return FLT_ERR_NOMEM;
            if (layout->widePalette) return FLT_SUCCESS;
        }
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
    if (ScannerSkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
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

// The color section: keyCount definitions, one per color index. The X11
// rules read palettes their own way; the module's own byte-key files are
// read by the module's rules.
int32_t ParseColorSection(FltFileHandle file, const LoadLayout* layout, ChannelArrays* channels) {
    const bool x11Definitions = kX11Rules && (layout->paletteForm || layout->widePalette);
    for (uint32_t i = 0; i < layout->keyCount; ++i) {
        const int32_t result = x11Definitions ? ParseColorDefinitionX11(file, layout, i, channels)
                                              : ParseColorDefinition(file, layout, i, channels);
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
    if constexpr (kX11Rules) {
        if (layout->x11Keys) return X11PaletteKeysDecodeRow(file, layout->width, row);
    }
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
        if (ScannerSkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
        if (!DecodeRow(file, fastKeys, layout, row)) return FLT_ERR_READ;
        if constexpr (kX11Rules) {
            // Past the row's closing quote: rows may stand with or without a
            // comma between them. A row is the content of one string: one
            // that does not close (a quote missing before it turned the text
            // between strings into rows) refuses the file.
            if (ScannerSkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
        } else {
            // Past the row's closing quote and the comma after it.
            int32_t c;
            do {
                c = ScannerGetChar(file);
            } while (c != ',' && c != kScanEnd);
        }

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
    if constexpr (kX11Rules) held = held || X11PaletteKeysHeld();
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
    // X11 rules: undefined keys take the first color in a palette, as GTK
    // programs show them; the module's own byte-key files keep failing on
    // them.
    g_undefinedKeyIsFirstColor = kX11Rules && (layout.paletteForm || layout.widePalette);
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
