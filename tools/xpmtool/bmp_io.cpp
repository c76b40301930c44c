// xpmtool: Windows BMP files (device-independent bitmaps).
//
// Written: BITMAPINFOHEADER, no compression, rows bottom-up, each row
// padded to 4 bytes; 8 bits with the palette the load gave, 16 bits as
// 5-5-5, 24 and 32 bits as blue, green, red[, fourth byte].
// Read: 1, 4, 8, 16, 24 and 32 bits, bottom-up and top-down, uncompressed
// or with bit-field masks; the core (OS/2) header as well as the info
// headers of any version.
#include <limits.h>
#include <string.h>

#include <string>
#include <vector>

#include "image_io.h"
#include "output.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
constexpr uint32_t kPixelsPerMeter = 2835;  // 72 dots per inch

// 64-bit positions in files of more than 2 GiB on every platform.
int SeekTo(FILE* file, uint64_t offset) {
#if defined(_WIN32)
    return _fseeki64(file, static_cast<__int64>(offset), SEEK_SET);
#else
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
#endif
}

uint64_t FileSize(FILE* file) {
#if defined(_WIN32)
    if (_fseeki64(file, 0, SEEK_END) != 0) return 0;
    __int64 size = _ftelli64(file);
#else
    if (fseeko(file, 0, SEEK_END) != 0) return 0;
    off_t size = ftello(file);
#endif
    return size < 0 ? 0 : static_cast<uint64_t>(size);
}

void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v);
    Put16(p + 2, v >> 16);
}
uint32_t Get16(const uint8_t* p) {
    return static_cast<uint32_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p) {
    return Get16(p) | (Get16(p + 2) << 16);
}

// Bytes of one stored row: width x bits rounded up to 32 bits.
uint64_t StrideOf(uint64_t width, uint32_t bits) {
    return ((width * bits + 31) / 32) * 4;
}

class BmpWriter : public ImageWriter {
  public:
    bool Begin(OutputStream* out, const ImageDesc& desc, std::string* error) override {
        out_ = out;
        desc_ = desc;
        const uint32_t colors =
            desc.bitsPerPixel == 8 ? static_cast<uint32_t>(desc.palette.size() / 4) : 0;
        stride_ = StrideOf(static_cast<uint32_t>(desc.width), desc.bitsPerPixel);
        pixelOffset_ = kFileHeaderSize + kInfoHeaderSize + 4u * colors;
        const uint64_t imageBytes = stride_ * static_cast<uint32_t>(desc.height);
        if (pixelOffset_ + imageBytes > 0xFFFFFFFFu) {
            *error = "the image is too large for a BMP file (more than 4 GiB of pixels)";
            return false;
        }
        uint8_t header[kFileHeaderSize + kInfoHeaderSize] = {};
        header[0] = 'B';
        header[1] = 'M';
        Put32(header + 2, static_cast<uint32_t>(pixelOffset_ + imageBytes));
        Put32(header + 10, static_cast<uint32_t>(pixelOffset_));
        uint8_t* info = header + kFileHeaderSize;
        Put32(info + 0, kInfoHeaderSize);
        Put32(info + 4, static_cast<uint32_t>(desc.width));
        Put32(info + 8, static_cast<uint32_t>(desc.height));  // positive: bottom-up
        Put16(info + 12, 1);
        Put16(info + 14, desc.bitsPerPixel);
        Put32(info + 16, 0);  // BI_RGB; 16 bits are 5-5-5 without masks
        Put32(info + 20, static_cast<uint32_t>(imageBytes));
        Put32(info + 24, kPixelsPerMeter);
        Put32(info + 28, kPixelsPerMeter);
        Put32(info + 32, colors);
        Put32(info + 36, 0);
        if (!out->WriteAt(0, header, sizeof header) ||
            (colors != 0 && !out->WriteAt(sizeof header, desc.palette.data(), 4u * colors))) {
            *error = out->error();
            return false;
        }
        try {
            row_.assign(static_cast<size_t>(stride_), 0);
        } catch (...) {
            *error = "not enough memory for one row";
            return false;
        }
        return true;
    }

