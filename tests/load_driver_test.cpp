// fltLoad end to end: values line, color section, palette, rows and the
// clean-up of every way out, checked through the kernel's counters.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "test_files.h"
#include "tests/support/hosts.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

namespace {

// One storeRow call as the test host saw it. Equality covers the index, the flags and the bytes,
// so whole vectors of rows can be compared with EXPECT_EQ, which also checks their order and
// count.
struct Row {
    int32_t index;
    uint32_t flags;
    std::vector<uint8_t> bytes;
    bool operator==(const Row& o) const {
        return index == o.index && flags == o.flags && bytes == o.bytes;
    }
};

// What one load left behind. StoreRow fills the rows through g_current while fltLoad runs;
// LoadFile fills the rest afterwards. The palette entries are copied before the handle is
// released, so paletteHandle is just a number to compare: 0 for no palette, 0xDEAD if the load did
// not touch the field.
struct Loaded {
    int32_t result = 0;
    std::vector<Row> rows;
    std::vector<std::vector<uint8_t>> palette;  // entries as {b, g, r, x}
    uint32_t paletteHandle = 0;
};

// What the test host's storeRow does for the current load.
enum class RowMode { kStore, kStopAtFirst, kNullDereference, kThrow };
// These three globals carry the settings of the current load to StoreRow and its rows back.
// LoadFile sets all of them before it calls fltLoad, so two loads cannot run at the same time.
RowMode g_rowMode = RowMode::kStore;
Loaded* g_current = nullptr;
// StoreRow copies this many bytes from each row pointer, so a test must not ask for more than a
// row holds: width times bytes per pixel, for example 3 for one pixel of 24 bits.
size_t g_rowBytes = 0;

// A real access violation: the sanitizers must not stop it before the
// hardware does, since that fault is what the guard is for.
#if defined(__GNUC__)
__attribute__((no_sanitize("undefined"), noinline))
#endif
int ReadThroughNull() {
    volatile int* nowhere = nullptr;
    return *nowhere;
}

int32_t FLT_STDCALL StoreRow(uint32_t context, BitmapRecord* bitmap, uint8_t* row, uint32_t flags,
                             int32_t index, int32_t count, uint32_t data) {
    // LoadFile puts these two different values into the request. Finding each in its own parameter
    // shows that the filter passes them on unchanged and does not swap them.
    EXPECT_EQ(context, 0xC0FFEEu);
    EXPECT_EQ(data, 0xDA7Au);
    EXPECT_EQ(count, 1);
    EXPECT_NE(bitmap, nullptr);
    // Every mode but kStore leaves the function here, before anything is recorded, so the rows of
    // such a load stay empty.
    switch (g_rowMode) {
        case RowMode::kStopAtFirst:
            return 0;
        case RowMode::kNullDereference:
            return ReadThroughNull();
        case RowMode::kThrow:
            throw std::runtime_error("host failure");
        case RowMode::kStore:
            break;
    }
    // The bytes are copied out of the row buffer during the call, so the later comparison does not
    // depend on what the buffer holds after the callback returns.
    g_current->rows.push_back(Row{index, flags, std::vector<uint8_t>(row, row + g_rowBytes)});
    return 1;
}

// Runs one fltLoad on a file and collects the result, the rows and the palette. It does not check
// the counters; Load adds that.
Loaded LoadFile(const std::string& path, size_t bytesPerRow, RowMode mode = RowMode::kStore) {
    Loaded out;
    g_current = &out;
    g_rowBytes = bytesPerRow;
    g_rowMode = mode;
    BitmapRecord bitmap{};
    // A marker that is neither 0 nor a handle the test expects, so that "the load set no palette"
    // (0) can be told from "the load never wrote the field".
    bitmap.palette = 0xDEAD;
    SizeBitmapForLoad(path.c_str(), &bitmap);
    LoadRequest request{};
    request.fileName = path.c_str();
    request.bitmap = &bitmap;
    request.storeRow = StoreRow;
    request.storeRowData = 0xDA7A;
    request.storeRowContext = 0xC0FFEE;
    out.result = fltLoad(&request);
    out.paletteHandle = bitmap.palette;
    // A handle is queried and released only if the load put one here; 0 and the marker are
    // skipped.
    if (bitmap.palette != 0 && bitmap.palette != 0xDEAD) {
        // Called without a buffer, this gives the number of entries; the second call fills 4 bytes
        // for each. Entry 1 is therefore bytes 4 to 7 of the buffer.
        uint32_t n = KernelPaletteGetEntries(bitmap.palette, 0, 0, nullptr);
        std::vector<uint8_t> entries(n * 4);
        KernelPaletteGetEntries(bitmap.palette, 0, n, entries.data());
        for (uint32_t i = 0; i < n; ++i)
            out.palette.push_back({entries.begin() + 4 * i, entries.begin() + 4 * i + 4});
        // The palette is the caller's to release after a load. Without this, the livePalettes
        // check in Load would fail.
        KernelPaletteRelease(bitmap.palette);
    }
    // The pointer refers to a local of this function and must not outlive it.
    g_current = nullptr;
    return out;
}

// Loads `content` and checks that the load gave back everything it took.
Loaded Load(const std::string& content, size_t bytesPerRow, RowMode mode = RowMode::kStore) {
    std::string path = WriteTempFile(content);
    Loaded out = LoadFile(path, bytesPerRow, mode);
    // Taken after LoadFile has released the palette. The counters are compared with 0 and not with
    // an earlier reading, so anything a previous test left behind fails here too.
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u) << "file left open";
    EXPECT_EQ(stats.liveBlocks, 0u) << "kernel memory leaked";
    EXPECT_EQ(stats.livePalettes, 0u);
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u) << "runtime heap leaked";
    return out;
}

