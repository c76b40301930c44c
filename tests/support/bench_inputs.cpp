/*
 * Computes benchmark images from a small description and gives them as XPM text, as an XPM or BMP
 * file, or as single rows of pixels. BenchRow is the common source of pixels and PaletteRgb that
 * of palette colors, so both file forms of one image show the same picture, except that
 * kNamedColors swaps some colors for names in the XPM. GenerateXpm builds the text once for both
 * the in-memory and the on-disk caller, which differ only in the callback they pass. Every result
 * depends on the arguments alone, so rows can be produced in any order and repeat exactly.
 */
#include "tests/support/bench_inputs.h"

#include <stdio.h>
#include <string.h>

#include <vector>

#include "tests/support/xpm_text.h"

namespace {

// Key characters of the palette layouts: printable, without '"' and '\'.
// Two-character keys vary their first character fastest, as common writers
// do.
constexpr char kKeyChars[] =
    " .XoO+@#$%&*=-;:>,<1234567890qwertyuipasdfghjklzxcvbnmMNBVCZASDFGHJKLPIUYTREWQ!~^/()_`'][{}|";
// sizeof counts the terminating NUL, hence the minus one.
constexpr uint32_t kKeyCharCount = sizeof kKeyChars - 1;
static_assert(kKeyCharCount == 92, "92 key characters");

// Color names of the named-color layout (all in the module's table).
constexpr const char* kNames[] = {"red",    "Blue",      "white",  "black",        "navy",
                                  "gold",   "orange",    "tomato", "khaki",        "salmon",
                                  "orchid", "plum",      "tan",    "wheat",        "linen",
                                  "ivory",  "LightBlue", "gray50", "DarkSeaGreen", "coral"};
constexpr uint32_t kNameCount = sizeof kNames / sizeof kNames[0];

// Each step can be undone on 32 bits, so different inputs give different results; zero stays zero.
uint32_t Mix(uint32_t x) {
    x ^= x >> 16;
    x *= 0x7feb352du;
    x ^= x >> 15;
    x *= 0x846ca68bu;
    x ^= x >> 16;
    return x;
}

// Writes red, green, blue from the low 24 bits of the hash. The top byte is dropped, so two
// indexes are not guaranteed different colors.
void PaletteRgb(uint32_t index, uint8_t* rgb) {
    const uint32_t h = Mix(index * 2654435761u + 77u);
    rgb[0] = static_cast<uint8_t>(h);
    rgb[1] = static_cast<uint8_t>(h >> 8);
    rgb[2] = static_cast<uint8_t>(h >> 16);
}

// Pixel text is produced in pieces and handed to `emit`.
template <typename Emit>
void GenerateXpm(const BenchImage& image, Emit emit) {
    // snprintf cuts what does not fit: the fixed text around image.name takes 30 characters,
    // leaving room for a name of 129.
    char line[160];
    const int32_t width = image.width;
    const int32_t height = image.height;
    std::vector<uint8_t> row(static_cast<size_t>(width) * BenchBytesPerPixel(image));
    std::string text;
    if (image.layout == BenchLayout::kByteKey24) {
        // Exactly the module's layout for a 24-bit bitmap.
        snprintf(line, sizeof line, "/* XPM */\nstatic char *%s[] = {\n", image.name);
        text += line;
        text += "/* width height num_colors chars_per_pixel */\n";
        // The values line gives 2 characters per pixel, yet each pixel below takes three keys, six
        // characters: one key for each of its bytes.
        snprintf(line, sizeof line, "\"   %3d   %3d   %lu            %1d\",\n", width, height,
                 8388608ul, 2);
        text += line;
        text += "/* colors */\n";
        for (unsigned i = 0; i < 256; ++i) {
            // The key is the byte split into its upper 2 and lower 6 bits: 0x52 is 82, so
            // characters 1 and 18 of the alphabet. The pixel loop below must split the same way.
            snprintf(line, sizeof line, "\"%c%c c #%02x00%02x00%02x00\",\n", kKeyAlphabet[i / 64],
                     kKeyAlphabet[i % 64], i, i, i);
            text += line;
        }
        text += "/* pixels */\n";
        for (int32_t y = 0; y < height; ++y) {
            BenchRow(image, y, row.data());
            text += '"';
            for (uint8_t byte : row) {
                text += kKeyAlphabet[byte / 64];
                text += kKeyAlphabet[byte % 64];
            }
            // The last row leaves its string open; the text appended after the loop closes it.
            if (y != height - 1) text += "\",\n";
            // Handing text over at 1 MiB keeps memory near that size plus one row. The callback
            // must use the piece before it returns, because the buffer is then cleared.
            if (text.size() >= (1u << 20)) {
                emit(text);
                text.clear();
            }
        }
        text += "\"\n};\n";
        emit(text);
        return;
    }

    const uint32_t cpp = static_cast<uint32_t>(image.charsPerPixel);
    snprintf(line, sizeof line, "/* XPM */\nstatic char *%s[] = {\n", image.name);
    text += line;
    text += "/* columns rows colors chars-per-pixel */\n";
    snprintf(line, sizeof line, "\"%d %d %u %u \",\n", width, height, image.colors, cpp);
    text += line;
    std::vector<std::string> keys(image.colors);
    for (uint32_t i = 0; i < image.colors; ++i) {
        // Room for 7 key characters and the NUL, which bounds charsPerPixel.
        char key[8];
        BenchKey(image, i, key);
        keys[i] = key;
        text += '"';
        text += key;
        text += " c ";
        text += BenchColorSpec(image, i);
        text += "\",\n";
    }
    text += "/* pixels */\n";
    for (int32_t y = 0; y < height; ++y) {
        BenchRow(image, y, row.data());
        text += '"';
        // BenchRow reduces each index modulo image.colors, so it stays inside keys.
        for (uint8_t index : row) text += keys[index];
        text += y != height - 1 ? "\",\n" : "\"\n";
        if (text.size() >= (1u << 20)) {
            emit(text);
            text.clear();
        }
    }
    text += "};\n";
    emit(text);
}

// Low byte first whatever the host's byte order, as BMP fields require.
void Put16(std::vector<uint8_t>* out, uint32_t v) {
    out->push_back(static_cast<uint8_t>(v));
    out->push_back(static_cast<uint8_t>(v >> 8));
}

void Put32(std::vector<uint8_t>* out, uint32_t v) {
    Put16(out, v & 0xFFFFu);
    Put16(out, v >> 16);
}

}  // namespace

