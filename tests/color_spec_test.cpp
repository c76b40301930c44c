// Color specifications: "#" forms, color names and the named color table.
#include "reader/color_spec.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "filter/runtime_heap.h"
#include "reader/named_colors.h"

namespace {

// Checks how text becomes a color, both through ColorSpecToRgb and through the helpers it can be
// compared against: the name table, the name comparison and the hex digit reader. Most color
// checks pass a spec to Resolve and compare the Rgb it returns with one built from literals, from
// 0xRRGGBB or from a packed table entry. The table tests establish the order and spelling of the
// names, and the later tests cover hex lengths, name clean-up, long input and heap use.
struct Rgb {
    int red;
    int green;
    int blue;
};

bool operator==(const Rgb& a, const Rgb& b) {
    return a.red == b.red && a.green == b.green && a.blue == b.blue;
}

// EXPECT_EQ prints a mismatch through this operator. It is found by argument-dependent lookup, so
// it has to stay in the same namespace as Rgb.
std::ostream& operator<<(std::ostream& out, const Rgb& c) {
    return out << "(" << c.red << ", " << c.green << ", " << c.blue << ")";
}

// Red is the high byte here: 0xE9967A gives (233, 150, 122). Red is not masked, so a value above
// 0xFFFFFF would give a red above 255.
Rgb FromHex(uint32_t rrggbb) {
    return {static_cast<int>(rrggbb >> 16), static_cast<int>((rrggbb >> 8) & 0xFF),
            static_cast<int>(rrggbb & 0xFF)};
}

// The byte order is the reverse of FromHex: red is the low byte, so packed 0x010000 gives (0, 0,
// 1). Bits 24 to 31 are dropped.
Rgb FromPacked(uint32_t packed) {
    return {static_cast<int>(packed & 0xFF), static_cast<int>((packed >> 8) & 0xFF),
            static_cast<int>((packed >> 16) & 0xFF)};
}

// The color ColorSpecToRgb gives for `spec`; fails the test if it reports failure.
Rgb Resolve(const std::string& spec) {
    // The odd starting values make a call that reports success without writing the record show up
    // as (7, 8, 9).
    RgbColor color = {7, 8, 9};
    EXPECT_EQ(ColorSpecToRgb(spec.c_str(), &color), 1) << spec;
    return {color.red, color.green, color.blue};
}

// An unknown name is not a failure: ColorSpecToRgb still returns 1 and gives this red. The name
// "Red" resolves to the same numbers, so the value alone does not tell a miss from a hit.
const Rgb kNotFound = {255, 0, 0};

std::string Upper(std::string s) {
    for (char& c : s) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return s;
}

std::string Lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Letters alternately upper and lower case, starting with `upperFirst`.
std::string Mixed(const std::string& s, bool upperFirst) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        std::string one(1, s[i]);
        // Positions are counted over the whole string, digits included. "Gray" becomes "GrAy" when
        // upperFirst is true and "gRaY" when it is false.
        out += ((i % 2 == 0) == upperFirst) ? Upper(one) : Lower(one);
    }
    return out;
}

