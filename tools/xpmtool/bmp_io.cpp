// xpmtool: Windows BMP files (device-independent bitmaps).
//
// Written: BITMAPINFOHEADER, no compression, rows bottom-up, each row
// padded to 4 bytes; 8 bits with the palette the load gave, 16 bits as
// 5-5-5, 24 and 32 bits as blue, green, red[, fourth byte].
// Read row by row, each row from its place in the file: 1, 4, 8, 16, 24 and
// 32 bits, bottom-up and top-down, uncompressed, with bit-field masks, or
// RLE8/RLE4 compressed; the core (OS/2) header as well as the info headers
// of any version. Nothing is allocated for the pixels before the file has
// been found to hold them.
// 64-bit file positions (off_t, fseeko) on 32-bit systems too, mingw's
// included, for files of more than 2 GiB.
#define _FILE_OFFSET_BITS 64

#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

#include <algorithm>
#include <string>
#include <vector>

#include "file_names.h"
#include "image_io.h"
#include "output_stream.h"

namespace {

constexpr uint32_t kFileHeaderSize = 14;
constexpr uint32_t kInfoHeaderSize = 40;
// A 32-bit image whose fourth byte is alpha gets the version 4 header, whose
// masks name that byte alpha.
constexpr uint32_t kV4HeaderSize = 108;
constexpr uint32_t kPixelsPerMeter = 2835;  // 72 dots per inch

constexpr uint32_t kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

const char kCutShort[] = "not a readable BMP file: the headers are cut short";
const char kTruncated[] = "the BMP file is truncated: its pixel data ends early";
const char kRleTruncated[] = "the BMP file is truncated: its RLE data ends early";

static_assert(sizeof(off_t) == 8, "BMP files of more than 2 GiB need 64-bit file positions");

int SeekTo(FILE* file, uint64_t offset) {
    return fseeko(file, static_cast<off_t>(offset), SEEK_SET);
}

uint64_t FileSize(FILE* file) {
    if (fseeko(file, 0, SEEK_END) != 0) return 0;
    const off_t size = ftello(file);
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
        // An 8-bit image whose palette marks None (the X11 rules) becomes a
        // 32-bit image with alpha: a BMP palette has no transparency.
        expand_ = false;
        if (desc.bitsPerPixel == 8 && desc.noneTransparent && desc.paletteMarks)
            for (size_t i = 0; i + 3 < desc.palette.size(); i += 4)
                expand_ = expand_ || PaletteEntryIsNone(&desc.palette[i], true);
        const uint32_t bits = expand_ ? 32 : desc.bitsPerPixel;
        const bool alpha = expand_ || (bits == 32 && desc.alpha);
        const uint32_t colors = bits == 8 ? static_cast<uint32_t>(desc.palette.size() / 4) : 0;
        stride_ = StrideOf(static_cast<uint32_t>(desc.width), bits);
        const uint32_t infoSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
        pixelOffset_ = kFileHeaderSize + infoSize + 4u * colors;
        const uint64_t imageBytes = stride_ * static_cast<uint32_t>(desc.height);
        if (pixelOffset_ + imageBytes > 0xFFFFFFFFu) {
            *error = "the image is too large for a BMP file (more than 4 GiB of pixels)";
            return false;
        }
        uint8_t header[kFileHeaderSize + kV4HeaderSize] = {'B', 'M'};
        Put32(header + 2, static_cast<uint32_t>(pixelOffset_ + imageBytes));
        Put32(header + 10, static_cast<uint32_t>(pixelOffset_));
        uint8_t* info = header + kFileHeaderSize;
        Put32(info + 0, infoSize);
        Put32(info + 4, static_cast<uint32_t>(desc.width));
        Put32(info + 8, static_cast<uint32_t>(desc.height));  // positive: bottom-up
        Put16(info + 12, 1);
        Put16(info + 14, bits);
        // Compression 0 (BI_RGB): 16 bits are 5-5-5 without masks.
        Put32(info + 20, static_cast<uint32_t>(imageBytes));
        Put32(info + 24, kPixelsPerMeter);
        Put32(info + 28, kPixelsPerMeter);
        Put32(info + 32, colors);
        if (alpha) {
            Put32(info + 16, kBitFields);  // red, green, blue and alpha masks
            Put32(info + 40, 0x00FF0000u);
            Put32(info + 44, 0x0000FF00u);
            Put32(info + 48, 0x000000FFu);
            Put32(info + 52, 0xFF000000u);
            Put32(info + 56, 0x73524742u);  // LCS_sRGB
        }
        const uint32_t headerBytes = kFileHeaderSize + infoSize;
        if (!out->WriteAt(0, header, headerBytes) ||
            (colors != 0 && !out->WriteAt(headerBytes, desc.palette.data(), 4u * colors))) {
            *error = out->error();
            return false;
        }
        try {
            row_.assign(static_cast<size_t>(stride_), 0);
        } catch (...) {
            *error = "not enough memory for one row";
            return false;
        }
        held_.clear();
        return true;
    }

