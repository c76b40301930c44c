// The load driver's fast path against its per-character path: every file is
// loaded both ways, through each form of the fast path's table at every size
// (g_loadFastPath 2 and 3) and the per-character path (0), with the usual
// read buffer and with smaller ones, and must give the same result, the same rows (index,
// flags, bytes) and the same palette. Inputs: the benchmark's generators at
// small sizes, hand-made files with the awkward cases (duplicate keys, keys
// with high bytes, zero bytes, quotes; quotes, 0xFF and comments in and
// between rows; rows too long and too short; rows across refills), many
// mutations of them, and the bundled sample and regression files.
#include <gtest/gtest.h>
#include <string.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "filter/buffered_file.h"
#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "reader/header_check.h"
#include "reader/load_fast_path.h"
#include "reader/scanner.h"
#include "test_files.h"
#include "tests/support/bench_inputs.h"
#include "tests/support/hosts.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int32_t result = 0;
    std::vector<LoadedRow> rows;
    uint32_t paletteHandle = 0;
    std::vector<uint8_t> palette;  // entries of the palette object, if one was made
    uint64_t heapAllocations = 0;
};

// Row length of a file as the driver computes it: the first string, read
// through the module's own scanner, parsed as the values line.
size_t RowBytesOf(const std::string& path) {
    FltFileHandle file = BufferedFileOpen(path.c_str(), 0, 0x100);
    if (file == 0) return 0;
    ScannerReset();
    char text[kValuesTextMax + 1];
    ScanValuesText(file, text);
    BufferedFileClose(file);
    int32_t width = 0, height = 0, charsPerPixel = 0;
    uint32_t colors = 0;
    ParseValuesLine(text, &width, &height, &colors, &charsPerPixel);
    if (width <= 0 || colors == 0) return 0;
    return static_cast<size_t>(width) * (BitsPerPixelForColors(colors) / 8);
}

// A read buffer of the given size: the larger sizes are refused, so the
// driver's halving settles on it (0: the usual 32767 bytes).
KernelFaults BufferOf(uint32_t size) {
    KernelFaults faults = {};
    if (size == 0) return faults;
    if (size >= 2047) {
        uint32_t want = 32767;
        for (int i = 0; i < 4 && want > size; ++i, want /= 2) faults.allocFailSizes[i] = want;
    } else {
        faults.allocFailMin = size + 1;  // every allocation above it fails too
    }
    return faults;
}

// g_loadFastPath: the per-character path, and the fast path with its direct
// and its paged table whatever the image's size.
constexpr int32_t kPlain = 0;
constexpr int32_t kFastForms[] = {2, 3};

Outcome LoadWith(const std::string& path, size_t rowBytes, int32_t mode, uint32_t bufferSize) {
    LoadHost host;
    host.rowBytes = rowBytes;
    g_loadFastPath = mode;
    const KernelFaults faults = BufferOf(bufferSize);
    const uint64_t allocationsBefore = g_runtimeHeap.allocations;
    KernelSetFaults(&faults);
    HostLoad(&host, path.c_str());
    KernelSetFaults(nullptr);
    g_loadFastPath = 1;
    Outcome out;
    out.result = host.result;
    out.heapAllocations = g_runtimeHeap.allocations - allocationsBefore;
    // 0 when the load never reached the palette, as for a bitmap without one.
    out.paletteHandle = host.bitmap.palette == kUntouchedPalette ? 0 : host.bitmap.palette;
    out.rows = std::move(host.rows);
    ReleaseLoadedPalette(&host, &out.palette);
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_EQ(stats.openFiles, 0u);
    EXPECT_EQ(stats.liveBlocks, 0u);
    EXPECT_EQ(g_runtimeHeap.liveBlocks, 0u);
    return out;
}

struct Tally {
    int loads = 0;
    int succeeded = 0;
    int fastTaken = 0;  // loads in which the fast path made its table
};