uint32_t BenchBytesPerPixel(const BenchImage& image) {
    return image.layout == BenchLayout::kByteKey24 ? 3 : 1;
}

void BenchRow(const BenchImage& image, int32_t y, uint8_t* out) {
    const uint32_t width = static_cast<uint32_t>(image.width);
    if (image.layout == BenchLayout::kByteKey24) {
        // An odd multiplier permutes 24-bit values: every pixel of an image
        // of up to 2^24 pixels gets its own value.
        for (uint32_t x = 0; x < width; ++x) {
            const uint32_t i = static_cast<uint32_t>(y) * width + x;
            // Pixel 0 gives 0x5A5A5A and pixel 1 gives 0x91D40B, stored low byte first as 0B D4
            // 91.
            const uint32_t v = (i * 2654435761u + 0x5A5A5Au) & 0xFFFFFFu;
            out[3 * x + 0] = static_cast<uint8_t>(v);
            out[3 * x + 1] = static_cast<uint8_t>(v >> 8);
            out[3 * x + 2] = static_cast<uint8_t>(v >> 16);
        }
        return;
    }
    // Diagonal bands with a little noise: runs of equal pixels, every color used.
    const uint32_t colors = image.colors;
    for (uint32_t x = 0; x < width; ++x) {
        const uint32_t noise = Mix(static_cast<uint32_t>(y) * 40503u + x) & 7u;
        // Blocks of 8 by 8 pixels share a base index. With 16 colors, the block at x 16 to 23, y 8
        // to 15 has base 2 + 3 = 5, and noise spreads it over 5 to 12. image.colors must not be 0.
        out[x] = static_cast<uint8_t>(((x >> 3) + 3u * (static_cast<uint32_t>(y) >> 3) + noise) %
                                      colors);
    }
}

// Fills 256 entries of blue, green, red, zero, the order a BMP color table uses, so entries needs
// 1024 bytes. Entries past image.colors stay black.
void BenchPalette(const BenchImage& image, uint8_t* entries) {
    memset(entries, 0, 256 * 4);
    if (image.layout == BenchLayout::kByteKey24) return;
    for (uint32_t i = 0; i < image.colors && i < 256; ++i) {
        uint8_t rgb[3];
        PaletteRgb(i, rgb);
        entries[4 * i + 0] = rgb[2];
        entries[4 * i + 1] = rgb[1];
        entries[4 * i + 2] = rgb[0];
    }
}

void BenchKey(const BenchImage& image, uint32_t index, char* key) {
    if (image.layout == BenchLayout::kByteKey24) {
        key[0] = kKeyAlphabet[(index / 64) % 64];
        key[1] = kKeyAlphabet[index % 64];
        key[2] = '\0';
        return;
    }
    // Writes the index in base 92, lowest digit first: at two characters, 1 gives ". " and 94
    // gives "X.". Digits beyond charsPerPixel are lost, so keys are unique only up to 92 colors at
    // one character and 8464 at two.
    uint32_t rest = index;
    int32_t k = 0;
    for (; k < image.charsPerPixel; ++k) {
        key[k] = kKeyChars[rest % kKeyCharCount];
        rest /= kKeyCharCount;
    }
    key[k] = '\0';
}

