#include "color_spec.h"

#include <string.h>

#include "named_color_compare.h"
#include "named_colors.h"

bool ColorSpecToRgb(const char* spec, RgbColor* color) {
    if (spec == nullptr) return false;
    int32_t red = 0;
    int32_t green = 0;
    int32_t blue = 0;
    const bool ok = spec[0] == '#' ? HexColorSpecToRgb(spec, &red, &green, &blue)
                                   : NamedColorLookup(spec, &red, &green, &blue);
    if (!ok) return false;
    color->red = static_cast<uint8_t>(red);
    color->green = static_cast<uint8_t>(green);
    color->blue = static_cast<uint8_t>(blue);
    return true;
}

bool HexColorSpecToRgb(const char* spec, int32_t* red, int32_t* green, int32_t* blue) {
    if (spec[0] != '#') return false;
    // Only 4, 7 and 13 are accepted, so counting stops past 13.
    int32_t length = 0;
    while (length < 14 && spec[length] != '\0') ++length;
    const char* d = spec + 1;
    switch (length) {
        case 4:  // #RGB: each digit is the channel value, unscaled
            *red = HexDigitValue(d[0]);
            *green = HexDigitValue(d[1]);
            *blue = HexDigitValue(d[2]);
            return true;
        case 7:  // #RRGGBB
            *red = 16 * HexDigitValue(d[0]) + HexDigitValue(d[1]);
            *green = 16 * HexDigitValue(d[2]) + HexDigitValue(d[3]);
            *blue = 16 * HexDigitValue(d[4]) + HexDigitValue(d[5]);
            return true;
        case 13:  // #RRRRGGGGBBBB: the high byte of each 16-bit channel
            *red = 16 * HexDigitValue(d[0]) + HexDigitValue(d[1]);
            *green = 16 * HexDigitValue(d[4]) + HexDigitValue(d[5]);
            *blue = 16 * HexDigitValue(d[8]) + HexDigitValue(d[9]);
            return true;
        default:
            return false;
    }
}

int32_t HexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The name is normalised into a local buffer instead of a heap copy, so the
// lookup cannot fail for lack of memory. Spaces are dropped while copying
// (they do not count against the buffer); once more characters remain than
// the longest table name holds, the name cannot match any entry and is taken
// as not found. Changing "grey" into "gray" keeps the length, so a name that
// fits is normalised completely.
bool NamedColorLookup(const char* name, int32_t* red, int32_t* green, int32_t* blue) {
    char text[kColorNameMaxLength + 1];
    int32_t length = 0;
    bool fits = true;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == ' ') continue;
        if (length == kColorNameMaxLength) {
            fits = false;
            break;
        }
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        text[length++] = c;
    }
    text[length] = '\0';

    const NamedColorEntry* found = nullptr;
    if (fits) {
        char* grey = strstr(text, "grey");
        if (grey != nullptr) grey[2] = 'a';

        int32_t low = 0;
        int32_t high = NamedColorCount - 1;
        while (low <= high) {
            int32_t middle = (low + high) / 2;
            int32_t order = NamedColorCompare(text, NamedColorTable[middle].name);
            if (order == 0) {
                found = &NamedColorTable[middle];
                break;
            }
            if (order < 0) {
                high = middle - 1;
            } else {
                low = middle + 1;
            }
        }
    }

    if (found != nullptr) {
        *red = static_cast<int32_t>(found->packed & 0xFF);
        *green = static_cast<int32_t>((found->packed >> 8) & 0xFF);
        *blue = static_cast<int32_t>((found->packed >> 16) & 0xFF);
    } else {
        *red = 255;
        *green = 0;
        *blue = 0;
    }
    return true;
}
