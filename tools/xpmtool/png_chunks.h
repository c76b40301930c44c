// xpmtool: the chunks of a PNG file up to its image data, read and checked
// before a decoder sees them; both PNG codecs take the header from them.
#ifndef XPMTOOL_PNG_CHUNKS_H
#define XPMTOOL_PNG_CHUNKS_H

#include <stdint.h>
#include <stdio.h>

#include <string>
#include <vector>

// The CRC-32 of PNG chunks (and zlib), continued from `crc` (0 to start).
uint32_t PngCrc32(uint32_t crc, const uint8_t* data, size_t size);

// What the chunks before the pixels say, taken as libpng takes them.
struct PngChunks {
    uint32_t width = 0;
    uint32_t height = 0;
    uint8_t bitDepth = 0;
    uint8_t colorType = 0;  // 0 gray, 2 RGB, 3 palette, 4 gray + alpha, 6 RGBA
    bool interlaced = false;
    // Red, green, blue of each entry: the PLTE chunk of a palette or color
    // image, cut to 2^depth entries for a palette image.
    std::vector<uint8_t> palette;
    // A tRNS chunk that applies: alpha of the first palette entries, or the
    // color key (2 bytes of gray, 6 of RGB, big-endian). Ignored, as libpng
    // ignores it, when it is damaged, misplaced, repeated or of the wrong
    // size, and for images with an alpha channel.
    bool hasTransparency = false;
    std::vector<uint8_t> transparency;
    uint64_t imageDataBytes = 0;  // of the IDAT chunks together
};

// Reads `file` from its start as a PNG decoder does: the signature, then
// whole chunks up to the end of the image data (its last IDAT chunk; what
// follows is not read). The header must be valid, critical chunks need
// their right CRC (a damaged ancillary chunk is skipped) and a palette image
// its PLTE chunk. Leaves the file at its start. false with *error set
// ("IDAT: CRC error", "the file ends inside its IDAT chunk") otherwise.
bool ReadPngChunks(FILE* file, PngChunks* chunks, std::string* error);

// False when the image data is too short to hold the pixels the header
// claims, however well they compress.
bool PngImageDataSuffices(const PngChunks& chunks);

#endif
