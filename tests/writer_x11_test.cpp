// fltSave of the X11 build: the text every XPM reader takes (the values
// line, #RRGGBB, None, no comment between the strings), transparency from
// the palette's mark and from 32-bit alpha, 16/24/32-bit bitmaps in the
// palette form of the colors they use, keys of 1 to 4 characters, array
// names made C identifiers, and every failure with its clean-up.
#include <gtest/gtest.h>
#include <stdio.h>

#include <filesystem>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "kernel_state_test.h"
#include "test_files.h"
#include "tests/support/hosts.h"
#include "xpmfilter.h"

#if !XPMFILTER_X11_RULES
#error "this test is of the X11 build"
#endif

namespace {

namespace fs = std::filesystem;

// A file as the X11 rules write it, taken apart line by line; `problems`
// names every line that is not in its place and form.
struct WrittenXpm {
    // Stays empty when the second line is not a proper array head.
    std::string name;
    // -1 marks a value that was not read. The parser gives up on negative counts before it uses
    // them as sizes.
    int width = -1, height = -1, colors = -1, cpp = -1;
    std::unordered_map<std::string, std::string> colorOf;  // key: "None" or "#RRGGBB"
    std::vector<std::string> keyOrder;
    std::vector<std::string> rows;
    std::vector<std::string> problems;