// Loads the file both ways with each buffer size and compares everything.
void ExpectSameBothWays(const std::string& path, const std::string& what, Tally* tally,
                        std::vector<uint32_t> bufferSizes = {0, 2047, 127}) {
    const size_t rowBytes = RowBytesOf(path);
    for (uint32_t size : bufferSizes) {
        SCOPED_TRACE(what + ", read buffer " + (size == 0 ? "32767" : std::to_string(size)));
        const Outcome plain = LoadWith(path, rowBytes, kPlain, size);
        for (const int32_t mode : kFastForms) {
            SCOPED_TRACE(mode == 2 ? "direct table" : "paged table");
            const Outcome fast = LoadWith(path, rowBytes, mode, size);
            EXPECT_EQ(fast.result, plain.result);
            EXPECT_EQ(fast.rows.size(), plain.rows.size());
            EXPECT_TRUE(fast.rows == plain.rows) << "rows differ";
            EXPECT_EQ(fast.paletteHandle != 0, plain.paletteHandle != 0);
            EXPECT_EQ(fast.palette, plain.palette);
            // The fast path's only allocation is its table.
            const uint64_t extra = fast.heapAllocations - plain.heapAllocations;
            EXPECT_LE(extra, 1u);
            ++tally->loads;
            if (plain.result == FLT_SUCCESS) ++tally->succeeded;
            if (extra == 1) ++tally->fastTaken;
        }
    }
}

std::string Bytes(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s += static_cast<char>(b);
    return s;
}

const BenchImage kSmallImages[] = {
    {"p-16c-1", 37, 23, 16, 1, BenchLayout::kPalette},
    {"p-64c-1", 64, 9, 64, 1, BenchLayout::kPalette},
    {"p-256c-2", 41, 17, 256, 2, BenchLayout::kPalette},
    {"p-3c-2", 5, 4, 3, 2, BenchLayout::kPalette},
    {"n-200c-2", 33, 12, 200, 2, BenchLayout::kNamedColors},
    {"b-24", 29, 11, 0, 2, BenchLayout::kByteKey24},
};

TEST(FastPath, BenchmarkInputsAtSmallSizes) {
    Tally tally;
    for (const BenchImage& image : kSmallImages) {
        const std::string path =
            WriteTempFile(BenchXpmText(image), std::string(image.name) + ".xpm");
        ExpectSameBothWays(path, image.name, &tally);
        // The generated image itself comes back, through the fast path.
        for (uint32_t bufferSize : {0u, 2047u})
            for (const int32_t mode : kFastForms) {
                const Outcome got = LoadWith(path, RowBytesOf(path), mode, bufferSize);
                ASSERT_EQ(got.result, FLT_SUCCESS) << image.name;
                EXPECT_EQ(got.heapAllocations,
                          LoadWith(path, 0, kPlain, bufferSize).heapAllocations + 1)
                    << image.name << ": the fast path was not taken";
                ASSERT_EQ(got.rows.size(), static_cast<size_t>(image.height));
                std::vector<uint8_t> expect(static_cast<size_t>(image.width) *
                                            BenchBytesPerPixel(image));
                for (int32_t y = 0; y < image.height; ++y) {
                    BenchRow(image, y, expect.data());
                    EXPECT_EQ(got.rows[static_cast<size_t>(y)].bytes, expect)
                        << image.name << " row " << y;
                }
            }
    }
}

struct HandCase {
    const char* name;
    std::string text;
    int32_t result;  // what both paths give
};

