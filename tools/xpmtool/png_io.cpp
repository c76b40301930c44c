// xpmtool: PNG files through libpng.
//
// Written row by row: 8 bits as a palette image (entries of the None color
// transparent unless --opaque), 16 bits expanded from 5-5-5, 24 bits as RGB,
// 32 bits as RGB (or RGBA with --alpha).
// Read row by row in the layouts that image_io.h describes: palette images
// of any bit depth as indices with their palette (and tRNS alpha), gray as
// gray levels, RGB as 24 bits, RGBA, gray with alpha and anything with a
// tRNS color key as 32 bits; 16 bits per channel are reduced to 8.
//
// libpng reports errors by a long jump back to the setjmp of the call that
// met them; each routine below that calls libpng sets one and holds no
// object with a destructor across the calls.
#include <string.h>

#include "file_names.h"
#include "image_io.h"
#include "output_stream.h"
#include "png_chunks.h"

#if defined(XPMTOOL_WITH_PNG)

#include <png.h>

namespace {

struct PngErrors {
    char message[200];
};

[[noreturn]] void OnPngError(png_structp png, png_const_charp message) {
    auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
    if (errors != nullptr) snprintf(errors->message, sizeof errors->message, "%s", message);
    png_longjmp(png, 1);
}

void OnPngWarning(png_structp, png_const_charp) {}

// libpng's output goes through the output stream's large blocks.
void WriteToStream(png_structp png, png_bytep data, png_size_t size) {
    auto* out = static_cast<OutputStream*>(png_get_io_ptr(png));
    if (!out->Write(data, size)) png_error(png, out->error().c_str());
}

// Flushed once, when the conversion is done.
void FlushStream(png_structp) {}

class PngWriter : public ImageWriter {
  public:
    ~PngWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }

    bool Begin(OutputStream* out, const ImageDesc& desc, std::string* error) override {
        desc_ = desc;
        if (desc.width <= 0 || desc.height <= 0) {
            *error = "a PNG file cannot hold an image of " + std::to_string(desc.width) + " x " +
                     std::to_string(desc.height) + " pixels";
            return false;
        }
        try {
            row_.assign(static_cast<size_t>(desc.width) * 4, 0);
        } catch (...) {
            *error = "not enough memory for one row";
            return false;
        }
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (png_ == nullptr) return Fail(error, "not enough memory for the PNG writer");
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return Fail(error, "not enough memory for the PNG writer");
        if (setjmp(png_jmpbuf(png_))) return Fail(error, errors_.message);
        png_set_write_fn(png_, out, WriteToStream, FlushStream);
        // What PNG allows (2^31 - 1 a side), not libpng's default of a
        // million pixels.
        png_set_user_limits(png_, 0x7FFFFFFFu, 0x7FFFFFFFu);
        int colorType = PNG_COLOR_TYPE_RGB;
        if (desc.bitsPerPixel == 8)
            colorType = PNG_COLOR_TYPE_PALETTE;
        else if (desc.bitsPerPixel == 32 && desc.alpha)
            colorType = PNG_COLOR_TYPE_RGB_ALPHA;
        png_set_IHDR(png_, info_, static_cast<png_uint_32>(desc.width),
                     static_cast<png_uint_32>(desc.height), 8, colorType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            png_color colors[256];
            const int count = static_cast<int>(desc.palette.size() / 4);
            for (int i = 0; i < count; ++i) {
                colors[i].red = desc.palette[4 * i + 2];
                colors[i].green = desc.palette[4 * i + 1];
                colors[i].blue = desc.palette[4 * i];
            }
            png_set_PLTE(png_, info_, colors, count);
            // Entries of None become fully transparent, and the input's own
            // palette alpha is kept; the chunk ends at the last entry that
            // is not opaque.
            png_byte alpha[256];
            int last = 0;
            for (int i = 0; i < count; ++i) {
                const bool none = desc.noneTransparent && IsNoneEntry(desc, &desc.palette[4 * i]);
                alpha[i] = none ? 0 : 255;
                if (static_cast<size_t>(i) < desc.paletteAlpha.size())
                    alpha[i] = desc.paletteAlpha[static_cast<size_t>(i)];
                if (alpha[i] != 255) last = i + 1;
            }
            if (last > 0) png_set_tRNS(png_, info_, alpha, last, nullptr);
        }
        png_write_info(png_, info_);
        return true;
    }

    bool WriteRow(int32_t, const uint8_t* row, std::string* error) override {
        const size_t w = static_cast<size_t>(desc_.width);
        uint8_t* out = row_.data();
        switch (desc_.bitsPerPixel) {
            case 8:
                memcpy(out, row, w);
                break;
            case 16:
                HostRow555To24(row, w, false, out);
                break;
            case 24:
                HostRowBgrToRgb(row, w, 3, false, out);
                break;
            default:
                HostRowBgrToRgb(row, w, 4, desc_.alpha, out);
        }
        if (setjmp(png_jmpbuf(png_))) return Fail(error, errors_.message);
        png_write_row(png_, out);
        return true;
    }

