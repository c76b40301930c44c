// fltSave end to end against the real kernel: the exact text of both forms,
// the array name, the host's row access protocol, every failure path with
// its clean-up, and round trips through the module's own loader.
#include <gtest/gtest.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "kernel_state_test.h"
#include "test_files.h"
#include "tests/support/xpm_text.h"
#include "writer/platform_text.h"
#include "xpmfilter.h"

#if defined(_WIN32)
#include <windows.h>
#endif
#include "xpmfilter/imgkernel.h"

namespace {

namespace fs = std::filesystem;

// Host values the writer must pass through untouched.
constexpr uint32_t kRowContext = 0xC0DE0001u;
// Together with kRowParamB this travels by value to begin and to each fetch. The end callback has
// no parameter for either.
constexpr uint32_t kRowParamA = 0xAAAA0002u;
constexpr uint32_t kRowParamB = 0xBBBB0003u;
// HostBeginRowAccess stores this and kAccessAux through the writer's pointers. HostFetchRow then
// expects them back by value, which shows that the writer read its variables after begin and not
// before.
constexpr uint32_t kAccessState = 0x57A7E004u;
constexpr uint32_t kAccessAux = 0xA0C5005u;

// A host bitmap with rows in memory, and a log of the row access calls. The
// callbacks check the protocol as they are called and note every breach.
struct TestHost {
    // The host owns the palette handle in here, and the destructor releases it. A test that
    // assigns a handle of its own must start from a bitmap without one, or the first handle is
    // lost.
    BitmapRecord bitmap = {};
    // Index 0 is the bitmap's row 0. With a nonzero rowOrder the rows reach the file in the
    // opposite order.
    std::vector<std::vector<uint8_t>> rows;  // by row index
    // Sized by HostBeginRowAccess and filled by HostFetchRow. It has to stay unresized between the
    // two, because the writer holds its address.
    std::vector<uint8_t> rowMemory;          // the buffer handed to the writer

    // Anything but 1 makes begin return before it hands out a buffer or access values.
    int32_t beginResult = 1;
    // Counts fetches in call order, not row indexes: with rowOrder 1 and three rows, fetch 2 is
    // the one for row 0. The default -1 matches no fetch.
    int32_t failingFetch = -1;  // number (from 0) of the fetch that fails
    int32_t fetchFailure = 0;   // what the failing fetch returns
    // On Windows 's' is a further value and raises a structured exception from the fetch. 0 throws
    // nothing.
    char throwIn = 0;           // 'b', 'f' or 'e': that operation throws

    // What happened.
    std::string calls;  // 'b', 'f', 'e' in call order
    // Row indexes in the order asked for. A fetch is entered before it can fail or throw, so a
    // failed one is in the list too.
    std::vector<int32_t> fetchedRows;
    // Breaches are collected instead of asserted inside the callbacks. Tests stream faults.front()
    // into an EXPECT_TRUE on empty(); googletest evaluates that message when the check fails, so
    // front() is not called on an empty list.
    std::vector<std::string> faults;

    // What beginRowAccess was given, to compare with the later calls.
    SaveRequest* request = nullptr;
    // These three are addresses of the writer's own variables. End must receive the same ones, not
    // copies.
    uint32_t* accessState = nullptr;
    uint32_t* accessAux = nullptr;
    uint8_t** rowBuffer = nullptr;

    TestHost() = default;
    // A copy would hold the same palette handle and release it a second time.
    TestHost(const TestHost&) = delete;
    TestHost& operator=(const TestHost&) = delete;
    ~TestHost() {
        if (bitmap.palette != 0) KernelPaletteRelease(bitmap.palette);
    }