    // Each row goes straight to its place: row 0, the top, is stored last.
    bool WriteRow(int32_t y, const uint8_t* row, std::string* error) override {
        const size_t bytes = static_cast<size_t>(desc_.width) * (desc_.bitsPerPixel / 8);
        if (bytes != 0) memcpy(row_.data(), row, bytes);
        const uint64_t place = pixelOffset_ + stride_ * static_cast<uint64_t>(desc_.height - 1 - y);
        if (!out_->WriteAt(place, row_.data(), row_.size())) {
            *error = out_->error();
            return false;
        }
        return true;
    }

    bool Finish(std::string* error) override {
        if (!out_->Flush()) {
            *error = out_->error();
            return false;
        }
        return true;
    }

  private:
    OutputStream* out_ = nullptr;
    ImageDesc desc_;
    uint64_t stride_ = 0;
    uint64_t pixelOffset_ = 0;
    std::vector<uint8_t> row_;
};

// One channel taken out of a pixel by its mask and scaled to 8 bits.
struct MaskChannel {
    uint32_t mask;
    uint32_t shift;
    uint32_t max;  // largest value of the field; 0 for an empty mask
    uint8_t Get(uint32_t pixel) const {
        if (max == 0) return 0;
        uint32_t v = (pixel & mask) >> shift;
        return static_cast<uint8_t>((v * 255u + max / 2) / max);
    }
};

MaskChannel MakeChannel(uint32_t mask) {
    MaskChannel c = {mask, 0, 0};
    if (mask == 0) return c;
    while (((mask >> c.shift) & 1u) == 0) ++c.shift;
    uint32_t bits = 0;
    while (bits < 32 - c.shift && ((mask >> (c.shift + bits)) & 1u)) ++bits;
    c.max = bits >= 32 ? 0xFFFFFFFFu : (1u << bits) - 1;
    c.mask = c.max << c.shift;  // only the lowest run of set bits counts
    return c;
}

const char* CompressionName(uint32_t compression) {
    switch (compression) {
        case 1:
            return "RLE8";
        case 2:
            return "RLE4";
        case 4:
            return "JPEG";
        case 5:
            return "PNG";
        default:
            return nullptr;
    }
}

struct FileCloser {
    FILE* file;
    ~FileCloser() {
        if (file) fclose(file);
    }
};

}  // namespace

std::unique_ptr<ImageWriter> MakeBmpWriter() {
    return std::make_unique<BmpWriter>();
}