// Takes ints so that expected bytes can be written as plain literals; each is narrowed to 8 bits.
std::vector<uint8_t> Bytes(std::initializer_list<int> v) {
    return {v.begin(), v.end()};
}

// The smallest complete load. Palette entries come back blue first, so #FF0000 is {0, 0, 255, 0},
// and each row holds palette indexes: "ba" becomes {1, 0}.
TEST(Load, TwoByTwoExample) {
    Loaded got = Load(Xpm("2 2 2 1", {"a c #FF0000", "b c #0000FF", "ab", "ba"}), 2);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.palette, (std::vector<std::vector<uint8_t>>{{0, 0, 255, 0}, {255, 0, 0, 0}}));
    EXPECT_EQ(got.rows, (std::vector<Row>{{0, 7, Bytes({0, 1})}, {1, 11, Bytes({1, 0})}}));
}

// The flags add up: 3 on each row, 4 more on the first and 8 more on the last. A single row is
// both first and last, 3 + 4 + 8 = 15.
TEST(Load, OneRowImageGetsFlags15) {
    Loaded got = Load(Xpm("3 1 1 1", {"x c #000", "xxx"}), 3);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    ASSERT_EQ(got.rows.size(), 1u);
    EXPECT_EQ(got.rows[0].flags, 15u);
}

TEST(Load, MiddleRowsGetFlags3) {
    Loaded got = Load(Xpm("1 3 1 1", {"x c #000", "x", "x", "x"}), 1);
    ASSERT_EQ(got.rows.size(), 3u);
    EXPECT_EQ(got.rows[0].flags, 7u);
    EXPECT_EQ(got.rows[1].flags, 3u);
    EXPECT_EQ(got.rows[2].flags, 11u);
}

// In the second row 'a' is defined and 'q' is not. That row is not handed over in part, and the
// valid third row is not reached.
TEST(Load, UndefinedKeyStopsAfterTheRowsBeforeIt) {
    Loaded got = Load(Xpm("2 3 2 1", {"a c #000", "b c #fff", "ab", "aq", "bb"}), 2);
    EXPECT_EQ(got.result, FLT_ERR_READ);
    EXPECT_EQ(got.rows, (std::vector<Row>{{0, 7, Bytes({0, 1})}}));
    EXPECT_NE(got.paletteHandle, 0xDEADu);  // the palette was set before the rows
}

TEST(Load, StoreRowResultEndsTheLoad) {
    Loaded got = Load(Xpm("1 2 1 1", {"a c #000", "a", "a"}), 1, RowMode::kStopAtFirst);
    EXPECT_EQ(got.result, 0);
    EXPECT_TRUE(got.rows.empty());
}

// With a width of 2 and one character per pixel, "abzzzz" is used up after "ab", so the undefined
// 'z' keys do no harm. The strings also load without commas between them and without an array
// declaration around them.
TEST(Load, RowTextBeyondTheWidthIsIgnoredAndTheLastCommaOptional) {
    Loaded got = Load("/* XPM */\n\"2 2 2 1\" \"a c #000\" \"b c #fff\"\n\"abzzzz\", \"ba\"", 2);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.rows, (std::vector<Row>{{0, 7, Bytes({0, 1})}, {1, 11, Bytes({1, 0})}}));
}