    bool Finish(std::string* error) override {
        if (setjmp(png_jmpbuf(png_))) return Fail(error, errors_.message);
        png_write_end(png_, info_);
        return true;
    }

  private:
    bool Fail(std::string* error, const char* message) {
        // The output stream's own failures already say "cannot write: ...".
        if (strncmp(message, "cannot write", 12) == 0)
            *error = message;
        else
            *error = std::string("cannot write the PNG file: ") + message;
        return false;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_ = {{0}};
    ImageDesc desc_;
    std::vector<uint8_t> row_;
};

// A PNG file read row by row: libpng decodes each row when it is asked for
// (interlaced images, whose rows come together only in the last pass, are
// decoded whole at the first row). The members hold every object that must
// outlive a long jump, so the routines below keep none in their frames.
class PngReader : public ImageReader {
  public:
    ~PngReader() override { Close(); }

    bool Compressed() const override { return true; }

    bool Open(const std::string& path, RowImage* header, std::string* error) override {
        path_ = path;
        if (!Start(error)) return false;
        *header = header_;
        return true;
    }

    bool Rewind(std::string* error) override {
        if (next_ == 0 && !begun_) return true;
        if (!checked_) return Start(error);
        // The same open file, whose chunks were checked by Open: read again
        // from its start.
        Close(true);
        rewind(file_);
        return Begin(error);
    }

    bool ReadRow(uint8_t* row, std::string* error) override {
        if (setjmp(png_jmpbuf(png_))) return Fail(error);
        if (!begun_) {
            // Before the decoder, which takes the memory for its rows (an
            // interlaced image's whole).
            if (!PngImageDataSuffices(chunks_)) {
                *error = "not a readable PNG file: Not enough image data";
                return false;
            }
            begun_ = true;
            png_read_update_info(png_, info_);
            if (png_get_rowbytes(png_, info_) != rowBytes_) {
                *error = "not a readable PNG file: an unexpected pixel layout";
                return false;
            }
            if (interlaced_) {
                if (!DecodeWhole(error)) return false;
            }
        }
        if (next_ >= static_cast<png_uint_32>(header_.height)) {
            *error = "not a readable PNG file: no more rows";
            return false;
        }
        if (interlaced_) {
            memcpy(row, whole_.data() + rowBytes_ * next_, rowBytes_);
        } else {
            png_read_row(png_, row, nullptr);
        }
        ++next_;
        return true;
    }

  private:
    // Ends the reading, and closes the file unless `keepFile`.
    void Close(bool keepFile = false) {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        if (!keepFile) {
            if (file_ != nullptr) fclose(file_);
            file_ = nullptr;
            checked_ = false;
        }
        begun_ = false;
        next_ = 0;
        whole_.clear();
        whole_.shrink_to_fit();
        rows_.clear();
    }

    bool Fail(std::string* error) {
        *error = std::string("not a readable PNG file: ") + errors_.message;
        return false;
    }

    // Opens the file, checks its chunks and begins reading it.
    bool Start(std::string* error) {
        Close();
        file_ = OpenNamedFile(path_, "rb");
        if (file_ == nullptr) {
            *error = "cannot open: " + SystemError();
            return false;
        }
        // The chunks are checked before libpng sees them: a chunk that claims
        // more than the file holds is refused before anything is allocated
        // for it.
        std::string why;
        if (!ReadPngChunks(file_, &chunks_, &why)) {
            *error = "not a readable PNG file: " + why;
            return false;
        }
        checked_ = true;
        return Begin(error);
    }

