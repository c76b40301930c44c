// NamedColorCompare, the ordering of color names: the one comparison that
// both the lookup's binary search and the compile-time check of the named
// color table's order use.
#ifndef XPMFILTER_READER_NAMED_COLOR_COMPARE_H
#define XPMFILTER_READER_NAMED_COLOR_COMPARE_H

#include <stdint.h>

// Length of the longest name in the named color table ("LightGoldenrodYellow").
// The table checks at compile time that no name is longer.
constexpr int32_t kColorNameMaxLength = 20;

// A byte as a signed 8-bit value, "A".."Z" folded to lower case when `fold`.
constexpr int32_t NamedColorByte(char c, bool fold) {
    int32_t value = static_cast<int8_t>(c);
    if (fold && value >= 'A' && value <= 'Z') value += 'a' - 'A';
    return value;
}

// Case-folded ("A".."Z" only) byte comparison of two terminated strings; only
// the sign counts. Where either string ends the bytes are compared unfolded,
// so a proper prefix of a name sorts before it.
constexpr int32_t NamedColorCompare(const char* a, const char* b) {
    while (*a != '\0' && *b != '\0') {
        int32_t ca = NamedColorByte(*a, true);
        int32_t cb = NamedColorByte(*b, true);
        if (ca != cb) return ca - cb;
        ++a;
        ++b;
    }
    return NamedColorByte(*a, false) - NamedColorByte(*b, false);
}

#endif
