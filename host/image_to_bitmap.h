// Images of any host toolkit saved as XPM through the module: the rules that
// turn pixels into the host bitmap the module's save takes (palette form for
// icons, byte-key form for deeper images), with the rows handed to fetchRow
// as the module asks for them, so that no whole image needs to be held.
#ifndef XPMHOST_IMAGE_TO_BITMAP_H
#define XPMHOST_IMAGE_TO_BITMAP_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "xpmhost.h"

// The color the module gives "None" pixels, and the one transparent pixels
// are saved as under the module's own rules.
constexpr uint8_t kNoneRed = FLT_NONE_RED, kNoneGreen = FLT_NONE_GREEN, kNoneBlue = FLT_NONE_BLUE;

// True when entry `e` (blue, green, red, x) of a loaded palette is "None":
// marked by its fourth byte FLT_PALETTE_TRANSPARENT where the module reads
// by the X11 rules (`marked`), so that a real #B2C0DC stays opaque; given
// exactly the None color where it reads by its own rules.
inline bool PaletteEntryIsNone(const uint8_t* e, bool marked) {
    if (marked) return e[3] == FLT_PALETTE_TRANSPARENT;
    return e[2] == kNoneRed && e[1] == kNoneGreen && e[0] == kNoneBlue;
}

// The rules follow the module's (XpmModule::rules). Under the X11 rules
// transparent pixels are marked as the X11 build's save takes them (palette
// entries with the fourth byte FLT_PALETTE_TRANSPARENT, 32-bit pixels with
// alpha) rather than given the None color, and more than 256 colors go to it
// as 16, 24 or 32-bit bitmaps, which it writes in the palette form of the
// colors they use.
struct ImageSaveOptions {
    // Save in the image's own depth (8 bits with its palette, 16, 24 or 32
    // bits in the byte-key form) instead of choosing the palette form. Under
    // the X11 rules only a palette image's own palette is kept: the X11
    // save of a deeper image is the palette form anyway.
    bool keepDepth = false;
};

struct ImageSaveReport {
    bool byteKeyForm = false;  // saved in the byte-key form, which other XPM readers do not read
    uint32_t colors = 0;       // palette colors saved (palette form), else 0
};

// Saves 8-bit RGB (hasAlpha false) or RGBA pixels, rows top-down `stride` bytes apart, through
// the module's fltSave by the icon rules (at most 256 distinct colors: 8-bit palette form in
// order of first appearance, alpha < 128 transparent; otherwise 24 or 32 bits, which the
// module's own rules write in the byte-key form). Transparent pixels are saved as the None
// color under the module's own rules and marked under the X11 rules (module.rules).
// Returns the module's result (1 = success), or 0 with *error set for a host failure.
int32_t SaveRgbImage(const XpmModule& module, const char* path, int32_t width, int32_t height,
                     size_t stride, bool hasAlpha, const uint8_t* pixels,
                     const ImageSaveOptions& options, ImageSaveReport* report, std::string* error);

// ---------------------------------------------------------------------------
// The same rules for images read row by row (a decoder that streams).

// How the pixels of a row are laid out, `width` pixels one after the other.
enum class PixelLayout {
    kIndex8,  // one byte, an index into the image's palette
    kBgr555,  // two bytes, little-endian 5-5-5 word (red in the high bits)
    kBgr24,   // blue, green, red
    kBgrx32,  // blue, green, red, a fourth byte that is not alpha
    kBgra32,  // blue, green, red, alpha
    kRgb24,   // red, green, blue
    kRgba32,  // red, green, blue, alpha
};

// Bytes per pixel of a layout.
uint32_t PixelLayoutBytes(PixelLayout layout);

// What the rules need to know of an image before its rows.
struct RowImage {
    int32_t width = 0;
    int32_t height = 0;
    PixelLayout layout = PixelLayout::kBgr24;
    // kIndex8: entries of blue, green, red, 0 (1 to 256 of them).
    std::vector<uint8_t> palette;
    // kIndex8: alpha of each palette entry (empty: all opaque).
    std::vector<uint8_t> paletteAlpha;
    // kIndex8: the palette is the file's own (kept in its order); false for
    // a gray ramp made up for gray pixels, whose colors are then taken in
    // order of first appearance like those of a direct-color image.
    bool ownPalette = true;
    // kIndex8: the largest index the pixel data can hold (1, 3, 15, 255).
    // Indices past the palette get black entries.
    uint32_t indexLimit = 255;
};

// Gives the rows of an image, top-down, each PixelLayoutBytes x width bytes.
// The rules may read the rows more than once (a first pass counts the
// colors; the X11 save of a deep image reads them twice): Rewind starts
// again at the top. Each method returns false with *error set.
class RowReader {
  public:
    virtual ~RowReader() = default;
    virtual bool Rewind(std::string* error) = 0;
    virtual bool ReadRow(uint8_t* row, std::string* error) = 0;
};

// Saves the image that `rows` delivers through the module's fltSave by the
// rules of SaveRgbImage (palette images keep their own palette, entries of
// alpha < 128 becoming transparent). Each row is read when the module asks
// for it. Returns the module's result, or 0 with *error set.
int32_t SaveImageRows(const XpmModule& module, const char* path, const RowImage& image,
                      RowReader* rows, const ImageSaveOptions& options, ImageSaveReport* report,
                      std::string* error);

#endif