    // Gives 2, 3 and 4 for 16, 24 and 32 bits. A depth below 8 would give 0, so the tests of
    // refused depths build an 8-bit bitmap first and change the depth afterwards.
    uint32_t BytesPerPixel() const {
        return bitmap.bitsPerPixel == 8 ? 1 : bitmap.bitsPerPixel / 8;
    }
};

// The callbacks find their host here, since the row context is taken up by a marker value. It is
// set for the length of one Save, and the callbacks use it without a null check.
TestHost* g_host = nullptr;

void Fault(const std::string& what) {
    g_host->faults.push_back(what);
}

// Logs the call, checks the arguments, remembers the addresses, and then either returns the
// configured failure or sets up the access values and the row buffer. The order matters: a failing
// or throwing begin still appears in the log.
int32_t FLT_STDCALL HostBeginRowAccess(BitmapRecord* bitmap, uint32_t* accessState,
                                       uint32_t bitsPerPixel, uint32_t* rowContext,
                                       uint8_t** rowBuffer, int32_t one, uint32_t rowParamA,
                                       uint32_t rowParamB, uint32_t* accessAux) {
    TestHost& h = *g_host;
    h.calls += 'b';
    if (h.throwIn == 'b') throw std::runtime_error("host failure");
    if (bitmap != &h.bitmap) Fault("begin: bitmap");
    if (bitsPerPixel != h.bitmap.bitsPerPixel) Fault("begin: bitsPerPixel");
    // Begin and end are given the address of the request's own rowContext field, while a fetch
    // gets its value.
    if (rowContext != &h.request->rowContext) Fault("begin: rowContext address");
    if (one != 1) Fault("begin: constant");
    if (rowParamA != kRowParamA || rowParamB != kRowParamB) Fault("begin: row parameters");
    // Checked before the pointers are written through. Returning 0 makes the save fail instead of
    // crashing the test program.
    if (accessState == nullptr || accessAux == nullptr || rowBuffer == nullptr) {
        Fault("begin: null address");
        return 0;
    }
    h.accessState = accessState;
    h.accessAux = accessAux;
    h.rowBuffer = rowBuffer;
    // The output variables stay unwritten here, so a writer that went on to fetch would pass
    // values HostFetchRow reports as faults.
    if (h.beginResult != 1) return h.beginResult;
    *accessState = kAccessState;
    *accessAux = kAccessAux;
    // A 24-bit bitmap 3 pixels wide needs 3 * 3 = 9 bytes, with no padding at the end of the row.
    size_t rowBytes = static_cast<size_t>(h.bitmap.width) * h.BytesPerPixel();
    // The extra byte keeps the vector from being empty at width 0, so the writer still gets a real
    // address. The 0xEE fill makes bytes that no fetch has overwritten stand out.
    h.rowMemory.assign(rowBytes + 1, 0xEE);
    *rowBuffer = h.rowMemory.data();
    return 1;
}

// Copies the requested row into the buffer that begin handed out, after checking that every value
// from begin and from the request arrives as expected.
int32_t FLT_STDCALL HostFetchRow(BitmapRecord* bitmap, uint32_t accessState, uint8_t* rowBuffer,
                                 int32_t rowIndex, int32_t one, uint32_t rowContext,
                                 uint32_t rowParamA, uint32_t rowParamB, uint32_t accessAux) {
    TestHost& h = *g_host;
    // Taken before the row is entered below, so the first fetch has number 0.
    const int32_t number = static_cast<int32_t>(h.fetchedRows.size());
    h.calls += 'f';
    h.fetchedRows.push_back(rowIndex);
    if (h.throwIn == 'f') throw std::runtime_error("host failure");
#if defined(_WIN32)
    // A structured exception, as a host whose compiler raises its C++
    // exceptions so would throw one.
    if (h.throwIn == 's') RaiseException(0xE0000042u, 0, 0, nullptr);
#endif
    if (bitmap != &h.bitmap) Fault("fetch: bitmap");
    if (accessState != kAccessState || accessAux != kAccessAux) Fault("fetch: access values");
    if (rowBuffer != h.rowMemory.data()) Fault("fetch: row buffer");
    if (one != 1) Fault("fetch: constant");
    if (rowContext != kRowContext) Fault("fetch: rowContext value");
    if (rowParamA != kRowParamA || rowParamB != kRowParamB) Fault("fetch: row parameters");
    // Placed after the protocol checks so that a failing fetch is checked as well. The buffer
    // keeps what it held before.
    if (number == h.failingFetch) return h.fetchFailure;
    // The negative test comes first because the cast would turn -1 into a huge index. Size is
    // taken from rows, so a height that disagrees with the stored rows ends up here as well.
    if (rowIndex < 0 || static_cast<size_t>(rowIndex) >= h.rows.size()) {
        Fault("fetch: row index out of range");
        return 0;
    }
    const std::vector<uint8_t>& row = h.rows[static_cast<size_t>(rowIndex)];
    // Nothing limits the length here: a test that replaces rows must keep each of them at width
    // times bytes per pixel, the size begin allocated.
    std::copy(row.begin(), row.end(), rowBuffer);
    return 1;
}

// Checks that row access is closed with the very addresses it was opened with. The call is logged
// before a possible throw, which lets the tests see whether it is repeated.
int32_t FLT_STDCALL HostEndRowAccess(BitmapRecord* bitmap, uint32_t* accessState,
                                     uint32_t* rowContext, uint8_t** rowBuffer,
                                     uint32_t* accessAux) {
    TestHost& h = *g_host;
    h.calls += 'e';
    if (h.throwIn == 'e') throw std::runtime_error("host failure");
    if (bitmap != &h.bitmap) Fault("end: bitmap");
    if (accessState != h.accessState || accessAux != h.accessAux || rowBuffer != h.rowBuffer)
        Fault("end: addresses differ from begin");
    if (rowContext != &h.request->rowContext) Fault("end: rowContext address");
    return 1;
}

// Saves the host's bitmap to `path` through the export.
int32_t Save(TestHost& host, const std::string& path) {
    // Fields not set below stay zero. The request lives on this stack frame, which is why
    // host.request is cleared again before returning.
    SaveRequest request = {};
    request.fileName = path.c_str();
    request.bitmap = &host.bitmap;
    request.rowContext = kRowContext;
    request.rowParamA = kRowParamA;
    request.rowParamB = kRowParamB;
    request.beginRowAccess = HostBeginRowAccess;
    request.endRowAccess = HostEndRowAccess;
    request.fetchRow = HostFetchRow;
    // Both pointers must be in place before fltSave, since the callbacks compare addresses against
    // this request and reach the host through g_host.
    host.request = &request;
    g_host = &host;
    int32_t result = fltSave(&request);
    g_host = nullptr;
    host.request = nullptr;
    return result;
}

// A deterministic byte sequence.
uint8_t NextByte(uint32_t* seed) {
    *seed = *seed * 1103515245u + 12345u;
    // The low bits of such a generator repeat after short periods, so bits 16 to 23 are used. From
    // seed 1 the state becomes 1103527590 and the first byte is 198.
    return static_cast<uint8_t>(*seed >> 16);
}

// Sets up a bitmap. 8-bit bitmaps get a palette object of `colors` entries
// whose channels all differ, and pixel indices below `colors`; other depths
// get arbitrary bytes.
void MakeBitmap(TestHost& host, uint32_t bitsPerPixel, int32_t width, int32_t height,
                uint32_t colors = 0, uint32_t rowOrder = 0, uint32_t seed = 1) {
    host.bitmap.width = width;
    host.bitmap.height = height;
    host.bitmap.bitsPerPixel = bitsPerPixel;
    host.bitmap.colorCount = colors;
    host.bitmap.rowOrder = rowOrder;
    // Counts of 0 or above 256 are kept in colorCount but get no palette. Tests rely on this to
    // install their own palette, or to offer the writer a count it must refuse.
    if (bitsPerPixel == 8 && colors >= 1 && colors <= 256) {
        // Four bytes per entry, in the order blue, green, red and one spare byte. The file names
        // red first, so a swapped channel changes the expected text.
        std::vector<uint8_t> entries(4 * colors);
        for (uint32_t i = 0; i < colors; ++i) {
            entries[4 * i + 0] = static_cast<uint8_t>(i);                   // blue
            entries[4 * i + 1] = static_cast<uint8_t>(255 - i);             // green
            // Seven is odd, so the 256 results are all different. Entry 40 gives 283 & 0xFF = 27.
            entries[4 * i + 2] = static_cast<uint8_t>((i * 7 + 3) & 0xFF);  // red
            // A nonzero value, so that it would show if it leaked into a color line.
            entries[4 * i + 3] = 0x77;                                      // not written
        }
        host.bitmap.palette = KernelCreatePalette(entries.data(), colors);
    }
    // Uses the depth stored above, so bitsPerPixel has to be set first. Width 0 gives rows that
    // exist but are empty, and height 0 gives no rows.
    const size_t rowBytes = static_cast<size_t>(width) * host.BytesPerPixel();
    host.rows.assign(static_cast<size_t>(height), std::vector<uint8_t>(rowBytes));
    for (auto& row : host.rows) {
        for (auto& byte : row) {
            byte = NextByte(&seed);
            // The test for zero guards the modulo. With 5 colors the byte 198 becomes index 3;
            // with more than 256 colors the modulo changes nothing.
            if (bitsPerPixel == 8 && colors != 0) byte = static_cast<uint8_t>(byte % colors);
        }
    }
}

// Spells an 8-bit channel as four hex digits, the value in the upper two: 128 gives "8000". The
// value must not exceed 255, or the first index leaves the digit table.
std::string Hex4(unsigned value) {
    static const char digits[] = "0123456789abcdef";
    return std::string{digits[value >> 4], digits[value & 15], '0', '0'};
}

// The 256 gray lines of the byte-key form.
std::string GrayRamp() {
    // Entry 128, for example, becomes the key "a." with the color #800080008000. Each line ends in
    // a comma, because pixel strings follow the last color.
    std::string text;
    for (unsigned i = 0; i < 256; ++i)
        text += "\"" + KeyOf(i, 2) + " c #" + Hex4(i) + Hex4(i) + Hex4(i) + "\",\n";
    return text;
}

// Every test leaves the kernel and the runtime heap as it found them.
class WriterTest : public KernelStateTest {
  protected:
    // Reads the statistics afresh at each call, so it can be compared with the count the fixture
    // took before the test.
    static uint32_t OpenFiles() {
        KernelStats stats;
        KernelGetStats(&stats);
        return stats.openFiles;
    }
};

TEST_F(WriterTest, TwoByTwoDotFileIsWrittenByteForByte) {
    TestHost host;
    // Called without colors, so no palette is created here and the one installed below is the only
    // one to release.
    MakeBitmap(host, 8, 2, 2);
    host.bitmap.colorCount = 2;
    const uint8_t entries[8] = {0, 0, 0, 0, 255, 255, 255, 0};  // black, white
    host.bitmap.palette = KernelCreatePalette(entries, 2);
    // Index 0 has the key "." and index 1 the key "#", which turns these rows into ".#" and "#.".
    host.rows = {{0, 1}, {1, 0}};
    // The name is fixed inside a fresh folder because the expected array name "dot" comes from it.
    const std::string path = (NewTempFolder() / "dot.xpm").string();

    ASSERT_EQ(Save(host, path), FLT_SUCCESS);
    EXPECT_EQ(ReadWholeFile(path),
              "/* XPM */\n"
              "static char *dot[] = {\n"
              "/* width height num_colors chars_per_pixel */\n"
              "\"     2     2   2            1\",\n"
              "/* colors */\n"
              "\". c #000000000000\",\n"
              "\"# c #ff00ff00ff00\",\n"
              "/* pixels */\n"
              "\".#\",\n"
              "\"#.\"\n"
              "};\n");
    // One begin, one fetch per row and one end, with nothing fetched twice.
    EXPECT_EQ(host.calls, "bffe");
    EXPECT_EQ(host.fetchedRows, (std::vector<int32_t>{0, 1}));
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
}

TEST_F(WriterTest, SmallByteKeyFileIsWrittenByteForByte) {
    TestHost host;
    MakeBitmap(host, 32, 1, 2, 0, 1);
    // A two-character key stands for 64 * first + second, where "." is 0, "#" 1, "a" 2, "b" 3 and
    // "9" 63. So 64, 128, 191 and 3 become "#.", "a.", "a9" and ".b".
    host.rows = {{0, 1, 2, 255}, {64, 128, 191, 3}};
    const std::string path = (NewTempFolder() / "deep.xpm").string();

    ASSERT_EQ(Save(host, path), FLT_SUCCESS);
    EXPECT_EQ(ReadWholeFile(path),
              "/* XPM */\n"
              "static char *deep[] = {\n"
              "/* width height num_colors chars_per_pixel */\n"
              "\"     1     2   2147483648            2\",\n"
              "/* colors */\n" +
                  GrayRamp() +
                  "/* pixels */\n"
                  "\"#.a.a9.b\",\n"  // row 1 first: downward
                  "\"...#.ab9\"\n"
                  "};\n");
    // The nonzero rowOrder passed above makes the last row come first.
    EXPECT_EQ(host.fetchedRows, (std::vector<int32_t>{1, 0}));
    EXPECT_TRUE(host.faults.empty()) << host.faults.front();
}

TEST_F(WriterTest, ValuesLineFollowsDepthAndSizes) {
    struct Case {
        uint32_t bitsPerPixel;
        int32_t width, height;
        uint32_t colors;
        const char* line;
    };
    // In the expected lines width and height follow three spaces and are padded to three places,
    // so 16 takes six columns and 1234 takes seven, pushing the rest along. The color count is not
    // padded. Without a palette it is 2 to the power of depth minus 1, such as 32768 for 16 bits.
    const Case cases[] = {
        {8, 16, 8, 2, "\"    16     8   2            1\","},
        {8, 1234, 5, 64, "\"   1234     5   64            1\","},
        {8, 3, 1, 65, "\"     3     1   65            2\","},
        {8, 1, 1, 256, "\"     1     1   256            2\","},
        {16, 320, 200, 0, "\"   320   200   32768            2\","},
        {24, 320, 200, 0, "\"   320   200   8388608            2\","},
        {32, 2, 3, 0, "\"     2     3   2147483648            2\","},
        {32, 0, 0, 0, "\"     0     0   2147483648            2\","},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        TestHost host;
        MakeBitmap(host, c.bitsPerPixel, c.width, c.height, c.colors);
        const std::string path = TempPath("values.xpm");
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        const std::vector<std::string> lines = Lines(ReadWholeFile(path));
        ASSERT_GT(lines.size(), 4u);
        EXPECT_EQ(lines[3], c.line);
        EXPECT_EQ(lines[4], "/* colors */");
    }
}

TEST_F(WriterTest, ByteKeyColorSectionIsTheGrayRampUnderTwoCharacterKeys) {
    for (uint32_t bits : {16u, 24u, 32u}) {
        SCOPED_TRACE(bits);
        TestHost host;
        MakeBitmap(host, bits, 320, 200);
        const std::string path = TempPath("ramp.xpm");
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        const std::string text = ReadWholeFile(path);
        const std::vector<std::string> lines = Lines(text);
        // The highest line read is 5 + 256 = 261.
        ASSERT_GT(lines.size(), 262u);
        // The first and last entries are spelled out as literals, so the check does not rest on
        // GrayRamp and its helpers alone.
        EXPECT_EQ(lines[5], "\".. c #000000000000\",");
        EXPECT_EQ(lines[5 + 255], "\"b9 c #ff00ff00ff00\",");
        EXPECT_EQ(lines[5 + 256], "/* pixels */");
        // Including both section comments in the search rules out extra lines before or after the
        // ramp.
        EXPECT_NE(text.find("/* colors */\n" + GrayRamp() + "/* pixels */\n"), std::string::npos);
        EXPECT_EQ(host.fetchedRows.size(), 200u);
    }
}

TEST_F(WriterTest, PaletteColorLinesUseOneCharacterUpTo64ColorsAndTwoAbove) {
    struct Case {
        uint32_t colors;
        int charsPerPixel;
    };
    // The two sides of the limit, 64 and 65, and the smallest and largest palettes the writer
    // accepts.
    for (const Case c : {Case{1, 1}, Case{64, 1}, Case{65, 2}, Case{256, 2}}) {
        SCOPED_TRACE(c.colors);
        TestHost host;
        MakeBitmap(host, 8, 4, 2, c.colors);
        const std::string path = TempPath("palette.xpm");
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        const std::vector<std::string> lines = Lines(ReadWholeFile(path));
        ASSERT_GT(lines.size(), 5 + c.colors);
        for (uint32_t i = 0; i < c.colors; ++i) {
            // Repeats the formulas by which MakeBitmap filled the palette; a change there has to
            // be made here too.
            const unsigned red = (i * 7 + 3) & 0xFF, green = 255 - i, blue = i;
            ASSERT_EQ(lines[5 + i], "\"" + KeyOf(i, c.charsPerPixel) + " c #" + Hex4(red) +
                                        Hex4(green) + Hex4(blue) + "\",")
                << "color " << i;
        }
        EXPECT_EQ(lines[5 + c.colors], "/* pixels */");
        // Each row holds one key per pixel.
        EXPECT_EQ(lines[6 + c.colors].size(), 2 + 4u * c.charsPerPixel + 1);
    }
    // The first and last keys of each key length.
    EXPECT_EQ(KeyOf(63, 1), "9");
    // KeyOf builds the expected lines above, so it is itself held against literals. 64 is 1 * 64 +
    // 0, hence "#."; 255 is 3 * 64 + 63, hence "b9".
    EXPECT_EQ(KeyOf(64, 2), "#.");
    EXPECT_EQ(KeyOf(128, 2), "a.");
    EXPECT_EQ(KeyOf(255, 2), "b9");
}

TEST_F(WriterTest, ChannelsAreWrittenAsTwoDigitsFollowedByZeros) {
    TestHost host;
    MakeBitmap(host, 8, 1, 1);
    host.bitmap.colorCount = 3;
    // Index 2 (key "a"): red 255, green 128, blue 0.
    const uint8_t entries[12] = {0, 0, 0, 0, 1, 2, 3, 0, 0, 128, 255, 9};
    host.bitmap.palette = KernelCreatePalette(entries, 3);
    host.rows = {{2}};
    const std::string path = TempPath("channels.xpm");
    ASSERT_EQ(Save(host, path), FLT_SUCCESS);
    const std::vector<std::string> lines = Lines(ReadWholeFile(path));
    ASSERT_GT(lines.size(), 9u);
    EXPECT_EQ(lines[6], "\"# c #030002000100\",");
    EXPECT_EQ(lines[7], "\"a c #ff0080000000\",");
    EXPECT_EQ(lines[9], "\"a\"");
}

TEST_F(WriterTest, ArrayNameIsTheFileTitleUpToItsFirstFullStop) {
    struct Case {
        std::string relativePath;  // under a folder of its own; '/' and '\\' both separate
        std::string arrayName;
    };
    // 26 letters, 10 digits and 3 capitals: 39 characters, the longest title that is kept whole.
    const std::string name39 = "abcdefghijklmnopqrstuvwxyz0123456789ABC";
    const Case cases[] = {
        {"x/pics/sun.set.xpm", "sun"},
        {"x\\pics\\sun.set.xpm", "sun"},
        {"my pic.xpm", "my pic"},
        {"no-full-stop", "no-full-stop"},
        {"9 lives-v2", "9 lives-v2"},
        {name39, name39},
        {name39 + "D", name39},            // 40 characters: the first 39
        {name39 + "DEFGHIJ.xpm", name39},  // too long, full stop beyond 39
        {"short.name-that-runs-on-for-more-than-forty-characters.xpm", "short"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.relativePath);
        // A new folder for each case keeps the files apart, since two of the cases can name the
        // same file where both separators count.
        const fs::path folder = NewTempFolder();
        fs::create_directories(folder / "x" / "pics");
        // Joined as plain text so that the separators of the case reach the writer unchanged.
        // Where a backslash is an ordinary character the file simply has one in its name, yet the
        // array name is still cut after it.
        const std::string path = folder.string() + "/" + c.relativePath;
        TestHost host;
        MakeBitmap(host, 8, 1, 1, 2);
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        const std::vector<std::string> lines = Lines(ReadWholeFile(path));
        ASSERT_GT(lines.size(), 1u);
        // Spaces, hyphens and a leading digit are kept, so the name need not be a valid C
        // identifier. The cut to 39 characters comes before the search for the full stop: a stop
        // beyond that point has no effect.
        EXPECT_EQ(lines[1], "static char *" + c.arrayName + "[] = {");
    }
}

TEST_F(WriterTest, FileTitleIsTheLastComponentCutToFit) {
    struct Case {
        const char* path;
        const char* title;
    };
    const Case cases[] = {
        {"C:\\pics\\sun.set.xpm", "sun.set.xpm"},
        {"/tmp/pics/sun.set.xpm", "sun.set.xpm"},
        {"a\\b/c\\d/e.xpm", "e.xpm"},
        {"plain.xpm", "plain.xpm"},
        {"dir/0123456789012345678901234567890123456789.xpm",
         "012345678901234567890123456789012345678"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        char title[kFileTitleSize];
        // The buffer holds no zero byte beforehand, so the terminator the comparison depends on
        // has to come from the call. The last case has a title of 44 characters and must be cut to
        // 39.
        memset(title, 'z', sizeof title);
        // Called directly, because a save shows only the part of the title before the first full
        // stop.
        PlatformGetFileTitle(c.path, title);
#if defined(_WIN32)
        // The system may leave out the extension, depending on the user's
        // settings; what comes before it is always there.
        EXPECT_EQ(std::string(c.title).rfind(title, 0), 0u) << title;
#else
        EXPECT_STREQ(title, c.title);
#endif
    }
}

TEST_F(WriterTest, UnsupportedDepthOrColorCountTouchesNothing) {
    struct Case {
        uint32_t bitsPerPixel;
        uint32_t colors;
    };
    const Case cases[] = {{1, 2}, {4, 2}, {15, 2}, {0, 2}, {64, 2}, {8, 0}, {8, 257}, {8, 100000}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " bits, " << c.colors << " colors");
        TestHost host;
        // Built as a regular 8-bit bitmap and given its odd depth afterwards, so rows and sizes
        // are sound and the depth or the color count is the sole reason to refuse.
        MakeBitmap(host, 8, 2, 2, c.colors);
        host.bitmap.bitsPerPixel = c.bitsPerPixel;
        const std::string path = TempPath("refused.xpm");
        // Makes the count of opens below cover this save alone.
        KernelResetCounters();
        EXPECT_EQ(Save(host, path), FLT_ERR_BPP);
        // The refusal comes before the file is created, so an existing file would not be emptied
        // by it.
        EXPECT_FALSE(FileExists(path));
        EXPECT_EQ(host.calls, "");
        KernelStats stats;
        KernelGetStats(&stats);
        EXPECT_EQ(stats.opens, 0u);
    }
}

TEST_F(WriterTest, FileThatCannotBeCreatedGivesOpenError) {
    TestHost host;
    MakeBitmap(host, 24, 2, 2);
    const std::string path = (NewTempFolder() / "missing" / "out.xpm").string();
    EXPECT_EQ(Save(host, path), FLT_ERR_OPEN);
    // The file is opened before the host is asked for its rows, so there is no row access to end.
    EXPECT_EQ(host.calls, "");
    EXPECT_FALSE(FileExists(path));
}

TEST_F(WriterTest, FailedBeginRowAccessLeavesAnEmptyFileAndPassesItsResultOn) {
    // 2 and 0x7FFFFFFF are here because only 1 counts as success; another positive number is a
    // failure too.
    for (int32_t hostResult : {0, -5, 2, 0x7FFFFFFF}) {
        SCOPED_TRACE(hostResult);
        TestHost host;
        MakeBitmap(host, 8, 2, 2, 70);
        host.beginResult = hostResult;
        // The old content makes the order visible: the file is emptied on opening, before begin
        // runs, and nothing is written until begin has succeeded.
        const std::string path = WriteTempFile("old content to be emptied", "begin.xpm");
        // The host's number comes back unchanged, unlike that of a failing fetch, which becomes
        // FLT_ERR_FORMAT.
        EXPECT_EQ(Save(host, path), hostResult);
        EXPECT_TRUE(FileExists(path));
        EXPECT_EQ(ReadWholeFile(path), "");
        EXPECT_EQ(host.calls, "b");  // no fetch, no endRowAccess
    }
}

TEST_F(WriterTest, FailedFetchEndsTheSaveWithFormatErrorAfterTheRowsQuote) {
    struct Case {
        int32_t failingFetch;
        int32_t returned;
        uint32_t rowOrder;
        const char* pixelSection;  // what follows "/* pixels */\n"
        const char* calls;
    };
    // Rows: 0 = {0, 1}, 1 = {1, 1}, 2 = {1, 0}.
    const Case cases[] = {
        {0, 0, 0, "\"", "bfe"},
        {0, -1, 1, "\"", "bfe"},
        {1, 2, 0, "\".#\",\n\"", "bffe"},
        {2, 0, 1, "\"#.\",\n\"##\",\n\"", "bfffe"},
    };
    // In the last case rowOrder is 1, so rows 2 and 1 are written as "#." and "##" and fetch 2,
    // for row 0, fails. The separator and the opening quote are already in the file by then.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failingFetch);
        TestHost host;
        MakeBitmap(host, 8, 2, 3, 2, c.rowOrder);
        host.rows = {{0, 1}, {1, 1}, {1, 0}};
        host.failingFetch = c.failingFetch;
        host.fetchFailure = c.returned;
        const std::string path = TempPath("fetch.xpm");
        EXPECT_EQ(Save(host, path), FLT_ERR_FORMAT);
        const std::string text = ReadWholeFile(path);
        const size_t pixels = text.find("/* pixels */\n");
        ASSERT_NE(pixels, std::string::npos);
        // 13 is the length of the pixel comment with its newline.
        EXPECT_EQ(text.substr(pixels + 13), c.pixelSection);
        // A failed save leaves the array unclosed.
        EXPECT_EQ(text.find("};"), std::string::npos);
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_TRUE(host.faults.empty()) << host.faults.front();
    }
}

