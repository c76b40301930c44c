/*
 * Builds XPM files and their pixel keys as strings in memory.
 */
#include "tests/support/xpm_text.h"

// Index 66 has the digits 1 and 2 in base 64, so its key is "#a". Two-character keys repeat from
// index 4096 on.
std::string KeyOf(uint32_t index, int charsPerPixel) {
    if (charsPerPixel == 1) return std::string(1, kKeyAlphabet[index % 64]);
    return std::string{kKeyAlphabet[(index / 64) % 64], kKeyAlphabet[index % 64]};
}

std::string Xpm(const std::string& values, const std::vector<std::string>& strings,
                const std::string& head) {
    std::string s = "/* XPM */\n" + head + "static char *t[] = {\n\"" + values + "\",\n";
    // The last string gets no comma.
    for (size_t i = 0; i < strings.size(); ++i)
        s += "\"" + strings[i] + "\"" + (i + 1 < strings.size() ? ",\n" : "\n");
    return s + "};\n";
}
