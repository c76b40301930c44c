// The character scanner over real files: comments outside strings removed,
// strings passed through, the pushback slot, and the end of input.
#include "reader/scanner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/buffered_file.h"
#include "test_files.h"

namespace {

// The first `calls` results of ScannerGetChar over `content`, starting
// outside (or inside) a string.
std::vector<int> Scan(const std::string& content, size_t calls, bool startInQuote = false) {
    std::string path = WriteTempFile(content);
    FltFileHandle f = BufferedFileOpen(path.c_str(), 0, 0x100);
    EXPECT_GT(f, 0);
    ScannerReset();
    g_scanner.inQuote = startInQuote ? 1 : 0;
    std::vector<int> got;
    for (size_t i = 0; i < calls; ++i) got.push_back(ScannerGetChar(f));
    BufferedFileClose(f);
    return got;
}

std::vector<int> Chars(const std::string& s) {
    return std::vector<int>(s.begin(), s.end());
}

std::vector<int> Chars(const std::string& s, int tail, size_t repeat) {
    std::vector<int> v = Chars(s);
    v.insert(v.end(), repeat, tail);
    return v;
}

struct ScanCase {
    const char* name;
    std::string input;
    bool inQuote;
    std::vector<int> expected;  // then nothing else is checked
};

class ScannerCases : public ::testing::TestWithParam<ScanCase> {};

TEST_P(ScannerCases, YieldsExpectedCharacters) {
    const ScanCase& c = GetParam();
    EXPECT_EQ(Scan(c.input, c.expected.size(), c.inQuote), c.expected) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Comments, ScannerCases,
    ::testing::Values(
        ScanCase{"comment outside", "x/* note */y", false, Chars("xy", -1, 2)},
        ScanCase{"comment inside a string is data", "a/*b*/c", true, Chars("a/*b*/c", -1, 1)},
        ScanCase{"empty comment", "/**/z", false, Chars("z", -1, 1)},
        ScanCase{"slash right after open does not close", "/*/ */z", false, Chars("z", -1, 1)},
        ScanCase{"lone slash uses the pushback slot", "a/b", false, Chars("a/b", -1, 1)},
        ScanCase{"comment then quote does not flip", "/**/\"/**/", false, Chars("\"", -1, 1)},
        ScanCase{"comment then comment yields the second slash", "/**//*x*/q", false,
                 Chars("/*x*/q", -1, 1)},
        ScanCase{"slash at the end of the file", "a/", false, Chars("a", -1, 3)},
        ScanCase{"unclosed comment", "a/* never closed", false, Chars("a", -1, 3)},
        ScanCase{"unclosed comment ending in star", "/* x *", false, Chars("", -1, 2)},
        ScanCase{"quote flips the state, comments in strings stay", "\"/*k*/\"/*gone*/\"", false,
                 Chars("\"/*k*/\"\"", -1, 1)},
        ScanCase{"line ends are ordinary", "\n\r\t", false, Chars("\n\r\t", -1, 1)}),
    [](const ::testing::TestParamInfo<ScanCase>& info) {
        std::string n;
        for (const char* p = info.param.name; *p; ++p)
            n += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
        return n;
    });

TEST(Scanner, SlashBeforeQuoteKeepsTheQuoteState) {
    // The quote comes back from the pushback slot, so the state stays outside
    // and the following '/*' still opens a comment.
    EXPECT_EQ(Scan("/\"/*c*/x", 4), (std::vector<int>{'/', '"', 'x', -1}));
    EXPECT_EQ(g_scanner.inQuote, 0);
}

TEST(Scanner, HighBytes) {
    // 0xFE after a lone '/' comes back from the pushback slot; 0x80 is -128;
    // 0xFF is the end of input at that point, and scanning goes on after it.
    EXPECT_EQ(Scan(std::string("/\xFE", 2), 3), (std::vector<int>{'/', -2, -1}));
    EXPECT_EQ(Scan(std::string("\x80", 1), 2), (std::vector<int>{-128, -1}));
    EXPECT_EQ(Scan(std::string("a\xFF"
                               "b",
                               3),
                   4),
              (std::vector<int>{'a', -1, 'b', -1}));
    EXPECT_EQ(Scan(std::string("\"a\xFF"
                               "b",
                               4),
                   5),
              (std::vector<int>{'"', 'a', -1, 'b', -1}));
    EXPECT_EQ(Scan(std::string("/\xFF"
                               "b",
                               3),
                   2),
              (std::vector<int>{-1, 'b'}));
}

TEST(Scanner, FastAndSlowPathsAgreeAcrossRefills) {
    // A file larger than the read buffer, with comments and strings across
    // the refill boundary, scans the same as the plain rule says.
    std::string content;
    std::string expected;
    for (int i = 0; i < 5000; ++i) {
        content += "\"ab/*cd*/\" /* skip \" me */ /x";
        expected += "\"ab/*cd*/\"  /x";
    }
    std::vector<int> got = Scan(content, expected.size() + 2);
    EXPECT_EQ(got, Chars(expected, -1, 2));
}

}  // namespace
