// The signature check, the values line and fltInfo's record.
#include "reader/header_check.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "filter/kernel.h"
#include "kernel/imgkernel_test.h"
#include "test_files.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"

namespace {

// Holds a check's return value beside the header it filled, so a test can compare both after the
// file is closed.
struct Checked {
    int32_t ok;
    XpmHeaderInfo header;
};

// Writes the content to a temporary file, opens it and runs the check on the handle. The result
// starts zeroed, and a failed open is recorded without stopping the test.
Checked Check(const std::string& content) {
    std::string path = WriteTempFile(content);
    FltFileHandle f = KernelFileOpen(path.c_str(), 0, 0x100);
    EXPECT_GT(f, 0);
    Checked c{};
    c.ok = XpmCheckHeader(f, &c.header);
    KernelFileClose(f);
    return c;
}

// Makes the given text the first quoted string after a valid signature, so the outcome depends on
// the values alone.
std::string WithValues(const std::string& values) {
    return "/* XPM */\nstatic char *x[] = {\n\"" + values + "\",\n};\n";
}

// Leading blanks and tabs, either letter case, and text after the closing comment mark are all
// accepted.
TEST(Signature, Accepted) {
    for (const std::string head : {"/* XPM */", "/*XPM*/", " \t/* xpm */", "/*\tXpM\t*/garbage"}) {
        EXPECT_EQ(Check(head + "\n\"1 1 1 1\"").ok, 1) << head;
    }
}

// A newline before the comment, a split opening mark, extra characters in the word and a comment
// cut short each fail, even where a good values line follows.
TEST(Signature, Rejected) {
    for (const std::string content :
         {"\n/* XPM */\n\"1 1 1 1\"", "/ * XPM */\n\"1 1 1 1\"", "/* X PM */\n\"1 1 1 1\"",
          "/* XPM2 */\n\"1 1 1 1\"", "", "/* XPM", "/* XPM *", "// XPM\n\"1 1 1 1\""}) {
        EXPECT_EQ(Check(content).ok, 0) << content;
    }
}

// Calls the check directly because the helper passes on a handle from a real open.
TEST(Signature, HandleZeroIsRejected) {
    XpmHeaderInfo header{};
    EXPECT_EQ(XpmCheckHeader(0, &header), 0);
}

struct ValuesCase {
    std::string values;
    int32_t ok;
    uint32_t bitsPerPixel;
};

// The color count picks the depth: up to 256 gives 8 bits, up to 65535 gives 16, up to 2147483646
// gives 24, and anything above gives 32. Zero colors or zero characters per pixel is refused,
// while a zero size, a negative character count and extra numbers pass.
TEST(ValuesLine, DepthBandsAndRejections) {
    const ValuesCase cases[] = {
        {"16 16 256 1", 1, 8},
        {"16 16 257 1", 1, 16},
        {"16 16 65535 2", 1, 16},
        {"16 16 65536 3", 1, 24},
        {"1 1 2147483646 4", 1, 24},
        {"1 1 2147483647 4", 1, 32},
        {"16 16 -1 1", 1, 32},
        {"16 16 2 -1", 1, 8},
        {"0 0 2 1", 1, 8},
        {"16 16 2 1 0 0", 1, 8},
        {"16 16 0 1", 0, 0},
        {"16 16 2 0", 0, 0},
        {"16 16", 0, 0},
        {"", 0, 0},
        {"a b c d", 0, 0},
    };
    for (const ValuesCase& c : cases) {
        Checked got = Check(WithValues(c.values));
        EXPECT_EQ(got.ok, c.ok) << c.values;
        // The depth is compared for accepted lines only, so the 0 in rejected rows is never
        // tested.
        if (c.ok) {
            EXPECT_EQ(got.header.bitsPerPixel, c.bitsPerPixel) << c.values;
        }
    }
}

TEST(ValuesLine, MinusOneColorsIsTheUnsigned32BitValue) {
    Checked got = Check(WithValues("16 16 -1 1"));
    EXPECT_EQ(got.header.colorCount, 4294967295u);
}

// The outputs start with distinct values to show which were written: 12 is stored, x stops the
// parse, and the other three keep 6, 7 and 8. A caller must therefore set them beforehand.
TEST(ValuesLine, ParseStopsAtTheFirstUnreadableNumber) {
    int32_t w = 5, h = 6, cpp = 8;
    uint32_t colors = 7;
    ParseValuesLine("12 x 3 4", &w, &h, &colors, &cpp);
    EXPECT_EQ(w, 12);
    EXPECT_EQ(h, 6);
    EXPECT_EQ(colors, 7u);
    EXPECT_EQ(cpp, 8);
}

// The limit counts the characters between the quotes, trailing blanks included: the 7 characters
// of the base plus 73 blanks pass, plus 74 fail.
TEST(ValuesLine, EightyCharactersAcceptedEightyOneRejected) {
    std::string base = "1 1 1 1";
    EXPECT_EQ(Check(WithValues(base + std::string(80 - base.size(), ' '))).ok, 1);
    EXPECT_EQ(Check(WithValues(base + std::string(81 - base.size(), ' '))).ok, 0);
}

TEST(ValuesLine, QuoteInsideACommentDoesNotCount) {
    Checked got = Check("/* XPM */\n/* a \"quoted\" 9 9 9 9 */ \"3 4 2 1\"");
    ASSERT_EQ(got.ok, 1);
    EXPECT_EQ(got.header.width, 3);
    EXPECT_EQ(got.header.height, 4);
}

TEST(ValuesLine, NoQuoteOrUnclosedIsRejected) {
    EXPECT_EQ(Check("/* XPM */\nstatic char *x[] = {};\n").ok, 0);
    EXPECT_EQ(Check("/* XPM */\n\"1 1 1 1").ok, 0);
}

// fltInfo: the record's fields, imageSize in wrapping 32-bit arithmetic,
// and an untouched record on failure.
struct InfoCase {
    std::string values;
    int32_t width, height;
    // Rows are padded to 4 bytes: 5 pixels at 24 bits take 15 bytes, padded to 16, and 3 rows give
    // 48. For 70000 by 70000 the product 4900000000 less 2^32 leaves 605032704.
    uint32_t bitsPerPixel, imageSize;
};

// Fills every byte with 0xA5, so an unwritten 32-bit field reads 0xA5A5A5A5 and a whole-record
// memcmp reveals any write.
FileInfoRecord Sentinel() {
    FileInfoRecord r;
    memset(&r, 0xA5, sizeof r);
    return r;
}

int32_t Info(const std::string& content, FileInfoRecord* record) {
    std::string path = WriteTempFile(content);
    FltFileHandle f = KernelFileOpen(path.c_str(), 0, 0x100);
    InfoRequest request{0, f, record};
    int32_t result = fltInfo(&request);
    KernelFileClose(f);
    return result;
}

TEST(FltInfo, FillsTheRecord) {
    const InfoCase cases[] = {
        {"16 16 2 1", 16, 16, 8, 256},
        {"3 2 2 1", 3, 2, 8, 8},
        {"1 1 300 2", 1, 1, 16, 4},
        {"5 3 65536 2", 5, 3, 24, 48},
        {"0 0 2 1", 0, 0, 8, 0},
        {"1 1 -1 2", 1, 1, 32, 4},
        // Wraps modulo 2^32 like the host's own arithmetic.
        {"-1 1 2 1", -1, 1, 8, 0},
        {"70000 70000 2 1", 70000, 70000, 8, 605032704u},
    };
    for (const InfoCase& c : cases) {
        FileInfoRecord r = Sentinel();
        // Stops at the first failure, since the field checks below need a filled record.
        ASSERT_EQ(Info(WithValues(c.values), &r), FLT_SUCCESS) << c.values;
        EXPECT_EQ(r.format, 109u);
        EXPECT_EQ(r.width, c.width);
        EXPECT_EQ(r.height, c.height);
        EXPECT_EQ(r.bitsPerPixel, c.bitsPerPixel);
        EXPECT_EQ(r.imageSize, c.imageSize) << c.values;
        EXPECT_EQ(r.compression, 0);
        EXPECT_EQ(r.extraA, 0u);
        EXPECT_EQ(r.extraB, 0u);
        // Host fields are left alone.
        EXPECT_EQ(r.hostFlags, 0xA5A5A5A5u);
        EXPECT_EQ(r.hostPlanes, 0xA5A5A5A5u);
        EXPECT_EQ(r.hostPageCount, 0xA5A5A5A5u);
        EXPECT_EQ(r.hostBytes[0], 0xA5);
    }
}

TEST(FltInfo, FailureLeavesTheRecordUntouched) {
    // The first content fails at the signature, the second passes it and fails on its zero color
    // count.
    for (const std::string& content : {std::string("not an xpm file"), WithValues("16 16 0 1")}) {
        FileInfoRecord r = Sentinel();
        FileInfoRecord before = r;
        EXPECT_EQ(Info(content, &r), FLT_ERR_FORMAT);
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
    }
    FileInfoRecord r = Sentinel();
    FileInfoRecord before = r;
    // Handle 0 must give the same error and leave the record alone, without any file being opened.
    InfoRequest request{0, 0, &r};
    EXPECT_EQ(fltInfo(&request), FLT_ERR_FORMAT);
    EXPECT_EQ(memcmp(&r, &before, sizeof r), 0);
}

// Two calls share one handle with no seek between them, and the handle must still close normally
// afterwards.
TEST(FltInfo, LeavesTheHostFileOpenAndHoldsNoBuffer) {
    std::string path = WriteTempFile(WithValues("2 2 2 1"));
    FltFileHandle f = KernelFileOpen(path.c_str(), 0, 0x100);
    FileInfoRecord r{};
    InfoRequest request{0, f, &r};
    ASSERT_EQ(fltInfo(&request), FLT_SUCCESS);
    ASSERT_EQ(fltInfo(&request), FLT_SUCCESS);  // seeks back to the start itself
    KernelStats stats;
    KernelGetStats(&stats);
    EXPECT_GE(stats.openFiles, 1u);
    EXPECT_EQ(KernelFileClose(f), 0);
}

}  // namespace
