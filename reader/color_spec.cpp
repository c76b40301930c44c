#include "color_spec.h"

#include <string.h>

#include "named_color_compare.h"
#include "named_colors.h"
#include "x11_colors.h"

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

#if XPMFILTER_X11_RULES

namespace {

// 0..15 for a hexadecimal digit, -1 for any other byte. A table: one load a
// digit, with no branch on the digit's kind for a mix of letters and figures
// to mispredict.
struct HexDigitTable {
    int8_t value[256];
};

constexpr HexDigitTable MakeHexDigitTable() {
    HexDigitTable table{};
    for (int c = 0; c < 256; ++c)
        table.value[c] = static_cast<int8_t>(c >= '0' && c <= '9'   ? c - '0'
                                             : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                                    : -1);
    return table;
}

constexpr HexDigitTable kHexDigits = MakeHexDigitTable();

inline int32_t X11HexDigit(char c) {
    return kHexDigits.value[static_cast<uint8_t>(c)];
}

// "#" and 3, 6, 9 or 12 digits, every one of them hexadecimal.
bool X11HexColor(const char* spec, RgbColor* color) {
    int32_t digits = 0;
    while (digits < 13 && spec[1 + digits] != '\0') ++digits;
    if (digits == 0 || digits % 3 != 0 || digits > 12) return false;
    const int32_t perChannel = digits / 3;
    uint8_t channels[3];
    for (int32_t ch = 0; ch < 3; ++ch) {
        uint32_t value = 0;
        for (int32_t k = 0; k < perChannel; ++k) {
            const int32_t d = X11HexDigit(spec[1 + ch * perChannel + k]);
            if (d < 0) return false;
            value = value * 16 + static_cast<uint32_t>(d);
        }
        // To 8 bits: one digit repeated, two as they are, the high byte of
        // three or four.
        switch (perChannel) {
            case 1:
                value *= 17;
                break;
            case 3:
                value >>= 4;
                break;
            case 4:
                value >>= 8;
                break;
            default:
                break;
        }
        channels[ch] = static_cast<uint8_t>(value);
    }
    color->red = channels[0];
    color->green = channels[1];
    color->blue = channels[2];
    return true;
}

// The name without spaces and in lower case, searched in X11's table.
bool X11NamedColor(const char* name, RgbColor* color) {
    char text[kX11ColorNameMax + 1];
    int32_t length = 0;
    for (const char* p = name; *p != '\0'; ++p) {
        if (*p == ' ' || *p == '\t') continue;
        if (length == kX11ColorNameMax) return false;  // longer than every name
        char c = *p;
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        text[length++] = c;
    }
    text[length] = '\0';
    int32_t low = 0;
    int32_t high = X11ColorCount - 1;
    while (low <= high) {
        const int32_t middle = (low + high) / 2;
        const int order = strcmp(text, X11ColorTable[middle].name);
        if (order == 0) {
            const uint32_t rgb = X11ColorTable[middle].rgb;
            color->red = static_cast<uint8_t>(rgb >> 16);
            color->green = static_cast<uint8_t>(rgb >> 8);
            color->blue = static_cast<uint8_t>(rgb);
            return true;
        }
        if (order < 0) {
            high = middle - 1;
        } else {
            low = middle + 1;
        }
    }
    return false;
}

}  // namespace

bool X11ColorSpecToRgb(const char* spec, RgbColor* color) {
    if (spec == nullptr) return false;
    return spec[0] == '#' ? X11HexColor(spec, color) : X11NamedColor(spec, color);
}

bool X11IsNoneValue(const char* value) {
    static const char kNone[] = "none";
    for (int32_t i = 0; i < 4; ++i) {
        char c = value[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kNone[i]) return false;
    }
    return value[4] == '\0';
}

#endif
