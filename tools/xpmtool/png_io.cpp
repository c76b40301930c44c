// xpmtool: PNG files, read and written the same way in every build; the
// build's library (png_io.h) only decodes and encodes the pixels.
//
// Read row by row in the layouts that image_io.h describes. The header
// (size, layout, palette, tRNS alpha) comes from the file's own chunks,
// read as libpng reads them (png_chunks.h), and checked before the library
// sees them: a chunk that claims more than the file holds is refused before
// anything is allocated for it.
// Written row by row: 8 bits as a palette image (entries of the None color
// transparent unless --opaque, the input's own palette alpha kept), 16 bits
// expanded from 5-5-5, 24 bits as RGB, 32 bits as RGB (or RGBA with --alpha).
#include "png_io.h"

#include <string.h>

#include "file_names.h"
#include "image_io.h"

namespace {

// Palette images as indices with their palette (and tRNS alpha), gray
// without a tRNS key as indices into a ramp of grays, everything else as
// blue, green, red, with alpha where there is an alpha channel or a key.
RowImage HeaderOf(const PngChunks& c) {
    RowImage h;
    h.width = static_cast<int32_t>(c.width);
    h.height = static_cast<int32_t>(c.height);
    if (c.colorType == 3) {
        h.layout = PixelLayout::kIndex8;
        h.indexLimit = (1u << c.bitDepth) - 1;
        const size_t count = c.palette.size() / 3;
        h.palette.assign(4 * count, 0);
        for (size_t i = 0; i < count; ++i) {
            h.palette[4 * i] = c.palette[3 * i + 2];
            h.palette[4 * i + 1] = c.palette[3 * i + 1];
            h.palette[4 * i + 2] = c.palette[3 * i];
        }
        if (c.hasTransparency) {
            h.paletteAlpha.assign(count, 255);
            for (size_t i = 0; i < c.transparency.size() && i < count; ++i)
                h.paletteAlpha[i] = c.transparency[i];
        }
    } else if (c.colorType == 0 && !c.hasTransparency) {
        h.layout = PixelLayout::kIndex8;
        h.ownPalette = false;
        const uint32_t count = 1u << (c.bitDepth == 16 ? 8 : c.bitDepth);
        h.indexLimit = count - 1;
        h.palette.assign(4 * static_cast<size_t>(count), 0);
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t v = static_cast<uint8_t>((i * 255 + (count - 1) / 2) / (count - 1));
            h.palette[4 * i] = h.palette[4 * i + 1] = h.palette[4 * i + 2] = v;
        }
    } else {
        const bool alpha = (c.colorType & 4) != 0 || c.hasTransparency;
        h.layout = alpha ? PixelLayout::kBgra32 : PixelLayout::kBgr24;
    }
    return h;
}

class PngReader : public ImageReader {
  public:
    ~PngReader() override {
        decoder_.reset();  // before the file it reads
        if (file_ != nullptr) fclose(file_);
    }

    bool Compressed() const override { return true; }

    bool Open(const std::string& path, RowImage* header, std::string* error) override {
        file_ = OpenNamedFile(path, "rb");
        if (file_ == nullptr) {
            *error = "cannot open: " + SystemError();
            return false;
        }
        std::string why;
        if (!ReadPngChunks(file_, &chunks_, &why)) {
            *error = "not a readable PNG file: " + why;
            return false;
        }
        header_ = HeaderOf(chunks_);
        *header = header_;
        return decoder_->Start(file_, chunks_, header_, error);
    }

    bool Rewind(std::string* error) override {
        if (next_ == 0) return true;
        next_ = 0;
        return decoder_->Start(file_, chunks_, header_, error);
    }

    bool ReadRow(uint8_t* row, std::string* error) override {
        if (next_ >= static_cast<uint32_t>(header_.height)) {
            *error = "not a readable PNG file: no more rows";
            return false;
        }
        // Before the decoder takes the memory for its rows (a decoder may
        // hold the whole image).
        if (next_ == 0 && !PngImageDataSuffices(chunks_)) {
            *error = "not a readable PNG file: Not enough image data";
            return false;
        }
        if (!decoder_->Row(next_, row, error)) return false;
        ++next_;
        return true;
    }

  private:
    std::unique_ptr<PngDecoder> decoder_ = MakePngDecoder();
    FILE* file_ = nullptr;
    PngChunks chunks_;
    RowImage header_;
    uint32_t next_ = 0;  // the row ReadRow gives next
};

class PngWriter : public ImageWriter {
  public:
    bool Begin(OutputStream* out, const ImageDesc& desc, std::string* error) override {
        desc_ = desc;
        if (desc.width <= 0 || desc.height <= 0) {
            *error = "a PNG file cannot hold an image of " + std::to_string(desc.width) + " x " +
                     std::to_string(desc.height) + " pixels";
            return false;
        }
        PngPicture picture;
        picture.width = static_cast<uint32_t>(desc.width);
        picture.height = static_cast<uint32_t>(desc.height);
        picture.pixelBytes = 3;
        if (desc.bitsPerPixel == 8) picture.pixelBytes = 1;
        if (desc.bitsPerPixel == 32 && desc.alpha) picture.pixelBytes = 4;
        if (picture.pixelBytes == 1) {
            const size_t count = desc.palette.size() / 4;
            if (count < 1 || count > 256) {
                *error =
                    "cannot write the PNG file: a palette of " + std::to_string(count) + " colors";
                return false;
            }
            // Entries of None become fully transparent, and the input's own
            // palette alpha is kept.
            picture.palette.assign(desc.palette.begin(), desc.palette.begin() + 4 * count);
            for (size_t i = 0; i < count; ++i) {
                uint8_t* e = &picture.palette[4 * i];
                const bool none = desc.noneTransparent && PaletteEntryIsNone(e, desc.paletteMarks);
                e[3] = i < desc.paletteAlpha.size() ? desc.paletteAlpha[i] : none ? 0 : 255;
            }
        }
        try {
            row_.assign(static_cast<size_t>(desc.width) * picture.pixelBytes, 0);
        } catch (...) {
            *error = "not enough memory for one row";
            return false;
        }
        return encoder_->Begin(out, picture, error);
    }

    // The encoder takes 8, 24 and 32 bits with alpha as they come.
    bool WriteRow(int32_t, const uint8_t* row, std::string* error) override {
        const size_t w = static_cast<size_t>(desc_.width);
        if (desc_.bitsPerPixel == 16) {
            HostRow555To24(row, w, true, row_.data());
            row = row_.data();
        } else if (desc_.bitsPerPixel == 32 && !desc_.alpha) {
            for (size_t x = 0; x < w; ++x) memcpy(&row_[3 * x], row + 4 * x, 3);
            row = row_.data();
        }
        return encoder_->Row(row, error);
    }

    bool Finish(std::string* error) override { return encoder_->Finish(error); }

  private:
    // Made with the writer: the Windows encoder sets up COM here rather
    // than in Begin, which may run inside the module's load.
    std::unique_ptr<PngEncoder> encoder_ = MakePngEncoder();
    ImageDesc desc_;
    std::vector<uint8_t> row_;
};

}  // namespace

std::unique_ptr<ImageWriter> MakePngWriter() {
    return std::make_unique<PngWriter>();
}

std::unique_ptr<ImageReader> MakePngReader() {
    return std::make_unique<PngReader>();
}
