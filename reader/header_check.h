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
    uint32_t infoFlags;  // X11 rules: FLT_INFO_ALPHA for a palette of more than 256 colors; else 0
};

// Longest values text accepted (characters between the quotes). The X11
// rules read values strings of any length, each run of white space counted
// as one space, and keep their first 80 characters.
constexpr int kValuesTextMax = 80;

// True when the file carries the signature and an acceptable values line
// (the record is then filled). Seeks and reads the file, never closes it.
bool XpmCheckHeader(FltFileHandle file, XpmHeaderInfo* header);

// After ScannerReset: passes characters up to a double quote, then collects
// the values text (at most 80 characters) into `text` (81 bytes) up to the
// closing quote. True when the closing quote came; false at the end of input
// or (the module's own rules) when the text runs past 80 characters.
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

// Whether a load reads an image of these values: FLT_SUCCESS, FLT_ERR_BPP
// for numbers that describe no image the driver can read (no colors,
// characters per pixel below 1 or beyond the longest key, a negative size,
// under the X11 rules a palette of more colors than `fileSize` bytes can
// define), or FLT_ERR_NOMEM for a row whose size does not fit a 32-bit
// count. fltInfo of the X11 build asks the same, so that it describes only
// files whose values the load accepts.
int32_t CheckLoadableValues(int32_t width, int32_t height, uint32_t colorCount,
                            int32_t charsPerPixel, uint32_t fileSize);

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
