// Where the module's own rules and the X11 rules read XPM differently: one
// small file per difference, loaded through fltInfo and fltLoad of the build
// this program links (rules_test: the module's own, rules_test_x11: the X11
// rules), with the pixels each build must deliver. A pixel is written as it
// is delivered: an 8-bit image's pixel as its palette entry (blue, green,
// red, fourth byte), a 32-bit pixel as its four bytes, a 16-bit one as its
// two.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "tests/support/hosts.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

namespace {

// Each build's tests under a name of their own.
#if XPMFILTER_X11_RULES
constexpr bool kX11 = true;
#define RULES_SUITE X11RuleDifferences
#else
constexpr bool kX11 = false;
#define RULES_SUITE ModuleRuleDifferences
#endif

using Bytes = std::vector<uint8_t>;

// What a build gives for one file.
struct Outcome {
    int32_t result;         // of fltLoad
    uint32_t bitsPerPixel;  // from fltInfo
    uint32_t infoFlags;     // FileInfoRecord.extraA
    Bytes pixels;           // every pixel as delivered, rows in order
};

struct RuleCase {
    const char* name;
    std::string text;
    Outcome module;
    Outcome x11;
};

// Palette entries as the load delivers them.
constexpr uint8_t kNone[] = {FLT_NONE_BLUE, FLT_NONE_GREEN, FLT_NONE_RED};
Bytes Entry(uint32_t rrggbb, uint8_t fourth = 0) {
    return {static_cast<uint8_t>(rrggbb), static_cast<uint8_t>(rrggbb >> 8),
            static_cast<uint8_t>(rrggbb >> 16), fourth};
}
const Bytes kNoneEntry = {kNone[0], kNone[1], kNone[2], 0};
const Bytes kMarkedNone = {kNone[0], kNone[1], kNone[2], FLT_PALETTE_TRANSPARENT};
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    const size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

Outcome Load(const std::string& text) {
    const std::string path = WriteTempFile(text);
    Outcome out{0, 0, 0, {}};
    FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    EXPECT_NE(file, 0);
    FileInfoRecord info{};
    InfoRequest request = {0, file, &info};
    const int32_t described = fltInfo(&request);
    KernelFileClose(file);
    if (described != FLT_SUCCESS) {
        out.result = described;
        return out;
    }
    out.bitsPerPixel = info.bitsPerPixel;
    out.infoFlags = info.extraA;
    LoadHost host;
    host.rowBytes = static_cast<size_t>(info.width) * (info.bitsPerPixel / 8);
    out.result = HostLoad(&host, path.c_str());
    Bytes entries;
    ReleaseLoadedPalette(&host, &entries);
    for (const LoadedRow& row : host.rows) {
        if (info.bitsPerPixel != 8) {
            out.pixels.insert(out.pixels.end(), row.bytes.begin(), row.bytes.end());
            continue;
        }
        for (uint8_t index : row.bytes) {
            const size_t at = 4u * index;
            if (at + 4 <= entries.size())
                out.pixels.insert(out.pixels.end(), entries.begin() + at, entries.begin() + at + 4);
        }
    }
    std::vector<std::string> problems = host.problems;
    if (out.result == FLT_SUCCESS) CheckRowSequence(host, info.height, &problems);
    for (const std::string& p : problems) ADD_FAILURE() << p;
    return out;
}

// 300 colors of two characters: index i is the color 0x0000ii (its low byte),
// except that index 1 is None and index 2 is #B2C0DC; the row shows the
// first five and the last.
std::string WidePalette() {
    std::vector<std::string> strings;
    for (uint32_t i = 0; i < 300; ++i) {
        char color[16];
        snprintf(color, sizeof color, "#0000%02X", i & 0xFF);
        strings.push_back(KeyOf(i) + " c " + (i == 1 ? "None" : i == 2 ? "#B2C0DC" : color));
    }
    std::string row;
    for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 299u}) row += KeyOf(i);
    strings.push_back(row);
    return Xpm("6 1 300 2", strings);
}