    // The color spec of pixel x of row y.
    std::string Pixel(int x, int y) const {
        // Key x starts at character x * cpp: with two characters per pixel, pixel 3 is characters
        // 6 and 7. The row itself is not range-checked, so a caller first makes sure that `rows`
        // holds y. An unknown key comes back as a message, which then fails the caller's
        // comparison and shows up in its output.
        const std::string key = rows[y].substr(static_cast<size_t>(x * cpp), cpp);
        auto it = colorOf.find(key);
        return it == colorOf.end() ? "undefined key '" + key + "'" : it->second;
    }
};

WrittenXpm ParseWritten(const std::string& text) {
    WrittenXpm x;
    std::vector<std::string> lines = Lines(text);
    if (!text.empty() && text.back() != '\n') {
        x.problems.push_back("no line feed at the end");
        lines.pop_back();
    }
    auto problem = [&](size_t line, const std::string& what) {
        x.problems.push_back("line " + std::to_string(line + 1) + ": " + what);
    };
    // Four head lines and the closing line are the least a file can have; the fixed indexes below
    // rely on them.
    if (lines.size() < 5) {
        x.problems.push_back("too few lines");
        return x;
    }
    if (lines[0] != "/* XPM */") problem(0, "not the signature");
    const std::string head = "static char *", tail = "[] = {";
    // The length test stands before the second compare because a line shorter than the tail would
    // make the subtraction wrap. For "static char *dot[] = {" the 22 characters are 13 of head, 6
    // of tail and 3 of name.
    if (lines[1].compare(0, head.size(), head) != 0 ||
        lines[1].size() < head.size() + tail.size() ||
        lines[1].compare(lines[1].size() - tail.size(), tail.size(), tail) != 0)
        problem(1, "not the array head");
    else
        x.name = lines[1].substr(head.size(), lines[1].size() - head.size() - tail.size());
    if (lines[2] != "/* width height num_colors chars_per_pixel */") problem(2, "not the comment");
    // Room for the seven characters that %7s may store and the terminating zero.
    char end[8] = {};
    // sscanf alone is too lenient: it skips extra blanks and takes "03" for 3. So the line is also
    // rebuilt from the numbers read and must match exactly.
    if (sscanf(lines[3].c_str(), "\"%d %d %d %d%7s", &x.width, &x.height, &x.colors, &x.cpp, end) !=
            5 ||
        std::string(end) != "\"," ||
        lines[3] != "\"" + std::to_string(x.width) + " " + std::to_string(x.height) + " " +
                        std::to_string(x.colors) + " " + std::to_string(x.cpp) + "\",")
        problem(3, "not a plain values line: " + lines[3]);
    // The sum is unsigned, so negative counts are refused first. Three colors and two rows need 4
    // + 3 + 2 + 1 = 10 lines. Past this check the loops below can index `lines` without a range
    // test.
    if (x.colors < 0 || x.height < 0 || lines.size() != 4u + x.colors + x.height + 1) {
        x.problems.push_back("the line count does not follow the values line");
        return x;
    }
    // The largest test has 778689 colors; reserving spares the map its repeated rehashing.
    x.colorOf.reserve(static_cast<size_t>(x.colors));
    for (int i = 0; i < x.colors; ++i) {
        const size_t n = 4 + i;
        const std::string& l = lines[n];
        // The 6 counts the opening quote, " c ", the closing quote and the comma. It also
        // guarantees that `rest` has at least three characters, which substr(3) below needs in
        // order not to throw.
        if (l.size() < 6u + x.cpp || l[0] != '"' || l.compare(l.size() - 2, 2, "\",") != 0) {
            problem(n, "not a color string");
            continue;
        }
        const std::string key = l.substr(1, x.cpp);
        // What is left between the key and the closing quote. For "# c None" with its quotes and
        // comma, 11 characters less 3 and less a key of 1 leave the 7 of " c None".
        const std::string rest = l.substr(1 + x.cpp, l.size() - 3 - x.cpp);
        // Ten characters are " c #" and six digits; lower-case digits are refused.
        const bool hex = rest.size() == 10 && rest.compare(0, 4, " c #") == 0 &&
                         rest.find_first_not_of("0123456789ABCDEF", 4) == std::string::npos;
        if (rest != " c None" && !hex) problem(n, "not ' c None' or ' c #RRGGBB': " + rest);
        // emplace keeps the first color of a repeated key, while `keyOrder` still receives the key
        // again, so comparing its size with that of a set of its keys reveals duplicates.
        if (!x.colorOf.emplace(key, rest.substr(3)).second) problem(n, "key again: " + key);
        x.keyOrder.push_back(key);
        // A quote or backslash would break the C string, and question marks could form trigraphs.
        // The 95 printable ASCII characters less these three leave 92, the number of one-character
        // keys the tests count on.
        for (char c : key)
            if (c < ' ' || c > '~' || c == '"' || c == '\\' || c == '?')
                problem(n, "key character " + std::to_string(c));
    }
    for (int y = 0; y < x.height; ++y) {
        const size_t n = 4 + x.colors + y;
        const std::string& l = lines[n];
        // The last row has no comma after it.
        const std::string close = y + 1 == x.height ? "\"" : "\",";
        if (l.size() != 1 + static_cast<size_t>(x.width) * x.cpp + close.size() || l[0] != '"' ||
            l.compare(l.size() - close.size(), close.size(), close) != 0) {
            problem(n, "not a row of the width");
            x.rows.push_back(std::string(static_cast<size_t>(x.width) * x.cpp, '"'));
            continue;
        }
        x.rows.push_back(l.substr(1, l.size() - 1 - close.size()));
    }
    if (lines.back() != "};") problem(lines.size() - 1, "not the end of the array");
    return x;
}

// Takes red, green, blue, whereas the bitmaps store blue first; callers turn the order round. Only
// the low eight bits of each value count.
std::string Hex(uint32_t r, uint32_t g, uint32_t b) {
    char text[16];
    snprintf(text, sizeof text, "#%02X%02X%02X", r & 0xFF, g & 0xFF, b & 0xFF);
    return text;
}

// Every test leaves the kernel and the runtime heap as it found them.
class WriterX11Test : public KernelStateTest {
  protected:
    // Saves the host's bitmap under `title` in a folder of its own; checks the
    // row access and releases the palette object.
    std::string Save(SaveHost* host, const std::string& title = "image.xpm",
                     int32_t want = FLT_SUCCESS) {
        // The title becomes the file name, which is what the array name is derived from.
        const std::string path = (NewTempFolder() / title).string();
        EXPECT_EQ(HostSave(host, path.c_str()), want);
        CheckRowAccess(*host, &host->problems);
        // The palette goes before the problems are reported and the handle is zeroed, so a host
        // needs a new palette before it can be saved again.
        if (host->bitmap.palette != 0) KernelPaletteRelease(host->bitmap.palette);
        host->bitmap.palette = 0;
        for (const std::string& p : host->problems) ADD_FAILURE() << p;
        // Read after failed saves too, so that tests can check how much had reached the file.
        return ReadWholeFile(path);
    }
};

// An 8-bit bitmap of `entries` (blue, green, red, fourth byte) and pixels.
void MakePaletteBitmap(SaveHost* host, int32_t width, int32_t height,
                       const std::vector<uint8_t>& entries, const std::vector<uint8_t>& pixels) {
    // Four bytes make an entry, so 12 bytes give 3 colors. Rows carry no padding: a row is exactly
    // `width` bytes. Save releases the palette created here.
    host->bitmap.width = width;
    host->bitmap.height = height;
    host->bitmap.bitsPerPixel = 8;
    host->bitmap.colorCount = static_cast<uint32_t>(entries.size() / 4);
    host->bitmap.palette = KernelCreatePalette(entries.data(), host->bitmap.colorCount);
    host->rowBytes = static_cast<size_t>(width);
    host->pixels = pixels;
}

// A bitmap of 16, 24 or 32 bits from its row bytes.
void MakeDeepBitmap(SaveHost* host, uint32_t bits, int32_t width, int32_t height,
                    const std::vector<uint8_t>& pixels, uint32_t rowOrder = 0) {
    host->bitmap.width = width;
    host->bitmap.height = height;
    host->bitmap.bitsPerPixel = bits;
    host->bitmap.rowOrder = rowOrder;
    // Rows are packed without padding: 3 pixels of 24 bits take 9 bytes.
    host->rowBytes = static_cast<size_t>(width) * (bits / 8);
    host->pixels = pixels;
}

// 24-bit pixels of `count` distinct colors, one row.
std::vector<uint8_t> DistinctColors(uint32_t count) {
    std::vector<uint8_t> pixels;
    for (uint32_t i = 0; i < count; ++i) {
        // The product wraps at 32 bits and its upper 24 are kept: i = 1 gives 0x9E3779, stored
        // below as 79 37 9E and expected in the file as #9E3779.
        const uint32_t c = i * 2654435761u >> 8;  // distinct for i below 2^24
        pixels.push_back(static_cast<uint8_t>(c));
        pixels.push_back(static_cast<uint8_t>(c >> 8));
        pixels.push_back(static_cast<uint8_t>(c >> 16));
    }
    return pixels;
}

TEST_F(WriterX11Test, PaletteBitmapWithTransparentEntryIsWrittenByteForByte) {
    SaveHost host;
    // Black, the transparent mark, and #B2C0DC as an ordinary color.
    MakePaletteBitmap(&host, 3, 2,
                      {0, 0, 0, 0, FLT_NONE_BLUE, FLT_NONE_GREEN, FLT_NONE_RED,
                       FLT_PALETTE_TRANSPARENT, 0xDC, 0xC0, 0xB2, 0},
                      {0, 1, 2, 1, 0, 1});
    // The keys follow palette order: index 0 is '.', 1 is '#', 2 is 'a'. Pixels 0 1 2 and 1 0 1
    // thus become ".#a" and "#.#".
    EXPECT_EQ(Save(&host, "dot.xpm"),
              "/* XPM */\n"
              "static char *dot[] = {\n"
              "/* width height num_colors chars_per_pixel */\n"
              "\"3 2 3 1\",\n"
              "\". c #000000\",\n"
              "\"# c None\",\n"
              "\"a c #B2C0DC\",\n"
              "\".#a\",\n"
              "\"#.#\"\n"
              "};\n");
}

TEST_F(WriterX11Test, PaletteChannelsAndKeys) {
    // Up to 92 colors one character per pixel, from 93 two; channels as two
    // upper-case digits each; only the fourth byte 0xFF means None.
    for (uint32_t colors : {1u, 92u, 93u, 256u}) {
        SCOPED_TRACE(colors);
        std::vector<uint8_t> entries;
        // The three channels run differently so that a swap shows: entry 6 is blue 6, green 249,
        // red 45, hence #2DF906. Masking with 0xFE keeps the fourth byte of the other entries from
        // reaching 0xFF.
        for (uint32_t i = 0; i < colors; ++i)
            entries.insert(entries.end(), {static_cast<uint8_t>(i), static_cast<uint8_t>(255 - i),
                                           static_cast<uint8_t>(i * 7 + 3),
                                           static_cast<uint8_t>(i == 5 ? 0xFF : i & 0xFE)});
        std::vector<uint8_t> pixels;
        // Twice as many values as colors, so the second row lies beyond the palette. Only with 256
        // colors does the byte wrap, which agrees with taking it modulo 256.
        for (uint32_t i = 0; i < 2 * colors; ++i) pixels.push_back(static_cast<uint8_t>(i));
        SaveHost host;
        MakePaletteBitmap(&host, static_cast<int32_t>(colors), 2, entries, pixels);
        const WrittenXpm x = ParseWritten(Save(&host));
        for (const std::string& p : x.problems) ADD_FAILURE() << p;
        EXPECT_EQ(x.colors, static_cast<int>(colors));
        EXPECT_EQ(x.cpp, colors <= 92 ? 1 : 2);
        // Fatal, because the loops below index `keyOrder` by color number.
        ASSERT_EQ(x.keyOrder.size(), colors);
        std::set<std::string> keys(x.keyOrder.begin(), x.keyOrder.end());
        EXPECT_EQ(keys.size(), colors);
        for (uint32_t i = 0; i < colors; ++i) {
            const std::string want = i == 5 ? "None" : Hex((i * 7 + 3) & 0xFF, 255 - i, i);
            EXPECT_EQ(x.colorOf.at(x.keyOrder[i]), want) << "index " << i;
        }
        // Pixel bytes at or above the number of colors are taken modulo it.
        for (int y = 0; y < 2 && x.rows.size() == 2; ++y)
            for (int px = 0; px < x.width; ++px)
                ASSERT_EQ(x.Pixel(px, y), x.colorOf.at(x.keyOrder[(y * x.width + px) % colors]));
    }
}

TEST_F(WriterX11Test, DeepBitmapsBecomeThePaletteOfTheirColors) {
    struct Case {
        const char* name;
        uint32_t bits;
        std::vector<uint8_t> pixels;  // one row
        std::vector<std::string> want;
    };
    // The 16-bit words are stored low byte first: 0x21 0x04 is 0x0421, which is 1 in each channel
    // and widens to 8, hence #080808. 0x8000 has only the top bit set and is black.
    const Case cases[] = {
        {"24 bits",
         24,
         {0, 0, 255, 255, 255, 255, 0, 0, 255, 0x10, 0x20, 0x30},
         {"#FF0000", "#FFFFFF", "#FF0000", "#302010"}},
        // 5-5-5 words, red in the high bits, each channel widened; the top
        // bit is not a channel.
        {"16 bits",
         16,
         {0xFF, 0x7F, 0x21, 0x04, 0x00, 0x80, 0x1F, 0x00, 0x00, 0x7C},
         {"#FFFFFF", "#080808", "#000000", "#0000FF", "#FF0000"}},
        // Alpha: below 128 is None, whatever the color; 128 and above opaque;
        // #B2C0DC is a color.
        {"32 bits with alpha",
         32,
         {1, 2, 3, 0, 4, 5, 6, 127, 7, 8, 9, 128, 0xDC, 0xC0, 0xB2, 255, 1, 2, 3, 255},
         {"None", "None", "#090807", "#B2C0DC", "#030201"}},
        // Fourth bytes that are all 0: opaque, as Windows takes such bitmaps.
        {"32 bits, fourth bytes 0",
         32,
         {1, 2, 3, 0, 0xDC, 0xC0, 0xB2, 0, 1, 2, 3, 0},
         {"#030201", "#B2C0DC", "#030201"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SaveHost host;
        // The width comes from the expected colors, so a case needs exactly bits / 8 bytes of
        // pixels for each entry of `want`.
        const int32_t width = static_cast<int32_t>(c.want.size());
        MakeDeepBitmap(&host, c.bits, width, 1, c.pixels);
        const WrittenXpm x = ParseWritten(Save(&host));
        for (const std::string& p : x.problems) ADD_FAILURE() << p;
        // Transparent pixels share one entry: the alpha case has five pixels but four colors,
        // since both None pixels count once.
        const std::set<std::string> distinct(c.want.begin(), c.want.end());
        EXPECT_EQ(x.colors, static_cast<int>(distinct.size())) << "only the colors used";
        EXPECT_EQ(x.cpp, 1);
        ASSERT_EQ(x.rows.size(), 1u);
        for (int px = 0; px < width; ++px) EXPECT_EQ(x.Pixel(px, 0), c.want[px]) << "pixel " << px;
        // The color count and the color lines stand before the rows in the file, so row 0 is
        // fetched once to collect colors and once more to be written.
        EXPECT_EQ(host.fetchedRows, (std::vector<int32_t>{0, 0})) << "two passes over the rows";
    }
}

TEST_F(WriterX11Test, CharactersPerPixelFollowTheNumberOfColors) {
    // 92 keys of one character, 92^2 = 8464 of two, 92^3 = 778688 of three.
    struct Case {
        uint32_t colors;
        int cpp;
    };
    // The counts sit at the edges: 92 and 8464 still fit their key length, while 93, 8465 and
    // 778689 are each the first to need one character more.
    for (const Case c : {Case{92, 1}, Case{93, 2}, Case{8464, 2}, Case{8465, 3}, Case{778689, 4}}) {
        SCOPED_TRACE(c.colors);
        SaveHost host;
        MakeDeepBitmap(&host, 24, static_cast<int32_t>(c.colors), 1, DistinctColors(c.colors));
        const WrittenXpm x = ParseWritten(Save(&host));
        // The message is evaluated only when the assertion fails, so front() is never called on an
        // empty list.
        ASSERT_TRUE(x.problems.empty()) << x.problems.front();
        EXPECT_EQ(x.colors, static_cast<int>(c.colors));
        EXPECT_EQ(x.cpp, c.cpp);
        const std::vector<uint8_t>& p = host.pixels;
        for (int px = 0; px < x.width; ++px) {
            const std::string want = Hex(p[3 * px + 2], p[3 * px + 1], p[3 * px]);
            // Fatal, so that a wrong key length stops at the first pixel instead of reporting
            // hundreds of thousands.
            ASSERT_EQ(x.Pixel(px, 0), want) << "pixel " << px;
        }
    }
}

TEST_F(WriterX11Test, RowsOfDeepBitmapsInBothOrders) {
    // 2 x 3 pixels, each row its own color; rows fetched top-down or
    // bottom-up land in that order, twice.
    const std::vector<uint8_t> pixels = {1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3};
    for (uint32_t order : {0u, 1u}) {
        SCOPED_TRACE(order);
        SaveHost host;
        MakeDeepBitmap(&host, 24, 2, 3, pixels, order);
        const WrittenXpm x = ParseWritten(Save(&host));
        ASSERT_TRUE(x.problems.empty()) << x.problems.front();
        for (int y = 0; y < 3; ++y) {
            // With order 1 the file's first row shows value 3, the last one stored; y = 2 shows 1.
            const uint8_t v = static_cast<uint8_t>(order == 0 ? y + 1 : 3 - y);
            EXPECT_EQ(x.Pixel(1, y), Hex(v, v, v));
        }
    }
}

TEST_F(WriterX11Test, WideRowsAreWrittenWhole) {
    // Rows of more pixels than go to the file in one piece.
    const int32_t width = 40000;
    for (uint32_t bits : {8u, 24u}) {
        SCOPED_TRACE(bits);
        SaveHost host;
        std::vector<uint8_t> pixels;
        for (int32_t x = 0; x < 2 * width; ++x) {
            // The pattern 0 2 1 1 0 2 2 1 0 repeats after nine pixels. 40000 is not a multiple of
            // nine, so the second row starts elsewhere in it and the two rows differ.
            const uint8_t v = static_cast<uint8_t>(x * 7 / 3 % 3);
            // One value fills the whole pixel. At 8 bits it is an index whose palette entry is
            // that same gray, so both depths share one expectation.
            pixels.insert(pixels.end(), bits / 8, v);
        }
        if (bits == 8)
            MakePaletteBitmap(&host, width, 2, {0, 0, 0, 0, 1, 1, 1, 0, 2, 2, 2, 0}, pixels);
        else
            MakeDeepBitmap(&host, 24, width, 2, pixels);
        const WrittenXpm x = ParseWritten(Save(&host));
        ASSERT_TRUE(x.problems.empty()) << x.problems.front();
        for (int y = 0; y < 2; ++y)
            for (int px = 0; px < width; ++px) {
                const uint32_t v = pixels[(y * width + px) * (bits / 8)];
                ASSERT_EQ(x.Pixel(px, y), Hex(v, v, v)) << px << ", " << y;
            }
    }
}

TEST_F(WriterX11Test, EmptyDeepBitmapHasOneColor) {
    // No columns but three rows, then four columns but no rows. The first still needs three row
    // strings, each empty.
    for (const auto& size : {std::pair<int32_t, int32_t>{0, 3}, {4, 0}}) {
        SaveHost host;
        MakeDeepBitmap(&host, 32, size.first, size.second, {});
        const WrittenXpm x = ParseWritten(Save(&host));
        for (const std::string& p : x.problems) ADD_FAILURE() << p;
        EXPECT_EQ(x.colors, 1);
        EXPECT_EQ(x.cpp, 1);
        EXPECT_EQ(x.rows.size(), static_cast<size_t>(size.second));
    }
}

TEST_F(WriterX11Test, ArrayNamesAreCIdentifiers) {
    struct Case {
        std::string title;
        std::string name;
    };
    const std::string long39 = "9abcdefghijklmnopqrstuvwxyz0123456789AB";
    // The name ends at the first dot, and unsuitable bytes become one underscore each, so a
    // two-byte letter gives two. A leading digit or a C keyword gets "xpm_" in front, and nothing
    // before the dot gives "image". The last case shows the cut to 39 characters coming before the
    // prefix, which makes 43 in total.
    const Case cases[] = {
        {"go-home.xpm", "go_home"},
        {"sun.set.xpm", "sun"},
        {"my pic.xpm", "my_pic"},
        {"1icon.xpm", "xpm_1icon"},
        {"int.xpm", "xpm_int"},
        {"_Bool", "xpm__Bool"},
        {"Int.xpm", "Int"},
        {".xpm", "image"},
        {"a'b$c", "a_b_c"},
#if !defined(_WIN32)  // names Windows takes for no file, or in its code page
        {"caf\xc3\xa9.xpm", "caf__"},
        {"a\"b", "a_b"},
        {"tab\tand\nline", "tab_and_line"},
#endif
        {long39 + "CD.xpm", "xpm_" + long39},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        SaveHost host;
        MakeDeepBitmap(&host, 24, 1, 1, {1, 2, 3});
        const WrittenXpm x = ParseWritten(Save(&host, c.title));
        EXPECT_EQ(x.name, c.name);
    }
}

TEST_F(WriterX11Test, FailedFetchInEitherPass) {
    // Rows 0 and 1; the first pass fetches 0, 1, the second 0, 1 again.
    const std::vector<uint8_t> pixels = {1, 2, 3, 4, 5, 6};
    struct Case {
        int32_t failAt;
        bool written;  // the header and colors are in the file
    };
    // Fetches count from 0 over both passes: 0 and 1 fail while colors are collected, before
    // anything is written; 2 and 3 fail once the head is out.
    for (const Case c : {Case{0, false}, Case{1, false}, Case{2, true}, Case{3, true}}) {
        SCOPED_TRACE(c.failAt);
        SaveHost host;
        MakeDeepBitmap(&host, 24, 1, 2, pixels);
        host.failAtFetch = c.failAt;
        const std::string text = Save(&host, "image.xpm", FLT_ERR_FORMAT);
        EXPECT_EQ(host.endCalls, 1);
        if (c.written) {
            // Width 1, height 2, two colors, one character per pixel. The closing "};" must be
            // missing, since the rows were never completed.
            EXPECT_NE(text.find("\"1 2 2 1\",\n"), std::string::npos) << text;
            EXPECT_EQ(text.find("};"), std::string::npos);
        } else {
            EXPECT_EQ(text, "");
        }
    }
}

TEST_F(WriterX11Test, RowThatChangesBetweenThePassesFailsTheSave) {
    SaveHost host;
    MakeDeepBitmap(&host, 24, 1, 2, {1, 2, 3, 4, 5, 6});
    // The last pixel of the second pass comes with a color never collected.
    host.changeAtFetch = 3;
    Save(&host, "image.xpm", FLT_ERR_FORMAT);
    EXPECT_EQ(host.endCalls, 1);
}

TEST_F(WriterX11Test, NoMemoryForTheColorsGivesNomemAndReleasesAll) {
    // The first table (1024 slots) and its growth past three quarters full.
    for (int64_t failing : {1, 2}) {
        SCOPED_TRACE(failing);
        SaveHost host;
        MakeDeepBitmap(&host, 24, 2000, 1, DistinctColors(2000));
        g_runtimeHeap.failCountdown = failing;
        const std::string text = Save(&host, "image.xpm", FLT_ERR_NOMEM);
        // Switched off again so that later allocations do not meet a leftover countdown.
        g_runtimeHeap.failCountdown = 0;
        EXPECT_EQ(text, "");
        EXPECT_EQ(host.endCalls, 1);
    }
}

TEST_F(WriterX11Test, AnyFailingWriteFailsTheSaveAndReleasesAll) {
    struct Small {
        const char* name;
        uint32_t bits;
    };
    for (const Small c : {Small{"palette", 8}, Small{"deep", 32}}) {
        SCOPED_TRACE(c.name);
        // Builds a new bitmap for each run, because Save releases the palette of the one it is
        // given.
        auto make = [&](SaveHost* host) {
            if (c.bits == 8)
                MakePaletteBitmap(host, 3, 2, {0, 0, 0, 0, 1, 1, 1, 0xFF}, {0, 1, 0, 1, 1, 0});
            else
                MakeDeepBitmap(host, 32, 2, 2,
                               {1, 2, 3, 255, 0, 0, 0, 0, 9, 9, 9, 200, 1, 2, 3, 255});
        };
        uint32_t writes = 0;
        {
            SaveHost host;
            make(&host);
            // Reset after the bitmap is made, so the count starts with the save. This undisturbed
            // run tells how many writes there are to fail one by one.
            KernelResetCounters();
            Save(&host);
            KernelStats stats;
            KernelGetStats(&stats);
            writes = stats.writes;
        }
        // Without this a count of 0 would skip the loop below and the test would pass having tried
        // nothing.
        ASSERT_GT(writes, 5u);
        for (uint32_t failAt = 1; failAt <= writes; ++failAt) {
            SCOPED_TRACE(failAt);
            SaveHost host;
            make(&host);
            KernelFaults faults = {};
            faults.writeFailAt = static_cast<int32_t>(failAt);
            KernelSetFaults(&faults);
            KernelResetCounters();
            Save(&host, "image.xpm", FLT_ERR_WRITE);
            // Cleared before the checks, so that the next round builds its bitmap without the
            // fault.
            KernelSetFaults(nullptr);
            KernelStats stats;
            KernelGetStats(&stats);
            // The failed write is itself counted, so equality means that it was the last one
            // attempted.
            EXPECT_EQ(stats.writes, failAt) << "writing went on after a failed write";
            EXPECT_EQ(stats.closes, 1u);
            EXPECT_EQ(host.endCalls, 1);
        }
    }
}

}  // namespace
