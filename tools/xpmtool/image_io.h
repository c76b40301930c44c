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

// "xpm", "bmp", "png" (lower case); kUnknown for anything else.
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
    // 8 bits, PNG: palette entries of the transparent color (None) are
    // written fully transparent (a tRNS chunk).
    bool noneTransparent = false;
    // How an entry tells None: false (the module's own rules), by exactly the
    // None color (kNoneRed, kNoneGreen, kNoneBlue); true (the X11 rules), by
    // its fourth byte FLT_PALETTE_TRANSPARENT, so that a real #B2C0DC stays
    // opaque.
    bool paletteMarks = false;
    // 8 bits, PNG: the alpha of the first palette entries (from a PNG's
    // tRNS chunk), kept as they are; later entries are opaque.
    std::vector<uint8_t> paletteAlpha;
};

// True when palette entry `e` (blue, green, red, x) of `desc` is None.
inline bool IsNoneEntry(const ImageDesc& desc, const uint8_t* e) {
    return PaletteEntryIsNone(e, desc.paletteMarks);
}

class OutputStream;

// Writes an image file row by row into an output stream. Rows come in order
// from 0 (the top) to height - 1, each width x bytes-per-pixel bytes in the
// host bitmap's order. The BMP writer, whose file holds the bottom row
// first, holds the rows for an output that takes its bytes only in order
// and writes them at Finish.
// Every method returns false with *error set on failure; nothing is thrown.
class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    virtual bool Begin(OutputStream* out, const ImageDesc& desc, std::string* error) = 0;
    virtual bool WriteRow(int32_t y, const uint8_t* row, std::string* error) = 0;
    virtual bool Finish(std::string* error) = 0;
};

std::unique_ptr<ImageWriter> MakeBmpWriter();
std::unique_ptr<ImageWriter> MakePngWriter();  // null without PNG support

// Reads a BMP or PNG file row by row. This is the whole interface of a
// codec: a second implementation of MakePngReader (another platform's image
// library) must deliver exactly this.
//
// Open(path, header, error) reads the file's headers and fills `header`:
//   width, height   the image's size (0 or more; a file that claims more than
//                   its data can hold is refused here, before any row);
//   layout          how ReadRow lays out each pixel (image_to_bitmap.h):
//                   kIndex8   palette images of any bit depth (one index per
//                             byte, 1/2/4-bit pixels unpacked) and gray
//                             images without transparency;
//                   kBgr555   16-bit BMPs of the 5-5-5 layout;
//                   kBgr24    RGB without transparency;
//                   kBgrx32   32-bit BMPs whose fourth byte is not alpha;
//                   kBgra32   RGBA, gray with alpha, and RGB or gray images
//                             with a tRNS color key (the key becomes alpha 0,
//                             all else alpha 255);
//                   channels of 16 bits are reduced to 8 (their high byte);
//   palette         kIndex8: 1 to 256 entries of blue, green, red, 0. Palette
//                   images give their own palette in the file's order; gray
//                   images a ramp of 2^depth grays (index i is the gray
//                   i x 255 / (2^depth - 1), rounded), with ownPalette false;
//   paletteAlpha    palette images with a tRNS chunk: one alpha per palette
//                   entry (entries past the chunk 255); empty otherwise;
//   indexLimit      kIndex8: 2^depth - 1, the largest index the data can hold.
// Nothing is allocated for the rows in Open.
// ReadRow(row, error) fills `row` (width x PixelLayoutBytes(layout) bytes)
// with the next row, from the top of the picture down, whatever the file's
// own row order. Interlaced PNGs deliver their final rows in the same order
// (a decoder may hold the whole image for them; other images are decoded
// one row at a time).
// Rewind(error) starts again at the top row (the file may be read anew).
// Every method returns false with *error set to a message that describes the
// file's fault ("not a readable PNG file: ...", "the BMP file is truncated:
// ..."); nothing is thrown.
class ImageReader : public RowReader {
  public:
    virtual bool Open(const std::string& path, RowImage* header, std::string* error) = 0;
    // True when the pixels are compressed (PNG, RLE BMP), so that a small
    // file may claim a huge image.
    virtual bool Compressed() const = 0;
};

std::unique_ptr<ImageReader> MakeBmpReader();
std::unique_ptr<ImageReader> MakePngReader();  // one that refuses every file without PNG support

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
