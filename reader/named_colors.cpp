// The named color table: 234 names with their colors, in ascending order
// under the case-folded name comparison so that the lookup can search it by
// halving. Colors are written as RRGGBB and packed red-low by Rgb().
#include "named_colors.h"

#include "named_color_compare.h"

namespace {

// 0xRRGGBB as the packed form: red in bits 0-7, green 8-15, blue 16-23.
constexpr uint32_t Rgb(uint32_t rrggbb) {
    // Red and blue trade places and green stays where it is: AliceBlue, 0xF0F8FF, becomes
    // 0xFFF8F0. Bits 24-31 of the result are zero whatever the argument holds, since each term is
    // masked to one channel. "Transparent", written 0x000001, packs to 0x010000, so its value
    // differs from Black's 0, while a gray such as 0x7E7E7E packs to itself.
    return ((rrggbb >> 16) & 0xFF) | (rrggbb & 0xFF00) | ((rrggbb & 0xFF) << 16);
}

// GrayN: N * 255 / 100 rounded half up in each channel, except that Gray50
// is 127 and Gray90 is 229.
constexpr uint32_t GrayLevel(uint32_t n) {
    // Adding 50 before the integer division does the rounding: n = 1 gives 305 / 100 = 3, n = 100
    // gives 25550 / 100 = 255. An exact half arises only at 10, 30, 50, 70 and 90. The formula
    // takes 10 up from 25.5 to 26, and would take 50 to 128 and 90 to 230, which is why those two
    // are picked out first. n must not exceed 100: 101 would give 258, more than a channel holds.
    uint32_t level = n == 50 ? 127 : n == 90 ? 229 : (n * 255 + 50) / 100;
    // With the same level in all three channels the order of red and blue does not matter, so the
    // value needs no pass through Rgb(): Gray1 is 0x030303. A level above 255 would spill into the
    // channel above it.
    return level | (level << 8) | (level << 16);
}

}  // namespace

