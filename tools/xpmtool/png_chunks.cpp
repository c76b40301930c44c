// xpmtool: the chunks of a PNG file up to its image data.
#include "png_chunks.h"

#include <string.h>

namespace {

struct CrcTable {
    uint32_t entries[256];
    CrcTable() {
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
    }
};

uint32_t BigEndian32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// A chunk type is four ASCII letters.
bool IsChunkType(const uint8_t* type) {
    for (int i = 0; i < 4; ++i) {
        const uint8_t c = static_cast<uint8_t>(type[i] | 0x20);
        if (c < 'a' || c > 'z') return false;
    }
    return true;
}

// Reads `size` bytes; false with *error set (`early` when the file ends).
bool ReadAll(FILE* file, uint8_t* data, size_t size, const std::string& early, std::string* error) {
    if (fread(data, 1, size, file) == size) return true;
    *error = ferror(file) ? "the file cannot be read" : early;
    return false;
}

// The bit depths each color type allows.
bool ValidDepth(uint8_t colorType, uint8_t depth) {
    const bool low = depth == 1 || depth == 2 || depth == 4;  // gray and palette only
    if (colorType == 0) return low || depth == 8 || depth == 16;
    if (colorType == 3) return low || depth == 8;
    return (colorType == 2 || colorType == 4 || colorType == 6) && (depth == 8 || depth == 16);
}

bool ReadHeader(const uint8_t* data, uint32_t length, PngChunks* chunks, std::string* error) {
    if (length != 13) {
        *error = "IHDR: invalid";
        return false;
    }
    chunks->width = BigEndian32(data);
    chunks->height = BigEndian32(data + 4);
    chunks->bitDepth = data[8];
    chunks->colorType = data[9];
    chunks->interlaced = data[12] == 1;
    if (chunks->width == 0 || chunks->height == 0 || chunks->width > 0x7FFFFFFFu ||
        chunks->height > 0x7FFFFFFFu || !ValidDepth(data[9], data[8]) || data[10] != 0 ||
        data[11] != 0 || data[12] > 1) {
        *error = "Invalid IHDR data";
        return false;
    }
    return true;
}

// PLTE as libpng takes it: ignored in gray images, refused when broken in
// a palette image (ignored in a color one), cut to what the depth indexes.
bool ReadPalette(const uint8_t* data, uint32_t length, bool seen, PngChunks* chunks,
                 std::string* error) {
    const uint8_t type = chunks->colorType;
    if ((type & 2) == 0) return true;
    if (seen) {
        *error = "PLTE: duplicate";
        return false;
    }
    if (length > 768 || length % 3 != 0 || length == 0) {
        if (type != 3 && length != 0) return true;
        *error = "PLTE: invalid";
        return false;
    }
    uint32_t count = length / 3;
    if (type == 3 && count > (1u << chunks->bitDepth)) count = 1u << chunks->bitDepth;
    chunks->palette.assign(data, data + 3 * count);
    return true;
}

// tRNS as libpng takes it; anything it would not use is left out.
void ReadTransparency(const uint8_t* data, uint32_t length, bool seenPalette, PngChunks* chunks) {
    if (chunks->hasTransparency) return;  // a second one
    const uint8_t type = chunks->colorType;
    bool valid = false;
    if (type == 3)
        valid = seenPalette && length > 0 && length <= chunks->palette.size() / 3;
    else if (type == 0)
        valid = length == 2;
    else if (type == 2)
        valid = length == 6;
    if (!valid) return;
    chunks->hasTransparency = true;
    chunks->transparency.assign(data, data + length);
}

bool Read(FILE* file, PngChunks* chunks, std::string* error) {
    uint8_t head[8];
    static const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (!ReadAll(file, head, 8, "the file ends inside its signature", error)) return false;
    if (memcmp(head, kSignature, 8) != 0) {
        *error = "not a PNG signature";
        return false;
    }
    bool seenHeader = false, seenPalette = false, inImageData = false;
    std::vector<uint8_t> data;
    for (;;) {
        const size_t got = fread(head, 1, 8, file);
        // The image data is complete at the end of its last IDAT chunk; a
        // decoder reads nothing after it, an IEND chunk included.
        if (inImageData && got < 8 && !ferror(file)) break;
        if (got < 8) {
            *error =
                ferror(file) ? "the file cannot be read" : "the file ends before its image data";
            return false;
        }
        const uint32_t length = BigEndian32(head);
        const uint8_t* type = head + 4;
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (inImageData && name != "IDAT") break;
        if (!IsChunkType(type)) {
            *error = "a chunk of an invalid type";
            return false;
        }
        // Chunk lengths are at most 2^31 - 1 bytes.
        if (length > 0x7FFFFFFFu) {
            *error = name + ": invalid chunk length";
            return false;
        }
        if (!seenHeader && name != "IHDR") {
            *error = name + ": missing IHDR";
            return false;
        }
        // Only the data of the header, PLTE and tRNS is kept; the rest is
        // read in pieces for its CRC.
        const bool keep = (name == "IHDR" || name == "PLTE" || name == "tRNS") && length <= 768;
        const std::string early = "the file ends inside its " + name + " chunk";
        uint32_t crc = PngCrc32(0, type, 4);
        uint8_t piece[16384];
        data.clear();
        for (uint32_t left = length; left > 0;) {
            const size_t want = left < sizeof piece ? left : sizeof piece;
            if (!ReadAll(file, piece, want, early, error)) return false;
            crc = PngCrc32(crc, piece, want);
            if (keep) data.insert(data.end(), piece, piece + want);
            left -= static_cast<uint32_t>(want);
        }
        uint8_t stored[4];
        if (!ReadAll(file, stored, 4, early, error)) return false;
        const bool critical = (type[0] & 0x20) == 0;
        if (BigEndian32(stored) != crc) {
            if (critical) {
                *error = name + ": CRC error";
                return false;
            }
            continue;  // a damaged ancillary chunk is skipped
        }
        if (name == "IHDR") {
            if (seenHeader) {
                *error = "IHDR: out of place";
                return false;
            }
            seenHeader = true;
            if (!ReadHeader(data.data(), length, chunks, error)) return false;
        } else if (name == "PLTE") {
            if (!ReadPalette(data.data(), length, seenPalette, chunks, error)) return false;
            seenPalette = seenPalette || !chunks->palette.empty();
        } else if (name == "tRNS") {
            if ((chunks->colorType & 4) == 0)
                ReadTransparency(data.data(), length, seenPalette, chunks);
        } else if (name == "IDAT") {
            if (chunks->colorType == 3 && !seenPalette) {
                *error = "IDAT: Missing PLTE before IDAT";
                return false;
            }
            inImageData = true;
            chunks->imageDataBytes += length;
        } else if (name == "IEND") {
            *error = "IEND: out of place";
            return false;
        } else if (critical) {
            *error = name + ": unknown critical chunk";
            return false;
        }
    }
    return true;
}

}  // namespace

uint32_t PngCrc32(uint32_t crc, const uint8_t* data, size_t size) {
    static const CrcTable table;
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool PngImageDataSuffices(const PngChunks& chunks) {
    // zlib expands its data at most 1032 times; past that the data cannot
    // hold the pixels (each stored once, in the image's bits per pixel).
    static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
    const double pixelBytes = static_cast<double>(chunks.width) * chunks.height *
                              kChannels[chunks.colorType % 7] * chunks.bitDepth / 8.0;
    return static_cast<double>(chunks.imageDataBytes) * 1032.0 + 1032.0 >= pixelBytes;
}

bool ReadPngChunks(FILE* file, PngChunks* chunks, std::string* error) {
    *chunks = PngChunks{};
    rewind(file);
    bool ok = false;
    try {
        ok = Read(file, chunks, error);
    } catch (...) {
        *error = "not enough memory";
    }
    rewind(file);
    return ok;
}