std::string BenchColorSpec(const BenchImage& image, uint32_t index) {
    char text[32];
    uint8_t rgb[3];
    PaletteRgb(index, rgb);
    if (image.layout == BenchLayout::kNamedColors) {
        if (index == 0) return "None";
        // Tested before the 12-digit form, so index 13, which meets both conditions, becomes the
        // name "Blue".
        if (index % 10 == 3) return kNames[(index / 10) % kNameCount];
        if (index % 4 == 1) {
            // Doubling each byte gives a 16-bit channel with the same high byte: AB becomes ABAB.
            snprintf(text, sizeof text, "#%02x%02x%02x%02x%02x%02x", rgb[0], rgb[0], rgb[1], rgb[1],
                     rgb[2], rgb[2]);
            return text;
        }
    }
    snprintf(text, sizeof text, "#%02X%02X%02X", rgb[0], rgb[1], rgb[2]);
    return text;
}

std::string BenchXpmText(const BenchImage& image) {
    std::string all;
    GenerateXpm(image, [&all](const std::string& piece) { all += piece; });
    return all;
}

bool WriteBenchXpm(const BenchImage& image, const char* path) {
    FILE* file = fopen(path, "wb");
    if (file == nullptr) return false;
    bool ok = true;
    GenerateXpm(image, [&](const std::string& piece) {
        // After a failed write the remaining pieces are still generated but skipped, and the
        // partial file stays on disk.
        if (ok && fwrite(piece.data(), 1, piece.size(), file) != piece.size()) ok = false;
    });
    // Buffered data may reach the disk only here, so a failed close also counts as a failed write.
    if (fclose(file) != 0) ok = false;
    return ok;
}

bool WriteBenchBmp(const BenchImage& image, const char* path) {
    const uint32_t bpp = BenchBytesPerPixel(image);
    const uint32_t width = static_cast<uint32_t>(image.width);
    // BMP rows are padded to a multiple of 4 bytes: 5 pixels of 3 bytes take 16, not 15.
    const uint32_t stride = (width * bpp + 3u) & ~3u;
    const uint32_t paletteBytes = bpp == 1 ? 256u * 4u : 0u;
    const uint32_t offset = 14u + 40u + paletteBytes;
    const uint64_t imageBytes = static_cast<uint64_t>(stride) * static_cast<uint32_t>(image.height);
    // The header's size field has 32 bits; a larger image is refused before the file is created.
    if (imageBytes + offset > 0xFFFFFFFFu) return false;

    std::vector<uint8_t> head;
    head.push_back('B');
    head.push_back('M');
    Put32(&head, static_cast<uint32_t>(imageBytes) + offset);
    Put32(&head, 0);
    Put32(&head, offset);
    Put32(&head, 40);
    Put32(&head, width);
    // A positive height means the bottom row comes first, which is why the loop below runs from
    // the last row up.
    Put32(&head, static_cast<uint32_t>(image.height));
    Put16(&head, 1);
    Put16(&head, static_cast<uint16_t>(bpp * 8));
    Put32(&head, 0);  // no compression
    Put32(&head, static_cast<uint32_t>(imageBytes));
    Put32(&head, 2835);  // 72 dpi
    Put32(&head, 2835);
    Put32(&head, bpp == 1 ? image.colors : 0);
    Put32(&head, 0);
    if (bpp == 1) {
        uint8_t entries[256 * 4];
        BenchPalette(image, entries);
        head.insert(head.end(), entries, entries + sizeof entries);
    }

    FILE* file = fopen(path, "wb");
    if (file == nullptr) return false;
    bool ok = fwrite(head.data(), 1, head.size(), file) == head.size();
    // BenchRow writes only the pixel bytes, so the padding keeps these zeros.
    std::vector<uint8_t> row(stride, 0);
    for (int32_t y = image.height - 1; ok && y >= 0; --y) {
        BenchRow(image, y, row.data());
        ok = fwrite(row.data(), 1, row.size(), file) == row.size();
    }
    if (fclose(file) != 0) ok = false;
    return ok;
}

void ManyColorsRow(int32_t width, int32_t y, uint32_t colors, uint8_t* out) {
    for (int32_t x = 0; x < width; ++x) {
        const uint32_t i =
            static_cast<uint32_t>(y) * static_cast<uint32_t>(width) + static_cast<uint32_t>(x);
        // The 64-bit product keeps the remainder exact. With 1000 colors, pixels 0 to 3 get k = 0,
        // 761, 522, 283, and each run of 1000 pixels meets every k once. colors must not be 0, and
        // above 2^24 different k share values.
        const uint32_t k = static_cast<uint32_t>((uint64_t{i} * 2654435761u) % colors);
        const uint32_t v = (k * 2654435761u + 0x5A5A5Au) & 0xFFFFFFu;  // odd factor: one-to-one
        out[3 * x + 0] = static_cast<uint8_t>(v);
        out[3 * x + 1] = static_cast<uint8_t>(v >> 8);
        out[3 * x + 2] = static_cast<uint8_t>(v >> 16);
    }
}