    // Each row goes straight to its place: row 0, the top, is stored last.
    // An output that takes its bytes only in order gets the rows once the
    // last has come, bottom first; they are held until then, as they come.
    bool WriteRow(int32_t y, const uint8_t* row, std::string* error) override {
        if (row_.empty()) return true;  // a 0-wide image: its rows hold no bytes
        const size_t width = static_cast<size_t>(desc_.width);
        if (expand_) {
            // Blue, green, red of the entry; alpha 0 for None, else 255.
            // Indices past the palette are black.
            const size_t entries = desc_.palette.size() / 4;
            for (size_t x = 0; x < width; ++x) {
                uint8_t* o = &row_[4 * x];
                if (row[x] >= entries) {
                    memset(o, 0, 3);
                    o[3] = 255;
                    continue;
                }
                const uint8_t* e = &desc_.palette[4 * static_cast<size_t>(row[x])];
                memcpy(o, e, 3);
                o[3] = PaletteEntryIsNone(e, true) ? 0 : 255;
            }
        } else {
            memcpy(row_.data(), row, width * (desc_.bitsPerPixel / 8));
        }
        if (out_->sequential()) {
            try {
                held_.insert(held_.end(), row_.begin(), row_.end());
            } catch (...) {
                *error = "not enough memory for the image";
                return false;
            }
            return true;
        }
        return Put(y, row_.data(), error);
    }

    bool Finish(std::string* error) override {
        const size_t rows = row_.empty() ? 0 : held_.size() / row_.size();
        for (size_t y = rows; y-- > 0;)
            if (!Put(static_cast<int32_t>(y), held_.data() + y * row_.size(), error)) return false;
        if (!out_->Flush()) {
            *error = out_->error();
            return false;
        }
        return true;
    }

  private:
    // Row `y` (stride_ bytes) in its place.
    bool Put(int32_t y, const uint8_t* row, std::string* error) {
        const uint64_t place = pixelOffset_ + stride_ * static_cast<uint64_t>(desc_.height - 1 - y);
        if (!out_->WriteAt(place, row, static_cast<size_t>(stride_))) {
            *error = out_->error();
            return false;
        }
        return true;
    }

    OutputStream* out_ = nullptr;
    ImageDesc desc_;
    bool expand_ = false;        // 8-bit rows written as 32 bits with alpha
    std::vector<uint8_t> held_;  // rows 0 on, for an output taken in order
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

// Where the decoding of one stored row of RLE data begins.
struct RleRowStart {
    uint32_t row;   // stored row (0 is the first in the file)
    size_t offset;  // into the compressed data
    uint32_t x;     // the column its first code writes at (a delta may start it mid-row)
};

class BmpReader : public ImageReader {
  public:
    ~BmpReader() override {
        if (file_) fclose(file_);
    }