TEST_F(WriterTest, RowsAreFetchedInRowOrderDirection) {
    struct Case {
        uint32_t rowOrder;
        std::vector<int32_t> fetched;
        const char* pixelSection;
    };
    const Case cases[] = {
        {0, {0, 1, 2}, "\".\",\n\"#\",\n\"a\"\n};\n"},
        {1, {2, 1, 0}, "\"a\",\n\"#\",\n\".\"\n};\n"},
        {7, {2, 1, 0}, "\"a\",\n\"#\",\n\".\"\n};\n"},
    };
    // The rowOrder values 1 and 7 must give the same result: what counts is whether it is zero,
    // not a particular bit or value.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.rowOrder);
        TestHost host;
        MakeBitmap(host, 8, 1, 3, 3, c.rowOrder);
        host.rows = {{0}, {1}, {2}};
        const std::string path = TempPath("order.xpm");
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        EXPECT_EQ(host.fetchedRows, c.fetched);
        const std::string text = ReadWholeFile(path);
        // The comma goes after every row but the last one written, whichever row index that is.
        EXPECT_EQ(text.substr(text.find("/* pixels */\n") + 13), c.pixelSection);
        EXPECT_EQ(host.calls, "bfffe");
    }
}

TEST_F(WriterTest, PixelsBecomeTheirKeys) {
    struct Case {
        uint32_t bitsPerPixel;
        uint32_t colors;
        std::vector<uint8_t> row;  // one pixel
        const char* keys;
    };
    // Byte-key pixels turn each stored byte into a two-character key in memory order: {1, 128}
    // becomes ".#" and "a.". In the palette case 200 with 65 colors, index 5 is "d", preceded by
    // "." because the first digit is 0.
    const Case cases[] = {
        {8, 10, {12}, "a"},  // the byte taken modulo the number of keys
        {8, 2, {255}, "#"},
        {8, 64, {63}, "9"},
        {8, 65, {64}, "#."},
        {8, 65, {200}, ".d"},  // 200 % 65 = 5
        {8, 256, {255}, "b9"},
        {16, 0, {1, 128}, ".#a."},
        {24, 0, {0, 64, 255}, "..#.b9"},
        {32, 0, {0, 1, 2, 255}, "...#.ab9"},  // the fourth byte too
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        TestHost host;
        MakeBitmap(host, c.bitsPerPixel, 1, 1, c.colors);
        // Replaces the row from MakeBitmap, whose palette indexes are all below the color count,
        // with bytes that may lie above it.
        host.rows = {c.row};
        const std::string path = TempPath("keys.xpm");
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        const std::string text = ReadWholeFile(path);
        EXPECT_EQ(text.substr(text.find("/* pixels */\n") + 13),
                  std::string("\"") + c.keys + "\"\n};\n");
    }
}

