// xpmtool: BMP and PNG files, read into a host bitmap in the image's own
// depth, or written row by row as a load delivers them.
#ifndef XPMTOOL_IMAGE_IO_H
#define XPMTOOL_IMAGE_IO_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "xpmhost.h"

enum class ImageFormat { kUnknown, kXpm, kBmp, kPng };

// "xpm", "bmp", "png" (lower case); kUnknown for anything else.
ImageFormat FormatFromName(const std::string& name);
// The format that a file name's ending gives ("out.PNG" is PNG).
ImageFormat FormatFromPath(const std::string& path);
const char* FormatName(ImageFormat format);    // "XPM", "BMP", "PNG"
const char* FormatEnding(ImageFormat format);  // ".xpm", ".bmp", ".png"
// The format of a file's content: BMP and PNG by their signatures, anything
// else is taken for XPM (and left for the module to judge). kUnknown when the
// file cannot be read, with *why set.
ImageFormat SniffFormat(const std::string& path, std::string* why);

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
};

// Writes an image file row by row. Rows come in order from 0 (the top) to
// height - 1, each width x bytes-per-pixel bytes in the host bitmap's order.
// Every method returns false with *error set on failure; nothing is thrown.
class ImageWriter {
  public:
    virtual ~ImageWriter() = default;
    virtual bool Begin(FILE* file, const ImageDesc& desc, std::string* error) = 0;
    virtual bool WriteRow(int32_t y, const uint8_t* row, std::string* error) = 0;
    virtual bool Finish(std::string* error) = 0;
};

std::unique_ptr<ImageWriter> MakeBmpWriter();
std::unique_ptr<ImageWriter> MakePngWriter();  // null without PNG support

// Reads a whole BMP or PNG file into `bitmap` (initialised and allocated
// here, palette included). 1 on success; 0 with *error set.
int ReadBmp(const std::string& path, HostBitmap* bitmap, std::string* error);
int ReadPng(const std::string& path, HostBitmap* bitmap, std::string* error);

// Text of the C library's error for the last failed file operation.
std::string SystemError();

#endif