    bool Compressed() const override { return rle_; }

    bool Open(const std::string& path, RowImage* header, std::string* error) override {
        file_ = OpenNamedFile(path, "rb");
        if (file_ == nullptr) {
            *error = "cannot open: " + SystemError();
            return false;
        }
        if (!ReadHeaders(error)) return false;
        if (pixelOffset_ < afterHeader_) {
            *error = "not a readable BMP file: its pixel data would begin inside its headers";
            return false;
        }
        *header = RowImage{};
        header->width = static_cast<int32_t>(width_);
        header->height = static_cast<int32_t>(height_);
        if (bits_ <= 8) {
            if (!ReadPalette(&header->palette, error)) return false;
            header->layout = PixelLayout::kIndex8;
            header->indexLimit = (1u << bits_) - 1;
        } else {
            ChooseLayout(header);
        }
        layout_ = header->layout;
        stride_ = StrideOf(static_cast<uint64_t>(width_), bits_);
        rle_ = compression_ == kRle8 || compression_ == kRle4;
        if (pixelOffset_ > fileSize_) {
            *error = kTruncated;
            return false;
        }
        if (rle_) return ReadRle(error);
        // Each row is read from its place: the data must hold all of them.
        const uint64_t data = fileSize_ - pixelOffset_;
        if (data < LastRowBytes() ||
            (data - LastRowBytes()) / stride_ < static_cast<uint64_t>(height_) - 1) {
            *error = kTruncated;
            return false;
        }
        return true;
    }

    bool Rewind(std::string*) override {
        next_ = 0;
        return true;
    }

    bool ReadRow(uint8_t* out, std::string* error) override {
        if (next_ >= height_) {
            *error = "the BMP file has no more rows";
            return false;
        }
        const size_t w = static_cast<size_t>(width_);
        const uint64_t stored = static_cast<uint64_t>(topDown_ ? next_ : height_ - 1 - next_);
        ++next_;
        if (rle_) {
            memset(out, 0, w);
            auto start =
                std::upper_bound(starts_.begin(), starts_.end(), stored,
                                 [](uint64_t row, const RleRowStart& s) { return row < s.row; });
            if (start == starts_.begin() || (start - 1)->row != stored) return true;  // skipped
            return WalkRle(*(start - 1), out, error);
        }
        // The last stored row may lack its padding.
        const size_t bytes = static_cast<size_t>(
            stored == static_cast<uint64_t>(height_ - 1) ? LastRowBytes() : stride_);
        if (raw_.empty()) {
            try {
                raw_.resize(static_cast<size_t>(stride_));
            } catch (...) {
                *error = "not enough memory for one row";
                return false;
            }
        }
        if (SeekTo(file_, pixelOffset_ + stride_ * stored) != 0 ||
            fread(raw_.data(), 1, bytes, file_) != bytes) {
            *error = kTruncated;
            return false;
        }
        const uint8_t* raw = raw_.data();
        if (bits_ <= 8) {
            const uint32_t perByte = 8 / bits_, mask = (1u << bits_) - 1;
            for (size_t x = 0; x < w; ++x) {
                const uint32_t shift = 8 - bits_ * (static_cast<uint32_t>(x % perByte) + 1);
                out[x] = static_cast<uint8_t>((raw[x / perByte] >> shift) & mask);
            }
        } else if (copyRaw_) {
            memcpy(out, raw, w * (bits_ / 8));
        } else {
            const uint32_t outBytes = PixelLayoutBytes(layout_);
            for (size_t x = 0; x < w; ++x) {
                const uint32_t pixel = bits_ == 16 ? Get16(&raw[2 * x]) : Get32(&raw[4 * x]);
                uint8_t* o = out + x * outBytes;
                o[0] = channels_[2].Get(pixel);
                o[1] = channels_[1].Get(pixel);
                o[2] = channels_[0].Get(pixel);
                if (outBytes == 4) o[3] = channels_[3].Get(pixel);
            }
        }
        return true;
    }

