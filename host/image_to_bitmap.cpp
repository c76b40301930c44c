// Images saved as XPM through the module: the choice of form and palette,
// and the rows handed to the module's fetchRow one at a time.
#include "image_to_bitmap.h"

#include <string.h>

#include <memory>
#include <new>

namespace {

constexpr uint32_t kMaxPaletteColors = 256;
constexpr uint32_t kNoneColor =
    (uint32_t{kNoneRed} << 16) | (uint32_t{kNoneGreen} << 8) | kNoneBlue;
// Under the X11 rules, the color of transparent pixels: not a 0xRRGGBB
// value, so that no color is taken for it; its palette entry is marked.
constexpr uint32_t kMarkedTransparent = 0x01000000u;

// Alpha below this is transparent: a pixel more than half transparent.
constexpr uint8_t kOpaqueFrom = 128;
bool IsClear(uint8_t alpha) {
    return alpha < kOpaqueFrom;
}

// The 0xRRGGBB color a pixel is saved as in the palette form: its color, or
// `clear` (kNoneColor, or kMarkedTransparent under the X11 rules) when it is
// more than half transparent.
struct ColorOf {
    PixelLayout layout;
    const uint32_t* indexColors;  // kIndex8: the color of each index (256 entries)
    uint32_t clear;

    uint32_t operator()(const uint8_t* p) const {
        auto rgb = [](uint32_t r, uint32_t g, uint32_t b) { return (r << 16) | (g << 8) | b; };
        switch (layout) {
            case PixelLayout::kIndex8:
                return indexColors[p[0]];
            case PixelLayout::kBgr555: {
                const uint32_t v = p[0] | (p[1] << 8);
                return rgb(HostExpand5((v >> 10) & 31), HostExpand5((v >> 5) & 31),
                           HostExpand5(v & 31));
            }
            case PixelLayout::kBgr24:
            case PixelLayout::kBgrx32:
                return rgb(p[2], p[1], p[0]);
            case PixelLayout::kBgra32:
                return IsClear(p[3]) ? clear : rgb(p[2], p[1], p[0]);
            case PixelLayout::kRgb24:
                return rgb(p[0], p[1], p[2]);
            case PixelLayout::kRgba32:
                return IsClear(p[3]) ? clear : rgb(p[0], p[1], p[2]);
        }
        return 0;
    }
};

// Up to 257 distinct colors, each with its index in order of first
// appearance: an open-addressing table far larger than it ever fills.
class ColorTable {
  public:
    ColorTable() { memset(keys_, 0, sizeof keys_); }
    uint32_t size() const { return count_; }
    uint32_t color(uint32_t index) const { return colors_[index]; }

    // The index of `color`, added when new; returns kMaxPaletteColors (and
    // adds nothing) once the table already holds that many colors.
    uint32_t Find(uint32_t color) {
        if (color == lastColor_ && count_ != 0) return lastIndex_;
        const uint32_t slot = SlotOf(color);
        if (keys_[slot] == 0) {
            if (count_ == kMaxPaletteColors) return kMaxPaletteColors;
            keys_[slot] = color + 1;
            indices_[slot] = count_;
            colors_[count_++] = color;
        }
        lastColor_ = color;
        lastIndex_ = indices_[slot];
        return lastIndex_;
    }

    // The index of `color`, or kMaxPaletteColors when the table lacks it.
    uint32_t Lookup(uint32_t color) {
        if (color == lastColor_ && count_ != 0) return lastIndex_;
        const uint32_t slot = SlotOf(color);
        if (keys_[slot] == 0) return kMaxPaletteColors;
        lastColor_ = color;
        lastIndex_ = indices_[slot];
        return lastIndex_;
    }

  private:
    static constexpr uint32_t kBits = 10, kSlots = 1u << kBits;

