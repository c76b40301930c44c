// The XPM signature check and the values line, as fltInfo uses them.
#ifndef XPMFILTER_READER_HEADER_CHECK_H
#define XPMFILTER_READER_HEADER_CHECK_H

#include <stdint.h>

#include "xpmfilter.h"

struct XpmHeaderInfo {
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;  // 8, 16, 24 or 32, from the number of colors
    uint32_t colorCount;
};

// Longest values text accepted (characters between the quotes).
constexpr int kValuesTextMax = 80;

// True when the file carries the signature and an acceptable values line
// (the record is then filled). Seeks and reads the file, never closes it.
bool XpmCheckHeader(FltFileHandle file, XpmHeaderInfo* header);

// After ScannerReset: passes characters up to a double quote, then collects
// the values text (at most 80 characters) into `text` (81 bytes) up to the
// closing quote. True when the closing quote came; false at the end of input
// or when the text runs past 80 characters.
bool ScanValuesText(FltFileHandle file, char* text);

// Parses the values text as "%d%d%lu%d" does: decimal numbers, each after
// any white space and with an optional sign. A number that cannot be read
// leaves its field, and those after it, as they were; text after the fourth
// number is ignored. The number of colors reads a minus sign as wrapping
// around (-1 gives 4294967295). False when a number read does not fit its
// field: width, height and characters per pixel outside the signed 32-bit
// range, a number of colors whose magnitude exceeds 4294967295; the parse
// stops there.
bool ParseValuesLine(const char* text, int32_t* width, int32_t* height, uint32_t* colorCount,
                     int32_t* charsPerPixel);

// Bits per pixel for a number of colors: 8, 16, 24 or 32.
uint32_t BitsPerPixelForColors(uint32_t colorCount);

#endif