  private:
    uint64_t LastRowBytes() const { return (static_cast<uint64_t>(width_) * bits_ + 7) / 8; }

    // The file header, the info header and the masks that follow a 40-byte
    // one (or the masks that 16 and 32 bits imply).
    bool ReadHeaders(std::string* error) {
        fileSize_ = FileSize(file_);
        uint8_t header[kFileHeaderSize + 124] = {};
        if (SeekTo(file_, 0) != 0 ||
            fread(header, 1, kFileHeaderSize + 4, file_) != kFileHeaderSize + 4 ||
            header[0] != 'B' || header[1] != 'M') {
            *error = kCutShort;
            return false;
        }
        pixelOffset_ = Get32(header + 10);
        const uint32_t size = Get32(header + kFileHeaderSize);
        if (size != 12 && (size < 40 || size > 124)) {
            *error = "not a readable BMP file: unknown header size " + std::to_string(size);
            return false;
        }
        if (fread(header + kFileHeaderSize + 4, 1, size - 4, file_) != size - 4) {
            *error = kCutShort;
            return false;
        }
        const uint8_t* info = header + kFileHeaderSize;
        if (size == 12) {
            width_ = Get16(info + 4);
            height_ = static_cast<int16_t>(Get16(info + 6));
            bits_ = Get16(info + 10);
            paletteEntrySize_ = 3;
        } else {
            width_ = static_cast<int32_t>(Get32(info + 4));
            height_ = static_cast<int32_t>(Get32(info + 8));
            bits_ = Get16(info + 14);
            compression_ = Get32(info + 16);
            colorsUsed_ = Get32(info + 32);
            if (size >= 52)
                for (int i = 0; i < 3; ++i) masks_[i] = Get32(info + 40 + 4 * i);
            if (size >= 56) masks_[3] = Get32(info + 52);
        }
        afterHeader_ = kFileHeaderSize + size;
        const uint32_t c = compression_;
        if (c == 4 || c == 5) {
            *error = std::string("this BMP file uses ") + (c == 4 ? "JPEG" : "PNG") +
                     " compression, which xpmtool does not read";
            return false;
        }
        if (c != 0 && c != kRle8 && c != kRle4 && c != kBitFields && c != kAlphaBitFields) {
            *error = "this BMP file uses an unknown compression (" + std::to_string(c) + ")";
            return false;
        }
        const bool bitFields = c == kBitFields || c == kAlphaBitFields;
        if (!(bits_ == 1 || bits_ == 4 || bits_ == 8 || bits_ == 16 || bits_ == 24 ||
              bits_ == 32) ||
            (bitFields && bits_ != 16 && bits_ != 32)) {
            *error = "this BMP file has " + std::to_string(bits_) +
                     " bits per pixel, which xpmtool does not read";
            return false;
        }
        if ((c == kRle8 && bits_ != 8) || (c == kRle4 && bits_ != 4)) {
            *error = std::string("not a readable BMP file: ") + (c == kRle8 ? "RLE8" : "RLE4") +
                     " compression with " + std::to_string(bits_) + " bits per pixel";
            return false;
        }
        topDown_ = height_ < 0;
        if (topDown_) height_ = -height_;
        if (width_ < 0 || width_ > INT32_MAX || height_ > INT32_MAX) {
            *error = "not a readable BMP file: its size is out of range";
            return false;
        }
        // A picture without pixels is no image (other readers refuse it too),
        // and its rows would cost work that nothing in the file pays for.
        if (width_ == 0 || height_ == 0) {
            *error = "not a readable BMP file: it has no pixels (" + std::to_string(width_) +
                     " x " + std::to_string(height_) + ")";
            return false;
        }
        if (bitFields && size < 52) {
            const uint32_t count = c == kAlphaBitFields ? 4 : 3;
            uint8_t raw[16];
            if (SeekTo(file_, afterHeader_) != 0 || fread(raw, 1, 4 * count, file_) != 4 * count) {
                *error = kCutShort;
                return false;
            }
            for (uint32_t i = 0; i < count; ++i) masks_[i] = Get32(raw + 4 * i);
            afterHeader_ += 4 * count;
        } else if (!bitFields && bits_ == 16) {
            masks_[0] = 0x7C00, masks_[1] = 0x03E0, masks_[2] = 0x001F, masks_[3] = 0;
        } else if (!bitFields && bits_ == 32) {
            masks_[0] = 0xFF0000, masks_[1] = 0xFF00, masks_[2] = 0xFF, masks_[3] = 0;
        }
        return true;
    }