TEST_F(WriterTest, EmptyRowsAndNoRows) {
    struct Case {
        uint32_t bitsPerPixel;
        int32_t width, height;
        const char* pixelSection;
        const char* calls;
    };
    // Rows without pixels are still fetched one by one and written as empty strings. With no rows
    // at all, begin and end are still called as a pair.
    const Case cases[] = {
        {8, 0, 3, "\"\",\n\"\",\n\"\"\n};\n", "bfffe"},
        {24, 0, 2, "\"\",\n\"\"\n};\n", "bffe"},
        // No row: the array closes without a quote that would open a string.
        {8, 5, 0, "};\n", "be"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        TestHost host;
        MakeBitmap(host, c.bitsPerPixel, c.width, c.height, 2);
        const std::string path = TempPath("empty.xpm");
        ASSERT_EQ(Save(host, path), FLT_SUCCESS);
        const std::string text = ReadWholeFile(path);
        EXPECT_EQ(text.substr(text.find("/* pixels */\n") + 13), c.pixelSection);
        EXPECT_EQ(host.calls, c.calls);
    }
}

// A C++ exception (on Windows also a structured exception) from a row
// access operation ends the save as a failed row does: FLT_ERR_FORMAT, row access ended when it had
// begun (and not called again when it threw itself), the key table freed and the file closed (the
// fixture checks the last two). The module stays usable.
TEST_F(WriterTest, AnExceptionFromTheHostEndsTheSaveWithEverythingGivenBack) {
    struct Case {
        char throwIn;
        const char* calls;
    };
    // A begin that throws has opened nothing, so no end follows. A throwing end comes after all
    // rows are written, and the save still fails.
    const Case cases[] = {
        {'b', "b"},
        {'f', "bfe"},
        {'e', "bffe"},
#if defined(_WIN32)
        {'s', "bfe"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.calls);
        TestHost host;
        MakeBitmap(host, 8, 3, 2, 100);  // two characters a key: a key table
        host.throwIn = c.throwIn;
        const std::string path = TempPath("thrown.xpm");
        EXPECT_EQ(Save(host, path), FLT_ERR_FORMAT);
        EXPECT_EQ(host.calls, c.calls);
        // A second host without faults saves to the same path, which would go wrong if the failed
        // save had left state behind in the module.
        TestHost again;
        MakeBitmap(again, 8, 3, 2, 2);
        EXPECT_EQ(Save(again, path), FLT_SUCCESS);
    }
}

// Small saves of each kind, for the write-failure tests.
struct SmallSave {
    const char* name;
    uint32_t bitsPerPixel;
    int32_t width, height;
    uint32_t colors;
};
const SmallSave kSmallSaves[] = {
    {"one character", 8, 3, 2, 5},
    {"two characters", 8, 3, 2, 65},
    {"byte keys", 24, 2, 3, 0},
};

TEST_F(WriterTest, EveryPieceIsOneWrite) {
    for (const SmallSave& c : kSmallSaves) {
        SCOPED_TRACE(c.name);
        TestHost host;
        MakeBitmap(host, c.bitsPerPixel, c.width, c.height, c.colors);
        // Placed after MakeBitmap, which creates a palette through the kernel, so that the counts
        // belong to the save.
        KernelResetCounters();
        ASSERT_EQ(Save(host, TempPath("pieces.xpm")), FLT_SUCCESS);
        KernelStats stats;
        KernelGetStats(&stats);
        // One color line per key: the palette size at 8 bits, the fixed 256 otherwise.
        const uint32_t keys = c.bitsPerPixel == 8 ? c.colors : 256;
        // Header 4, "/* colors */", color lines, "/* pixels */", per row a
        // quote and one write per pixel, separators, the closing text.
        const uint32_t expected = 4 + 1 + keys + 1 + c.height * (1 + c.width) + (c.height - 1) + 1;
        // For "one character" the sum is 4 + 1 + 5 + 1 + 2 * 4 + 1 + 1 = 21; for "byte keys" it is
        // 4 + 1 + 256 + 1 + 3 * 3 + 2 + 1 = 274. A 24-bit pixel is a single write although it has
        // three keys. The formula needs at least one row.
        EXPECT_EQ(stats.writes, expected);
        EXPECT_EQ(stats.opens, 1u);
        EXPECT_EQ(stats.closes, 1u);
    }
}

TEST_F(WriterTest, AnyFailingWriteFailsTheSaveAndStillEndsRowAccess) {
    for (const SmallSave& c : kSmallSaves) {
        SCOPED_TRACE(c.name);
        // Measured with an undisturbed save of the same shape, so the loop below follows the
        // writer if its number of writes changes.
        uint32_t writes = 0;
        {
            TestHost host;
            MakeBitmap(host, c.bitsPerPixel, c.width, c.height, c.colors);
            KernelResetCounters();
            ASSERT_EQ(Save(host, TempPath("count.xpm")), FLT_SUCCESS);
            KernelStats stats;
            KernelGetStats(&stats);
            writes = stats.writes;
        }
        // Write numbers start at 1. The extra round at writes + 1 sets a failure that is not
        // reached and must succeed, which proves that the rounds before it covered every write.
        for (uint32_t failAt = 1; failAt <= writes + 1; ++failAt) {
            SCOPED_TRACE(failAt);
            TestHost host;
            MakeBitmap(host, c.bitsPerPixel, c.width, c.height, c.colors);
            KernelFaults faults = {};
            faults.writeFailAt = static_cast<int32_t>(failAt);
            KernelSetFaults(&faults);
            KernelResetCounters();
            const int32_t result = Save(host, TempPath("fail.xpm"));
            // Switched off before the checks, so the fault cannot reach anything outside this
            // save.
            KernelSetFaults(nullptr);
            KernelStats stats;
            KernelGetStats(&stats);
            if (failAt > writes) {
                EXPECT_EQ(result, FLT_SUCCESS);
                continue;
            }
            EXPECT_EQ(result, FLT_ERR_WRITE);
            // The failing write is counted itself, so equality means it was the last one
            // attempted.
            EXPECT_EQ(stats.writes, failAt) << "writing went on after a failed write";
            EXPECT_EQ(stats.closes, 1u);
            EXPECT_EQ(OpenFiles(), before_.openFiles);
            // Matters for the two kinds with two-character keys, whose key table must be freed on
            // this path too.
            EXPECT_EQ(g_runtimeHeap.liveBlocks, heapBlocksBefore_);
            ASSERT_FALSE(host.calls.empty());
            // Holds even when the very first write fails, because begin precedes all output. That
            // is also why each of these saves owes the host an end.
            EXPECT_EQ(host.calls.front(), 'b');
            EXPECT_EQ(host.calls.back(), 'e');
            EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), 'e'), 1);
            EXPECT_TRUE(host.faults.empty()) << host.faults.front();
        }
    }
}

