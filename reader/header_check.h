// The XPM signature check and the values line, as fltInfo uses them.
#ifndef XPMFILTER_READER_HEADER_CHECK_H
#define XPMFILTER_READER_HEADER_CHECK_H

#include <stdint.h>

#include "xpmfilter.h"

struct XpmHeaderInfo {
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;  // during the parse: the characters per pixel
    uint32_t colorCount;
};

// Longest values text accepted (characters between the quotes).
constexpr int kValuesTextMax = 80;

// 1 when the file carries the signature and an acceptable values line (the
// record is then filled); 0 otherwise. Seeks and reads the file, never closes it.
int32_t XpmCheckHeader(FltFileHandle file, XpmHeaderInfo* header);

// After ScannerReset: passes characters up to a double quote, then collects
// the values text (at most 80 characters) into `text` (81 bytes) up to the
// closing quote. 1 when the closing quote came; 0 at the end of input or
// when the text runs past 80 characters.
int32_t ScanValuesText(FltFileHandle file, char* text);

// Parses "%d%d%lu%d" from the values text; a number that cannot be read
// leaves its field, and those after it, as they were. The number of colors
// is the unsigned 32-bit value on every platform (-1 gives 4294967295).
void ParseValuesLine(const char* text, int32_t* width, int32_t* height, uint32_t* colorCount,
                     int32_t* charsPerPixel);

// Bits per pixel for a number of colors: 8, 16, 24 or 32.
uint32_t BitsPerPixelForColors(uint32_t colorCount);

#endif
