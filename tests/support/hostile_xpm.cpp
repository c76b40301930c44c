/*
 * Builds XPM text in memory for tests of a loader's color key tables. Two generators return lists
 * of distinct keys, either pseudo-random or picked to crowd one region of a hash table, and a list
 * can then be written out as a complete image. A separate builder needs no list and only
 * overstates its color count. Fixed seeds make every run give the same text.
 */
#include "hostile_xpm.h"

#include <stdio.h>

#include <set>

namespace {

// Printable bytes that stand for themselves in a string: '#' to '~'
// without '\'.
std::string Alphabet() {
    // The double quote is the code just below '#', so starting there keeps it out; 91 characters
    // remain.
    std::string a;
    for (int c = '#'; c <= '~'; ++c)
        if (c != '\\') a += static_cast<char>(c);
    return a;
}

uint64_t Next(uint64_t* state) {
    // The odd step takes the state through all 2^64 values before it repeats; the lines below
    // scramble only the returned copy.
    uint64_t z = (*state += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
}

}  // namespace

std::vector<std::string> WideKeys(uint32_t count, KeyChoice choice) {
    const std::string alphabet = Alphabet();
    const size_t n = alphabet.size();
    std::vector<std::string> keys;
    if (choice == KeyChoice::kRandom) {
        std::set<std::string> seen;
        uint64_t state = 12345;
        while (keys.size() < count) {
            std::string key(4, ' ');
            for (char& c : key) c = alphabet[Next(&state) % n];
            if (seen.insert(key).second) keys.push_back(key);
        }
        return keys;
    }
    // For 1000 keys this gives 2048 slots, so all 1000 have their home in the first 256.
    uint64_t slots = 1;
    while (slots < 2 * uint64_t{count}) slots *= 2;
    for (uint64_t i = 0; keys.size() < count && i < n * n * n * n; ++i) {
        std::string key(4, ' ');
        uint64_t packed = uint64_t{1} << 63;
        // The base-91 digits of i, lowest first, spell the key (0 is "####", 92 is "$$##"), so no
        // key comes twice and no set is needed.
        uint64_t rest = i;
        for (int k = 0; k < 4; ++k, rest /= n) {
            key[k] = alphabet[rest % n];
            packed |= uint64_t{static_cast<uint8_t>(key[k])} << (8 * k);
        }
        const uint64_t slot = ((packed * 0x9E3779B97F4A7C15u) >> 32) & (slots - 1);
        if (slot < slots / 8) keys.push_back(key);
    }
    return keys;
}

std::vector<std::string> PaletteKeys(KeyChoice choice) {
    const std::string alphabet = Alphabet();
    std::vector<std::string> keys;
    if (choice == KeyChoice::kColliding) {
        const int sum = 3 * 'P';
        for (char a : alphabet)
            for (char b : alphabet) {
                // The third character brings the sum to 240: after "#O" (35 + 79) it is 126, '~'.
                const int c = sum - a - b;
                if (keys.size() < 256 && alphabet.find(static_cast<char>(c)) != std::string::npos &&
                    c > 0 && c < 128)
                    keys.push_back(std::string{a, b, static_cast<char>(c)});
            }
        return keys;
    }
    std::set<std::string> seen;
    uint64_t state = 54321;
    while (keys.size() < 256) {
        std::string key(3, ' ');
        for (char& c : key) c = alphabet[Next(&state) % alphabet.size()];
        if (seen.insert(key).second) keys.push_back(key);
    }
    return keys;
}

std::string KeysXpm(const std::vector<std::string>& keys, int32_t width, int32_t height) {
    std::string text = "/* XPM */\nstatic char *hostile[] = {\n";
    char line[64];
    snprintf(line, sizeof line, "\"%d %d %zu %zu\",\n", width, height, keys.size(),
             keys.empty() ? size_t{1} : keys[0].size());
    text += line;
    for (size_t i = 0; i < keys.size(); ++i) {
        // The multiplier is odd, so the low 24 bits differ for the first 2^24 keys: 000000, then
        // 3779B1.
        snprintf(line, sizeof line, " c #%06zX\",\n", (i * 2654435761u) & 0xFFFFFF);
        text += "\"" + keys[i] + line;
    }
    size_t next = 0;
    for (int32_t y = 0; y < height; ++y) {
        text += '"';
        // The position carries over between rows: three keys at width 2 give keys 0 1, then 2 0.
        for (int32_t x = 0; x < width; ++x, next = (next + 1) % keys.size()) text += keys[next];
        text += y + 1 < height ? "\",\n" : "\"\n";
    }
    return text + "};\n";
}

std::string ClaimedColorsXpm(uint32_t claimed, size_t padding) {
    // The padding sits between the definition and the pixel row, so it lengthens the file without
    // adding a color.
    return "/* XPM */\nstatic char *claims[] = {\n\"1 1 " + std::to_string(claimed) +
           " 4\",\n\"abcd c #FF0000\",\n/*" + std::string(padding, ' ') + "*/\n\"abcd\"\n};\n";
}