// 257 colors (index i is 0x0000ii) whose last definition gives key 5 again
// as 0x0000AA, and a row of key 5 and a key no definition gives.
std::string WidePaletteRedefined() {
    std::vector<std::string> strings;
    for (uint32_t i = 0; i < 257; ++i) {
        char color[16];
        snprintf(color, sizeof color, "#0000%02X", i == 256 ? 0xAA : i & 0xFF);
        strings.push_back(KeyOf(i == 256 ? 5 : i) + " c " + color);
    }
    strings.push_back(KeyOf(5) + "zz");
    return Xpm("2 1 257 2", strings);
}

// A file as the module saves a 16-bit bitmap: 256 two-character keys for
// the byte values; a row of two pixels, bytes 0x12 0x34 and 0xFF 0x00.
std::string SavedByteKeys() {
    std::vector<std::string> strings;
    for (uint32_t i = 0; i < 256; ++i) {
        char color[32];
        snprintf(color, sizeof color, " c #%02x00%02x00%02x00", i, i, i);
        strings.push_back(KeyOf(i) + color);
    }
    strings.push_back(KeyOf(0x12) + KeyOf(0x34) + KeyOf(0xFF) + KeyOf(0x00));
    return Xpm("2 1 32768 2", strings);
}

// `count` definitions of `chars`-character keys, index i with the color
// 0x00iiii (its low 16 bits), then a row of the first key and key 299.
std::vector<std::string> WideKeys(uint32_t count, int chars) {
    std::vector<std::string> strings;
    auto key = [chars](uint32_t i) {
        std::string k(static_cast<size_t>(chars), '.');
        for (int c = chars - 1; c >= 0 && i != 0; --c, i /= 64) k[c] = kKeyAlphabet[i % 64];
        return k;
    };
    for (uint32_t i = 0; i < count; ++i) {
        char color[16];
        snprintf(color, sizeof color, "#00%04X", i & 0xFFFF);
        strings.push_back(key(i) + " c " + color);
    }
    strings.push_back(key(0) + key(299));
    return strings;
}

