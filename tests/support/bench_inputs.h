// The benchmark's inputs, generated deterministically: XPM files in the
// usual palette layout (one color line per key, one string per row), the
// byte-key layout that the module writes for 24-bit bitmaps, and BMP files
// of the same images. The differential test of the reader's fast path uses
// the same generators at small sizes.
#ifndef XPMFILTER_TESTS_SUPPORT_BENCH_INPUTS_H
#define XPMFILTER_TESTS_SUPPORT_BENCH_INPUTS_H

#include <stddef.h>
#include <stdint.h>

#include <string>

enum class BenchLayout {
    kPalette,      // "#rrggbb" colors, keys from a 92-character alphabet
    kNamedColors,  // as kPalette, with color names, a "None" and 12-digit colors among them
    kByteKey24,    // the module's byte-key form of a 24-bit bitmap
};

struct BenchImage {
    const char* name;  // file stem, also the array name
    int32_t width;
    int32_t height;
    uint32_t colors;        // palette colors 1..256; unused for kByteKey24
    int32_t charsPerPixel;  // 1 or 2 (kByteKey24: 2)
    BenchLayout layout;
};

// Bytes per pixel of the image as a host bitmap holds it: 1 or 3.
uint32_t BenchBytesPerPixel(const BenchImage& image);

// Row `y` as the host bitmap holds it: palette indices, or blue, green, red.
void BenchRow(const BenchImage& image, int32_t y, uint8_t* out);

// Palette entries (blue, green, red, 0) of the palette layouts; `entries`
// holds 256 * 4 bytes, unused entries are zeroed.
void BenchPalette(const BenchImage& image, uint8_t* entries);

// The key of color index i (charsPerPixel characters, then a zero byte).
void BenchKey(const BenchImage& image, uint32_t index, char* key);

// The color specification written for color index i: "#rrggbb", a color
// name, "None" or "#rrrrggggbbbb". Colors given by name or "None" are not
// those of BenchPalette; the name's own color is what a reader gets.
std::string BenchColorSpec(const BenchImage& image, uint32_t index);

// The whole XPM text (for small images).
std::string BenchXpmText(const BenchImage& image);
// Writes the XPM text to `path`; false when the file cannot be written.
bool WriteBenchXpm(const BenchImage& image, const char* path);
// Writes the image as a BMP (8 bits with its palette, or 24 bits), rows
// bottom-up; false when the file cannot be written.
bool WriteBenchBmp(const BenchImage& image, const char* path);

// Row `y` of a photo-like 24-bit image of `colors` distinct colors (1 to
// 2^24), blue, green, red: pixel i takes color (i * 2654435761) % colors.
void ManyColorsRow(int32_t width, int32_t y, uint32_t colors, uint8_t* out);

#endif
