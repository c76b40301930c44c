// xpmtool: PNG files through libpng.
//
// Written row by row: 8 bits as a palette image, 16 bits expanded from
// 5-5-5, 24 bits as RGB, 32 bits as RGB (or RGBA with --alpha).
// Read whole into a host bitmap in the image's own depth: palette images
// of any bit depth become 8 bits with their palette, gray 8 bits with a gray
// palette, RGB 24 bits, RGBA, gray with alpha and anything with a tRNS
// color key 32 bits; 16 bits per channel are reduced to 8.
//
// libpng reports errors by a long jump back to the setjmp of the call that
// met them; each routine below that calls libpng sets one and holds no
// object with a destructor across the calls.
#include <string.h>

#include "image_io.h"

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

class PngWriter : public ImageWriter {
  public:
    ~PngWriter() override {
        if (png_ != nullptr) png_destroy_write_struct(&png_, &info_);
    }

    bool Begin(FILE* file, const ImageDesc& desc, std::string* error) override {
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
        png_init_io(png_, file);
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
                for (size_t x = 0; x < w; ++x) {
                    const unsigned v = row[2 * x] | (row[2 * x + 1] << 8);
                    const unsigned r = (v >> 10) & 31, g = (v >> 5) & 31, b = v & 31;
                    out[3 * x] = static_cast<uint8_t>((r << 3) | (r >> 2));
                    out[3 * x + 1] = static_cast<uint8_t>((g << 3) | (g >> 2));
                    out[3 * x + 2] = static_cast<uint8_t>((b << 3) | (b >> 2));
                }
                break;
            case 24:
                for (size_t x = 0; x < w; ++x) {
                    out[3 * x] = row[3 * x + 2];
                    out[3 * x + 1] = row[3 * x + 1];
                    out[3 * x + 2] = row[3 * x];
                }
                break;
            default: {
                const size_t n = desc_.alpha ? 4 : 3;
                for (size_t x = 0; x < w; ++x) {
                    out[n * x] = row[4 * x + 2];
                    out[n * x + 1] = row[4 * x + 1];
                    out[n * x + 2] = row[4 * x];
                    if (desc_.alpha) out[n * x + 3] = row[4 * x + 3];
                }
            }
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
        *error = std::string("cannot write the PNG file: ") + message;
        return false;
    }

    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
    PngErrors errors_ = {{0}};
    ImageDesc desc_;
    std::vector<uint8_t> row_;
};

// State of one read, kept outside the frame that libpng may jump back to.
struct PngRead {
    png_structp png = nullptr;
    png_infop info = nullptr;
    FILE* file = nullptr;
    PngErrors errors = {{0}};
    std::vector<png_bytep> rows;
    std::vector<uint8_t> palette;  // blue, green, red, 0
    ~PngRead() {
        if (png != nullptr) png_destroy_read_struct(&png, info ? &info : nullptr, nullptr);
        if (file != nullptr) fclose(file);
    }
};

