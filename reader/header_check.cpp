#include "header_check.h"

#include "color_key_table.h"
#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "filter/rules.h"
#include "scanner.h"

namespace {

// The white space that the "%d" and "%lu" conversions of scanf skip.
inline bool IsValuesSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// One decimal number as those conversions read it: white space, an optional
// sign, then at least one digit. False, with *text unchanged, when no number
// starts there. The magnitude saturates at 2^32, which no field can take.
bool ReadValuesNumber(const char** text, bool* negative, uint64_t* magnitude) {
    const char* p = *text;
    while (IsValuesSpace(*p)) ++p;
    *negative = *p == '-';
    if (*p == '-' || *p == '+') ++p;
    if (*p < '0' || *p > '9') return false;
    constexpr uint64_t kSaturated = uint64_t{1} << 32;
    uint64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<uint64_t>(*p - '0');
        if (value > kSaturated) value = kSaturated;
    }
    *magnitude = value;
    *text = p;
    return true;
}

// A signed field: false when the number lies outside -2^31 .. 2^31 - 1.
bool SignedFieldValue(bool negative, uint64_t magnitude, int32_t* field) {
    if (magnitude > (negative ? uint64_t{0x80000000u} : uint64_t{0x7FFFFFFFu})) return false;
    *field = negative ? static_cast<int32_t>(0u - static_cast<uint32_t>(magnitude))
                      : static_cast<int32_t>(magnitude);
    return true;
}

}  // namespace

bool ParseValuesLine(const char* text, int32_t* width, int32_t* height, uint32_t* colorCount,
                     int32_t* charsPerPixel) {
    int32_t* const signedFields[] = {width, height, nullptr, charsPerPixel};
    for (int32_t* field : signedFields) {
        bool negative = false;
        uint64_t magnitude = 0;
        if (!ReadValuesNumber(&text, &negative, &magnitude)) return true;
        if (field != nullptr) {
            if (!SignedFieldValue(negative, magnitude, field)) return false;
        } else {
            // The number of colors: a minus sign wraps the value around, as
            // "%lu" does (-1 is 4294967295), but the magnitude must fit.
            if (magnitude > 0xFFFFFFFFu) return false;
            const uint32_t value = static_cast<uint32_t>(magnitude);
            *colorCount = negative ? 0u - value : value;
        }
    }
    return true;
}

uint32_t BitsPerPixelForColors(uint32_t colorCount) {
    if (colorCount <= 256) return 8;
    if (colorCount <= 65535) return 16;
    if (colorCount <= 2147483646u) return 24;
    return 32;  // the step to 32 bits lies at 2147483647
}

XpmPixelForm PixelFormForValues(uint32_t colorCount, int32_t charsPerPixel) {
    if (colorCount <= 256) return kPaletteForm;
    const bool savedByteKeys =
        !kX11Rules || (charsPerPixel == 2 && (colorCount == 0x8000u || colorCount == 0x800000u ||
                                              colorCount == 0x80000000u));
    return savedByteKeys ? kByteKeyForm : kWidePaletteForm;
}

namespace {

// The most colors a wide palette may have, and the shortest color
// definition (a key between two quotes, and the byte before the next one):
// a values line that asks for more definitions than the file can hold is
// refused before anything is read or allocated for them.
constexpr uint32_t kMaxWidePaletteColors = 1u << 24;
constexpr uint32_t kMinDefinitionBytes = 3;
// The longest pixel key of each rules' palettes (the X11 rules: as long as
// gdk-pixbuf reads).
constexpr int32_t kMaxKeyLength = kX11Rules ? 31 : kColorKeyMaxLength;

}  // namespace

int32_t CheckLoadableValues(int32_t width, int32_t height, uint32_t colorCount,
                            int32_t charsPerPixel, uint32_t fileSize) {
    if (colorCount == 0 || charsPerPixel < 1) return FLT_ERR_BPP;
    // Negative sizes describe no image: refused like the other bad numbers.
    if (width < 0 || height < 0) return FLT_ERR_BPP;
    const XpmPixelForm form = PixelFormForValues(colorCount, charsPerPixel);
    uint32_t bytesPerPixel = form == kPaletteForm ? 1 : BitsPerPixelForColors(colorCount) / 8;
    if (form == kWidePaletteForm) {
        if (colorCount > kMaxWidePaletteColors || colorCount > fileSize / kMinDefinitionBytes)
            return FLT_ERR_BPP;
        bytesPerPixel = 4;
    }
    // Byte keys are always of two characters; a palette's key fits its key
    // field or it is refused.
    if (form != kByteKeyForm && charsPerPixel > kMaxKeyLength) return FLT_ERR_BPP;
    // The row buffer's size must fit the kernel's 32-bit count exactly; a
    // product that overflows is refused rather than allocated short.
    if (uint64_t{bytesPerPixel} * static_cast<uint32_t>(width) > 0xFFFFFFFFu) return FLT_ERR_NOMEM;
    return FLT_SUCCESS;
}