#if !defined(_WIN32)
TEST_F(WriterTest, FullDiskFailsTheSave) {
    // A small file reaches the device only when the kernel flushes at the
    // close; a large one fails at a write on the way.
    struct Case {
        int32_t width, height;
        bool failsAtWrite;
    };
    // At 4 by 4 every row is fetched and the error appears at the close, so the result of closing
    // must reach the caller. At 200 by 200 it appears early enough to leave rows unfetched.
    for (const Case c : {Case{4, 4, false}, Case{200, 200, true}}) {
        SCOPED_TRACE(c.width);
        TestHost host;
        MakeBitmap(host, 24, c.width, c.height);
        KernelResetCounters();
        // Linux refuses writes to this device with a "no space left" error, so the failure comes
        // from the system and not from KernelSetFaults.
        EXPECT_EQ(Save(host, "/dev/full"), FLT_ERR_WRITE);
        KernelStats stats;
        KernelGetStats(&stats);
        EXPECT_EQ(stats.closes, 1u);
        EXPECT_EQ(std::count(host.calls.begin(), host.calls.end(), 'e'), 1);
        EXPECT_EQ(host.calls.back(), 'e');
        if (c.failsAtWrite) {
            EXPECT_LT(host.fetchedRows.size(), static_cast<size_t>(c.height));
        } else {
            EXPECT_EQ(host.fetchedRows.size(), static_cast<size_t>(c.height));
        }
    }
}
#endif