// Reduces a comparison result to -1, 0 or 1, so that tests depend on its sign and not on its size.
int Sign(int32_t v) {
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

TEST(NamedColorTable, IsStrictlyAscendingAndWellFormed) {
    for (int32_t i = 1; i < NamedColorCount; ++i) {
        // Strictly less, so two names that differ only in case fail here as well as names out of
        // order.
        EXPECT_LT(NamedColorCompare(NamedColorTable[i - 1].name, NamedColorTable[i].name), 0)
            << NamedColorTable[i - 1].name << " / " << NamedColorTable[i].name;
    }
    for (int32_t i = 0; i < NamedColorCount; ++i) {
        const NamedColorEntry& e = NamedColorTable[i];
        ASSERT_NE(e.name, nullptr) << i;
        // FromPacked ignores the top byte, so stray bits there would go unnoticed by the tests
        // that compare colors.
        EXPECT_EQ(e.packed >> 24, 0u) << e.name;
        ASSERT_GT(strlen(e.name), 0u) << i;
        for (const char* p = e.name; *p != '\0'; ++p) {
            bool alnum =
                (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z');
            EXPECT_TRUE(alnum) << e.name;
        }
        // Lookup turns the first "grey" of a spec into "gray", so a table name containing "grey"
        // could not be reached by its own spelling.
        EXPECT_EQ(Lower(e.name).find("grey"), std::string::npos) << e.name;
    }
}

TEST(NamedColorTable, OrderAroundTheGraySeries) {
    EXPECT_STREQ(NamedColorTable[0].name, "AliceBlue");
    EXPECT_STREQ(NamedColorTable[NamedColorCount - 1].name, "YellowGreen");
    int32_t gray = -1;
    for (int32_t i = 0; i < NamedColorCount; ++i) {
        if (strcmp(NamedColorTable[i].name, "Gray") == 0) gray = i;
    }
    ASSERT_GE(gray, 0);
    // Keeps the indexing below inside the table: after "Gray" come the 101 names Gray0 to Gray100,
    // then "Green" at offset 102.
    ASSERT_LT(gray + 102, NamedColorCount);
    const char* expectedStart[] = {"Gray0", "Gray1", "Gray10", "Gray100", "Gray11", "Gray12"};
    for (size_t k = 0; k < sizeof(expectedStart) / sizeof(expectedStart[0]); ++k) {
        EXPECT_STREQ(NamedColorTable[gray + 1 + k].name, expectedStart[k]);
    }
    // Names sort as text, not by number. Gray0, Gray1, Gray10 and Gray100 take offsets 1 to 4,
    // Gray11 to Gray19 take 5 to 13, and only then comes Gray2.
    EXPECT_STREQ(NamedColorTable[gray + 13].name, "Gray19");
    EXPECT_STREQ(NamedColorTable[gray + 14].name, "Gray2");
    EXPECT_STREQ(NamedColorTable[gray + 101].name, "Gray99");
    EXPECT_STREQ(NamedColorTable[gray + 102].name, "Green");
}

TEST(NamedColorTable, EveryNameFoundInAnyCase) {
    for (int32_t i = 0; i < NamedColorCount; ++i) {
        const std::string name = NamedColorTable[i].name;
        // The expected color comes from the table itself, so this test shows that lookup reaches
        // the entry; ListedValues pins actual numbers.
        const Rgb expected = FromPacked(NamedColorTable[i].packed);
        for (const std::string& variant :
             {name, Lower(name), Upper(name), Mixed(name, true), Mixed(name, false)}) {
            EXPECT_EQ(Resolve(variant), expected) << variant;
        }
    }
}

TEST(NamedColorTable, ListedValues) {
    struct Case {
        const char* name;
        uint32_t rrggbb;
    };
    // Some of these differ from the CSS colors of the same name: Navy is 0x232375 here but
    // 0x000080 in CSS. Values must not be replaced from such a list.
    const Case cases[] = {
        {"AliceBlue", 0xF0F8FF},      {"Aquamarine", 0x32BFC1},
        {"Black", 0x000000},          {"burlywood", 0xDEB887},
        {"CornflowerBlue", 0x222298}, {"DarkSalmon", 0xE9967A},
        {"DimGray", 0x545454},        {"Gold", 0xDAAA00},
        {"Gray", 0x7E7E7E},           {"Gray0", 0x000000},
        {"Gray10", 0x1A1A1A},         {"Gray30", 0x4D4D4D},
        {"Gray33", 0x545454},         {"Gray50", 0x7F7F7F},
        {"Gray66", 0xA8A8A8},         {"Gray70", 0xB3B3B3},
        {"Gray90", 0xE5E5E5},         {"Gray96", 0xF5F5F5},
        {"Gray100", 0xFFFFFF},        {"Green", 0x00FF00},
        {"LightGoldenrod", 0xEEDD82}, {"LightGoldenrodYellow", 0xFAFAD2},
        {"LightGray", 0xA8A8A8},      {"MediumForestGreen", 0x32814B},
        {"Navy", 0x232375},           {"NavyBlue", 0x232375},
        {"Salmon", 0xE9967A},         {"Tan", 0xDEB887},
        {"Transparent", 0x000001},    {"White", 0xFFFFFF},
        {"WhiteSmoke", 0xF5F5F5},     {"YellowGreen", 0x32D838},
    };
    for (const Case& c : cases) EXPECT_EQ(Resolve(c.name), FromHex(c.rrggbb)) << c.name;
}

// Every GrayN from 0 to 100 is present (a neutral gray, so not the fallback)
// and the series rises strictly.
TEST(NamedColorTable, GraySeriesComplete) {
    // Starts below zero so that Gray0, whose red is 0, passes the strict comparison.
    int previous = -1;
    for (int n = 0; n <= 100; ++n) {
        const std::string name = "Gray" + std::to_string(n);
        const Rgb c = Resolve(name);
        EXPECT_EQ(c.green, c.red) << name;
        EXPECT_EQ(c.blue, c.red) << name;
        EXPECT_GT(c.red, previous) << name;
        previous = c.red;
    }
    EXPECT_EQ(previous, 255);
}

TEST(NamedColorCompare, Ordering) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // In "Gray100" against "Gray11" the sixth character decides, '0' before '1'. As signed bytes,
    // 0x80 is -128 and sorts even before the terminating zero, which is why "a\x80" comes before
    // "a". 0xC0 and 0xE0 are -64 and -32; folding them as Latin-1 letters would make them equal.
    const Case cases[] = {
        {"", "", 0},
        {"White", "wHITE", 0},
        {"", "a", -1},
        {"a", "", 1},
        {"Gray", "Gray0", -1},  // a proper prefix sorts first
        {"Gray1", "Gray10", -1},
        {"Gray100", "Gray11", -1},
        {"Gray99", "Green", -1},  // digits before letters
        {"[", "A", -1},           // "A" is compared as "a" (0x61 > 0x5B)
        {"_", "z", -1},
        {"\x80", "a", -1},   // bytes are signed
        {"a\x80", "a", -1},  // also where the other string ends
        {"a", "a\x80", 1},
        {"\xC0", "\xE0", -1},  // only "A".."Z" are folded
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Sign(NamedColorCompare(c.a, c.b)), c.sign)
            << '"' << c.a << "\" / \"" << c.b << '"';
    }
}