int ReadBmp(const std::string& path, HostBitmap* bitmap, std::string* error) {
    HostBitmapInit(bitmap, 0, 0, 8);
    FILE* file = fopen(path.c_str(), "rb");
    if (file == nullptr) {
        *error = "cannot open: " + SystemError();
        return 0;
    }
    FileCloser closer{file};
    const uint64_t fileSize = FileSize(file);
    const char* broken = "not a readable BMP file: the headers are cut short";

    uint8_t header[kFileHeaderSize + 124] = {};
    if (SeekTo(file, 0) != 0 ||
        fread(header, 1, kFileHeaderSize + 4, file) != kFileHeaderSize + 4 || header[0] != 'B' ||
        header[1] != 'M') {
        *error = broken;
        return 0;
    }
    const uint32_t pixelOffset = Get32(header + 10);
    const uint32_t headerSize = Get32(header + kFileHeaderSize);
    if (headerSize != 12 && (headerSize < 40 || headerSize > 124)) {
        *error = "not a readable BMP file: unknown header size " + std::to_string(headerSize);
        return 0;
    }
    if (fread(header + kFileHeaderSize + 4, 1, headerSize - 4, file) != headerSize - 4) {
        *error = broken;
        return 0;
    }
    const uint8_t* info = header + kFileHeaderSize;
    int64_t width, height;
    uint32_t bits, compression = 0, colorsUsed = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    uint32_t paletteEntrySize = 4;
    if (headerSize == 12) {
        width = Get16(info + 4);
        height = static_cast<int16_t>(Get16(info + 6));
        bits = Get16(info + 10);
        paletteEntrySize = 3;
    } else {
        width = static_cast<int32_t>(Get32(info + 4));
        height = static_cast<int32_t>(Get32(info + 8));
        bits = Get16(info + 14);
        compression = Get32(info + 16);
        colorsUsed = Get32(info + 32);
        if (headerSize >= 52)
            for (int i = 0; i < 3; ++i) masks[i] = Get32(info + 40 + 4 * i);
        if (headerSize >= 56) masks[3] = Get32(info + 52);
    }
    uint64_t afterHeader = kFileHeaderSize + headerSize;
    if (const char* name = CompressionName(compression)) {
        *error =
            std::string("this BMP file uses ") + name + " compression, which xpmtool does not read";
        return 0;
    }
    const bool bitFields = compression == 3 || compression == 6;
    if (compression != 0 && !bitFields) {
        *error = "this BMP file uses an unknown compression (" + std::to_string(compression) + ")";
        return 0;
    }
    if (bitFields && headerSize < 52) {
        // The masks follow a 40-byte header.
        const uint32_t count = compression == 6 ? 4 : 3;
        uint8_t raw[16];
        if (fread(raw, 1, 4 * count, file) != 4 * count) {
            *error = broken;
            return 0;
        }
        for (uint32_t i = 0; i < count; ++i) masks[i] = Get32(raw + 4 * i);
        afterHeader += 4 * count;
    }
    if (!(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) ||
        (bitFields && bits != 16 && bits != 32)) {
        *error = "this BMP file has " + std::to_string(bits) +
                 " bits per pixel, which xpmtool does not read";
        return 0;
    }
    const bool topDown = height < 0;
    if (topDown) height = -height;
    if (width < 0 || width > INT32_MAX || height > INT32_MAX) {
        *error = "not a readable BMP file: its size is out of range";
        return 0;
    }

    // Palette, and the depth of the host bitmap.
    std::vector<uint8_t> palette;
    uint32_t targetBits = bits;
    if (bits <= 8) {
        uint32_t count = colorsUsed != 0 ? colorsUsed : (1u << bits);
        // Without a count, files (the core header's always) may hold fewer
        // entries than the depth allows: as many as fit before the pixels.
        if (colorsUsed == 0 && pixelOffset > afterHeader) {
            const uint64_t room = (pixelOffset - afterHeader) / paletteEntrySize;
            if (room >= 1 && room < count) count = static_cast<uint32_t>(room);
        }
        if (count > (1u << bits)) {
            *error = "not a readable BMP file: more palette colors than its depth allows";
            return 0;
        }
        palette.assign(256 * 4, 0);
        std::vector<uint8_t> raw(static_cast<size_t>(count) * paletteEntrySize);
        if (SeekTo(file, afterHeader) != 0 ||
            fread(raw.data(), 1, raw.size(), file) != raw.size()) {
            *error = "not a readable BMP file: the palette is cut short";
            return 0;
        }
        for (uint32_t i = 0; i < count; ++i) {
            memcpy(&palette[4 * i], &raw[paletteEntrySize * i], 3);
            palette[4 * i + 3] = 0;
        }
        palette.resize(4 * count);
        targetBits = 8;
    }
    if (!bitFields) {
        if (bits == 16) {
            masks[0] = 0x7C00, masks[1] = 0x03E0, masks[2] = 0x001F;
        } else if (bits == 32) {
            masks[0] = 0xFF0000, masks[1] = 0xFF00, masks[2] = 0xFF;
        }
    }
    // Pixels whose layout a host bitmap shares are copied; other masks are
    // taken apart into 24 bits (32 with an alpha mask).
    bool copyRaw = true;
    if (bits == 16 && !(masks[0] == 0x7C00 && masks[1] == 0x03E0 && masks[2] == 0x001F))
        copyRaw = false;
    if (bits == 32 && !(masks[0] == 0xFF0000 && masks[1] == 0xFF00 && masks[2] == 0xFF &&
                        (masks[3] == 0 || masks[3] == 0xFF000000u)))
        copyRaw = false;
    if (!copyRaw) targetBits = masks[3] != 0 ? 32 : 24;
    const MaskChannel red = MakeChannel(masks[0]), green = MakeChannel(masks[1]),
                      blue = MakeChannel(masks[2]), alpha = MakeChannel(masks[3]);

    const uint64_t stride = StrideOf(static_cast<uint64_t>(width), bits);
    const uint64_t lastRowBytes = (static_cast<uint64_t>(width) * bits + 7) / 8;
    if (height > 0 &&
        (pixelOffset > fileSize ||
         fileSize - pixelOffset < stride * static_cast<uint64_t>(height - 1) + lastRowBytes)) {
        *error = "the BMP file is truncated: its pixel data ends early";
        return 0;
    }
    if (!HostBitmapInit(bitmap, static_cast<int32_t>(width), static_cast<int32_t>(height),
                        targetBits) ||
        !HostBitmapAllocate(bitmap)) {
        HostBitmapFree(bitmap);
        *error = "not enough memory for a " + std::to_string(width) + " x " +
                 std::to_string(height) + " image";
        return 0;
    }

    std::vector<uint8_t> raw;
    try {
        raw.resize(static_cast<size_t>(stride));
    } catch (...) {
        HostBitmapFree(bitmap);
        *error = "not enough memory for one row";
        return 0;
    }
    uint32_t highestIndex = 0;
    for (int64_t r = 0; r < height; ++r) {
        const uint64_t want = r == height - 1 ? lastRowBytes : stride;
        if (SeekTo(file, pixelOffset + stride * static_cast<uint64_t>(r)) != 0 ||
            fread(raw.data(), 1, static_cast<size_t>(want), file) != want) {
            HostBitmapFree(bitmap);
            *error = "the BMP file is truncated: its pixel data ends early";
            return 0;
        }
        const int32_t y = static_cast<int32_t>(topDown ? r : height - 1 - r);
        uint8_t* out = HostBitmapRow(bitmap, y);
        const size_t w = static_cast<size_t>(width);
        if (bits <= 8) {
            const uint32_t perByte = 8 / bits, mask = (1u << bits) - 1;
            for (size_t x = 0; x < w; ++x) {
                uint32_t byte = raw[x / perByte];
                uint32_t shift = 8 - bits * (static_cast<uint32_t>(x % perByte) + 1);
                out[x] = static_cast<uint8_t>((byte >> shift) & mask);
                if (out[x] > highestIndex) highestIndex = out[x];
            }
        } else if (copyRaw) {
            memcpy(out, raw.data(), w * (bits / 8));
        } else {
            for (size_t x = 0; x < w; ++x) {
                uint32_t pixel = bits == 16 ? Get16(&raw[2 * x]) : Get32(&raw[4 * x]);
                uint8_t* o = out + x * (targetBits / 8);
                o[0] = blue.Get(pixel);
                o[1] = green.Get(pixel);
                o[2] = red.Get(pixel);
                if (targetBits == 32) o[3] = alpha.Get(pixel);
            }
        }
    }
    if (bits <= 8) {
        // Pixels that point past the palette get black entries rather than
        // being folded back onto other colors by the writer.
        if (height > 0 && width > 0 && highestIndex + 1 > palette.size() / 4)
            palette.resize(4 * (highestIndex + 1), 0);
        if (!HostBitmapSetPalette(bitmap, palette.data(),
                                  static_cast<uint32_t>(palette.size() / 4))) {
            HostBitmapFree(bitmap);
            *error = "the imaging kernel could not make the palette";
            return 0;
        }
    }
    return 1;
}