TEST_F(WriterTest, KeyTableOutOfMemory) {
    struct Case {
        uint32_t bitsPerPixel;
        uint32_t colors;
        int32_t result;
    };
    // Only two-character keys need the table.
    for (const Case c :
         {Case{8, 65, FLT_ERR_NOMEM}, Case{16, 0, FLT_ERR_NOMEM}, Case{8, 64, FLT_SUCCESS}}) {
        SCOPED_TRACE(testing::Message() << c.bitsPerPixel << " bits, " << c.colors << " colors");
        TestHost host;
        MakeBitmap(host, c.bitsPerPixel, 3, 2, c.colors);
        const std::string path = TempPath("nomem.xpm");
        // Set after MakeBitmap, so that the set-up is not what fails.
        g_runtimeHeap.failCountdown = 1;
        EXPECT_EQ(Save(host, path), c.result);
        // Cleared by hand because the 64-color save asks for no table and can leave the countdown
        // armed for later code.
        g_runtimeHeap.failCountdown = 0;
        const std::string text = ReadWholeFile(path);
        if (c.result == FLT_ERR_NOMEM) {
            // The table is allocated after begin has succeeded and before any row is fetched, so
            // end must follow and no fetch may appear.
            EXPECT_EQ(host.calls, "be");
            // Without this a shorter file would make the subtraction below wrap around. The
            // expected ending shows that the header is already written when the table is
            // requested.
            ASSERT_GE(text.size(), 13u);
            EXPECT_EQ(text.substr(text.size() - 13), "/* colors */\n");
        } else {
            EXPECT_EQ(host.calls, "bffe");
        }
    }
}