// The gray series stands in text order ("Gray1", "Gray10", "Gray100",
// "Gray11", ...) between "Gray" and "Green".
constexpr NamedColorEntry NamedColorTable[NamedColorCount] = {
    {"AliceBlue", Rgb(0xF0F8FF)},
    {"AntiqueWhite", Rgb(0xFAEBD7)},
    {"Aquamarine", Rgb(0x32BFC1)},
    {"Azure", Rgb(0xF0FFFF)},
    {"Beige", Rgb(0xF5F5DC)},
    {"Bisque", Rgb(0xFFE4C4)},
    {"Black", Rgb(0x000000)},
    {"BlanchedAlmond", Rgb(0xFFEBCD)},
    {"Blue", Rgb(0x0000FF)},
    {"BlueViolet", Rgb(0x8A2BE2)},
    {"Brown", Rgb(0xA52A2A)},
    {"burlywood", Rgb(0xDEB887)},
    {"CadetBlue", Rgb(0x5F929E)},
    {"chartreuse", Rgb(0x7FFF00)},
    {"chocolate", Rgb(0xD2691E)},
    {"Coral", Rgb(0xFF7256)},
    {"CornflowerBlue", Rgb(0x222298)},
    {"cornsilk", Rgb(0xFFF8DC)},
    {"Cyan", Rgb(0x00FFFF)},
    {"DarkGoldenrod", Rgb(0xB8860B)},
    {"DarkGreen", Rgb(0x00562D)},
    {"DarkKhaki", Rgb(0xBDB76B)},
    {"DarkOliveGreen", Rgb(0x55562F)},
    {"DarkOrange", Rgb(0xFF8C00)},
    {"DarkOrchid", Rgb(0x8B208B)},
    {"DarkSalmon", Rgb(0xE9967A)},
    {"DarkSeaGreen", Rgb(0x8FBC8F)},
    {"DarkSlateBlue", Rgb(0x384B66)},
    {"DarkSlateGray", Rgb(0x2F4F4F)},
    {"DarkTurquoise", Rgb(0x00A6A6)},
    {"DarkViolet", Rgb(0x9400D3)},
    {"DeepPink", Rgb(0xFF1493)},
    {"DeepSkyBlue", Rgb(0x00BFFF)},
    {"DimGray", Rgb(0x545454)},
    {"DodgerBlue", Rgb(0x1E90FF)},
    {"Firebrick", Rgb(0x8E2323)},
    {"FloralWhite", Rgb(0xFFFAF0)},
    {"ForestGreen", Rgb(0x509F69)},
    {"gainsboro", Rgb(0xDCDCDC)},
    {"GhostWhite", Rgb(0xF8F8FF)},
    {"Gold", Rgb(0xDAAA00)},
    {"Goldenrod", Rgb(0xEFDF84)},
    {"Gray", Rgb(0x7E7E7E)},
    {"Gray0", GrayLevel(0)},
    {"Gray1", GrayLevel(1)},
    {"Gray10", GrayLevel(10)},
    {"Gray100", GrayLevel(100)},
    {"Gray11", GrayLevel(11)},
    {"Gray12", GrayLevel(12)},
    {"Gray13", GrayLevel(13)},
    {"Gray14", GrayLevel(14)},
    {"Gray15", GrayLevel(15)},
    {"Gray16", GrayLevel(16)},
    {"Gray17", GrayLevel(17)},
    {"Gray18", GrayLevel(18)},
    {"Gray19", GrayLevel(19)},
    {"Gray2", GrayLevel(2)},
    {"Gray20", GrayLevel(20)},
    {"Gray21", GrayLevel(21)},
    {"Gray22", GrayLevel(22)},
    {"Gray23", GrayLevel(23)},
    {"Gray24", GrayLevel(24)},
    {"Gray25", GrayLevel(25)},
    {"Gray26", GrayLevel(26)},
    {"Gray27", GrayLevel(27)},
    {"Gray28", GrayLevel(28)},
    {"Gray29", GrayLevel(29)},
    {"Gray3", GrayLevel(3)},
    {"Gray30", GrayLevel(30)},
    {"Gray31", GrayLevel(31)},
    {"Gray32", GrayLevel(32)},
    {"Gray33", GrayLevel(33)},
    {"Gray34", GrayLevel(34)},
    {"Gray35", GrayLevel(35)},
    {"Gray36", GrayLevel(36)},
    {"Gray37", GrayLevel(37)},
    {"Gray38", GrayLevel(38)},
    {"Gray39", GrayLevel(39)},
    {"Gray4", GrayLevel(4)},
    {"Gray40", GrayLevel(40)},
    {"Gray41", GrayLevel(41)},
    {"Gray42", GrayLevel(42)},
    {"Gray43", GrayLevel(43)},
    {"Gray44", GrayLevel(44)},
    {"Gray45", GrayLevel(45)},
    {"Gray46", GrayLevel(46)},
    {"Gray47", GrayLevel(47)},
    {"Gray48", GrayLevel(48)},
    {"Gray49", GrayLevel(49)},
    {"Gray5", GrayLevel(5)},
    {"Gray50", GrayLevel(50)},
    {"Gray51", GrayLevel(51)},
    {"Gray52", GrayLevel(52)},
    {"Gray53", GrayLevel(53)},
    {"Gray54", GrayLevel(54)},
    {"Gray55", GrayLevel(55)},
    {"Gray56", GrayLevel(56)},
    {"Gray57", GrayLevel(57)},
    {"Gray58", GrayLevel(58)},
    {"Gray59", GrayLevel(59)},
    {"Gray6", GrayLevel(6)},
    {"Gray60", GrayLevel(60)},
    {"Gray61", GrayLevel(61)},
    {"Gray62", GrayLevel(62)},
    {"Gray63", GrayLevel(63)},
    {"Gray64", GrayLevel(64)},
    {"Gray65", GrayLevel(65)},
    {"Gray66", GrayLevel(66)},
    {"Gray67", GrayLevel(67)},
    {"Gray68", GrayLevel(68)},
    {"Gray69", GrayLevel(69)},
    {"Gray7", GrayLevel(7)},
    {"Gray70", GrayLevel(70)},
    {"Gray71", GrayLevel(71)},
    {"Gray72", GrayLevel(72)},
    {"Gray73", GrayLevel(73)},
    {"Gray74", GrayLevel(74)},
    {"Gray75", GrayLevel(75)},
    {"Gray76", GrayLevel(76)},
    {"Gray77", GrayLevel(77)},
    {"Gray78", GrayLevel(78)},
    {"Gray79", GrayLevel(79)},
    {"Gray8", GrayLevel(8)},
    {"Gray80", GrayLevel(80)},
    {"Gray81", GrayLevel(81)},
    {"Gray82", GrayLevel(82)},
    {"Gray83", GrayLevel(83)},
    {"Gray84", GrayLevel(84)},
    {"Gray85", GrayLevel(85)},
    {"Gray86", GrayLevel(86)},
    {"Gray87", GrayLevel(87)},
    {"Gray88", GrayLevel(88)},
    {"Gray89", GrayLevel(89)},
    {"Gray9", GrayLevel(9)},
    {"Gray90", GrayLevel(90)},
    {"Gray91", GrayLevel(91)},
    {"Gray92", GrayLevel(92)},
    {"Gray93", GrayLevel(93)},
    {"Gray94", GrayLevel(94)},
    {"Gray95", GrayLevel(95)},
    {"Gray96", GrayLevel(96)},
    {"Gray97", GrayLevel(97)},
    {"Gray98", GrayLevel(98)},
    {"Gray99", GrayLevel(99)},
    {"Green", Rgb(0x00FF00)},
    {"GreenYellow", Rgb(0xADFF2F)},
    {"honeydew", Rgb(0xF0FFF0)},
    {"HotPink", Rgb(0xFF69B4)},
    {"IndianRed", Rgb(0x6B3939)},
    {"ivory", Rgb(0xFFFFF0)},
    {"Khaki", Rgb(0xB3B37E)},
    {"lavender", Rgb(0xE6E6FA)},
    {"LavenderBlush", Rgb(0xFFF0F5)},
    {"LawnGreen", Rgb(0x7CFC00)},
    {"LemonChiffon", Rgb(0xFFFACD)},
    {"LightBlue", Rgb(0xB0E2FF)},
    {"LightCoral", Rgb(0xF08080)},
    {"LightCyan", Rgb(0xE0FFFF)},
    {"LightGoldenrod", Rgb(0xEEDD82)},
    {"LightGoldenrodYellow", Rgb(0xFAFAD2)},
    {"LightGray", Rgb(0xA8A8A8)},
    {"LightPink", Rgb(0xFFB6C1)},
    {"LightSalmon", Rgb(0xFFA07A)},
    {"LightSeaGreen", Rgb(0x20B2AA)},
    {"LightSkyBlue", Rgb(0x87CEFA)},
    {"LightSlateBlue", Rgb(0x8470FF)},
    {"LightSlateGray", Rgb(0x778899)},
    {"LightSteelBlue", Rgb(0x7C98D3)},
    {"LightYellow", Rgb(0xFFFFE0)},
    {"LimeGreen", Rgb(0x00AF14)},
    {"linen", Rgb(0xFAF0E6)},
    {"Magenta", Rgb(0xFF00FF)},
    {"Maroon", Rgb(0x8F0052)},
    {"MediumAquamarine", Rgb(0x00938F)},
    {"MediumBlue", Rgb(0x3232CC)},
    {"MediumForestGreen", Rgb(0x32814B)},
    {"MediumGoldenrod", Rgb(0xD1C166)},
    {"MediumOrchid", Rgb(0xBD52BD)},
    {"MediumPurple", Rgb(0x9370DB)},
    {"MediumSeaGreen", Rgb(0x347766)},
    {"MediumSlateBlue", Rgb(0x6A6A8D)},
    {"MediumSpringGreen", Rgb(0x238E23)},
    {"MediumTurquoise", Rgb(0x00D2D2)},
    {"MediumVioletRed", Rgb(0xD52079)},
    {"MidnightBlue", Rgb(0x2F2F64)},
    {"MintCream", Rgb(0xF5FFFA)},
    {"MistyRose", Rgb(0xFFE4E1)},
    {"moccasin", Rgb(0xFFE4B5)},
    {"NavajoWhite", Rgb(0xFFDEAD)},
    {"Navy", Rgb(0x232375)},
    {"NavyBlue", Rgb(0x232375)},
    {"OldLace", Rgb(0xFDF5E6)},
    {"OliveDrab", Rgb(0x6B8E23)},
    {"Orange", Rgb(0xFF8700)},
    {"OrangeRed", Rgb(0xFF4500)},
    {"Orchid", Rgb(0xEF84EF)},
    {"PaleGoldenrod", Rgb(0xEEE8AA)},
    {"PaleGreen", Rgb(0x73DE78)},
    {"PaleTurquoise", Rgb(0xAFEEEE)},
    {"PaleVioletRed", Rgb(0xDB7093)},
    {"PapayaWhip", Rgb(0xFFEFD5)},
    {"PeachPuff", Rgb(0xFFDAB9)},
    {"peru", Rgb(0xCD853F)},
    {"Pink", Rgb(0xFFB5C5)},
    {"Plum", Rgb(0xC5489B)},
    {"PowderBlue", Rgb(0xB0E0E6)},
    {"purple", Rgb(0xA020F0)},
    {"Red", Rgb(0xFF0000)},
    {"RosyBrown", Rgb(0xBC8F8F)},
    {"RoyalBlue", Rgb(0x4169E1)},
    {"SaddleBrown", Rgb(0x8B4513)},
    {"Salmon", Rgb(0xE9967A)},
    {"SandyBrown", Rgb(0xF4A460)},
    {"SeaGreen", Rgb(0x529584)},
    {"seashell", Rgb(0xFFF5EE)},
    {"Sienna", Rgb(0x96522D)},
    {"SkyBlue", Rgb(0x729FFF)},
    {"SlateBlue", Rgb(0x7E88AB)},
    {"SlateGray", Rgb(0x708090)},
    {"snow", Rgb(0xFFFAFA)},
    {"SpringGreen", Rgb(0x41AC41)},
    {"SteelBlue", Rgb(0x5470AA)},
    {"Tan", Rgb(0xDEB887)},
    {"Thistle", Rgb(0xD8BFD8)},
    {"tomato", Rgb(0xFF6347)},
    {"Transparent", Rgb(0x000001)},
    {"Turquoise", Rgb(0x19CCDF)},
    {"Violet", Rgb(0x9C3ECE)},
    {"VioletRed", Rgb(0xF33E96)},
    {"Wheat", Rgb(0xF5DEB3)},
    {"White", Rgb(0xFFFFFF)},
    {"WhiteSmoke", Rgb(0xF5F5F5)},
    {"Yellow", Rgb(0xFFFF00)},
    {"YellowGreen", Rgb(0x32D838)},
};