std::vector<RuleCase> Cases() {
    const Bytes red = Entry(0xFF0000);  // the module's color for a name it does not know
    const Bytes gray128 = Entry(0x808080);
    // The X11 rules' rows of the wide palette: blue, green, red, alpha.
    const Bytes wideRow = {0,        0,        0,        255, kNone[0],   kNone[1], kNone[2], 0,
                           kNone[0], kNone[1], kNone[2], 255, 3,          0,        0,        255,
                           4,        0,        0,        255, 299 & 0xFF, 0,        0,        255};
    return {
        {"lowercase none is transparent under the X11 rules",
         Xpm("2 1 2 1", {"a c none", "b c #0000FF", "ab"}),
         {FLT_SUCCESS, 8, 0, Cat({red, Entry(0x0000FF)})},
         {FLT_SUCCESS, 8, 0, Cat({kMarkedNone, Entry(0x0000FF)})}},
        {"NONE in capitals",
         Xpm("1 1 1 1", {"a c NONE", "a"}),
         {FLT_SUCCESS, 8, 0, red},
         {FLT_SUCCESS, 8, 0, kMarkedNone}},
        {"a name outside the module's 234",
         Xpm("1 1 1 1", {"a c DarkRed", "a"}),
         {FLT_SUCCESS, 8, 0, red},
         {FLT_SUCCESS, 8, 0, Entry(0x8B0000)}},
        {"a numbered name",
         Xpm("1 1 1 1", {"a c yellow1", "a"}),
         {FLT_SUCCESS, 8, 0, red},
         {FLT_SUCCESS, 8, 0, Entry(0xFFFF00)}},
        {"a name of several words",
         Xpm("1 1 1 1", {"a c light grey", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0xFF0000)},  // the module reads "light"
         {FLT_SUCCESS, 8, 0, Entry(0xD3D3D3)}},
        {"a name the X11 rules do not know is transparent",
         Xpm("1 1 1 1", {"a c NoSuchColor", "a"}),
         {FLT_SUCCESS, 8, 0, red},
         {FLT_SUCCESS, 8, 0, kMarkedNone}},
        {"#RGB",
         Xpm("1 1 1 1", {"a c #F80", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0x0F0800)},
         {FLT_SUCCESS, 8, 0, Entry(0xFF8800)}},
        {"#RRGGBB",
         Xpm("1 1 1 1", {"a c #12AB9f", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0x12AB9F)},
         {FLT_SUCCESS, 8, 0, Entry(0x12AB9F)}},
        {"#RRRGGGBBB",
         Xpm("1 1 1 1", {"a c #FFF800123", "a"}),
         {FLT_SUCCESS, 8, 0, gray128},  // not a form the module reads: gray
         {FLT_SUCCESS, 8, 0, Entry(0xFF8012)}},
        {"#RRRRGGGGBBBB",
         Xpm("1 1 1 1", {"a c #FFFF80001234", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0xFF8012)},
         {FLT_SUCCESS, 8, 0, Entry(0xFF8012)}},
        {"the web's gray, not rgb.txt's",
         Xpm("1 1 1 1", {"a c gray", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0x7E7E7E)},
         {FLT_SUCCESS, 8, 0, gray128}},
        {"#B2C0DC is a color, None is transparent",
         Xpm("2 1 2 1", {"a c #B2C0DC", "b c None", "ab"}),
         {FLT_SUCCESS, 8, 0, Cat({kNoneEntry, kNoneEntry})},
         {FLT_SUCCESS, 8, 0, Cat({kNoneEntry, kMarkedNone})}},
        {"c before g, g4 and m, whatever their order",
         Xpm("1 1 1 1", {"a m #000001 g4 #000002 g #000003 c #000004", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0x000004)},
         {FLT_SUCCESS, 8, 0, Entry(0x000004)}},
        {"g before m when there is no c",
         Xpm("1 1 1 1", {"a g #000003 m #000001", "a"}),
         {FLT_SUCCESS, 8, 0, Entry(0x000001)},  // the module: the last pair
         {FLT_SUCCESS, 8, 0, Entry(0x000003)}},
        {"rows without commas",
         Xpm("2 2 2 1", {"a c #FF0000", "b c #0000FF", "ab\" \"ba"}),
         {FLT_ERR_READ, 8, 0, {}},
         {FLT_SUCCESS, 8, 0,
          Cat({Entry(0xFF0000), Entry(0x0000FF), Entry(0x0000FF), Entry(0xFF0000)})}},
        {"an undefined key is the first color under the X11 rules",
         Xpm("2 1 2 1", {"a c #FF0000", "b c #0000FF", "bz"}),
         {FLT_ERR_READ, 8, 0, {}},
         {FLT_SUCCESS, 8, 0, Cat({Entry(0x0000FF), Entry(0xFF0000)})}},
        {"a row shorter than the width fails by both rules",
         Xpm("3 1 1 1", {"a c #FF0000", "aa"}),
         {FLT_ERR_READ, 8, 0, {}},
         {FLT_ERR_READ, 8, 0, {}}},
        {"a comment right after a comment",
         Replaced(Xpm("2 2 2 1", {"a c #FF0000", "b c #0000FF", "ab", "ba"}), "\"ab\"",
                  "/* one *//* \"bb\", */\n\"ab\""),
         // The module reads the second comment as text, and its string as a row.
         {FLT_SUCCESS, 8, 0,
          Cat({Entry(0x0000FF), Entry(0x0000FF), Entry(0xFF0000), Entry(0x0000FF)})},
         {FLT_SUCCESS, 8, 0,
          Cat({Entry(0xFF0000), Entry(0x0000FF), Entry(0x0000FF), Entry(0xFF0000)})}},
        {"300 colors at 2 characters",
         WidePalette(),
         {FLT_ERR_READ, 16, 0, {}},
         {FLT_SUCCESS, 32, FLT_INFO_ALPHA, wideRow}},
        {"a wide palette: the later definition of a key wins, an undefined key is the first",
         WidePaletteRedefined(),
         {FLT_ERR_READ, 16, 0, {}},
         {FLT_SUCCESS, 32, FLT_INFO_ALPHA, {0xAA, 0, 0, 255, 0, 0, 0, 255}}},
        {"a byte-key file the module saved",
         SavedByteKeys(),
         {FLT_SUCCESS, 16, 0, {0x12, 0x34, 0xFF, 0x00}},
         {FLT_SUCCESS, 16, 0, {0x12, 0x34, 0xFF, 0x00}}},
        // A row is the content of one string: with a quote missing, the text
        // between strings would be read as rows; its last "row" then never
        // closes.
        {"a quote missing before a row",
         Replaced(Xpm("2 3 2 1", {"a c #FF0000", "b c #0000FF", "ab", "ab", "ba"}), "\"ab\",\n\"ab",
                  "\"ab\",\nab"),
         {FLT_ERR_READ, 8, 0, {}},
         {FLT_ERR_READ, 8, 0, {}}},
        {"a zero byte inside a row",
         Xpm("2 1 2 1", {"a c #FF0000", "b c #0000FF", std::string("a\0", 2)}),
         {FLT_ERR_READ, 8, 0, {}},
         {FLT_ERR_READ, 8, 0, {}}},
        {"a zero byte after the row's pixels",
         Xpm("1 1 1 1", {"a c #FF0000", std::string("a\0", 2)}),
         {FLT_SUCCESS, 8, 0, Entry(0xFF0000)},
         {FLT_SUCCESS, 8, 0, Entry(0xFF0000)}},
        {"the last row never closes",
         Replaced(Xpm("1 1 1 1", {"a c #FF0000", "a"}), "\"a\"\n};", "\"a\n};"),
         {FLT_SUCCESS, 8, 0, Entry(0xFF0000)},  // the module reads to the end
         {FLT_ERR_READ, 8, 0, {}}},
        {"a UTF-8 byte order mark before the signature",
         "\xEF\xBB\xBF" + Xpm("1 1 1 1", {"a c #FF0000", "a"}),
         {FLT_ERR_FORMAT, 0, 0, {}},
         {FLT_SUCCESS, 8, 0, Entry(0xFF0000)}},
        {"a values line of more than 80 characters",
         Xpm("1 1 1 1" + std::string(100, ' '), {"a c #FF0000", "a"}),
         {FLT_ERR_FORMAT, 0, 0, {}},
         {FLT_SUCCESS, 8, 0, Entry(0xFF0000)}},
        {"8 characters per pixel",
         Xpm("2 1 2 8", {"aaaaaaaa c #FF0000", "aaaaaaab c #0000FF", "aaaaaaabaaaaaaaa"}),
         {FLT_ERR_BPP, 8, 0, {}},
         {FLT_SUCCESS, 8, 0, Cat({Entry(0x0000FF), Entry(0xFF0000)})}},
        {"31 characters per pixel, an undefined key",
         Xpm("2 1 1 31", {std::string(31, 'k') + " c #FF0000", std::string(62, 'z')}),
         {FLT_ERR_BPP, 8, 0, {}},
         {FLT_SUCCESS, 8, 0, Cat({Entry(0xFF0000), Entry(0xFF0000)})}},
        {"32 characters per pixel",
         Xpm("1 1 1 32", {std::string(32, 'k') + " c #FF0000", std::string(32, 'k')}),
         {FLT_ERR_BPP, 8, 0, {}},
         {FLT_ERR_FORMAT, 0, 0, {}}},  // fltInfo describes only what the load reads
        {"characters per pixel below 1",
         Xpm("1 1 1 -1", {"a c #FF0000", "a"}),
         {FLT_ERR_BPP, 8, 0, {}},
         {FLT_ERR_FORMAT, 0, 0, {}}},
        {"a negative width",
         Xpm("-1 1 1 1", {"a c #FF0000", "a"}),
         {FLT_ERR_BPP, 8, 0, {}},
         {FLT_ERR_FORMAT, 0, 0, {}}},
        {"a wide palette of 9-character keys",
         Xpm("2 1 300 9", WideKeys(300, 9)),
         {FLT_ERR_READ, 16, 0, {}},  // byte keys of two characters: none defined
         {FLT_SUCCESS, 32, FLT_INFO_ALPHA, {0, 0, 0, 255, 43, 1, 0, 255}}},
    };
}