    // The palette of 1- to 8-bit files, as entries of blue, green, red, 0.
    bool ReadPalette(std::vector<uint8_t>* palette, std::string* error) {
        uint32_t count = colorsUsed_ != 0 ? colorsUsed_ : (1u << bits_);
        // Without a count, files (the core header's always) may hold fewer
        // entries than the depth allows: as many as fit before the pixels.
        if (colorsUsed_ == 0 && pixelOffset_ > afterHeader_) {
            const uint64_t room = (pixelOffset_ - afterHeader_) / paletteEntrySize_;
            if (room >= 1 && room < count) count = static_cast<uint32_t>(room);
        }
        if (count > (1u << bits_)) {
            *error = "not a readable BMP file: more palette colors than its depth allows";
            return false;
        }
        uint8_t raw[256 * 4];
        const size_t bytes = static_cast<size_t>(count) * paletteEntrySize_;
        if (SeekTo(file_, afterHeader_) != 0 || fread(raw, 1, bytes, file_) != bytes) {
            *error = "not a readable BMP file: the palette is cut short";
            return false;
        }
        palette->assign(4 * static_cast<size_t>(count), 0);
        for (uint32_t i = 0; i < count; ++i)
            memcpy(&(*palette)[4 * i], &raw[paletteEntrySize_ * i], 3);
        return true;
    }

    // How the rows are delivered. Pixels whose layout a host bitmap shares
    // are copied; other masks are taken apart into 24 bits (32 with an alpha
    // mask).
    void ChooseLayout(RowImage* header) {
        const uint32_t* m = masks_;
        copyRaw_ = true;
        if (bits_ == 16) {
            copyRaw_ = m[0] == 0x7C00 && m[1] == 0x03E0 && m[2] == 0x001F;
            header->layout = PixelLayout::kBgr555;
        } else if (bits_ == 24) {
            header->layout = PixelLayout::kBgr24;
        } else {
            copyRaw_ = m[0] == 0xFF0000 && m[1] == 0xFF00 && m[2] == 0xFF &&
                       (m[3] == 0 || m[3] == 0xFF000000u);
            header->layout = m[3] == 0xFF000000u ? PixelLayout::kBgra32 : PixelLayout::kBgrx32;
        }
        if (!copyRaw_) header->layout = m[3] != 0 ? PixelLayout::kBgra32 : PixelLayout::kBgr24;
        for (int i = 0; i < 4; ++i) channels_[i] = MakeChannel(m[i]);
    }

    // The compressed data, held whole (it is no larger than the file), and
    // walked through once, so that a hostile run or delta is refused before
    // any row is delivered.
    bool ReadRle(std::string* error) {
        try {
            rleData_.resize(static_cast<size_t>(fileSize_ - pixelOffset_));
            if (SeekTo(file_, pixelOffset_) != 0 ||
                fread(rleData_.data(), 1, rleData_.size(), file_) != rleData_.size()) {
                *error = kTruncated;
                return false;
            }
            return WalkRle({0, 0, 0}, nullptr, error);
        } catch (...) {
            *error = "not enough memory for the RLE data";
            return false;
        }
    }