    // The slot that holds `color` (keys_ says color + 1 there), or the empty
    // one where it would go: a multiplicative hash, then the next slots.
    // The table holds at most 257 of its 1024 slots, so a search ends within
    // 257 steps whatever the colors.
    uint32_t SlotOf(uint32_t color) const {
        uint32_t slot = (color * 2654435761u) >> (32 - kBits);
        const uint32_t key = color + 1;  // 0 marks an empty slot
        while (keys_[slot] != 0 && keys_[slot] != key) slot = (slot + 1) & (kSlots - 1);
        return slot;
    }
    uint32_t keys_[kSlots];
    uint32_t indices_[kSlots];
    uint32_t colors_[kMaxPaletteColors];
    uint32_t count_ = 0;
    uint32_t lastColor_ = 0, lastIndex_ = 0;
};

enum class RowMap {
    kCopy,        // the row as it is read
    kSwapRb,      // red and blue exchanged (RGB layouts into the bitmap's BGR order)
    kDropFourth,  // blue, green, red of 4-byte pixels whose fourth byte is not alpha
    kRemap,       // each index through `remap`
    kLookColor,   // each pixel's color looked up in the color table
};

// One save in progress: the source of the rows and how each becomes a row
// of the host bitmap.
struct SaveState {
    RowReader* rows;
    PixelLayout layout;
    uint32_t pixelBytes;
    int32_t width;
    RowMap map;
    ColorOf colorOf;
    ColorTable* table;
    uint8_t remap[256];
    std::vector<uint8_t> scratch;
    int32_t nextRow = 0;
    std::string error;
};

// True when `bytes` can be the size of one block in this process.
bool FitsSize(uint64_t bytes) {
    return bytes <= SIZE_MAX;
}

// fetchRow's source: reads the next row and converts it into the bitmap's
// depth. Rows can only come in order, which is the order the save asks; a
// save that asks for row 0 again (the X11 rules read a deep image twice)
// starts the rows again at the top.
int32_t FetchFromReader(void* data, HostBitmap* bitmap, uint8_t* row, int32_t rowIndex) {
    auto* s = static_cast<SaveState*>(data);
    if (rowIndex == 0 && s->nextRow != 0) {
        if (!s->rows->Rewind(&s->error)) return 0;
        s->nextRow = 0;
    }
    if (rowIndex != s->nextRow) {
        s->error = "the module asked for row " + std::to_string(rowIndex) + " out of order";
        return 0;
    }
    const size_t w = static_cast<size_t>(s->width);
    uint8_t* in = row;
    if (s->map != RowMap::kCopy) {
        if (s->scratch.empty()) {
            try {
                s->scratch.resize(w * s->pixelBytes + 1);
            } catch (const std::bad_alloc&) {
                s->error = "not enough memory for one row";
                return 0;
            }
        }
        in = s->scratch.data();
    }
    if (!s->rows->ReadRow(in, &s->error)) return 0;
    switch (s->map) {
        case RowMap::kCopy:
            break;
        case RowMap::kSwapRb:
            for (size_t x = 0; x < w; ++x) {
                const uint8_t* p = in + x * s->pixelBytes;
                uint8_t* o = row + x * s->pixelBytes;
                o[0] = p[2];
                o[1] = p[1];
                o[2] = p[0];
                if (s->pixelBytes == 4) o[3] = p[3];
            }
            break;
        case RowMap::kDropFourth:
            for (size_t x = 0; x < w; ++x) memcpy(row + 3 * x, in + 4 * x, 3);
            break;
        case RowMap::kRemap:
            for (size_t x = 0; x < w; ++x) row[x] = s->remap[in[x]];
            break;
        case RowMap::kLookColor:
            for (size_t x = 0; x < w; ++x) {
                const uint32_t index = s->table->Lookup(s->colorOf(in + x * s->pixelBytes));
                if (index >= kMaxPaletteColors) {
                    s->error = "the image changed between its two readings";
                    return 0;
                }
                row[x] = static_cast<uint8_t>(index);
            }
            break;
    }
    (void)bitmap;
    ++s->nextRow;
    return 1;
}

// A pass over all rows that feeds every pixel to `visit`, which returns
// false to stop early. False with *error set when a row cannot be read.
template <typename Visit>
bool ScanRows(RowReader* rows, const RowImage& image, Visit visit, std::string* error) {
    const uint32_t bytes = PixelLayoutBytes(image.layout);
    const size_t w = static_cast<size_t>(image.width);
    if (image.height == 0 || w == 0) return true;
    std::vector<uint8_t> row;
    try {
        row.resize(w * bytes);
    } catch (const std::bad_alloc&) {
        *error = "not enough memory for one row";
        return false;
    }
    if (!rows->Rewind(error)) return false;
    for (int32_t y = 0; y < image.height; ++y) {
        if (!rows->ReadRow(row.data(), error)) return false;
        for (size_t x = 0; x < w; ++x)
            if (!visit(row.data() + x * bytes)) return true;
    }
    return true;
}

// A palette entry of blue, green, red and a fourth byte: 0, or
// FLT_PALETTE_TRANSPARENT (with the None color) for kMarkedTransparent.
void PutEntry(std::vector<uint8_t>* palette, uint32_t color) {
    const bool marked = color == kMarkedTransparent;
    if (marked) color = kNoneColor;
    palette->push_back(static_cast<uint8_t>(color));
    palette->push_back(static_cast<uint8_t>(color >> 8));
    palette->push_back(static_cast<uint8_t>(color >> 16));
    palette->push_back(marked ? FLT_PALETTE_TRANSPARENT : 0);
}

uint32_t OwnDepth(PixelLayout layout) {
    return layout == PixelLayout::kIndex8 ? 8 : 8 * PixelLayoutBytes(layout);
}

// Runs the module's save of `bitmap` with its rows from `state`.
int32_t RunSave(const XpmModule& module, const char* path, HostBitmap* bitmap, SaveState* state,
                std::string* error) {
    bitmap->source = FetchFromReader;
    bitmap->sourceData = state;
    bitmap->record.rowOrder = 0;  // row 0, the top, first
    if (!state->rows->Rewind(error)) {
        HostBitmapFree(bitmap);
        return 0;
    }
    SaveRequest request;
    HostPrepareSave(&request, path, bitmap);
    const int32_t result = module.save(&request);
    HostBitmapFree(bitmap);
    if (!state->error.empty()) {
        *error = state->error;
        return 0;
    }
    return result;
}

// Saves the image as an 8-bit bitmap with `palette` (entries of blue,
// green, red, 0), its rows mapped by `state`.
int32_t SavePaletteBitmap(const XpmModule& module, const char* path, const RowImage& image,
                          const std::vector<uint8_t>& palette, SaveState* state,
                          ImageSaveReport* report, std::string* error) {
    HostBitmap bitmap;
    HostBitmapInit(&bitmap, image.width, image.height, 8);
    if (!HostBitmapSetPalette(&bitmap, palette.data(), static_cast<uint32_t>(palette.size() / 4))) {
        *error = "the imaging kernel could not make the palette";
        return 0;
    }
    report->colors = static_cast<uint32_t>(palette.size() / 4);
    return RunSave(module, path, &bitmap, state, error);
}

// Rows of pixels held in memory.
class MemoryRows : public RowReader {
  public:
    MemoryRows(const uint8_t* pixels, size_t stride, size_t rowBytes)
        : pixels_(pixels), stride_(stride), rowBytes_(rowBytes) {}
    bool Rewind(std::string*) override {
        next_ = 0;
        return true;
    }
    bool ReadRow(uint8_t* row, std::string*) override {
        if (rowBytes_ != 0) memcpy(row, pixels_ + next_ * stride_, rowBytes_);
        ++next_;
        return true;
    }