std::vector<HandCase> HandCases() {
    std::vector<HandCase> cases;
    cases.push_back({"duplicate 1-character key: the later definition wins",
                     Xpm("4 2 3 1", {"a c #f00", "b c #0f0", "a c #00f", "abab", "baba"}),
                     FLT_SUCCESS});
    cases.push_back({"duplicate 2-character keys sharing a bucket",
                     Xpm("3 1 4 2", {"ab c #f00", "ba c #0f0", "ab c #00f", "ba c #fff", "abbaab"}),
                     FLT_SUCCESS});
    cases.push_back({"a key defined by two pairs, then again",
                     Xpm("2 1 2 1", {"a m #000 c #fff", "a c #f00", "aa"}), FLT_SUCCESS});
    cases.push_back(
        {"keys with high bytes",
         Xpm("3 1 3 2", {Bytes({0x80, 0xFE}) + " c #f00", Bytes({0xC3, 0xA9}) + " c #0f0",
                         "\x7f\x01 c #00f", Bytes({0xC3, 0xA9, 0x80, 0xFE}) + "\x7f\x01"}),
         FLT_SUCCESS});
    cases.push_back({"1-character keys with high bytes",
                     Xpm("3 1 2 1", {Bytes({0xE9}) + " c #f00", Bytes({0x81}) + " c #0f0",
                                     Bytes({0xE9, 0x81, 0xE9})}),
                     FLT_SUCCESS});
    cases.push_back(
        {"a zero byte ends a 2-character key early: \"a\\0\" is the key \"a\"",
         Xpm("3 1 2 2", {std::string("a\0 c #f00", 9), "ab c #0f0", std::string("a\0aba\0", 6)}),
         FLT_SUCCESS});
    cases.push_back(
        {"a key that starts with a zero byte is the empty key, whatever follows",
         Xpm("2 1 2 2", {std::string("\0x c #f00", 9), "ab c #0f0", std::string("\0yab", 4)}),
         FLT_SUCCESS});
    cases.push_back({"two keys that are both the empty key: the newer wins for either",
                     Xpm("3 1 3 2", {std::string("\0x c #f00", 9), std::string("\0y c #0f0", 9),
                                     "ab c #00f", std::string("\0xab\0y", 6)}),
                     FLT_SUCCESS});
    cases.push_back(
        {"a 1-character zero key",
         Xpm("3 1 2 1", {std::string("\0 c #f00", 8), "b c #0f0", std::string("\0b\0", 3)}),
         FLT_SUCCESS});
    cases.push_back({"a zero-byte pixel key with no empty key defined",
                     Xpm("2 1 2 2", {"aa c #f00", "ab c #0f0", std::string("aa\0a", 4)}),
                     FLT_ERR_READ});
    cases.push_back({"an 's'-only definition is not a key",
                     Xpm("2 1 2 1", {"a s background", "b c #fff", "ba"}), FLT_ERR_READ});
    cases.push_back({"'s' pair then a counted pair",
                     Xpm("2 1 2 1", {"a s background c red", "b c #fff", "ba"}), FLT_SUCCESS});
    cases.push_back({"a quote inside a row flips the quote state",
                     Xpm("4 2 2 1", {"a c #f00", "b c #0f0", "ab\"ab", "abab"}), FLT_ERR_READ});
    cases.push_back({"a quote as a defined key",
                     "/* XPM */\n\"3 1 2 1\",\n\"\" c #f00\",\n\"a c #0f0\",\n\"a\"a\",\n",
                     FLT_SUCCESS});
    cases.push_back({"keys holding a quote, with the quote state read back later",
                     "/* XPM */\n\"2 2 3 2\",\n\"\"a c #f00\",\n\"b\" c #0f0\",\n\"aa c #00f\",\n"
                     "\"\"aaa\",\n\"/*aa*/aaaa\"\n};\n",
                     FLT_SUCCESS});
    cases.push_back({"a 0xFF byte inside a row ends the input there",
                     Xpm("4 2 2 1", {"a c #f00", "b c #0f0", "ab" + Bytes({0xFF}) + "b", "abab"}),
                     FLT_ERR_READ});
    cases.push_back({"0xFF inside a 2-character key",
                     Xpm("2 1 1 2", {"aa c #f00", "a" + Bytes({0xFF}) + "aa"}), FLT_ERR_READ});
    cases.push_back({"a comment inside a row is data",
                     Xpm("6 1 4 1", {"a c #f00", "/ c #0f0", "* c #00f", "b c #fff", "a/*b*/"}),
                     FLT_SUCCESS});
    cases.push_back({"comments between rows",
                     "/* XPM */\n\"2 3 2 1\",/* c */\"a c #f00\",\n\"b c #0f0\", /* pixels */\n"
                     "\"ab\",/* one */\n\"ba\" , /* two */ \"aa\"/* end */\n};\n",
                     FLT_SUCCESS});
    cases.push_back({"a comment right before a row's quote leaves the quote state alone",
                     "/* XPM */\n\"2 3 3 1\",\n\"a c #f00\",\n\"b c #0f0\",\n\"/ c #00f\",\n"
                     "\"ab\",/**/\"b/a\",\n\"ab\"\n};\n",
                     FLT_SUCCESS});
    cases.push_back({"a comment before a row's quote, the row free of slashes",
                     "/* XPM */\n\"2 3 2 1\",\n\"a c #f00\",\n\"b c #0f0\",\n"
                     "\"ab\",/* x */\"ba\",\n\"ab\"\n};\n",
                     FLT_SUCCESS});
    cases.push_back({"a lone slash before a row's quote: the quote comes from the pushback slot",
                     "/* XPM */\n\"2 2 2 1\",\n\"a c #f00\",\n\"b c #0f0\",\n\"ab\",/\"ba\"\n};\n",
                     FLT_SUCCESS});
    cases.push_back({"rows longer than the width",
                     Xpm("2 2 2 2", {"aa c #f00", "bb c #0f0", "aabbaabb", "bbaaXYZ"}),
                     FLT_SUCCESS});
    cases.push_back({"a row shorter than the width runs into its closing quote",
                     Xpm("4 2 3 1", {"a c #f00", "b c #0f0", ", c #00f", "ab", "abab"}),
                     FLT_ERR_READ});
    cases.push_back({"a short row of 2-character keys",
                     Xpm("3 2 3 2", {"aa c #f00", "bb c #0f0", "\",c #00f", "aabb", "aabbaa"}),
                     FLT_ERR_READ});
    cases.push_back({"an undefined key in the middle of a row",
                     Xpm("4 2 2 2", {"aa c #f00", "bb c #0f0", "aabbaabb", "aabbccbb"}),
                     FLT_ERR_READ});
    cases.push_back({"the input ends inside a row",
                     "/* XPM */\n\"4 2 2 1\",\n\"a c #f00\",\n\"b c #0f0\",\n\"abab\",\n\"ab",
                     FLT_ERR_READ});
    cases.push_back({"3-character keys take the plain path both ways",
                     Xpm("2 1 2 3", {"abc c #f00", "def c #0f0", "defabc"}), FLT_SUCCESS});
    {
        // Byte-key form with quotes and comments around the rows.
        std::vector<std::string> strings;
        auto key = [](uint32_t i) { return KeyOf(i); };
        for (int i = 0; i < 256; ++i) strings.push_back(key(i) + " c #000000000000");
        strings.push_back(key(1) + key(128) + key(255) + key(0) + key(7) + key(9));
        strings.push_back(key(18) + key(52) + key(3) + key(200) + key(201) + key(202));
        cases.push_back({"byte-key form, 24 bits", Xpm("2 2 8388608 2", strings), FLT_SUCCESS});
        strings.back() = key(18) + key(52) + "\"" + key(3) + key(200) + key(201) + key(202);
        cases.push_back(
            {"byte-key form, a quote in a pixel", Xpm("2 2 8388608 2", strings), FLT_ERR_READ});
    }
    {
        // Rows longer than the read buffer: each crosses at least one refill,
        // at an even and at an odd offset.
        std::vector<std::string> strings = {"ab c #f00", "cd c #0f0", "ef c #00f"};
        for (int y = 0; y < 3; ++y) {
            std::string row;
            for (int x = 0; x < 20001; ++x)
                row += (x * 7 + y) % 3 == 0 ? "ab" : (x % 5 ? "cd" : "ef");
            strings.push_back(row);
        }
        cases.push_back({"rows across refills", Xpm("20001 3 3 2", strings), FLT_SUCCESS});
        strings[4][30000] = '"';
        cases.push_back(
            {"a quote in a row across refills", Xpm("20001 3 3 2", strings), FLT_ERR_READ});
    }
    // The paged table holds only the second bytes from the lowest to the
    // highest of the defined keys: a pixel key just outside that range, or
    // at its very ends, must read as the per-character path reads it.
    const std::string narrow[] = {"ab c #f00", "ac c #0f0", "bb c #00f"};
    struct NarrowRow {
        const char* name;
        const char* row;
        int32_t result;
    };
    const NarrowRow narrowRows[] = {
        {"second bytes b to c defined: keys inside", "abacbb", FLT_SUCCESS},
        {"second bytes b to c defined: keys inside, again", "acbbac", FLT_SUCCESS},
        {"second bytes b to c defined: \"aa\", below the lowest", "aaabac", FLT_ERR_READ},
        {"second bytes b to c defined: \"ad\", above the highest", "abadbb", FLT_ERR_READ},
        {"second bytes b to c defined: \"bc\", inside, not defined", "bcabac", FLT_ERR_READ}};
    for (const NarrowRow& r : narrowRows)
        cases.push_back(
            {r.name, Xpm("3 1 3 2", {narrow[0], narrow[1], narrow[2], r.row}), r.result});
    const std::string low = "a" + Bytes({0x01}), high = "a" + Bytes({0xFE}),
                      other = "b" + Bytes({0x01});
    cases.push_back(
        {"second bytes at both ends of the byte range",
         Xpm("3 1 3 2", {low + " c #f00", high + " c #0f0", other + " c #00f", high + other + low}),
         FLT_SUCCESS});
    return cases;
}

