// The X11 build's color names (X11's rgb.txt, generated into x11_colors.cpp
// by scripts/x11_colors.py): every name lower-cased and without spaces, in
// ascending byte order, so that a name given in any case and with or without
// spaces is found by one binary search.
#ifndef XPMFILTER_READER_X11_COLORS_H
#define XPMFILTER_READER_X11_COLORS_H

#include <stdint.h>

struct X11ColorEntry {
    const char* name;  // lower case, no spaces
    uint32_t rgb;      // 0xRRGGBB
};

// Longest name of the table (after the spaces are removed).
constexpr int32_t kX11ColorNameMax = 31;

extern const X11ColorEntry X11ColorTable[];
extern const int32_t X11ColorCount;

#endif