// The row has two characters for three pixels, so the third key read is the closing quote. No
// color is defined for it, and the load fails instead of padding the row.
TEST(Load, ShortRowTakesItsQuoteAsAKey) {
    Loaded got = Load(Xpm("3 1 2 1", {"a c #000", "b c #fff", "ab"}), 3);
    EXPECT_EQ(got.result, FLT_ERR_READ);
}

TEST(Load, CommentsBetweenAndInsideStrings) {
    Loaded got = Load(
        "/* XPM */\nstatic char * c[] = {\n/* w h n c */ \"2 1 2 1\",\n/* colors */\n"
        "\"/ c #010203\", /* a \"quoted\" comment */ \"* c #040506\",\n/* pixels */ \"/*\"};\n",
        2);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.palette, (std::vector<std::vector<uint8_t>>{{3, 2, 1, 0}, {6, 5, 4, 0}}));
    EXPECT_EQ(got.rows, (std::vector<Row>{{0, 15, Bytes({0, 1})}}));
}

TEST(Load, ByteKeyFormReadsKeysAsBytes) {
    // 256 definitions under two-character keys; positions 18 and 52 are "AB"
    // and "CD". The colors play no part and no palette is made.
    std::vector<std::string> strings;
    // The filler keys start with '0' to '3' (i / 64 is at most 3), so none of them can equal "AB"
    // or "CD", and all 256 keys differ.
    for (int i = 0; i < 256; ++i) {
        std::string key = i == 18   ? "AB"
                          : i == 52 ? "CD"
                                    : std::string{char('0' + i / 64), char('0' + i % 64)};
        strings.push_back(key + " c #000000");
    }
    strings.push_back("ABCD");
    // The values line claims 300 colors, yet 256 definitions are enough in this form. One pixel
    // takes two keys here, "AB" and "CD", which give the bytes 18 and 52.
    Loaded got = Load(Xpm("1 1 300 2", strings), 2);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.paletteHandle, 0u);
    EXPECT_EQ(got.rows, (std::vector<Row>{{0, 15, Bytes({18, 52})}}));

    // 24 and 32 bits take three and four keys a pixel; the characters per
    // pixel of the values line play no part beyond being at least 1.
    strings.back() = "ABCDAB";
    EXPECT_EQ(Load(Xpm("1 1 65536 5", strings), 3).rows[0].bytes, Bytes({18, 52, 18}));
    strings.back() = "CDCDABAB";
    EXPECT_EQ(Load(Xpm("1 1 -1 1", strings), 4).rows[0].bytes, Bytes({52, 52, 18, 18}));
}

// The largest palette used here: 256 colors still give a palette, while 300 select the byte-key
// form. Only 16 different colors occur, repeated in turn, so a size of 256 shows that equal colors
// are not merged.
TEST(Load, TwoHundredFiftySixColorsTwoCharacters) {
    std::vector<std::string> strings;
    std::string row;
    for (int i = 0; i < 256; ++i) {
        std::string key = KeyOf(i);
        strings.push_back(key + " c #" + std::string(6, "0123456789abcdef"[i % 16]));
        row += key;
    }
    strings.push_back(row);
    Loaded got = Load(Xpm("256 1 256 2", strings), 256);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    ASSERT_EQ(got.rows.size(), 1u);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(got.rows[0].bytes[i], i);
    EXPECT_EQ(got.palette.size(), 256u);
}

// One definition of key 'a' then the row "a": the color of index 0.
struct PairCase {
    const char* definition;
    std::vector<uint8_t> rgb;  // empty: the key is not defined
};

// A "c" color wins over "m" and "g4" wherever it stands, and "g" wins over "m". None and a
// malformed color each get a fixed color, and tabs separate as spaces do. A definition with just
// an "s" name leaves the key undefined.
TEST(Load, ColorPairRules) {
    const PairCase cases[] = {
        {"a c #FF0000", {255, 0, 0}},
        {"a m #000000 c #FFFFFF", {255, 255, 255}},
        {"a c #FFFFFF m #000000", {255, 255, 255}},
        {"a m #000000 g #00FF00", {0, 255, 0}},
        {"a s background c #0000FF", {0, 0, 255}},
        {"a c None", {178, 192, 220}},
        {"a c #12345", {128, 128, 128}},
        {"a g4 #000000 c #FFFFFF", {255, 255, 255}},
        {"a\tc\t#010203", {1, 2, 3}},
        {"a s background", {}},
    };
    for (const PairCase& c : cases) {
        Loaded got = Load(Xpm("1 1 1 1", {c.definition, "a"}), 1);
        // The definition itself is accepted or skipped without a distinct error; the failure shows
        // when the row uses the key.
        if (c.rgb.empty()) {
            EXPECT_EQ(got.result, FLT_ERR_READ) << c.definition;
            continue;
        }
        ASSERT_EQ(got.result, FLT_SUCCESS) << c.definition;
        ASSERT_EQ(got.palette.size(), 1u);
        EXPECT_EQ(got.palette[0], Bytes({c.rgb[2], c.rgb[1], c.rgb[0], 0})) << c.definition;
    }
}

