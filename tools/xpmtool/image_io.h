// xpmtool: BMP and PNG files, read row by row (each row taken from the file
// when it is needed), or written row by row as a load delivers them.
#ifndef XPMTOOL_IMAGE_IO_H
#define XPMTOOL_IMAGE_IO_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "image_to_bitmap.h"
#include "xpmhost.h"

enum class ImageFormat { kUnknown, kXpm, kBmp, kPng };

// "xpm", "bmp" or "png", in any case; kUnknown for anything else.
ImageFormat FormatFromName(const std::string& name);
// The format that a file name's ending gives ("out.PNG" is PNG).
ImageFormat FormatFromPath(const std::string& path);
const char* FormatEnding(ImageFormat format);  // ".xpm", ".bmp", ".png"
// The format of a file's content: BMP and PNG by their signatures, anything
// else is taken for XPM (and left for the module to judge). kUnknown when the
// file cannot be read, with *why set.
ImageFormat SniffFormat(const std::string& path, std::string* why);
// The same judgement of a file's first bytes (kSignatureBytes of them, or
// the whole file where it is shorter).
constexpr size_t kSignatureBytes = 8;
ImageFormat FormatOfHead(const uint8_t* head, size_t size);

// True when this build reads and writes PNG.
bool PngSupported();
// What reads and writes PNG ("libpng 1.6.39"); null without PNG support.
const char* PngCodecName();
// The message for a PNG file in a build without PNG support.
extern const char kNoPngMessage[];

// What a writer needs to know before the first row.
struct ImageDesc {
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;         // 8, 16, 24 or 32
    std::vector<uint8_t> palette;  // 8 bits: entries of blue, green, red, x
    bool alpha;                    // 32 bits: keep the fourth byte as alpha (PNG)
    // 8 bits: palette entries of None are written transparent (PNG: a tRNS
    // chunk; BMP, where paletteMarks: as 32 bits with alpha).
    bool noneTransparent = false;
    // How an entry tells None (PaletteEntryIsNone): false, by the None color
    // (the module's own rules); true, by its fourth byte (the X11 rules).
    bool paletteMarks = false;
    // 8 bits, PNG: the alpha of the first palette entries (from a PNG's
    // tRNS chunk), kept as they are; later entries are opaque.
    std::vector<uint8_t> paletteAlpha;
};

class OutputStream;

// Writes an image file row by row into an output stream. Rows come in order
// from 0 (the top) to height - 1, each width x bytes-per-pixel bytes in the
// host bitmap's order. Every method returns false with *error set on
// failure; nothing is thrown.
class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    virtual bool Begin(OutputStream* out, const ImageDesc& desc, std::string* error) = 0;
    virtual bool WriteRow(int32_t y, const uint8_t* row, std::string* error) = 0;
    virtual bool Finish(std::string* error) = 0;
};

std::unique_ptr<ImageWriter> MakeBmpWriter();
std::unique_ptr<ImageWriter> MakePngWriter();  // null without PNG support

// Reads a BMP or PNG file row by row. Open reads the headers into `header`;
// a file that claims more than its data can hold is refused there, and
// nothing is allocated for the rows. The layouts (image_to_bitmap.h):
//   kIndex8   palette images of any depth (1, 2 and 4-bit pixels unpacked;
//             a PNG's tRNS alpha in paletteAlpha), and gray PNGs without
//             transparency: a ramp of 2^depth grays (index i is the gray
//             i x 255 / (2^depth - 1), rounded), ownPalette false;
//   kBgr555   16-bit BMPs of the 5-5-5 layout;
//   kBgr24    colors without alpha;
//   kBgrx32   32-bit BMPs whose fourth byte is not alpha;
//   kBgra32   colors with alpha: RGBA and gray with alpha, and RGB or gray
//             PNGs with a tRNS color key (the key alpha 0, all else 255).
// PNG channels of 16 bits give their high byte. ReadRow gives the next row
// from the top, whatever the file's row order; Rewind starts again at the
// top. Every method returns false with *error set to a message that
// describes the file's fault ("not a readable PNG file: ...", "the BMP file
// is truncated: ..."); nothing is thrown.
class ImageReader : public RowReader {
  public:
    virtual bool Open(const std::string& path, RowImage* header, std::string* error) = 0;
    // True when the pixels are compressed (PNG, RLE BMP), so that a small
    // file may claim a huge image.
    virtual bool Compressed() const = 0;
};

std::unique_ptr<ImageReader> MakeBmpReader();
std::unique_ptr<ImageReader> MakePngReader();  // null without PNG support

// The largest row (width x bytes per pixel) an image may need unless
// --max-row-bytes says otherwise: 256 MiB.
constexpr uint64_t kDefaultMaxRowBytes = uint64_t{256} << 20;
// The most pixels of a compressed image unless --max-pixels says
// otherwise: 2^28, a 16384 x 16384 image.
constexpr uint64_t kDefaultMaxPixels = uint64_t{1} << 28;
// "the image has N pixels, more than the limit of ... --max-pixels raises it"
std::string PixelLimitMessage(uint64_t pixels, uint64_t limit);
// "one row of this image would need N bytes, more than the limit of ..."
std::string RowLimitMessage(uint64_t rowBytes, uint64_t limit);
// The value of a limit (--max-pixels, --max-input-bytes): a whole number
// from 1 up to 2^64 - 1. False when it is not one.
bool ParseLimit(const std::string& text, uint64_t* limit);
// The value of --max-row-bytes: as ParseLimit, a value past what this
// system can address counting as the largest it can.
bool ParseRowLimit(const std::string& text, uint64_t* limit);

// Text of the C library's error for the last failed file operation.
std::string SystemError();

#endif
