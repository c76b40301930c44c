// xpmtool: what a PNG library does for png_io.cpp, which does the rest the
// same way in every build: libpng natively (png_libpng.cpp), the Windows
// Imaging Component in the Windows build (png_wic.cpp).
#ifndef XPMTOOL_PNG_IO_H
#define XPMTOOL_PNG_IO_H

#include <stdint.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include "image_to_bitmap.h"
#include "png_chunks.h"

class OutputStream;

// Decodes the pixels of a PNG file whose chunks png_io.cpp has checked.
// Failures set *error to the whole message ("not a readable PNG file: ...").
class PngDecoder {
  public:
    virtual ~PngDecoder() = default;
    // Prepares to give rows from the top again, in the layout of `header`
    // (made from `chunks`). `file`, `chunks` and `header` outlive the
    // decoder.
    virtual bool Start(FILE* file, const PngChunks& chunks, const RowImage& header,
                       std::string* error) = 0;
    // Row `y`: rows are asked for in order from 0 after each Start.
    virtual bool Row(uint32_t y, uint8_t* row, std::string* error) = 0;
};

// What the encoder writes: rows of 1 byte a pixel (palette indices), 3
// (blue, green, red) or 4 (blue, green, red, alpha).
struct PngPicture {
    uint32_t width;
    uint32_t height;
    uint32_t pixelBytes;
    // 1 byte a pixel: blue, green, red and alpha of each entry (1 to 256).
    std::vector<uint8_t> palette;
};

// Encodes a PNG file into an output stream, a row at a time from the top.
// Failures set *error to the whole message ("cannot write ...").
class PngEncoder {
  public:
    virtual ~PngEncoder() = default;
    virtual bool Begin(OutputStream* out, const PngPicture& picture, std::string* error) = 0;
    virtual bool Row(const uint8_t* row, std::string* error) = 0;
    virtual bool Finish(std::string* error) = 0;
};

std::unique_ptr<PngDecoder> MakePngDecoder();
std::unique_ptr<PngEncoder> MakePngEncoder();

#endif