TEST(RULES_SUITE, EachFileGivesThePixelsOfItsRules) {
    for (const RuleCase& c : Cases()) {
        SCOPED_TRACE(c.name);
        const Outcome& want = kX11 ? c.x11 : c.module;
        const Outcome got = Load(c.text);
        EXPECT_EQ(got.result, want.result);
        EXPECT_EQ(got.bitsPerPixel, want.bitsPerPixel);
        EXPECT_EQ(got.infoFlags, want.infoFlags);
        if (want.result == FLT_SUCCESS) {
            EXPECT_EQ(got.pixels, want.pixels);
        }
    }
}

// A values line that asks for more definitions than the file can hold is
// refused before anything is allocated for them, by fltLoad and by fltInfo
// alike (it describes only what the load reads); one the file can hold and
// does not is an ordinary early end.
#if XPMFILTER_X11_RULES
TEST(RULES_SUITE, WidePaletteCountsAreBoundedByTheFile) {
    for (const char* values : {"1 1 16777216 3", "1 1 16777217 3"}) {
        SCOPED_TRACE(values);
        const std::string path = WriteTempFile(Xpm(values, {"aaa c #FF0000", "aaa"}));
        LoadHost host;
        EXPECT_EQ(HostLoad(&host, path.c_str()), FLT_ERR_BPP);
        EXPECT_EQ(Load(Xpm(values, {"aaa c #FF0000", "aaa"})).result, FLT_ERR_FORMAT);
    }
    const std::string padding = "/* " + std::string(1000, 'x') + " */\n";
    EXPECT_EQ(Load(Xpm("1 1 300 3", {"aaa c #FF0000", "aaa"}, padding)).result, FLT_ERR_READ);
}