namespace {

// Counts the bytes before the terminator in a form the compiler can evaluate, as the
// static_asserts below need. A null name cannot be read in a constant expression, so an entry
// without a name stops the build here instead of counting as length 0.
constexpr int32_t NameLength(const char* name) {
    int32_t length = 0;
    while (name[length] != '\0') ++length;
    // The terminator is not counted: "Tan" gives 3. A buffer for a name of this length therefore
    // needs one byte more.
    return length;
}

// The lookup's bounded name buffer relies on this.
constexpr bool NoNameLongerThanMax() {
    // Goes through every entry, not just the longest one known today, so a name added anywhere in
    // the table is measured too.
    for (int32_t i = 0; i < NamedColorCount; ++i) {
        // A name of exactly kColorNameMaxLength passes: "LightGoldenrodYellow" has 5 + 9 + 6 = 20
        // characters. One character more fails the build until the constant in
        // named_color_compare.h is raised with it.
        if (NameLength(NamedColorTable[i].name) > kColorNameMaxLength) return false;
    }
    return true;
}

// The binary search relies on this.
constexpr bool StrictlyAscending() {
    // Starts at 1 because each entry is compared with the one before it. Comparing the 233
    // neighboring pairs is enough, since the order carries over from pair to pair through the
    // whole table.
    for (int32_t i = 1; i < NamedColorCount; ++i) {
        // Equality is refused along with the wrong order, so two names that differ only in case
        // cannot both stand in the table; with such a pair, the entry found would depend on where
        // the halving lands. "Gray1" before "Gray10" passes because the terminator less '0' is
        // -48, and "Gray100" before "Gray11" because '0' less '1' is -1. Folding is what lets
        // "burlywood" stand between "Brown" and "CadetBlue"; in plain byte order the lower-case
        // names would follow all the capitalized ones.
        if (NamedColorCompare(NamedColorTable[i - 1].name, NamedColorTable[i].name) >= 0) {
            return false;
        }
    }
    return true;
}

// Pins the constant from the header, not the number of rows written above; the next assertion
// covers the rows. Adding or removing a name means changing the header's constant and this number
// together.
static_assert(NamedColorCount == 234, "the named color table has 234 entries");
// An array given fewer initializers than its size fills the rest with zeros, so one row too few
// shows up as a null name in the last entry. One row too many does not compile at all. Together
// with the count above, this holds the table to exactly 234 rows.
static_assert(NamedColorTable[NamedColorCount - 1].name != nullptr,
              "an entry of the named color table is missing");
static_assert(NoNameLongerThanMax(), "a color name is longer than kColorNameMaxLength");
// Uses the same comparison as the lookup, so the order proved here is the order the search
// assumes. A new name has to go in at its folded place, with digits before letters, and not at the
// end of the table.
static_assert(StrictlyAscending(), "the named color table is out of order");

}  // namespace