namespace {

// One raw byte of the signature, or -1 at the end of the file.
int32_t SignatureByte(FltFileHandle file) {
    uint8_t byte;
    if (BufferedFileRead(file, &byte, 1) != 1) return -1;
    return byte;
}

// Skips spaces and tabs; returns the first other byte, or -1.
int32_t SkipBlanks(FltFileHandle file) {
    int32_t c;
    do {
        c = SignatureByte(file);
    } while (c == ' ' || c == '\t');
    return c;
}

// "/*", blanks, the letters X P M in either case, blanks, "*/". The X11
// rules also pass over a UTF-8 byte order mark before it.
bool HasSignature(FltFileHandle file) {
    int32_t c = SkipBlanks(file);
    if (kX11Rules && c == 0xEF) {
        if (SignatureByte(file) != 0xBB || SignatureByte(file) != 0xBF) return false;
        c = SkipBlanks(file);
    }
    if (c != '/' || SignatureByte(file) != '*') return false;
    c = SkipBlanks(file);
    if (c != 'X' && c != 'x') return false;
    c = SignatureByte(file);
    if (c != 'P' && c != 'p') return false;
    c = SignatureByte(file);
    if (c != 'M' && c != 'm') return false;
    c = SkipBlanks(file);
    return c == '*' && SignatureByte(file) == '/';
}

}  // namespace

bool ScanValuesText(FltFileHandle file, char* text) {
    int32_t c;
    do {
        c = ScannerGetChar(file);
    } while (c != '"' && c != kScanEnd);
    // The collection goes on even when the search ended at -1: a -1 that
    // came from a 0xFF byte is not the end of the file, and what follows it
    // is read as usual. At the real end the next character is -1 again.
    int length = 0;
    if (kX11Rules) {
        // Any length; white space counts as one space, and what lies past
        // the first 80 characters is passed over.
        bool space = false;
        for (;;) {
            c = ScannerGetChar(file);
            if (c == kScanEnd || c == '"') break;
            const bool isSpace = IsValuesSpace(static_cast<char>(c));
            if (length < kValuesTextMax && !(isSpace && space))
                text[length++] = isSpace ? ' ' : static_cast<char>(c);
            space = isSpace;
        }
        text[length] = '\0';
        return c == '"';
    }
    for (;;) {
        c = ScannerGetChar(file);
        if (c == kScanEnd || c == '"' || length == kValuesTextMax) break;
        text[length++] = static_cast<char>(c);
    }
    text[length] = '\0';
    return c == '"';
}

bool XpmCheckHeader(FltFileHandle file, XpmHeaderInfo* header) {
    if (file == 0) return false;
    // The file's size bounds the number of color definitions it can hold.
    const int32_t end = kX11Rules ? BufferedFileSeek(file, 0, KERNEL_SEEK_END) : 0;
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);
    if (!HasSignature(file)) return false;
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);

    ScannerReset();
    char text[kValuesTextMax + 1];
    if (!ScanValuesText(file, text)) return false;

    header->width = 0;
    header->height = 0;
    header->bitsPerPixel = 0;
    header->colorCount = 0;
    int32_t charsPerPixel = 0;
    // A number that does not fit its field makes the file not XPM, as a
    // values line that cannot be parsed does.
    if (!ParseValuesLine(text, &header->width, &header->height, &header->colorCount,
                         &charsPerPixel))
        return false;
    // Only 0 fails here; the load driver refuses every value below 1. The
    // X11 rules describe only what the load reads.
    if (header->colorCount == 0 || charsPerPixel == 0) return false;
    if (kX11Rules &&
        CheckLoadableValues(header->width, header->height, header->colorCount, charsPerPixel,
                            end > 0 ? static_cast<uint32_t>(end) : 0) != FLT_SUCCESS)
        return false;
    header->bitsPerPixel = BitsPerPixelForColors(header->colorCount);
    header->infoFlags = 0;
    if (PixelFormForValues(header->colorCount, charsPerPixel) == kWidePaletteForm) {
        header->bitsPerPixel = 32;
        header->infoFlags = FLT_INFO_ALPHA;
    }
    return true;
}
