#include "header_check.h"

#include <stdio.h>

#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "scanner.h"

void ParseValuesLine(const char* text, int32_t* width, int32_t* height, uint32_t* colorCount,
                     int32_t* charsPerPixel) {
    // Parse into locals of the conversions' own types, then store exactly the
    // fields that were read: sscanf's count says how far it got.
    int w = *width;
    int h = *height;
    unsigned long colors = *colorCount;
    int cpp = *charsPerPixel;
    int got = sscanf(text, "%d%d%lu%d", &w, &h, &colors, &cpp);
    if (got >= 1) *width = w;
    if (got >= 2) *height = h;
    // %lu wraps a minus sign around; keep the low 32 bits so that 64-bit
    // platforms give the same number as 32-bit ones (-1 is 4294967295).
    if (got >= 3) *colorCount = static_cast<uint32_t>(colors);
    if (got >= 4) *charsPerPixel = cpp;
}

uint32_t BitsPerPixelForColors(uint32_t colorCount) {
    if (colorCount <= 256) return 8;
    if (colorCount <= 65535) return 16;
    if (colorCount <= 2147483646u) return 24;
    return 32;  // the step to 32 bits lies at 2147483647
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

// "/*", blanks, the letters X P M in either case, blanks, "*/".
bool HasSignature(FltFileHandle file) {
    int32_t c = SkipBlanks(file);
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

int32_t ScanValuesText(FltFileHandle file, char* text) {
    int32_t c;
    do {
        c = ScannerGetChar(file);
    } while (c != '"' && c != kScanEnd);
    // The collection goes on even when the search ended at -1: a -1 that
    // came from a 0xFF byte is not the end of the file, and what follows it
    // is read as usual. At the real end the next character is -1 again.
    int length = 0;
    for (;;) {
        c = ScannerGetChar(file);
        if (c == kScanEnd || c == '"' || length == kValuesTextMax) break;
        text[length++] = static_cast<char>(c);
    }
    text[length] = '\0';
    return c == '"' ? 1 : 0;
}

int32_t XpmCheckHeader(FltFileHandle file, XpmHeaderInfo* header) {
    if (file == 0) return 0;
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);
    if (!HasSignature(file)) return 0;
    BufferedFileSeek(file, 0, KERNEL_SEEK_START);

    ScannerReset();
    char text[kValuesTextMax + 1];
    if (!ScanValuesText(file, text)) return 0;

    header->width = 0;
    header->height = 0;
    header->bitsPerPixel = 0;
    header->colorCount = 0;
    int32_t charsPerPixel = 0;
    ParseValuesLine(text, &header->width, &header->height, &header->colorCount, &charsPerPixel);
    header->bitsPerPixel = static_cast<uint32_t>(charsPerPixel);
    // Only 0 fails here; the load driver refuses every value below 1.
    if (header->colorCount == 0 || charsPerPixel == 0) return 0;
    header->bitsPerPixel = BitsPerPixelForColors(header->colorCount);
    return 1;
}
