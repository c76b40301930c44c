// Color specifications of the color section: "#" forms and color names,
// turned into 8-bit red, green and blue.
#ifndef XPMFILTER_READER_COLOR_SPEC_H
#define XPMFILTER_READER_COLOR_SPEC_H

#include <stdint.h>

#include "named_color_compare.h"

struct RgbColor {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};

// True when `color` was filled; false when the specification is missing or
// a "#" form of a length other than 4, 7 or 13 (`color` is then left as it
// was). Any text not beginning with "#" is a name; unknown names give 255,
// 0, 0.
bool ColorSpecToRgb(const char* spec, RgbColor* color);
// "#RGB" (digits unscaled), "#RRGGBB" or "#RRRRGGGGBBBB" (high bytes only);
// false for any other text.
bool HexColorSpecToRgb(const char* spec, int32_t* red, int32_t* green, int32_t* blue);
// 0..15 for a hexadecimal digit, 0 for any other character.
int32_t HexDigitValue(char c);
// Always true; a name not in the table gives 255, 0, 0. Spaces are removed,
// case folded, and a first "grey" read as "gray" before the search.
bool NamedColorLookup(const char* name, int32_t* red, int32_t* green, int32_t* blue);

#endif