TEST(FastPath, HandMadeFiles) {
    Tally tally;
    for (const HandCase& c : HandCases()) {
        const std::string path = WriteTempFile(c.text);
        // Both ways must give the same; the plain path gives the result the
        // case was written for (so that the case shows what it is meant to).
        EXPECT_EQ(LoadWith(path, RowBytesOf(path), kPlain, 0).result, c.result) << c.name;
        ExpectSameBothWays(path, c.name, &tally);
    }
    EXPECT_GT(tally.fastTaken, tally.loads / 2);
}

// A small deterministic generator for the mutations.
struct Random {
    uint32_t state;
    uint32_t Next() {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
    uint32_t Below(uint32_t n) { return Next() % n; }
};

// One to four changes after the values line: bytes replaced by a quote,
// 0xFF, a zero byte, a slash, a star, a comma or a random byte; comments,
// quotes and random bytes inserted; bytes removed.
std::string Mutate(const std::string& text, Random* random) {
    std::string s = text;
    size_t start = s.find("\",");
    if (start == std::string::npos) start = 0;
    start += 2;
    const int changes = 1 + static_cast<int>(random->Below(4));
    static const char kSpecial[] = {'"', '\xFF', '\0', '/', '*', ',', '\n'};
    static const char* const kInserts[] = {"/*", "*/", "/* c */", "\"", "/", "\",\""};
    for (int i = 0; i < changes && s.size() > start + 1; ++i) {
        const size_t at = start + random->Below(static_cast<uint32_t>(s.size() - start));
        switch (random->Below(5)) {
            case 0:
                s[at] = kSpecial[random->Below(sizeof kSpecial)];
                break;
            case 1:
                s[at] = static_cast<char>(random->Below(256));
                break;
            case 2:
                s.insert(at, kInserts[random->Below(sizeof kInserts / sizeof kInserts[0])]);
                break;
            case 3:
                s.erase(at, 1 + random->Below(3));
                break;
            default:
                // A byte from elsewhere in the file: often a key character.
                s[at] = s[start + random->Below(static_cast<uint32_t>(s.size() - start))];
                break;
        }
    }
    return s;
}

TEST(FastPath, MutatedFiles) {
    std::vector<std::string> bases;
    for (const BenchImage& image : kSmallImages) bases.push_back(BenchXpmText(image));
    for (const HandCase& c : HandCases())
        if (c.text.size() < 4096) bases.push_back(c.text);
    Random random{0x9E3779B9u};
    Tally tally;
    for (size_t b = 0; b < bases.size(); ++b) {
        for (int variant = 0; variant < 40; ++variant) {
            const std::string text = Mutate(bases[b], &random);
            const std::string path = WriteTempFile(text);
            ExpectSameBothWays(path,
                               "base " + std::to_string(b) + " variant " + std::to_string(variant),
                               &tally, {0, 127});
            if (::testing::Test::HasFailure()) {
                ADD_FAILURE() << "first differing file kept at " << path;
                return;
            }
        }
    }
    // Enough of the mutated files get through the color section, and enough
    // load completely, for the comparison to mean something.
    EXPECT_GT(tally.fastTaken, tally.loads / 4);
    EXPECT_GT(tally.succeeded, tally.loads / 10);
}

// The bundled samples and the load regression files.
TEST(FastPath, SampleAndRegressionFiles) {
    Tally tally;
    for (const char* folder : {"samples", "tests/regressions/load"}) {
        const fs::path dir = fs::path(XPM_SOURCE_DIR) / folder;
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::recursive_directory_iterator(dir)) {
            if (!entry.is_regular_file()) continue;
            ExpectSameBothWays(entry.path().string(), entry.path().filename().string(), &tally);
        }
    }
    EXPECT_GT(tally.loads, 0);
}

}  // namespace
