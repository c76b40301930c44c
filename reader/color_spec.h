// Color specifications of the color section: "#" forms and color names,
// turned into 8-bit red, green and blue.
#ifndef XPMFILTER_READER_COLOR_SPEC_H
#define XPMFILTER_READER_COLOR_SPEC_H

#include <stdint.h>

struct RgbColor {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// 1 when `color` was filled; 0 when the specification is missing or a "#"
// form of a length other than 4, 7 or 13 (`color` is then left as it was).
// Any text not beginning with "#" is a name; unknown names give 255, 0, 0.
int32_t ColorSpecToRgb(const char* spec, RgbColor* color);
// "#RGB" (digits unscaled), "#RRGGBB" or "#RRRRGGGGBBBB" (high bytes only).
int32_t HexColorSpecToRgb(const char* spec, int32_t* red, int32_t* green, int32_t* blue);
// 0..15 for a hexadecimal digit, 0 for any other character.
int32_t HexDigitValue(char c);
// Always 1; a name not in the table gives 255, 0, 0. Spaces are removed, case
// folded, and a first "grey" read as "gray" before the search.
int32_t NamedColorLookup(const char* name, int32_t* red, int32_t* green, int32_t* blue);
// Case-folded ("A".."Z" only) byte comparison; only the sign counts.
int32_t NamedColorCompare(const char* a, const char* b);

#endif
