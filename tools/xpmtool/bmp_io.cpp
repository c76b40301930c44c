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
#include <limits.h>
#include <string.h>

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
    bool Begin(OutputStream* out, const ImageDesc& in, std::string* error) override {
        out_ = out;
        desc_ = in;
        // An 8-bit image whose palette marks None (the X11 rules) becomes a
        // 32-bit image with alpha: a BMP palette has no transparency.
        expand_ = false;
        if (in.bitsPerPixel == 8 && in.noneTransparent && in.paletteMarks)
            for (size_t i = 0; i + 3 < in.palette.size(); i += 4)
                expand_ = expand_ || IsNoneEntry(in, &in.palette[i]);
        if (expand_) {
            palette_ = in.palette;
            desc_.bitsPerPixel = 32;
            desc_.alpha = true;
            desc_.palette.clear();
        }
        const ImageDesc& desc = desc_;
        const uint32_t colors =
            desc.bitsPerPixel == 8 ? static_cast<uint32_t>(desc.palette.size() / 4) : 0;
        stride_ = StrideOf(static_cast<uint32_t>(desc.width), desc.bitsPerPixel);
        const bool alpha = desc.bitsPerPixel == 32 && desc.alpha;
        const uint32_t infoSize = alpha ? kV4HeaderSize : kInfoHeaderSize;
        pixelOffset_ = kFileHeaderSize + infoSize + 4u * colors;
        const uint64_t imageBytes = stride_ * static_cast<uint32_t>(desc.height);
        if (pixelOffset_ + imageBytes > 0xFFFFFFFFu) {
            *error = "the image is too large for a BMP file (more than 4 GiB of pixels)";
            return false;
        }
        uint8_t header[kFileHeaderSize + kV4HeaderSize] = {};
        header[0] = 'B';
        header[1] = 'M';
        Put32(header + 2, static_cast<uint32_t>(pixelOffset_ + imageBytes));
        Put32(header + 10, static_cast<uint32_t>(pixelOffset_));
        uint8_t* info = header + kFileHeaderSize;
        Put32(info + 0, infoSize);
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
        if (alpha) {
            Put32(info + 16, 3);  // BI_BITFIELDS: red, green, blue and alpha masks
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
        const size_t bytes = static_cast<size_t>(desc_.width) * (desc_.bitsPerPixel / 8);
        if (expand_) {
            // Blue, green, red of the entry; alpha 0 for None, else 255.
            const size_t entries = palette_.size() / 4;
            for (int32_t x = 0; x < desc_.width; ++x) {
                uint8_t* o = &row_[4 * static_cast<size_t>(x)];
                if (row[x] >= entries) {
                    memset(o, 0, 3);
                    o[3] = 255;
                    continue;
                }
                const uint8_t* e = &palette_[4 * static_cast<size_t>(row[x])];
                memcpy(o, e, 3);
                o[3] = IsNoneEntry(desc_, e) ? 0 : 255;
            }
        } else if (bytes != 0) {
            memcpy(row_.data(), row, bytes);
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
    std::vector<uint8_t> held_;     // rows 0 on, for an output taken in order
    bool expand_ = false;           // 8-bit rows written as 32 bits with alpha
    std::vector<uint8_t> palette_;  // their palette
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
        case 4:
            return "JPEG";
        case 5:
            return "PNG";
        default:
            return nullptr;
    }
}

constexpr uint32_t kRle8 = 1, kRle4 = 2, kBitFields = 3, kAlphaBitFields = 6;

const char kCutShort[] = "not a readable BMP file: the headers are cut short";
const char kTruncated[] = "the BMP file is truncated: its pixel data ends early";

// What the headers say.
struct BmpHeaders {
    uint64_t fileSize = 0;
    uint32_t pixelOffset = 0;
    uint32_t headerSize = 0;
    int64_t width = 0, height = 0;
    bool topDown = false;
    uint32_t bits = 0, compression = 0, colorsUsed = 0;
    uint32_t masks[4] = {0, 0, 0, 0};  // red, green, blue, alpha
    uint32_t paletteEntrySize = 4;
    uint64_t afterHeader = 0;  // where the palette (or the masks of a 40-byte header) begin
};

// Stage 1: the file header and the info header.
bool ReadHeaders(FILE* file, BmpHeaders* h, std::string* error) {
    h->fileSize = FileSize(file);
    uint8_t header[kFileHeaderSize + 124] = {};
    if (SeekTo(file, 0) != 0 ||
        fread(header, 1, kFileHeaderSize + 4, file) != kFileHeaderSize + 4 || header[0] != 'B' ||
        header[1] != 'M') {
        *error = kCutShort;
        return false;
    }
    h->pixelOffset = Get32(header + 10);
    h->headerSize = Get32(header + kFileHeaderSize);
    if (h->headerSize != 12 && (h->headerSize < 40 || h->headerSize > 124)) {
        *error = "not a readable BMP file: unknown header size " + std::to_string(h->headerSize);
        return false;
    }
    if (fread(header + kFileHeaderSize + 4, 1, h->headerSize - 4, file) != h->headerSize - 4) {
        *error = kCutShort;
        return false;
    }
    const uint8_t* info = header + kFileHeaderSize;
    if (h->headerSize == 12) {
        h->width = Get16(info + 4);
        h->height = static_cast<int16_t>(Get16(info + 6));
        h->bits = Get16(info + 10);
        h->paletteEntrySize = 3;
    } else {
        h->width = static_cast<int32_t>(Get32(info + 4));
        h->height = static_cast<int32_t>(Get32(info + 8));
        h->bits = Get16(info + 14);
        h->compression = Get32(info + 16);
        h->colorsUsed = Get32(info + 32);
        if (h->headerSize >= 52)
            for (int i = 0; i < 3; ++i) h->masks[i] = Get32(info + 40 + 4 * i);
        if (h->headerSize >= 56) h->masks[3] = Get32(info + 52);
    }
    h->afterHeader = kFileHeaderSize + h->headerSize;
    if (const char* name = CompressionName(h->compression)) {
        *error =
            std::string("this BMP file uses ") + name + " compression, which xpmtool does not read";
        return false;
    }
    const uint32_t c = h->compression;
    if (c != 0 && c != kRle8 && c != kRle4 && c != kBitFields && c != kAlphaBitFields) {
        *error = "this BMP file uses an unknown compression (" + std::to_string(c) + ")";
        return false;
    }
    const uint32_t bits = h->bits;
    const bool bitFields = c == kBitFields || c == kAlphaBitFields;
    if (!(bits == 1 || bits == 4 || bits == 8 || bits == 16 || bits == 24 || bits == 32) ||
        (bitFields && bits != 16 && bits != 32)) {
        *error = "this BMP file has " + std::to_string(bits) +
                 " bits per pixel, which xpmtool does not read";
        return false;
    }
    if ((c == kRle8 && bits != 8) || (c == kRle4 && bits != 4)) {
        *error = std::string("not a readable BMP file: ") + (c == kRle8 ? "RLE8" : "RLE4") +
                 " compression with " + std::to_string(bits) + " bits per pixel";
        return false;
    }
    h->topDown = h->height < 0;
    if (h->topDown) h->height = -h->height;
    if (h->width < 0 || h->width > INT32_MAX || h->height > INT32_MAX) {
        *error = "not a readable BMP file: its size is out of range";
        return false;
    }
    // A picture without pixels is no image (other readers refuse it too), and
    // its rows would cost work that nothing in the file pays for.
    if (h->width == 0 || h->height == 0) {
        *error = "not a readable BMP file: it has no pixels (" + std::to_string(h->width) + " x " +
                 std::to_string(h->height) + ")";
        return false;
    }
    return true;
}

// Stage 2: the masks that follow a 40-byte header, or the implied ones.
bool ReadMasks(FILE* file, BmpHeaders* h, std::string* error) {
    const bool bitFields = h->compression == kBitFields || h->compression == kAlphaBitFields;
    if (bitFields && h->headerSize < 52) {
        const uint32_t count = h->compression == kAlphaBitFields ? 4 : 3;
        uint8_t raw[16];
        if (SeekTo(file, h->afterHeader) != 0 || fread(raw, 1, 4 * count, file) != 4 * count) {
            *error = kCutShort;
            return false;
        }
        for (uint32_t i = 0; i < count; ++i) h->masks[i] = Get32(raw + 4 * i);
        h->afterHeader += 4 * count;
    }
    if (!bitFields) {
        if (h->bits == 16) {
            h->masks[0] = 0x7C00, h->masks[1] = 0x03E0, h->masks[2] = 0x001F, h->masks[3] = 0;
        } else if (h->bits == 32) {
            h->masks[0] = 0xFF0000, h->masks[1] = 0xFF00, h->masks[2] = 0xFF, h->masks[3] = 0;
        }
    }
    return true;
}

// Stage 3: the palette of 1- to 8-bit files, as entries of blue, green, red, 0.
bool ReadPalette(FILE* file, const BmpHeaders& h, std::vector<uint8_t>* palette,
                 std::string* error) {
    uint32_t count = h.colorsUsed != 0 ? h.colorsUsed : (1u << h.bits);
    // Without a count, files (the core header's always) may hold fewer
    // entries than the depth allows: as many as fit before the pixels.
    if (h.colorsUsed == 0 && h.pixelOffset > h.afterHeader) {
        const uint64_t room = (h.pixelOffset - h.afterHeader) / h.paletteEntrySize;
        if (room >= 1 && room < count) count = static_cast<uint32_t>(room);
    }
    if (count > (1u << h.bits)) {
        *error = "not a readable BMP file: more palette colors than its depth allows";
        return false;
    }
    uint8_t raw[256 * 4];
    const size_t bytes = static_cast<size_t>(count) * h.paletteEntrySize;
    if (SeekTo(file, h.afterHeader) != 0 || fread(raw, 1, bytes, file) != bytes) {
        *error = "not a readable BMP file: the palette is cut short";
        return false;
    }
    palette->assign(4 * static_cast<size_t>(count), 0);
    for (uint32_t i = 0; i < count; ++i)
        memcpy(&(*palette)[4 * i], &raw[h.paletteEntrySize * i], 3);
    return true;
}

// Where the decoding of one stored row of RLE data begins.
struct RleRowStart {
    uint32_t row;   // stored row (0 is the first in the file)
    size_t offset;  // into the compressed data
    uint32_t x;     // the column its first code writes at (a delta may start it mid-row)
};

// Walks RLE8 or RLE4 data. Each stored row's codes are handed to `onRow`
// when `onRow` is set; otherwise only checked. Every run, absolute block and
// delta must stay inside the image and inside the data.
class RleWalker {
  public:
    RleWalker(const std::vector<uint8_t>& data, uint32_t width, uint32_t height, bool four)
        : data_(data), width_(width), height_(height), four_(four) {}

    // The whole stream: checks it and lists where each row with data starts.
    bool Index(std::vector<RleRowStart>* starts, std::string* error) {
        size_t pos = 0;
        uint32_t row = 0, x = 0;
        bool rowListed = false;
        for (;;) {
            if (!rowListed && row < height_) {
                starts->push_back({row, pos, x});
                rowListed = true;
            }
            Step step;
            if (!Next(&pos, row, &x, nullptr, &step, error)) return false;
            if (step.kind == Step::kEndOfData) {
                // Encoders may leave out the final end-of-bitmap code.
                if (row >= height_ || (row + 1 == height_ && x == width_)) return true;
                *error = "the BMP file is truncated: its RLE data ends early";
                return false;
            }
            if (step.kind == Step::kEndOfBitmap) return true;
            if (step.kind == Step::kNextRow) {
                row += step.rows;
                x = step.x;
                rowListed = false;
            }
        }
    }

    // Decodes one stored row from its start into `out` (width indices,
    // zeroed by the caller).
    bool DecodeRow(const RleRowStart& start, uint8_t* out, std::string* error) {
        size_t pos = start.offset;
        uint32_t x = start.x;
        for (;;) {
            Step step;
            if (!Next(&pos, start.row, &x, out, &step, error)) return false;
            if (step.kind != Step::kPixels) return true;
        }
    }

  private:
    struct Step {
        enum Kind { kPixels, kNextRow, kEndOfBitmap, kEndOfData } kind = kPixels;
        uint32_t rows = 0;  // kNextRow: how many rows on
        uint32_t x = 0;     // kNextRow: the column there
    };

    // One code at *pos: pixels written into `out` (when set) at *x, or the
    // end of the row, the bitmap or the data.
    bool Next(size_t* pos, uint32_t row, uint32_t* x, uint8_t* out, Step* step,
              std::string* error) {
        const size_t size = data_.size();
        if (*pos + 2 > size) {
            step->kind = Step::kEndOfData;
            return true;
        }
        const uint32_t count = data_[*pos], value = data_[*pos + 1];
        *pos += 2;
        if (count != 0 || value >= 3) {
            // A run of `count` pixels, or an absolute block of `value` pixels.
            const uint32_t n = count != 0 ? count : value;
            if (row >= height_ || n > width_ - *x) {
                *error = "not a readable BMP file: RLE data writes past the " +
                         std::string(row >= height_ ? "last row" : "end of a row");
                return false;
            }
            if (count != 0) {
                if (out != nullptr)
                    for (uint32_t i = 0; i < n; ++i)
                        out[*x + i] = static_cast<uint8_t>(
                            four_ ? (i % 2 == 0 ? value >> 4 : value & 15) : value);
            } else {
                const size_t bytes = four_ ? (n + 1) / 2 : n;
                const size_t padded = bytes + (bytes & 1);  // blocks end on a 16-bit boundary
                if (padded > size - *pos) {
                    *error = "the BMP file is truncated: its RLE data ends early";
                    return false;
                }
                if (out != nullptr) {
                    const uint8_t* p = &data_[*pos];
                    for (uint32_t i = 0; i < n; ++i)
                        out[*x + i] =
                            four_ ? static_cast<uint8_t>(i % 2 == 0 ? p[i / 2] >> 4 : p[i / 2] & 15)
                                  : p[i];
                }
                *pos += padded;
            }
            *x += n;
            step->kind = Step::kPixels;
            return true;
        }
        if (value == 0) {  // end of line
            step->kind = Step::kNextRow;
            step->rows = 1;
            step->x = 0;
            return true;
        }
        if (value == 1) {  // end of bitmap
            step->kind = Step::kEndOfBitmap;
            return true;
        }
        // Delta: right and up (in stored order) by the next two bytes; the
        // pixels it passes over keep index 0.
        if (*pos + 2 > size) {
            *error = "the BMP file is truncated: its RLE data ends early";
            return false;
        }
        const uint32_t dx = data_[*pos], dy = data_[*pos + 1];
        *pos += 2;
        if (dx > width_ - *x || row + dy >= height_) {
            *error = "not a readable BMP file: an RLE delta moves outside the image";
            return false;
        }
        *x += dx;
        if (dy == 0) {
            step->kind = Step::kPixels;
        } else {
            step->kind = Step::kNextRow;
            step->rows = dy;
            step->x = *x;
        }
        return true;
    }

    const std::vector<uint8_t>& data_;
    uint32_t width_, height_;
    bool four_;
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
        if (!ReadHeaders(file_, &h_, error) || !ReadMasks(file_, &h_, error)) return false;
        if (h_.pixelOffset < h_.afterHeader) {
            *error = "not a readable BMP file: its pixel data would begin inside its headers";
            return false;
        }
        *header = RowImage{};
        header->width = static_cast<int32_t>(h_.width);
        header->height = static_cast<int32_t>(h_.height);
        if (h_.bits <= 8) {
            if (!ReadPalette(file_, h_, &header->palette, error)) return false;
            header->layout = PixelLayout::kIndex8;
            header->indexLimit = (1u << h_.bits) - 1;
        } else {
            ChooseLayout(header);
        }
        layout_ = header->layout;
        stride_ = StrideOf(static_cast<uint64_t>(h_.width), h_.bits);
        rle_ = h_.compression == kRle8 || h_.compression == kRle4;
        if (h_.pixelOffset > h_.fileSize) {
            *error = kTruncated;
            return false;
        }
        if (rle_) return ReadRle(error);
        // Each row is read from its place: the data must hold all of them.
        const uint64_t lastRowBytes = (static_cast<uint64_t>(h_.width) * h_.bits + 7) / 8;
        const uint64_t rows = static_cast<uint64_t>(h_.height);
        const uint64_t data = h_.fileSize - h_.pixelOffset;
        if (data < lastRowBytes || (data - lastRowBytes) / stride_ < rows - 1) {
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
        if (next_ >= h_.height) {
            *error = "the BMP file has no more rows";
            return false;
        }
        const size_t w = static_cast<size_t>(h_.width);
        const uint64_t stored = static_cast<uint64_t>(h_.topDown ? next_ : h_.height - 1 - next_);
        ++next_;
        if (rle_) {
            memset(out, 0, w);
            auto start =
                std::upper_bound(starts_.begin(), starts_.end(), stored,
                                 [](uint64_t row, const RleRowStart& s) { return row < s.row; });
            if (start == starts_.begin() || (start - 1)->row != stored) return true;  // skipped
            RleWalker walker(rle_data_, static_cast<uint32_t>(h_.width),
                             static_cast<uint32_t>(h_.height), h_.compression == kRle4);
            return walker.DecodeRow(*(start - 1), out, error);
        }
        // The last stored row may lack its padding.
        const uint64_t lastRowBytes = (static_cast<uint64_t>(h_.width) * h_.bits + 7) / 8;
        const size_t bytes = static_cast<size_t>(
            stored == static_cast<uint64_t>(h_.height - 1) ? lastRowBytes : stride_);
        if (raw_.empty()) {
            try {
                raw_.resize(static_cast<size_t>(stride_));
            } catch (...) {
                *error = "not enough memory for one row";
                return false;
            }
        }
        if (SeekTo(file_, h_.pixelOffset + stride_ * stored) != 0 ||
            fread(raw_.data(), 1, bytes, file_) != bytes) {
            *error = kTruncated;
            return false;
        }
        const uint8_t* raw = raw_.data();
        if (h_.bits <= 8) {
            const uint32_t bits = h_.bits, perByte = 8 / bits, mask = (1u << bits) - 1;
            for (size_t x = 0; x < w; ++x) {
                const uint32_t shift = 8 - bits * (static_cast<uint32_t>(x % perByte) + 1);
                out[x] = static_cast<uint8_t>((raw[x / perByte] >> shift) & mask);
            }
        } else if (copyRaw_) {
            memcpy(out, raw, w * (h_.bits / 8));
        } else {
            const uint32_t outBytes = PixelLayoutBytes(layout_);
            for (size_t x = 0; x < w; ++x) {
                const uint32_t pixel = h_.bits == 16 ? Get16(&raw[2 * x]) : Get32(&raw[4 * x]);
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
    // Stage 4: how the rows are delivered. Pixels whose layout a host
    // bitmap shares are copied; other masks are taken apart into 24 bits
    // (32 with an alpha mask).
    void ChooseLayout(RowImage* header) {
        const uint32_t* m = h_.masks;
        copyRaw_ = true;
        if (h_.bits == 16) {
            copyRaw_ = m[0] == 0x7C00 && m[1] == 0x03E0 && m[2] == 0x001F;
            header->layout = PixelLayout::kBgr555;
        } else if (h_.bits == 24) {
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
    // checked through once, so that a hostile run or delta is refused
    // before any row is delivered.
    bool ReadRle(std::string* error) {
        const uint64_t size = h_.fileSize - h_.pixelOffset;
        try {
            rle_data_.resize(static_cast<size_t>(size));
        } catch (...) {
            *error = "not enough memory for the RLE data";
            return false;
        }
        if (SeekTo(file_, h_.pixelOffset) != 0 ||
            fread(rle_data_.data(), 1, rle_data_.size(), file_) != rle_data_.size()) {
            *error = kTruncated;
            return false;
        }
        RleWalker walker(rle_data_, static_cast<uint32_t>(h_.width),
                         static_cast<uint32_t>(h_.height), h_.compression == kRle4);
        try {
            return walker.Index(&starts_, error);
        } catch (...) {
            *error = "not enough memory for the RLE data";
            return false;
        }
    }

    FILE* file_ = nullptr;
    BmpHeaders h_;
    PixelLayout layout_ = PixelLayout::kIndex8;
    uint64_t stride_ = 0;
    bool rle_ = false;
    bool copyRaw_ = true;
    MaskChannel channels_[4] = {};
    std::vector<uint8_t> raw_;
    std::vector<uint8_t> rle_data_;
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
