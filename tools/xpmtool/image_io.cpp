// xpmtool: image formats by name, by ending and by content.
#include "image_io.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cctype>

#include "file_names.h"

const char kNoPngMessage[] = "PNG is not supported in this build";

namespace {

// The ending of each format's files, in the order of ImageFormat.
const char* const kEndings[] = {"", ".xpm", ".bmp", ".png"};

}  // namespace

ImageFormat FormatFromName(const std::string& name) {
    std::string ending = ".";
    // tolower is undefined for negative values, which a plain char above 127 can have, hence the
    // cast.
    for (char c : name) ending += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Starts at 1 because entry 0 is the empty ending of kUnknown. The bounds and the cast rely on
    // kEndings matching ImageFormat in order and length.
    for (int format = 1; format < 4; ++format)
        if (ending == kEndings[format]) return static_cast<ImageFormat>(format);
    return ImageFormat::kUnknown;
}

ImageFormat FormatFromPath(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.find_last_of('.');
    // A dot before the last separator belongs to a folder: in "a.png/out" the dot is at 1 and the
    // slash at 5, so there is no ending.
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return ImageFormat::kUnknown;
    return FormatFromName(path.substr(dot + 1));
}

const char* FormatEnding(ImageFormat format) {
    return kEndings[static_cast<int>(format)];
}

ImageFormat SniffFormat(const std::string& path, std::string* why) {
    FILE* file = OpenNamedFile(path, "rb");
    if (file == nullptr) {
        *why = "cannot open: " + SystemError();
        return ImageFormat::kUnknown;
    }
    uint8_t head[kSignatureBytes] = {};
    size_t n = fread(head, 1, sizeof head, file);
    fclose(file);
    // Passing the count read, not the buffer size, keeps a short file from being matched on the
    // zero filling. An empty file comes out as kXpm.
    return FormatOfHead(head, n);
}

ImageFormat FormatOfHead(const uint8_t* head, size_t size) {
    static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (size >= 8 && memcmp(head, kPngSignature, 8) == 0) return ImageFormat::kPng;
    if (size >= 2 && head[0] == 'B' && head[1] == 'M') return ImageFormat::kBmp;
    return ImageFormat::kXpm;
}

std::string RowLimitMessage(uint64_t rowBytes, uint64_t limit) {
    std::string text = "one row of this image would need " + std::to_string(rowBytes) +
                       " bytes, more than the limit of " + std::to_string(limit) + " bytes";
    if (limit == kDefaultMaxRowBytes) text += " (256 MiB)";
    return text + "; --max-row-bytes raises it";
}

bool ParseLimit(const std::string& text, uint64_t* limit) {
    // 2^64 - 1 has 20 digits. Allowing digits only also shuts out the signs and spaces that
    // strtoull would accept; it would turn "-1" into a huge number.
    if (text.empty() || text.size() > 20 ||
        text.find_first_not_of("0123456789") != std::string::npos)
        return false;
    // strtoull sets errno on overflow but does not clear it on success, so an old ERANGE would
    // refuse a good value.
    errno = 0;
    const unsigned long long value = strtoull(text.c_str(), nullptr, 10);
    if (value == 0 || errno == ERANGE) return false;
    *limit = value;
    return true;
}

bool ParseRowLimit(const std::string& text, uint64_t* limit) {
    uint64_t value = 0;
    if (!ParseLimit(text, &value)) return false;
    // The codecs hold a row in up to 4 bytes a pixel, plus padding: beyond
    // an eighth of the address space (512 MiB on 32-bit systems) their
    // sizes would wrap, so a larger limit counts as that one.
    *limit = std::min<uint64_t>(value, SIZE_MAX / 8);
    return true;
}

std::string PixelLimitMessage(uint64_t pixels, uint64_t limit) {
    std::string text = "the image has " + std::to_string(pixels) +
                       " pixels, more than the limit of " + std::to_string(limit);
    if (limit == kDefaultMaxPixels) text += " (16384 x 16384)";
    return text + " for compressed input; --max-pixels raises it";
}

bool PngSupported() {
#if defined(XPMTOOL_WITH_PNG)
    return true;
#else
    return false;
#endif
}

#if !defined(XPMTOOL_WITH_PNG)
// No codec (png_io.cpp) in this build: callers ask PngSupported first.
const char* PngCodecName() {
    return nullptr;
}

std::unique_ptr<ImageWriter> MakePngWriter() {
    return nullptr;
}

std::unique_ptr<ImageReader> MakePngReader() {
    return nullptr;
}
#endif

std::string SystemError() {
    // Call this right after the failed operation, since another library call may change errno.
    int code = errno;
    if (code == ENOENT) return "no such file";
    if (code == EACCES) return "permission denied";
    if (code == ENOSPC) return "no space left on the device";
    if (code == EISDIR) return "it is a folder";
    if (code == EFBIG) return "the file would be larger than allowed";
    const char* text = strerror(code);
    return text ? text : "unknown error";
}
