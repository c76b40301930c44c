#include "x11_definitions.h"

#include <string.h>

#include "scanner.h"
#include "x11_colors.h"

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

// The longest value of a pair that is kept: longer ones are names no table
// holds, and such a pair's color is no color.
constexpr int kPairValueMax = 255;

constexpr RgbColor kX11NoneColor = {FLT_NONE_RED, FLT_NONE_GREEN, FLT_NONE_BLUE};

inline bool IsBlank(int32_t c) {
    return c == ' ' || c == '\t';
}

// The pairs of a definition as the X11 rules read them, word by word. The
// key types c, m, g, g4 and s start a pair, unless they stand right after
// a key type: the first word after one is always its value (so "s c c red"
// is the symbol "c" and the color "red"). The words of a value, up to the
// next key type, are joined by single spaces, so that names of several
// words are read whole, and blanks between them cost nothing however many
// there are. The first pair of each type counts.
enum PairType { kTypeC, kTypeG, kTypeG4, kTypeM, kTypeS, kTypeNone };

struct DefinitionWords {
    char values[kTypeS][kPairValueMax + 1];
    int32_t valueLength[kTypeS];  // -1 while the pair is absent; kPairValueMax + 1 when too long
    int current;                  // the pair the words go to; kTypeNone drops them
    bool lastWasKeyType;
    char word[kPairValueMax + 2];
    int32_t wordLength;  // capped at kPairValueMax + 1
    bool ended;          // a zero byte ended the text: the rest is not read
};

PairType KeyTypeOf(const char* word, int32_t length) {
    if (length == 1 && word[0] == 'c') return kTypeC;
    if (length == 1 && word[0] == 'g') return kTypeG;
    if (length == 2 && word[0] == 'g' && word[1] == '4') return kTypeG4;
    if (length == 1 && word[0] == 'm') return kTypeM;
    if (length == 1 && word[0] == 's') return kTypeS;
    return kTypeNone;
}

// One word of the definition: a key type opens its pair, anything else is
// a word of the open pair's value.
inline void TakeWord(DefinitionWords* d, const char* word, int32_t length) {
    const PairType type = d->lastWasKeyType ? kTypeNone : KeyTypeOf(word, length);
    if (type != kTypeNone) {
        // A type met again keeps its first value; an s value is not kept.
        d->current = type != kTypeS && d->valueLength[type] < 0 ? type : kTypeNone;
        if (d->current != kTypeNone) d->valueLength[d->current] = 0;
        d->lastWasKeyType = true;
        return;
    }
    d->lastWasKeyType = false;
    if (d->current == kTypeNone) return;
    char* const value = d->values[d->current];
    int32_t& used = d->valueLength[d->current];
    const int32_t need = (used != 0 ? 1 : 0) + length;
    if (used > kPairValueMax || used + need > kPairValueMax) {
        used = kPairValueMax + 1;  // no color has so long a name
        return;
    }
    if (used != 0) value[used++] = ' ';
    memcpy(value + used, word, static_cast<size_t>(length));
    used += length;
}

// Ends the word begun in d->word, if there is one.
inline void EndWord(DefinitionWords* d) {
    if (d->wordLength == 0) return;
    TakeWord(d, d->word, d->wordLength);
    d->wordLength = 0;
}

// Bytes of the definition's text: words that lie whole among them are taken
// where they are; one that reaches the end of `bytes` is kept in d->word
// until the bytes after it come.
void TakeDefinitionBytes(DefinitionWords* d, const uint8_t* bytes, uint32_t count) {
    uint32_t i = 0;
    while (i < count && !d->ended) {
        const uint8_t byte = bytes[i];
        if (IsBlank(byte) || byte == 0) {
            EndWord(d);
            d->ended = byte == 0;  // the C string ends here
            ++i;
            continue;
        }
        uint32_t end = i;
        while (end < count && !IsBlank(bytes[end]) && bytes[end] != 0) ++end;
        const auto* word = reinterpret_cast<const char*>(bytes + i);
        const int32_t length = static_cast<int32_t>(end - i);
        if (end < count && d->wordLength == 0) {
            TakeWord(d, word, length > kPairValueMax ? kPairValueMax + 1 : length);
        } else {
            const int32_t room = kPairValueMax + 1 - d->wordLength;
            const int32_t kept = length < room ? length : room;
            memcpy(d->word + d->wordLength, word, static_cast<size_t>(kept));
            d->wordLength += kept;
            if (end < count) EndWord(d);
        }
        i = end;
    }
}