// The text of a definition is read as words, whatever its length: blanks
// between them cost nothing, a symbol's name however long is passed over,
// and the word after a key type is its value even when it is a key type.
// A value too long for any color is no color: transparent.
TEST(RULES_SUITE, DefinitionsAreReadWordByWord) {
    const struct {
        const char* name;
        std::string definition;
        Bytes pixel;
    } cases[] = {
        {"300 blanks before the value", "a c" + std::string(300, ' ') + "red", Entry(0xFF0000)},
        {"a long symbol first", "a s " + std::string(400, 'x') + " c #0000FF", Entry(0x0000FF)},
        {"tabs and blanks between the words of a name", "a c light\t \t grey", Entry(0xD3D3D3)},
        {"the symbol c, then the color", "a s c c #FF0000", Entry(0xFF0000)},
        {"the first c pair counts", "a c #00FF00 c #FF0000", Entry(0x00FF00)},
        {"a key type right after one is a value", "a c c", kMarkedNone},
        {"a value longer than any name", "a c " + std::string(300, 'r'), kMarkedNone},
        {"a zero byte ends the text", std::string("a c #0000FF\0 c red", 18) + " g #FF0000",
         Entry(0x0000FF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome got = Load(Xpm("1 1 1 1", {c.definition, "a"}));
        ASSERT_EQ(got.result, FLT_SUCCESS);
        EXPECT_EQ(got.pixels, c.pixel);
    }
}
#endif

}  // namespace