TEST(Load, TwoDefinitionsOfOneKey) {
    Loaded got = Load(Xpm("1 1 2 1", {"a c #010101", "a c #020202", "a"}), 1);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.rows[0].bytes, Bytes({1}));        // the later definition's index
    EXPECT_EQ(got.palette[0], Bytes({1, 1, 1, 0}));  // the earlier keeps its place
}

TEST(Load, ValuesLines) {
    // The byte-key form's 256 definitions, alone and with a row of two pixels.
    std::vector<std::string> byteKeys;
    for (uint32_t i = 0; i < 256; ++i) byteKeys.push_back(KeyOf(i) + " c #000000");
    std::vector<std::string> byteKeyRow = byteKeys;
    byteKeyRow.push_back(KeyOf(1) + KeyOf(2));
    // An empty firstRow means that just the result is checked. The longest values text accepted
    // has 80 characters: "1 1 1 1" is 7, so 73 blanks pass and 74 do not. In the last case 4 *
    // 2147483647 is 8589934588, beyond the 4294967295 a 32-bit count can hold.
    struct Case {
        std::string content;
        int32_t result;
        std::vector<uint8_t> firstRow = {};  // checked when not empty
    } cases[] = {
        {Xpm("16 16 2 -1", {}), FLT_ERR_BPP},
        {Xpm("16 16 2 0", {}), FLT_ERR_BPP},
        {Xpm("16 16 0 1", {}), FLT_ERR_BPP},
        {Xpm("16 16", {}), FLT_ERR_BPP},
        {Xpm("1 1 2 8", {}), FLT_ERR_BPP},   // palette-form keys longer than 7
        {Xpm("-1 1 2 1", {}), FLT_ERR_BPP},  // negative sizes
        {Xpm("1 -1 2 1", {}), FLT_ERR_BPP},
        {"/* XPM */ no strings at all", FLT_ERR_HEADER},
        {"/* XPM */ \"1 1 1 1", FLT_ERR_HEADER},
        {Xpm("1 1 1 1" + std::string(74, ' '), {}), FLT_ERR_HEADER},              // 81 characters
        {Xpm("1 1 1 1" + std::string(73, ' '), {"a c #000", "a"}), FLT_SUCCESS},  // 80
        // The byte-key form takes two-character keys whatever the values
        // line says, beyond the palette form's limit too.
        {Xpm("1 1 300 9", byteKeyRow), FLT_SUCCESS, Bytes({1, 2})},
        // 4 bytes a pixel times 2^31-1 pixels does not fit a 32-bit count.
        {Xpm("2147483647 1 -1 2", byteKeys), FLT_ERR_NOMEM},
    };
    for (const Case& c : cases) {
        // The row length comes from the expected bytes, 2 for {1, 2}; the other successful case
        // has one pixel of one byte.
        Loaded got = Load(c.content, c.firstRow.empty() ? 1 : c.firstRow.size());
        EXPECT_EQ(got.result, c.result) << c.content.substr(0, 120);
        if (c.firstRow.empty()) continue;
        ASSERT_FALSE(got.rows.empty()) << c.content.substr(0, 120);
        EXPECT_EQ(got.rows[0].bytes, c.firstRow) << c.content.substr(0, 120);
    }
}

// Input that ends too early is a read error wherever it stops: a definition short of the declared
// 3, inside a key, after the "c", or, in the last case, after a whole color section with no row
// following.
TEST(Load, IncompleteColorSection) {
    EXPECT_EQ(Load(Xpm("1 1 3 1", {"a c #000", "b c #fff"}), 1).result, FLT_ERR_READ);
    EXPECT_EQ(Load("/* XPM */ \"1 1 1 1\" \"a", 1).result, FLT_ERR_READ);
    EXPECT_EQ(Load("/* XPM */ \"1 1 1 1\" \"a c", 1).result, FLT_ERR_READ);
    EXPECT_EQ(Load("/* XPM */ \"1 1 1 1\" \"a c #000\"", 1).result, FLT_ERR_READ);
}