  private:
    const uint8_t* pixels_;
    size_t stride_, rowBytes_;
    size_t next_ = 0;
};

}  // namespace

uint32_t PixelLayoutBytes(PixelLayout layout) {
    switch (layout) {
        case PixelLayout::kIndex8:
            return 1;
        case PixelLayout::kBgr555:
            return 2;
        case PixelLayout::kBgr24:
        case PixelLayout::kRgb24:
            return 3;
        default:
            return 4;
    }
}

int32_t SaveImageRows(const XpmModule& module, const char* path, const RowImage& image,
                      RowReader* rows, const ImageSaveOptions& options, ImageSaveReport* report,
                      std::string* error) {
    *report = ImageSaveReport{};
    const bool indexed = image.layout == PixelLayout::kIndex8;
    if (image.width < 0 || image.height < 0 ||
        (indexed && (image.palette.empty() || image.palette.size() > 4 * kMaxPaletteColors ||
                     image.palette.size() % 4 != 0))) {
        *error = "the image has no valid size or palette";
        return 0;
    }
    // Rows are held in up to 4 bytes a pixel and one more: on 32-bit systems
    // a width near 2^30 would wrap their size.
    if (!FitsSize(static_cast<uint64_t>(image.width) * 4 + 1)) {
        *error = "one row of the image is too large for this system";
        return 0;
    }
    auto state = std::make_unique<SaveState>();
    state->rows = rows;
    state->layout = image.layout;
    state->pixelBytes = PixelLayoutBytes(image.layout);
    state->width = image.width;
    state->map = RowMap::kCopy;
    std::unique_ptr<ColorTable> table(new (std::nothrow) ColorTable);
    if (table == nullptr) {
        *error = "not enough memory";
        return 0;
    }
    state->table = table.get();

    // The color of each index of a palette image, transparency applied.
    const bool x11 = module.rules == XpmRules::kX11;
    const uint32_t clearColor = x11 ? kMarkedTransparent : kNoneColor;
    const uint32_t paletteCount = static_cast<uint32_t>(image.palette.size() / 4);
    uint32_t indexColors[256] = {};
    for (uint32_t i = 0; i < paletteCount; ++i) {
        const uint8_t* e = &image.palette[4 * i];
        const bool clear = i < image.paletteAlpha.size() && IsClear(image.paletteAlpha[i]);
        indexColors[i] = clear ? clearColor : (uint32_t{e[2]} << 16) | (uint32_t{e[1]} << 8) | e[0];
    }
    state->colorOf = ColorOf{image.layout, indexColors, clearColor};

    std::vector<uint8_t> palette;
    const bool ownPalette = indexed && (image.ownPalette || options.keepDepth);
    // The module's rules keep a palette's own colors with keepDepth (its
    // byte-for-byte form); the X11 rules keep its transparency too.
    const bool ownColors = options.keepDepth && !x11;
    if (ownPalette) {
        // The file's palette in its order; indices past it (which the data
        // can hold when the palette is short) get black entries rather than
        // being folded onto other colors by the writer.
        uint32_t highest = 0;
        if (paletteCount <= image.indexLimit) {
            if (!ScanRows(
                    rows, image,
                    [&](const uint8_t* p) {
                        if (p[0] > highest) highest = p[0];
                        return true;
                    },
                    error))
                return 0;
        }
        for (uint32_t i = 0; i < paletteCount; ++i) {
            const uint8_t* e = &image.palette[4 * i];
            PutEntry(&palette,
                     ownColors ? (uint32_t{e[2]} << 16) | (e[1] << 8) | e[0] : indexColors[i]);
        }
        for (uint32_t i = paletteCount; i <= highest; ++i) PutEntry(&palette, 0);
        return SavePaletteBitmap(module, path, image, palette, state.get(), report, error);
    }

    bool fits = false;
    if (!options.keepDepth || x11) {
        // First pass: the distinct colors in order of first appearance, up
        // to one more than a palette holds.
        bool tooMany = false;
        if (!ScanRows(
                rows, image,
                [&](const uint8_t* p) {
                    if (table->Find(state->colorOf(p)) < kMaxPaletteColors) return true;
                    tooMany = true;
                    return false;
                },
                error))
            return 0;
        fits = !tooMany;
    }
    if (fits) {
        for (uint32_t i = 0; i < table->size(); ++i) PutEntry(&palette, table->color(i));
        if (palette.empty()) PutEntry(&palette, 0);  // no pixels: one black entry
        if (indexed) {
            // Gray pixels: their values map straight to palette indices.
            for (uint32_t v = 0; v < 256; ++v) {
                const uint32_t index = table->Lookup(indexColors[v]);
                state->remap[v] = static_cast<uint8_t>(index < kMaxPaletteColors ? index : 0);
            }
            state->map = RowMap::kRemap;
        } else {
            state->map = RowMap::kLookColor;
        }
        return SavePaletteBitmap(module, path, image, palette, state.get(), report, error);
    }

    // The image's own depth: the byte-key form under the module's rules;
    // the X11 rules write the colors it uses, taking a 32-bit bitmap's
    // fourth byte for alpha (so a fourth byte that is not alpha is left out).
    uint32_t bits = OwnDepth(image.layout);
    if (image.layout == PixelLayout::kRgb24 || image.layout == PixelLayout::kRgba32)
        state->map = RowMap::kSwapRb;
    if (x11 && image.layout == PixelLayout::kBgrx32) {
        bits = 24;
        state->map = RowMap::kDropFourth;
    }
    HostBitmap bitmap;
    if (!HostBitmapInit(&bitmap, image.width, image.height, bits)) {
        *error = "the image is too large";
        return 0;
    }
    report->byteKeyForm = !x11;
    return RunSave(module, path, &bitmap, state.get(), error);
}

int32_t SaveRgbImage(const XpmModule& module, const char* path, int32_t width, int32_t height,
                     size_t stride, bool hasAlpha, const uint8_t* pixels,
                     const ImageSaveOptions& options, ImageSaveReport* report, std::string* error) {
    ImageSaveReport ignored;
    if (report == nullptr) report = &ignored;
    std::string lost;
    if (error == nullptr) error = &lost;
    if (width < 0 || height < 0 || (pixels == nullptr && width != 0 && height != 0)) {
        *error = "the image has no valid size or pixels";
        return 0;
    }
    RowImage image;
    image.width = width;
    image.height = height;
    image.layout = hasAlpha ? PixelLayout::kRgba32 : PixelLayout::kRgb24;
    MemoryRows rows(pixels, stride, static_cast<size_t>(width) * (hasAlpha ? 4 : 3));
    return SaveImageRows(module, path, image, &rows, options, report, error);
}