// Round trips: what was saved loads back through the module's own reader.
struct LoadedImage {
    std::vector<std::vector<uint8_t>> rows;  // in file order
    // Must be set before the load, as CollectRow takes the length of each row from here.
    size_t rowBytes = 0;
};
// Set around a single fltLoad call, in the same way as g_host for saves.
LoadedImage* g_loaded = nullptr;

int32_t FLT_STDCALL CollectRow(uint32_t, BitmapRecord*, uint8_t* row, uint32_t, int32_t, int32_t,
                               uint32_t) {
    // Copies the bytes at once, so the collected image does not depend on how long the loader
    // keeps its row buffer.
    g_loaded->rows.emplace_back(row, row + g_loaded->rowBytes);
    return 1;
}

// One image shape. A color count of 0 stands for the depths without a palette, and rowOrder has
// the meaning it has in BitmapRecord.
struct RoundTrip {
    uint32_t bitsPerPixel;
    uint32_t colors;
    int32_t width, height;
    uint32_t rowOrder;
};

// Deriving from WriterTest gives each round trip the fixture's checks for leftovers, which here
// cover the loader as well as the writer.
class WriterRoundTrip : public WriterTest, public ::testing::WithParamInterface<RoundTrip> {};

TEST_P(WriterRoundTrip, LoadsBackTheSameImage) {
    const RoundTrip& p = GetParam();
    TestHost host;
    // The seed varies with the color count, so palettes of different sizes do not share one byte
    // pattern.
    MakeBitmap(host, p.bitsPerPixel, p.width, p.height, p.colors, p.rowOrder, 7 + p.colors);
    if (p.colors == 256 && !host.rows.empty()) {
        // Every index once at least.
        uint32_t i = 0;
        // A 16 by 16 image has exactly 256 pixels, so the counter runs through 0 to 255 once and
        // every key of the palette is used.
        for (auto& row : host.rows)
            for (auto& byte : row) byte = static_cast<uint8_t>(i++);
    }
    const std::string path = TempPath("roundtrip.xpm");
    ASSERT_EQ(Save(host, path), FLT_SUCCESS);

    // What fltInfo reports of the file.
    FltFileHandle file = KernelFileOpen(path.c_str(), 0, 0x100);
    ASSERT_GT(file, 0);
    FileInfoRecord info = {};
    InfoRequest infoRequest = {0, file, &info};
    EXPECT_EQ(fltInfo(&infoRequest), FLT_SUCCESS);
    KernelFileClose(file);
    EXPECT_EQ(info.width, p.width);
    EXPECT_EQ(info.height, p.height);
    // The file does not state the depth. It has to be recovered from the number of colors, for
    // instance 24 from 8388608.
    EXPECT_EQ(info.bitsPerPixel, p.bitsPerPixel);

    // Filled from what fltInfo reported and not from the parameters, so the two exports are tried
    // in sequence, each relying on the one before.
    BitmapRecord target = {};
    target.width = info.width;
    target.height = info.height;
    target.bitsPerPixel = info.bitsPerPixel;
    LoadedImage loaded;
    loaded.rowBytes = static_cast<size_t>(p.width) * host.BytesPerPixel();
    g_loaded = &loaded;
    LoadRequest load = {};
    load.fileName = path.c_str();
    load.bitmap = &target;
    load.storeRow = CollectRow;
    const int32_t result = fltLoad(&load);
    // Cleared before the assertion, which leaves the function on failure and would otherwise keep
    // a pointer to a dead local.
    g_loaded = nullptr;
    ASSERT_EQ(result, FLT_SUCCESS);

    // Rows come back in the order they were written.
    ASSERT_EQ(loaded.rows.size(), host.rows.size());
    for (size_t k = 0; k < loaded.rows.size(); ++k) {
        // The loader delivers rows in file order, so after a downward save of 5 rows the first one
        // loaded is row 4.
        const size_t source = p.rowOrder == 0 ? k : host.rows.size() - 1 - k;
        EXPECT_EQ(loaded.rows[k], host.rows[source]) << "row " << k;
    }

    if (p.bitsPerPixel == 8) {
        ASSERT_NE(target.palette, 0u);
        std::vector<uint8_t> saved(4 * p.colors), back(4 * p.colors);
        // Comparing the palettes as the kernel returns them checks the whole path from channel to
        // hex text and back. The fourth byte is left out below, since the file does not carry it.
        EXPECT_EQ(KernelPaletteGetEntries(host.bitmap.palette, 0, p.colors, saved.data()),
                  p.colors);
        EXPECT_EQ(KernelPaletteGetEntries(target.palette, 0, p.colors, back.data()), p.colors);
        for (uint32_t i = 0; i < p.colors; ++i) {
            for (uint32_t channel = 0; channel < 3; ++channel)
                EXPECT_EQ(back[4 * i + channel], saved[4 * i + channel])
                    << "color " << i << " channel " << channel;
        }
        // The palette that the load created is released here, as no TestHost owns this bitmap.
        KernelPaletteRelease(target.palette);
    } else {
        EXPECT_EQ(target.palette, 0u);
    }
}