int ReadInto(PngRead* read, HostBitmap* bitmap, std::string* error) {
    png_structp png = read->png;
    png_infop info = read->info;
    if (setjmp(png_jmpbuf(png))) {
        *error = std::string("not a readable PNG file: ") + read->errors.message;
        return 0;
    }
    png_init_io(png, read->file);
    png_read_info(png, info);
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    png_get_IHDR(png, info, &width, &height, &bitDepth, &colorType, &interlace, nullptr, nullptr);
    if (width > 0x7FFFFFFFu || height > 0x7FFFFFFFu) {
        *error = "not a readable PNG file: its size is out of range";
        return 0;
    }
    const bool hasKey = png_get_valid(png, info, PNG_INFO_tRNS) != 0;

    // The depth of the host bitmap and the transformations that give it.
    uint32_t bits = 24;
    std::vector<uint8_t>& palette = read->palette;
    if (bitDepth == 16) png_set_strip_16(png);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        bits = 8;
        png_colorp colors = nullptr;
        int count = 0;
        if (!png_get_PLTE(png, info, &colors, &count) || count < 1) {
            *error = "not a readable PNG file: the palette is missing";
            return 0;
        }
        palette.resize(4 * static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            palette[4 * i] = colors[i].blue;
            palette[4 * i + 1] = colors[i].green;
            palette[4 * i + 2] = colors[i].red;
            palette[4 * i + 3] = 0;
        }
        if (bitDepth < 8) png_set_packing(png);
    } else if (colorType == PNG_COLOR_TYPE_GRAY && !hasKey) {
        bits = 8;
        const int depth = bitDepth == 16 ? 8 : bitDepth;
        const int count = 1 << depth;
        palette.resize(4 * static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            const uint8_t v = static_cast<uint8_t>((i * 255 + (count - 1) / 2) / (count - 1));
            palette[4 * i] = palette[4 * i + 1] = palette[4 * i + 2] = v;
            palette[4 * i + 3] = 0;
        }
        if (bitDepth < 8) png_set_packing(png);
    } else {
        bits = (colorType & PNG_COLOR_MASK_ALPHA) || hasKey ? 32 : 24;
        if (colorType == PNG_COLOR_TYPE_GRAY || colorType == PNG_COLOR_TYPE_GRAY_ALPHA) {
            png_set_expand_gray_1_2_4_to_8(png);
            png_set_gray_to_rgb(png);
        }
        if (hasKey) png_set_tRNS_to_alpha(png);
        png_set_bgr(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    if (png_get_rowbytes(png, info) != static_cast<size_t>(width) * (bits / 8)) {
        *error = "not a readable PNG file: an unexpected pixel layout";
        return 0;
    }
    if (!HostBitmapInit(bitmap, static_cast<int32_t>(width), static_cast<int32_t>(height), bits) ||
        !HostBitmapAllocate(bitmap)) {
        *error = "not enough memory for a " + std::to_string(width) + " x " +
                 std::to_string(height) + " image";
        return 0;
    }
    read->rows.resize(height);
    for (png_uint_32 y = 0; y < height; ++y)
        read->rows[y] = HostBitmapRow(bitmap, static_cast<int32_t>(y));
    png_read_image(png, read->rows.data());
    png_read_end(png, nullptr);
    if (bits == 8) {
        // Indices past the palette get black entries (see the BMP reader).
        uint32_t highest = 0;
        for (png_uint_32 y = 0; y < height; ++y)
            for (png_uint_32 x = 0; x < width; ++x)
                if (read->rows[y][x] > highest) highest = read->rows[y][x];
        if (width > 0 && height > 0 && highest + 1 > palette.size() / 4)
            palette.resize(4 * (highest + 1), 0);
        if (!HostBitmapSetPalette(bitmap, palette.data(),
                                  static_cast<uint32_t>(palette.size() / 4))) {
            *error = "the imaging kernel could not make the palette";
            return 0;
        }
    }
    return 1;
}

}  // namespace

const char* PngCodecName() {
    // The library the program runs with, which may be newer than its headers.
    static const std::string name = std::string("libpng ") + png_get_libpng_ver(nullptr);
    return name.c_str();
}

std::unique_ptr<ImageWriter> MakePngWriter() {
    return std::make_unique<PngWriter>();
}

int ReadPng(const std::string& path, HostBitmap* bitmap, std::string* error) {
    HostBitmapInit(bitmap, 0, 0, 8);
    PngRead read;
    read.file = fopen(path.c_str(), "rb");
    if (read.file == nullptr) {
        *error = "cannot open: " + SystemError();
        return 0;
    }
    read.png =
        png_create_read_struct(PNG_LIBPNG_VER_STRING, &read.errors, OnPngError, OnPngWarning);
    if (read.png != nullptr) read.info = png_create_info_struct(read.png);
    if (read.png == nullptr || read.info == nullptr) {
        *error = "not enough memory for the PNG reader";
        return 0;
    }
    try {
        if (ReadInto(&read, bitmap, error)) return 1;
    } catch (...) {
        *error = "not enough memory to read the PNG file";
    }
    HostBitmapFree(bitmap);
    return 0;
}

#else  // no PNG support in this build

const char* PngCodecName() {
    return nullptr;
}

std::unique_ptr<ImageWriter> MakePngWriter() {
    return nullptr;
}

int ReadPng(const std::string& path, HostBitmap* bitmap, std::string* error) {
    (void)path;
    HostBitmapInit(bitmap, 0, 0, 8);
    *error = kNoPngMessage;
    return 0;
}

#endif