// The literal is split after \xFF because a hex escape would otherwise take the following 2 as one
// more digit.
TEST(Load, ByteFFBeforeTheValuesLineIsAnEndOfInputThatReadingGoesOnAfter) {
    // The search for the values line's quote ends at the 0xFF; the values
    // text is then collected from the bytes after it, by fltInfo and fltLoad
    // alike.
    const std::string content = std::string("/* XPM */\xFF") + "2 1 1 1\" \"a c #000\" \"aa\"";
    std::string path = WriteTempFile(content);
    FltFileHandle f = KernelFileOpen(path.c_str(), 0, 0x100);
    FileInfoRecord info{};
    InfoRequest request{0, f, &info};
    EXPECT_EQ(fltInfo(&request), FLT_SUCCESS);
    EXPECT_EQ(info.width, 2);
    // Closed before Load runs, which expects no open files at its end.
    KernelFileClose(f);
    Loaded got = Load(content, 2);
    EXPECT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.rows, (std::vector<Row>{{0, 15, Bytes({0, 0})}}));
}

// Calls LoadFile directly, since Load would first create the file.
TEST(Load, MissingFile) {
    EXPECT_EQ(LoadFile(TempPath("absent.xpm"), 1).result, FLT_ERR_OPEN);
}

// With no rows the load succeeds without calling storeRow. With no columns storeRow is still
// called for each row, with the usual first and last flags and no bytes to copy.
TEST(Load, EmptySizes) {
    Loaded noRows = Load(Xpm("4 0 1 1", {"a c #000"}), 4);
    EXPECT_EQ(noRows.result, FLT_SUCCESS);
    EXPECT_TRUE(noRows.rows.empty());
    Loaded noColumns = Load(Xpm("0 2 1 1", {"a c #000", "", ""}), 0);
    EXPECT_EQ(noColumns.result, FLT_SUCCESS);
    EXPECT_EQ(noColumns.rows, (std::vector<Row>{{0, 7, {}}, {1, 11, {}}}));
}

// Position 32768 is the first that a signed 16-bit counter cannot hold, so the one 'b' placed
// there would be misplaced or lost if the count wrapped.
TEST(Load, WideImagesCountWithoutWrapping) {
    std::string row(40000, 'a');
    row[32768] = 'b';
    Loaded got = Load(Xpm("40000 1 2 1", {"a c #000", "b c #fff", row}), 40000);
    ASSERT_EQ(got.result, FLT_SUCCESS);
    EXPECT_EQ(got.rows[0].bytes[32768], 1);
    EXPECT_EQ(got.rows[0].bytes[39999], 0);
}

TEST(Load, MemoryDoesNotGrowWithHeight) {
    auto peakFor = [](int height) {
        std::vector<std::string> strings = {"a c #000", "b c #fff"};
        for (int y = 0; y < height; ++y) strings.push_back("abababab");
        std::string path = WriteTempFile(Xpm("8 " + std::to_string(height) + " 2 1", strings));
        // Reset after the file is written, so that the peaks cover the load alone. The heap's peak
        // is lowered to what is live now, and its later rise is the load's own use.
        KernelResetCounters();
        uint64_t heapBefore = g_runtimeHeap.peakBytes = g_runtimeHeap.liveBytes;
        Loaded got = LoadFile(path, 8);
        EXPECT_EQ(got.result, FLT_SUCCESS);
        EXPECT_EQ(got.rows.size(), static_cast<size_t>(height));
        KernelStats stats;
        KernelGetStats(&stats);
        return std::make_pair(stats.peakBytes, g_runtimeHeap.peakBytes - heapBefore);
    };
    auto small = peakFor(4);
    auto tall = peakFor(20000);
    // Exact equality of both peaks, kernel and runtime heap: 4 rows and 20000 rows must need the
    // same memory, so anything kept per row or sized by the file would show.
    EXPECT_EQ(small, tall);
}

// The guard: a host fault or exception inside storeRow becomes -9, nothing is
// leaked, and the next load works.
TEST(LoadGuard, FaultsInStoreRowAreCaughtAndReleased) {
    std::string content = Xpm("2 2 2 1", {"a c #FF0000", "b c #0000FF", "ab", "ba"});
    // The null dereference comes again after the exception, so each kind of fault is also met by a
    // guard that has already caught one. Load checks the counters after each faulting load, which
    // is where a leak would show.
    for (RowMode mode : {RowMode::kNullDereference, RowMode::kThrow, RowMode::kNullDereference}) {
        Loaded got = Load(content, 2, mode);
        EXPECT_EQ(got.result, FLT_ERR_FORMAT);
        Loaded next = Load(content, 2);
        EXPECT_EQ(next.result, FLT_SUCCESS);
        EXPECT_EQ(next.rows.size(), 2u);
    }
}

}  // namespace