// Covers both row orders, both key lengths with their limits at 64 and 65, full palettes, single
// rows and rows of width 0. Two cases may not be identical, because their names would clash.
INSTANTIATE_TEST_SUITE_P(Images, WriterRoundTrip,
                         ::testing::Values(RoundTrip{8, 1, 5, 3, 0}, RoundTrip{8, 2, 7, 4, 1},
                                           RoundTrip{8, 64, 9, 5, 0}, RoundTrip{8, 65, 9, 5, 1},
                                           RoundTrip{8, 65, 11, 6, 0}, RoundTrip{8, 256, 16, 16, 0},
                                           RoundTrip{8, 256, 16, 16, 1}, RoundTrip{8, 2, 0, 3, 0},
                                           RoundTrip{8, 65, 10, 1, 1}, RoundTrip{16, 0, 5, 3, 0},
                                           RoundTrip{16, 0, 5, 3, 1}, RoundTrip{24, 0, 4, 4, 0},
                                           RoundTrip{24, 0, 4, 4, 1}, RoundTrip{24, 0, 0, 2, 1},
                                           RoundTrip{24, 0, 7, 1, 0}, RoundTrip{32, 0, 3, 5, 0},
                                           RoundTrip{32, 0, 3, 5, 1}, RoundTrip{32, 0, 0, 1, 0},
                                           RoundTrip{32, 0, 6, 1, 1}),
                         [](const ::testing::TestParamInfo<RoundTrip>& info) {
                             // googletest accepts letters, digits and underscores in these names
                             // and requires them to be unique. All five fields are therefore
                             // spelled out, as in bpp8_colors65_9x5_order1.
                             const RoundTrip& p = info.param;
                             return "bpp" + std::to_string(p.bitsPerPixel) + "_colors" +
                                    std::to_string(p.colors) + "_" + std::to_string(p.width) + "x" +
                                    std::to_string(p.height) + "_order" +
                                    std::to_string(p.rowOrder);
                         });

}  // namespace
