// The 234 color names a color specification may use, in ascending order
// under NamedColorCompare, as constant data.
#ifndef XPMFILTER_READER_NAMED_COLORS_H
#define XPMFILTER_READER_NAMED_COLORS_H

#include <stdint.h>

struct NamedColorEntry {
    const char* name;  // ASCII letters and digits; case plays no part in matching
    uint32_t packed;   // red in bits 0-7, green 8-15, blue 16-23
};

constexpr int32_t NamedColorCount = 234;

extern const NamedColorEntry NamedColorTable[NamedColorCount];

#endif