    // Walks the RLE8 or RLE4 codes from `at`: with `out` set, the pixels of
    // its row into `out` (width indices, zeroed by the caller) up to the
    // row's end; without, the whole data, listing in starts_ where each row
    // with codes starts. Every run, absolute block and delta must stay
    // inside the image and inside the data.
    bool WalkRle(const RleRowStart& at, uint8_t* out, std::string* error) {
        const std::vector<uint8_t>& data = rleData_;
        const uint32_t width = static_cast<uint32_t>(width_);
        const uint32_t height = static_cast<uint32_t>(height_);
        const bool four = compression_ == kRle4;
        size_t pos = at.offset;
        uint32_t row = at.row, x = at.x;
        for (;;) {
            if (out == nullptr && row < height && (starts_.empty() || starts_.back().row != row))
                starts_.push_back({row, pos, x});
            if (pos + 2 > data.size()) {
                // Encoders may leave out the final end-of-bitmap code.
                if (out != nullptr || row >= height || (row + 1 == height && x == width))
                    return true;
                *error = kRleTruncated;
                return false;
            }
            const uint32_t count = data[pos], value = data[pos + 1];
            pos += 2;
            if (count != 0 || value >= 3) {
                // A run of `count` pixels, or an absolute block of `value`
                // pixels, which ends on a 16-bit boundary.
                const uint32_t n = count != 0 ? count : value;
                if (row >= height || n > width - x) {
                    *error = "not a readable BMP file: RLE data writes past the " +
                             std::string(row >= height ? "last row" : "end of a row");
                    return false;
                }
                const size_t bytes = four ? (n + 1) / 2 : n;
                const size_t padded = bytes + (bytes & 1);
                if (count == 0 && padded > data.size() - pos) {
                    *error = kRleTruncated;
                    return false;
                }
                if (out != nullptr) {
                    for (uint32_t i = 0; i < n; ++i) {
                        const uint8_t v = count != 0 ? value : data[pos + (four ? i / 2 : i)];
                        out[x + i] = four ? static_cast<uint8_t>(i % 2 == 0 ? v >> 4 : v & 15) : v;
                    }
                }
                if (count == 0) pos += padded;
                x += n;
            } else if (value == 0 || value == 1) {  // end of line, end of bitmap
                if (out != nullptr || value == 1) return true;
                ++row;
                x = 0;
            } else {
                // Delta: right and up (in stored order) by the next two
                // bytes; the pixels it passes over keep index 0.
                if (pos + 2 > data.size()) {
                    *error = kRleTruncated;
                    return false;
                }
                const uint32_t dx = data[pos], dy = data[pos + 1];
                pos += 2;
                if (dx > width - x || row + dy >= height) {
                    *error = "not a readable BMP file: an RLE delta moves outside the image";
                    return false;
                }
                x += dx;
                if (dy != 0 && out != nullptr) return true;
                row += dy;
            }
        }
    }

    FILE* file_ = nullptr;
    // What the headers say.
    uint64_t fileSize_ = 0;
    uint32_t pixelOffset_ = 0;
    uint64_t afterHeader_ = 0;  // where the palette (or the masks of a 40-byte header) begin
    int64_t width_ = 0, height_ = 0;
    bool topDown_ = false;
    uint32_t bits_ = 0, compression_ = 0, colorsUsed_ = 0;
    uint32_t masks_[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    uint32_t paletteEntrySize_ = 4;
    // How the rows are read.
    PixelLayout layout_ = PixelLayout::kIndex8;
    uint64_t stride_ = 0;
    bool rle_ = false;
    bool copyRaw_ = true;
    MaskChannel channels_[4] = {};
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> rleData_;
    std::vector<RleRowStart> starts_;
    int64_t next_ = 0;
};

}  // namespace

std::unique_ptr<ImageWriter> MakeBmpWriter() {
    return std::make_unique<BmpWriter>();
}

std::unique_ptr<ImageReader> MakeBmpReader() {
    return std::make_unique<BmpReader>();
}
