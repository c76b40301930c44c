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
#if XPMFILTER_X11_RULES
    uint32_t infoFlags;  // FLT_INFO_ALPHA for a palette of more than 256 colors
#endif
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

// The forms of the pixel data a values line announces.
enum XpmPixelForm {
    kPaletteForm,      // 1 to 256 colors: a palette and one index byte a pixel
    kByteKeyForm,      // more colors as the module saves them: raw bytes, two characters each
    kWidePaletteForm,  // X11 rules: more than 256 colors in the palette form, 32-bit rows
};

// The form, from the number of colors and the characters per pixel alone,
// so that fltInfo and fltLoad agree. The module's own rules read every
// count above 256 as byte keys. The X11 rules read only the module's own
// byte-key files so (2 characters per pixel and 32768, 8388608 or
// 2147483648 colors, the counts its save writes for 16, 24 and 32 bits: a
// palette of two-character keys cannot hold as many colors, so no palette
// file has them); every other count above 256 is a palette.
XpmPixelForm PixelFormForValues(uint32_t colorCount, int32_t charsPerPixel);

#endif