// The definition's text when it is blanks, "c", blanks, one word and
// blanks, and the word no longer than a value is kept: the word is taken as
// the c pair's value. False, with nothing taken, for any other text.
bool TakeSingleColorPair(DefinitionWords* d, const uint8_t* text, uint32_t count) {
    uint32_t i = 0;
    while (i < count && IsBlank(text[i])) ++i;
    if (i == 0 || i + 1 >= count || text[i] != 'c' || !IsBlank(text[i + 1])) return false;
    i += 2;
    while (i < count && IsBlank(text[i])) ++i;
    const uint32_t start = i;
    while (i < count && !IsBlank(text[i]) && text[i] != 0) ++i;
    const uint32_t length = i - start;
    while (i < count && IsBlank(text[i])) ++i;
    if (i != count || length == 0 || length > kPairValueMax) return false;
    memcpy(d->values[kTypeC], text + start, length);
    d->valueLength[kTypeC] = static_cast<int32_t>(length);
    return true;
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

int32_t X11ReadColorDefinition(FltFileHandle file, int32_t keyLength, char* key, RgbColor* color,
                               bool* transparent) {
    if (ScannerSkipToQuote(file) == kScanEnd) return FLT_ERR_READ;
    for (int32_t k = 0; k < keyLength; ++k) {
        const int32_t c = ScannerGetChar(file);
        // A definition shorter than its key: the file is broken.
        if (c == kScanEnd || c == '"') return FLT_ERR_READ;
        key[k] = static_cast<char>(c);
    }
    key[keyLength] = '\0';

    // The rest of the string. What the read buffer holds of it up to a '"'
    // or 0xFF is taken at once, as the rows' fast path takes it; the byte
    // after that, one by one.
    DefinitionWords words;
    for (int32_t& length : words.valueLength) length = -1;
    words.current = kTypeNone;
    words.lastWasKeyType = false;
    words.wordLength = 0;
    words.ended = false;
    for (bool first = true;; first = false) {
        const uint8_t* bytes = nullptr;
        const uint32_t span = ScannerStringSpan(&bytes);
        const void* quote = span != 0 ? memchr(bytes, '"', span) : nullptr;
        uint32_t plain = quote != nullptr
                             ? static_cast<uint32_t>(static_cast<const uint8_t*>(quote) - bytes)
                             : span;
        const void* mark = plain != 0 ? memchr(bytes, 0xFF, plain) : nullptr;
        if (mark != nullptr)
            plain = static_cast<uint32_t>(static_cast<const uint8_t*>(mark) - bytes);
        // Most definitions are one c pair, whole in the buffer: read so at
        // once.
        if (first && quote != nullptr && mark == nullptr &&
            TakeSingleColorPair(&words, bytes, plain)) {
            ScannerTakeSpan(plain);
            ScannerGetChar(file);  // the closing quote
            break;
        }
        TakeDefinitionBytes(&words, bytes, plain);
        ScannerTakeSpan(plain);
        const int32_t c = ScannerGetChar(file);
        if (c == kScanEnd) return FLT_ERR_READ;
        if (c == '"') break;
        const uint8_t byte = static_cast<uint8_t>(c);
        TakeDefinitionBytes(&words, &byte, 1);
    }
    EndWord(&words);

    const char* value = nullptr;
    for (int type = kTypeC; type <= kTypeM && value == nullptr; ++type) {
        const int32_t length = words.valueLength[type];
        if (length < 0) continue;
        if (length > kPairValueMax) {
            value = "";  // too long for a color: none
            continue;
        }
        words.values[type][length] = '\0';
        value = words.values[type];
    }
    *transparent = value == nullptr || X11IsNoneValue(value) || !X11ColorSpecToRgb(value, color);
    if (*transparent) *color = kX11NoneColor;
    return FLT_SUCCESS;
}
