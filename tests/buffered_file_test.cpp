// The read buffer's refills, its direct path and its clean-up, seen through a
// kernel that logs every call.
#include "filter/buffered_file.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mock_kernel.h"

namespace {

// Byte i is the letter i % 26 places after 'a', so Pattern(3) is "abc". Content read from a wrong
// offset differs from what is expected unless the shift is a multiple of 26. A full refill of
// 32767 bytes is 7 more than such a multiple, so a refill lost or repeated shows.
std::string Pattern(size_t size) {
    std::string s(size, '\0');
    for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
}

// The mock is reset before the open, so that the calls the open itself makes, such as its
// allocations, are in the log a test examines.
FltFileHandle OpenForReading(const std::string& content) {
    g_mock.Reset(content);
    return BufferedFileOpen("x.xpm", 0, 0x100);
}

// Reads single bytes until a read does not return 1; returns what was read.
std::string ReadByBytes(FltFileHandle f) {
    std::string got;
    // A result of 0 or an error ends the loop without adding the byte. Reading to the end thus
    // takes one call more than there are bytes, and the tests count that call.
    uint8_t byte;
    while (BufferedFileRead(f, &byte, 1) == 1) got.push_back(static_cast<char>(byte));
    return got;
}

TEST(BufferedFile, ReadsSeventyThousandBytesInThreeRefills) {
    std::string content = Pattern(70000);
    FltFileHandle f = OpenForReading(content);
    ASSERT_EQ(f, 7);
    EXPECT_EQ(g_readBuffer.size, 32767u);
    EXPECT_EQ(ReadByBytes(f), content);
    // 32767 + 32767 + 4466 = 70000; the closing 0 is the read that meets the end of the file.
    EXPECT_EQ(g_mock.ReadResults(), (std::vector<int64_t>{32767, 32767, 4466, 0}));
    // Meeting the end leaves the size at 0, and that is what sends the later reads past the
    // buffer.
    EXPECT_EQ(g_readBuffer.size, 0u);

    // Every later read returns 0 and goes straight to the kernel for one byte.
    uint8_t byte;
    EXPECT_EQ(BufferedFileRead(f, &byte, 1), 0);
    EXPECT_EQ(g_mock.calls.back().op, "read");
    EXPECT_EQ(g_mock.calls.back().a, 1);
    BufferedFileClose(f);
    EXPECT_EQ(g_mock.liveBlocks, 0);
    EXPECT_EQ(g_readBuffer.buffer, nullptr);
}

// The size falls from the 32767 bytes asked for to the 100 that came. The other 99 bytes are then
// served without another kernel read.
TEST(BufferedFile, SmallFileShrinksSizeToWhatWasDelivered) {
    std::string content = Pattern(100);
    FltFileHandle f = OpenForReading(content);
    uint8_t byte;
    ASSERT_EQ(BufferedFileRead(f, &byte, 1), 1);
    EXPECT_EQ(g_readBuffer.size, 100u);
    EXPECT_EQ(g_mock.calls.back().a, 32767);  // the refill asked for the whole buffer
    for (int i = 1; i < 100; ++i) ASSERT_EQ(BufferedFileRead(f, &byte, 1), 1);
    EXPECT_EQ(g_mock.Count("read"), 1);
    EXPECT_EQ(BufferedFileRead(f, &byte, 1), 0);  // the 101st read meets the end
    EXPECT_EQ(g_mock.ReadResults(), (std::vector<int64_t>{100, 0}));
    BufferedFileClose(f);
}

// The seek does not bring back the size that the end of the file set to 0, so the second pass is
// unbuffered: 10 bytes cost 11 kernel reads.
TEST(BufferedFile, SeekAfterTheEndRereadsDirectlyByteByByte) {
    std::string content = Pattern(10);
    FltFileHandle f = OpenForReading(content);
    EXPECT_EQ(ReadByBytes(f), content);
    BufferedFileSeek(f, 0, 0);
    // Taken after the seek, so that the slice below holds only the calls of the second pass.
    size_t before = g_mock.calls.size();
    EXPECT_EQ(ReadByBytes(f), content);
    // One one-byte kernel read per byte, and one more that meets the end.
    std::vector<MockKernel::Call> after(g_mock.calls.begin() + static_cast<long>(before),
                                        g_mock.calls.end());
    ASSERT_EQ(after.size(), 11u);
    for (const auto& call : after) {
        EXPECT_EQ(call.op, "read");
        EXPECT_EQ(call.a, 1);
    }
    BufferedFileClose(f);
}

// Unlike a seek after the end, this one keeps buffering: the 990 bytes left are dropped and the
// next read refills with 1000 again. Had they been kept, the byte read would be 'k', the letter at
// offset 10, and not 'a'.
TEST(BufferedFile, SeekInTheMiddleDropsBufferedBytes) {
    std::string content = Pattern(1000);
    FltFileHandle f = OpenForReading(content);
    uint8_t byte;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(BufferedFileRead(f, &byte, 1), 1);
    EXPECT_EQ(g_readBuffer.count, 990u);
    BufferedFileSeek(f, 0, 0);
    EXPECT_EQ(g_readBuffer.count, 0u);
    ASSERT_EQ(BufferedFileRead(f, &byte, 1), 1);
    EXPECT_EQ(byte, 'a');
    EXPECT_EQ(g_mock.ReadResults(), (std::vector<int64_t>{1000, 1000}));
    BufferedFileClose(f);
}

TEST(BufferedFile, WriteModeTakesNoBufferAndReadsGoDirect) {
    g_mock.Reset(Pattern(5));
    FltFileHandle f = BufferedFileOpen("out.xpm", 0x302, 0x80);
    EXPECT_EQ(g_mock.Count("alloc"), 0);
    EXPECT_EQ(g_readBuffer.buffer, nullptr);
    uint8_t byte;
    EXPECT_EQ(BufferedFileRead(f, &byte, 1), 1);
    EXPECT_EQ(g_mock.calls.back().a, 1);
    BufferedFileClose(f);
}

// Each refusal halves the request in integer division: 32767, 16383, 8191. Later refills ask for
// the size that was granted, not for the first one.
TEST(BufferedFile, RefusedAllocationsHalveTheSize) {
    g_mock.Reset(Pattern(20000));
    g_mock.refusedSizes = {32767, 16383};
    FltFileHandle f = BufferedFileOpen("x.xpm", 0, 0x100);
    EXPECT_EQ(g_readBuffer.size, 8191u);
    std::vector<int64_t> asked;
    for (const auto& c : g_mock.calls)
        if (c.op == "alloc") asked.push_back(c.a);
    EXPECT_EQ(asked, (std::vector<int64_t>{32767, 16383, 8191}));
    uint8_t byte;
    ASSERT_EQ(BufferedFileRead(f, &byte, 1), 1);
    EXPECT_EQ(g_mock.calls.back().a, 8191);
    BufferedFileClose(f);
    EXPECT_EQ(g_mock.liveBlocks, 0);
}

TEST(BufferedFile, NoBufferAtAllStillReads) {
    g_mock.Reset(Pattern(3));
    // Refuses every size the halving can reach, from 32767 down to 1, so the open ends up with no
    // buffer and still has to return a usable handle.
    for (uint32_t s = 32767; s != 0; s /= 2) g_mock.refusedSizes.insert(s);
    FltFileHandle f = BufferedFileOpen("x.xpm", 0, 0x100);
    EXPECT_EQ(g_readBuffer.buffer, nullptr);
    EXPECT_EQ(ReadByBytes(f), Pattern(3));
    BufferedFileClose(f);
}

// A failed open must leave neither a block on the heap nor a stale pointer or count in the shared
// buffer state.
TEST(BufferedFile, FailedOpenKeepsNoBuffer) {
    g_mock.Reset("");
    g_mock.openFails = true;
    EXPECT_EQ(BufferedFileOpen("missing.xpm", 0, 0x100), 0);
    EXPECT_EQ(g_mock.liveBlocks, 0);
    EXPECT_EQ(g_readBuffer.buffer, nullptr);
    EXPECT_EQ(g_readBuffer.count, 0u);
}

// Handle 0 means there is no file to close: the code comes back and the kernel is not called. With
// an open file, the same call closes it once, frees the buffer and passes the code through.
TEST(BufferedFile, CloseFileAndReturn) {
    g_mock.Reset("");
    EXPECT_EQ(CloseFileAndReturn(0, -14), -14);
    EXPECT_TRUE(g_mock.calls.empty());

    FltFileHandle f = OpenForReading(Pattern(10));
    EXPECT_EQ(CloseFileAndReturn(f, -7), -7);
    EXPECT_EQ(g_mock.Count("close"), 1);
    EXPECT_EQ(g_mock.liveBlocks, 0);
    EXPECT_EQ(g_readBuffer.buffer, nullptr);
}

TEST(BufferedFile, LargeRequestTakesBufferedBytesThenReadsDirect) {
    g_mock.Reset(Pattern(300));
    // With 255 refused as well, the next halving gives 127, small enough for a request of 130 to
    // exceed the whole buffer.
    g_mock.refusedSizes = {32767, 16383, 8191, 4095, 2047, 1023, 511, 255};  // size 127
    FltFileHandle f = BufferedFileOpen("x.xpm", 0, 0x100);
    ASSERT_EQ(g_readBuffer.size, 127u);
    uint8_t small[124];
    ASSERT_EQ(BufferedFileRead(f, small, 124), 124);  // refill of 127, 3 left
    ASSERT_EQ(g_readBuffer.count, 3u);
    uint8_t big[130];
    EXPECT_EQ(BufferedFileRead(f, big, 130), 130);
    // The first 3 bytes come from the buffer and 127 from the kernel; the comparison from offset
    // 124 shows that they join without a gap or a repeat.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(big), 130), Pattern(300).substr(124, 130));
    EXPECT_EQ(g_mock.calls.back().op, "read");
    EXPECT_EQ(g_mock.calls.back().a,
              127);  // the other 130 - 3 bytes, straight into the destination
    EXPECT_EQ(g_readBuffer.count, 0u);
    BufferedFileClose(f);
}

// The two paths report a short file differently. 10 bytes fit the buffer's path, which returns 0
// although 5 bytes were there; 40000 exceed the buffer, and the kernel's own count of 5 comes
// back.
TEST(BufferedFile, RequestThatOutrunsTheFileReportsLess) {
    // Through the buffer: the refill meets the end inside the request, 0.
    FltFileHandle f = OpenForReading(Pattern(5));
    uint8_t dest[10];
    EXPECT_EQ(BufferedFileRead(f, dest, 10), 0);
    BufferedFileClose(f);

    // Larger than the buffer: straight to the kernel, whose count comes back.
    f = OpenForReading(Pattern(5));
    std::vector<uint8_t> big(40000);
    EXPECT_EQ(BufferedFileRead(f, big.data(), 40000), 5);
    EXPECT_EQ(std::string(big.begin(), big.begin() + 5), Pattern(5));
    BufferedFileClose(f);
}

}  // namespace