TEST(HexDigitValue, AllBytes) {
    const char* lower = "0123456789abcdef";
    const char* upper = "0123456789ABCDEF";
    for (int b = 0; b < 256; ++b) {
        // Where char is signed, values of b from 128 up become negative arguments, so those are
        // covered too.
        const char c = static_cast<char>(b);
        // A character that is not a hex digit is expected to give 0, the same as '0'; the result
        // cannot be used to detect bad digits.
        int expected = 0;
        for (int k = 0; k < 16; ++k) {
            if (c == lower[k] || c == upper[k]) expected = k;
        }
        EXPECT_EQ(HexDigitValue(c), expected) << b;
    }
}

TEST(ColorSpecToRgb, HexForms) {
    struct Case {
        const char* spec;
        Rgb rgb;
    };
    // With 12 digits each component has four and its first two count: "#12345678ABCD" splits into
    // 1234, 5678 and ABCD and gives 0x12, 0x56 and 0xAB. A bad digit counts as 0 and the call
    // still succeeds, so "#12G" gives (1, 2, 0).
    const Case cases[] = {
        {"#FFFFFF", {255, 255, 255}},
        {"#ffffff", {255, 255, 255}},
        {"#fFfFfF", {255, 255, 255}},
        {"#FF8000", {255, 128, 0}},
        {"#fff", {15, 15, 15}},  // the single digit is the value, unscaled
        {"#000", {0, 0, 0}},
        {"#1aF", {1, 10, 15}},
        {"#ffff0000ffff", {255, 0, 255}},
        {"#12345678ABCD", {0x12, 0x56, 0xAB}},
        {"#12zz56zzABzz", {0x12, 0x56, 0xAB}},  // low digits are not examined
        {"#12G", {1, 2, 0}},
        {"#GG0000", {0, 0, 0}},
        {"#g0h0i0", {0, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Resolve(c.spec), c.rgb) << c.spec;
}

TEST(ColorSpecToRgb, FailuresLeaveRecordUntouched) {
    const std::string longHex = "#" + std::string(1000, 'f');
    // Only the length decides here: 3, 6 or 12 characters after the "#" are accepted in HexForms,
    // while these have other counts. A trailing space counts, so "#FFFFFF " has seven. A null spec
    // also returns 0, unlike an empty one, which gives the fallback color.
    const char* specs[] = {nullptr,      "#",
                           "#1",         "#12",
                           "#12345",     "#1234567",
                           "#123456789", "#1234567890A",
                           "#FFFFFF ",   "#12345678ABCDE",
                           "#fff ",      longHex.c_str()};
    for (const char* spec : specs) {
        RgbColor color = {7, 8, 9};
        EXPECT_EQ(ColorSpecToRgb(spec, &color), 0) << (spec ? spec : "(null)");
        EXPECT_EQ(color.red, 7);
        EXPECT_EQ(color.green, 8);
        EXPECT_EQ(color.blue, 9);
    }
}

TEST(HexColorSpecToRgb, NeedsLeadingHash) {
    // "F00F" and "FFFFFF0" are as long as valid "#" forms, so only the missing "#" can be the
    // reason they are refused.
    for (const char* spec : {"F00F", "FFFFFF0", "x23", ""}) {
        int32_t r = -1, g = -1, b = -1;
        EXPECT_EQ(HexColorSpecToRgb(spec, &r, &g, &b), 0) << spec;
        EXPECT_EQ(r, -1);
        EXPECT_EQ(g, -1);
        EXPECT_EQ(b, -1);
    }
}

TEST(ColorSpecToRgb, NameNormalisation) {
    struct Case {
        const char* spec;
        Rgb rgb;
    };
    // Spaces are removed first, then the first "grey" becomes "gray", then case is ignored in the
    // comparison. "g r e y" thus ends as "gray" and gives 126, while "greygrey" ends as
    // "graygrey", which matches nothing.
    const Case cases[] = {
        {"WHITE", {255, 255, 255}},
        {"white", {255, 255, 255}},
        {"White", {255, 255, 255}},
        {"grey", {126, 126, 126}},
        {"grey50", {127, 127, 127}},
        {"GREY50", {127, 127, 127}},
        {"Grey50", {127, 127, 127}},
        {"LightGrey", {168, 168, 168}},
        {"LightSlateGrey", {0x77, 0x88, 0x99}},
        {"Light Gray", {168, 168, 168}},
        {"  Light   Gray  ", {168, 168, 168}},
        {"gray 50", {127, 127, 127}},
        {"g r e y", {126, 126, 126}},  // spaces go before "grey" is looked for
        {"Light\tGray", kNotFound},    // only spaces are removed
        {"Light\nGray", kNotFound},
        {"greygrey", kNotFound},  // only the first "grey" changes
        {"", kNotFound},
        {"Gray101", kNotFound},
        {"Gra", kNotFound},
        {"None", kNotFound},
        {"White\xE9", kNotFound},
        {"Transparent", {0, 0, 1}},
        {"Red", {255, 0, 0}},
    };
    for (const Case& c : cases) EXPECT_EQ(Resolve(c.spec), c.rgb) << '"' << c.spec << '"';
}

TEST(ColorSpecToRgb, LongNames) {
    const std::string spaces(5000, ' ');
    struct Case {
        std::string spec;
        Rgb rgb;
    };
    // Length matters only after spaces are removed: 10009 bytes around "W h i t e" still give
    // White. The "x" after 5000 spaces must still be seen, so the scan cannot stop once it has the
    // 20 letters of "LightGoldenrodYellow".
    const Case cases[] = {
        {std::string(100000, 'a'), kNotFound},
        {spaces, kNotFound},
        {spaces + "W h i t e" + spaces, {255, 255, 255}},
        {"LightGoldenrodYellow" + spaces, {0xFA, 0xFA, 0xD2}},
        {"L i g h t G o l d e n r o d Y e l l o w", {0xFA, 0xFA, 0xD2}},
        // Longer than any table name: must not be cut down to a name that matches.
        {"LightGoldenrodYellowX", kNotFound},
        {"LightGoldenrodYellowGreen", kNotFound},
        {"LightGoldenrodYellow" + spaces + "x", kNotFound},
        {"White" + std::string(1000, 'x'), kNotFound},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Resolve(c.spec), c.rgb)
            << c.spec.substr(0, 40) << "... (" << c.spec.size() << " bytes)";
    }
}

// A name resolves without taking memory: a heap whose next allocation would
// fail changes nothing, and no allocation is even attempted.
TEST(ColorSpecToRgb, NameLookupTakesNoHeap) {
    // The heap state is shared by the whole program, so it is copied here and put back at the end.
    // The checks between are EXPECT, not ASSERT, so that a failed one does not skip the restore.
    const RuntimeHeapState saved = g_runtimeHeap;
    g_runtimeHeap.failCountdown = 1;
    const uint64_t allocations = g_runtimeHeap.allocations;
    // This name needs both the space removal and the "grey" change, and the next one takes the
    // fallback. The parentheses around Rgb keep the macro from splitting its arguments at the
    // commas in the braces.
    EXPECT_EQ(Resolve("Light Grey"), (Rgb{168, 168, 168}));
    EXPECT_EQ(Resolve("NoSuchColor"), kNotFound);
    EXPECT_EQ(g_runtimeHeap.allocations, allocations);
    EXPECT_EQ(g_runtimeHeap.failCountdown, 1);
    g_runtimeHeap = saved;
}

}  // namespace
