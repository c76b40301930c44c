// XPM text for tests, fuzz targets and the benchmark: the file of a values
// line and its strings, and the pixel keys the module's writer uses (worked
// out here independently of the writer, so that tests can check it).
#ifndef XPMFILTER_TESTS_SUPPORT_XPM_TEXT_H
#define XPMFILTER_TESTS_SUPPORT_XPM_TEXT_H

#include <stdint.h>

#include <string>
#include <vector>

// The 64 key characters of the writer, in the order of the values they
// stand for; also the byte-key form's two characters per byte.
inline constexpr char kKeyAlphabet[] =
    ".#abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
static_assert(sizeof kKeyAlphabet == 65, "64 key characters");

// The key of `index`: one character (index below 64) or two, high digit first.
std::string KeyOf(uint32_t index, int charsPerPixel = 2);

// An XPM file: the signature, `head` (comments, say), then the array of the
// values line and `strings` (color definitions, then rows), one a line.
std::string Xpm(const std::string& values, const std::vector<std::string>& strings,
                const std::string& head = "");

#endif
