// xpmtool: the chunk structure of a PNG file.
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

bool Check(FILE* file, std::string* error) {
    uint8_t head[8];
    if (!ReadAll(file, head, 8, "the file ends inside its signature", error)) return false;
    uint8_t buffer[16384];
    bool inImageData = false;
    for (;;) {
        const size_t got = fread(head, 1, 8, file);
        // The image data is complete at the end of its last IDAT chunk; a
        // decoder reads nothing after it, an IEND chunk included.
        if (inImageData && got < 8 && !ferror(file)) return true;
        if (got < 8) {
            *error =
                ferror(file) ? "the file cannot be read" : "the file ends before its image data";
            return false;
        }
        const uint32_t length = BigEndian32(head);
        const uint8_t* type = head + 4;
        const std::string name(reinterpret_cast<const char*>(type), 4);
        if (inImageData && name != "IDAT") return true;
        if (!IsChunkType(type)) {
            *error = "a chunk of an invalid type";
            return false;
        }
        // Chunk lengths are at most 2^31 - 1 bytes.
        if (length > 0x7FFFFFFFu) {
            *error = name + ": invalid chunk length";
            return false;
        }
        uint32_t crc = PngCrc32(0, type, 4);
        for (uint32_t left = length; left > 0;) {
            const size_t want = left < sizeof buffer ? left : sizeof buffer;
            if (!ReadAll(file, buffer, want, "the file ends inside its " + name + " chunk", error))
                return false;
            crc = PngCrc32(crc, buffer, want);
            left -= static_cast<uint32_t>(want);
        }
        uint8_t stored[4];
        if (!ReadAll(file, stored, 4, "the file ends inside its " + name + " chunk", error))
            return false;
        const bool critical = (type[0] & 0x20) == 0;
        if (critical && BigEndian32(stored) != crc) {
            *error = name + ": CRC error";
            return false;
        }
        if (name == "IEND") {
            *error = "IEND: before the image data";
            return false;
        }
        inImageData = name == "IDAT";
    }
}

}  // namespace

uint32_t PngCrc32(uint32_t crc, const uint8_t* data, size_t size) {
    static const CrcTable table;
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) crc = table.entries[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

bool CheckPngChunks(FILE* file, std::string* error) {
    rewind(file);
    const bool ok = Check(file, error);
    rewind(file);
    return ok;
}
