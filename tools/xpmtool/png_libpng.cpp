// xpmtool: the pixels of PNG files through libpng (png_io.h).
//
// libpng reports errors by a long jump back to the setjmp of the call that
// met them; each routine below that calls libpng sets one and holds no
// object with a destructor across the calls. The members hold every object
// that must outlive a long jump.
#include <png.h>
#include <string.h>

#include "output_stream.h"
#include "png_io.h"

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

class LibpngEncoder : public PngEncoder {
  public:
    ~LibpngEncoder() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }

    bool Begin(OutputStream* out, const PngPicture& picture, std::string* error) override {
        png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, &errors_, OnPngError, OnPngWarning);
        if (png_ == nullptr) return Fail(error, "not enough memory for the PNG writer");
        info_ = png_create_info_struct(png_);
        if (info_ == nullptr) return Fail(error, "not enough memory for the PNG writer");
        if (setjmp(png_jmpbuf(png_))) return Fail(error, errors_.message);
        png_set_write_fn(png_, out, WriteToStream, FlushStream);
        // What PNG allows (2^31 - 1 a side), not libpng's default of a
        // million pixels.
        png_set_user_limits(png_, 0x7FFFFFFFu, 0x7FFFFFFFu);
        const int colorType = picture.pixelBytes == 1   ? PNG_COLOR_TYPE_PALETTE
                              : picture.pixelBytes == 4 ? PNG_COLOR_TYPE_RGB_ALPHA
                                                        : PNG_COLOR_TYPE_RGB;
        png_set_IHDR(png_, info_, picture.width, picture.height, 8, colorType, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            png_color colors[256];
            png_byte alpha[256];
            const int count = static_cast<int>(picture.palette.size() / 4);
            int last = 0;  // the tRNS chunk ends at the last entry that is not opaque
            for (int i = 0; i < count; ++i) {
                const uint8_t* e = &picture.palette[4 * static_cast<size_t>(i)];
                colors[i].red = e[2];
                colors[i].green = e[1];
                colors[i].blue = e[0];
                alpha[i] = e[3];
                if (alpha[i] != 255) last = i + 1;
            }
            png_set_PLTE(png_, info_, colors, count);
            if (last > 0) png_set_tRNS(png_, info_, alpha, last, nullptr);
        }
        png_write_info(png_, info_);
        if (colorType != PNG_COLOR_TYPE_PALETTE) png_set_bgr(png_);
        return true;
    }

    bool Row(const uint8_t* row, std::string* error) override {
        if (setjmp(png_jmpbuf(png_))) return Fail(error, errors_.message);
        png_write_row(png_, row);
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
};

// libpng decodes each row when it is asked for; interlaced images, whose
// rows come together only in the last pass, are decoded whole at the first.
class LibpngDecoder : public PngDecoder {
  public:
    ~LibpngDecoder() override { Close(); }

    bool Start(FILE* file, const PngChunks& chunks, const RowImage& header,
               std::string* error) override {
        Close();
        interlaced_ = chunks.interlaced;
        height_ = static_cast<size_t>(header.height);
        rowBytes_ = static_cast<size_t>(header.width) * PixelLayoutBytes(header.layout);
        rewind(file);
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
        png_init_io(png_, file);
        png_read_info(png_, info_);
        if (chunks.bitDepth == 16) png_set_strip_16(png_);
        if (header.layout == PixelLayout::kIndex8) {
            if (chunks.bitDepth < 8) png_set_packing(png_);
        } else {
            if ((chunks.colorType & 2) == 0) {
                png_set_expand_gray_1_2_4_to_8(png_);
                png_set_gray_to_rgb(png_);
            }
            if (chunks.hasTransparency) png_set_tRNS_to_alpha(png_);
            png_set_bgr(png_);
        }
        if (interlaced_) png_set_interlace_handling(png_);
        return true;
    }

    bool Row(uint32_t y, uint8_t* row, std::string* error) override {
        if (setjmp(png_jmpbuf(png_))) return Fail(error);
        if (y == 0) {
            png_read_update_info(png_, info_);
            if (png_get_rowbytes(png_, info_) != rowBytes_) {
                *error = "not a readable PNG file: an unexpected pixel layout";
                return false;
            }
            if (interlaced_ && !DecodeWhole(error)) return false;
        }
        if (interlaced_)
            memcpy(row, whole_.data() + rowBytes_ * y, rowBytes_);
        else
            png_read_row(png_, row, nullptr);
        return true;
    }

  private:
    void Close() {
        if (png_ != nullptr) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
        png_ = nullptr;
        info_ = nullptr;
        whole_.clear();
        whole_.shrink_to_fit();
        rows_.clear();
    }

    bool Fail(std::string* error) {
        *error = std::string("not a readable PNG file: ") + errors_.message;
        return false;
    }

    // Every pass of an interlaced image into one buffer of the whole image.
    bool DecodeWhole(std::string* error) {
        if (rowBytes_ != 0 && height_ > SIZE_MAX / rowBytes_) {
            *error = "not enough memory for the interlaced image";
            return false;
        }
        try {
            whole_.resize(rowBytes_ * height_ + 1);
            rows_.resize(height_);
        } catch (...) {
            *error = "not enough memory for the interlaced image";
            return false;
        }
        for (size_t y = 0; y < height_; ++y) rows_[y] = whole_.data() + rowBytes_ * y;
        png_read_image(png_, rows_.data());
        return true;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_ = {{0}};
    bool interlaced_ = false;
    size_t height_ = 0;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> whole_;
    std::vector<png_bytep> rows_;
};

}  // namespace

const char* PngCodecName() {
    // The library the program runs with, which may be newer than its headers.
    static const std::string name = std::string("libpng ") + png_get_libpng_ver(nullptr);
    return name.c_str();
}

std::unique_ptr<PngEncoder> MakePngEncoder() {
    return std::make_unique<LibpngEncoder>();
}

std::unique_ptr<PngDecoder> MakePngDecoder() {
    return std::make_unique<LibpngDecoder>();
}