    // Reads from the start of the open file up to the first row: the header
    // facts and the transformations that give the rows their layout.
    bool Begin(std::string* error) {
        png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
        if (png_ == nullptr || info_ == nullptr) {
            *error = "not enough memory for the PNG reader";
            return false;
        }
        if (setjmp(png_jmpbuf(png_))) return Fail(error);
        // Ancillary chunks (text, profiles) up to 8 MiB each, decompressed.
        png_set_chunk_malloc_max(png_, 8u << 20);
        // The size limit is the tool's own (--max-row-bytes), not libpng's
        // default of a million pixels a side.
        png_set_user_limits(png_, 0x7FFFFFFFu, 0x7FFFFFFFu);
        png_init_io(png_, file_);
        png_read_info(png_, info_);
        png_uint_32 width = 0, height = 0;
        int bitDepth = 0, colorType = 0, interlace = 0;
        png_get_IHDR(png_, info_, &width, &height, &bitDepth, &colorType, &interlace, nullptr,
                     nullptr);
        if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
            *error = "not a readable PNG file: its size is out of range";
            return false;
        }
        interlaced_ = interlace != PNG_INTERLACE_NONE;
        const bool hasKey = png_get_valid(png_, info_, PNG_INFO_tRNS) != 0;
        RowImage& h = header_;
        h = RowImage{};
        h.width = static_cast<int32_t>(width);
        h.height = static_cast<int32_t>(height);
        if (bitDepth == 16) png_set_strip_16(png_);
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            h.layout = PixelLayout::kIndex8;
            h.indexLimit = (1u << bitDepth) - 1;
            png_colorp colors = nullptr;
            int count = 0;
            if (!png_get_PLTE(png_, info_, &colors, &count) || count < 1) {
                *error = "not a readable PNG file: the palette is missing";
                return false;
            }
            h.palette.resize(4 * static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                h.palette[4 * i] = colors[i].blue;
                h.palette[4 * i + 1] = colors[i].green;
                h.palette[4 * i + 2] = colors[i].red;
            }
            png_bytep alpha = nullptr;
            int alphaCount = 0;
            if (hasKey && png_get_tRNS(png_, info_, &alpha, &alphaCount, nullptr) && alpha) {
                h.paletteAlpha.assign(static_cast<size_t>(count), 255);
                for (int i = 0; i < alphaCount && i < count; ++i) h.paletteAlpha[i] = alpha[i];
            }
            if (bitDepth < 8) png_set_packing(png_);
        } else if (colorType == PNG_COLOR_TYPE_GRAY && !hasKey) {
            h.layout = PixelLayout::kIndex8;
            h.ownPalette = false;
            const int depth = bitDepth == 16 ? 8 : bitDepth;
            const int count = 1 << depth;
            h.indexLimit = static_cast<uint32_t>(count - 1);
            h.palette.resize(4 * static_cast<size_t>(count));
            for (int i = 0; i < count; ++i) {
                const uint8_t v = static_cast<uint8_t>((i * 255 + (count - 1) / 2) / (count - 1));
                h.palette[4 * i] = h.palette[4 * i + 1] = h.palette[4 * i + 2] = v;
            }
            if (bitDepth < 8) png_set_packing(png_);
        } else {
            const bool alpha = (colorType & PNG_COLOR_MASK_ALPHA) || hasKey;
            h.layout = alpha ? PixelLayout::kBgra32 : PixelLayout::kBgr24;
            if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
                png_set_expand_gray_1_2_4_to_8(png_);
                png_set_gray_to_rgb(png_);
            }
            if (hasKey) png_set_tRNS_to_alpha(png_);
            png_set_bgr(png_);
        }
        if (interlaced_) png_set_interlace_handling(png_);
        rowBytes_ = static_cast<size_t>(width) * PixelLayoutBytes(h.layout);
        return true;
    }

    // Every pass of an interlaced image into one buffer of the whole image.
    bool DecodeWhole(std::string* error) {
        const size_t height = static_cast<size_t>(header_.height);
        if (rowBytes_ != 0 && height > SIZE_MAX / rowBytes_) {
            *error = "not enough memory for the interlaced image";
            return false;
        }
        try {
            whole_.resize(rowBytes_ * height + 1);
            rows_.resize(height);
        } catch (...) {
            *error = "not enough memory for the interlaced image";
            return false;
        }
        for (size_t y = 0; y < height; ++y) rows_[y] = whole_.data() + rowBytes_ * y;
        png_read_image(png_, rows_.data());
        return true;
    }

    std::string path_;
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    FILE* file_ = nullptr;
    PngErrors errors_ = {{0}};
    RowImage header_;
    size_t rowBytes_ = 0;
    bool interlaced_ = false;
    bool begun_ = false;
    bool checked_ = false;  // file_'s chunks are in chunks_
    png_uint_32 next_ = 0;
    std::vector<uint8_t> whole_;
    std::vector<png_bytep> rows_;
    PngChunks chunks_;
};

}  // namespace

const char* PngCodecName() {
    // The library the program runs with, which may be newer than its headers.
    static const std::string name = std::string("libpng ") + png_get_libpng_ver(nullptr);
    return name.c_str();
}

std::unique_ptr<ImageWriter> MakePngWriter() {
    return std::make_unique<PngWriter>();
}

std::unique_ptr<ImageReader> MakePngReader() {
    return std::make_unique<PngReader>();
}

#else  // no PNG support in this build

const char* PngCodecName() {
    return nullptr;
}

std::unique_ptr<ImageWriter> MakePngWriter() {
    return nullptr;
}

namespace {

class NoPngReader : public ImageReader {
  public:
    bool Compressed() const override { return true; }
    bool Open(const std::string&, RowImage*, std::string* error) override {
        *error = kNoPngMessage;
        return false;
    }
    bool Rewind(std::string* error) override {
        *error = kNoPngMessage;
        return false;
    }
    bool ReadRow(uint8_t*, std::string* error) override {
        *error = kNoPngMessage;
        return false;
    }
};

}  // namespace

std::unique_ptr<ImageReader> MakePngReader() {
    return std::make_unique<NoPngReader>();
}

#endif
