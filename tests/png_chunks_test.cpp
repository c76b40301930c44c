// The PNG chunk reader that gives both PNG codecs their header: what it
// takes from IHDR, PLTE and tRNS (as libpng takes it), files complete up to
// their image data, and the cuts, damaged critical chunks and impossible
// values it refuses. The file is left at its start.
#include "tools/xpmtool/png_chunks.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Appends v with its highest byte first, the byte order of PNG's integers: 300 (0x12C) becomes 00
// 00 01 2C.
void Put32(Bytes* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

// Builds a whole chunk: length, type, data, CRC. The length counts the data alone while the CRC
// covers type and data, so a chunk takes 12 bytes more than its data. type must have at least four
// characters, since exactly four are copied.
Bytes Chunk(const char* type, const Bytes& data) {
    Bytes out;
    Put32(&out, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out.insert(out.end(), body.begin(), body.end());
    Put32(&out, PngCrc32(0, body.data(), body.size()));
    return out;
}

// Builds an IHDR of 13 data bytes, 25 with its framing. The CRC is computed over whatever values
// are passed, so a header with impossible values still gets past the CRC check and is refused for
// the values themselves.
Bytes Header(uint32_t width, uint32_t height, uint8_t depth, uint8_t colorType,
             uint8_t interlace = 0) {
    Bytes data;
    Put32(&data, width);
    Put32(&data, height);
    data.insert(data.end(), {depth, colorType, 0, 0, interlace});
    return Chunk("IHDR", data);
}

// The image data of the files here: a stored deflate block of 2 bytes.
const Bytes kIdat =
    Chunk("IDAT", {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, 0x00, 0x7f, 0x00, 0x80, 0x00, 0x80});
const Bytes kIend = Chunk("IEND", {});

// Puts the 8-byte PNG signature before the chunks. Order and completeness are the caller's affair,
// which lets the tests leave out, repeat or misplace chunks.
Bytes File(const std::vector<Bytes>& chunks) {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    for (const Bytes& c : chunks) out.insert(out.end(), c.begin(), c.end());
    return out;
}

// A 1 x 1 gray file with a tEXt chunk.
Bytes SmallPng() {
    // Offsets that other tests compute by hand rest on this layout: signature at 0, IHDR at 8,
    // tEXt at 33, IDAT at 48, IEND at 73, end at 85. A change here must be carried over to them.
    return File({Header(1, 1, 8, 0), Chunk("tEXt", {'a', 0, 'b'}), kIdat, kIend});
}

class PngChunksTest : public ::testing::Test {
  protected:
    // Reads `bytes` as a file; the file must be back at its start after.
    bool ReadBytes(const Bytes& bytes, PngChunks* chunks, std::string* error) {
        // A file of this test's own in the working folder (the build's).
        const std::string path = std::string("png_chunks_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".tmp";
        // Mode w+b empties a file left by an earlier call, as the tests call this many times under
        // one name, and keeps the bytes free of newline translation.
        FILE* file = fopen(path.c_str(), "w+b");
        // EXPECT with a return of its own, because ASSERT_NE can only be used in a function that
        // returns void.
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return false;
        if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), file);
        // A stream needs a seek between writing and reading. Going to 3 instead of 0 also shows
        // that the reader does not depend on where the caller left the file.
        fseek(file, 3, SEEK_SET);
        const bool ok = ReadPngChunks(file, chunks, error);
        // Checked for refused files as well as for accepted ones, since both kinds of test come
        // through here.
        EXPECT_EQ(ftell(file), 0);
        fclose(file);
        remove(path.c_str());
        return ok;
    }
    bool ReadBytes(const Bytes& bytes, std::string* error) {
        PngChunks chunks;
        return ReadBytes(bytes, &chunks, error);
    }
};

TEST(PngCrc32Test, KnownValues) {
    const char* text = "123456789";
    // The standard check value of CRC-32 for the digits 1 to 9.
    EXPECT_EQ(PngCrc32(0, reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    // Continued over two pieces it is the same.
    uint32_t crc = PngCrc32(0, reinterpret_cast<const uint8_t*>(text), 4);
    // The CRC of the first 4 bytes is passed back in as the starting value for the other 5, so a
    // caller can feed the data in pieces.
    EXPECT_EQ(PngCrc32(crc, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xCBF43926u);
    const uint8_t iend[] = {'I', 'E', 'N', 'D'};
    EXPECT_EQ(PngCrc32(0, iend, 4), 0xAE426082u);
}

TEST_F(PngChunksTest, HeaderAndImageData) {
    PngChunks chunks;
    std::string error;
    ASSERT_TRUE(ReadBytes(File({Header(300, 7, 16, 6, 1), kIdat, kIdat, kIend}), &chunks, &error))
        << error;
    EXPECT_EQ(chunks.width, 300u);
    EXPECT_EQ(chunks.height, 7u);
    EXPECT_EQ(chunks.bitDepth, 16);
    EXPECT_EQ(chunks.colorType, 6);
    EXPECT_TRUE(chunks.interlaced);
    // The data bytes of both IDAT chunks are added up without their framing: 13 + 13.
    EXPECT_EQ(chunks.imageDataBytes, 26u);
    EXPECT_FALSE(chunks.hasTransparency);
    EXPECT_TRUE(chunks.palette.empty());
}

TEST_F(PngChunksTest, NothingAfterTheImageDataIsRead) {
    std::string error;
    Bytes png = SmallPng();
    EXPECT_TRUE(ReadBytes(png, &error)) << error;
    // Not a damaged IEND, what follows it, nor an IEND that is missing.
    png.back() ^= 1;
    png.insert(png.end(), {1, 2, 3});
    EXPECT_TRUE(ReadBytes(png, &error)) << error;
    EXPECT_TRUE(ReadBytes(File({Header(1, 1, 8, 0), kIdat}), &error)) << error;
    // A damaged ancillary chunk is skipped.
    Bytes text = SmallPng();
    // Offset 33 is the tEXt chunk and 8 skips its length and type, so this changes the first data
    // byte and the stored CRC no longer fits.
    text[33 + 8] ^= 1;
    EXPECT_TRUE(ReadBytes(text, &error)) << error;
}

TEST_F(PngChunksTest, CutsBeforeTheEndOfTheImageDataFail) {
    const Bytes png = SmallPng();
    // 85 - 12 = 73, the first size that holds the whole IDAT with its CRC. Sizes 73 to 84 cut only
    // into IEND and must be accepted, while 0 to 72 must fail.
    const size_t imageEnd = png.size() - kIend.size();
    for (size_t size = 0; size < png.size(); ++size) {
        std::string error;
        const bool ok = ReadBytes(Bytes(png.begin(), png.begin() + size), &error);
        EXPECT_EQ(ok, size >= imageEnd) << size << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find("the file ends"), std::string::npos) << size << ": " << error;
        }
    }
}

TEST_F(PngChunksTest, BrokenFilesFail) {
    const Bytes good = SmallPng();
    // 33 is the signature (8) and IHDR (25); 15 is tEXt with its 3 data bytes.
    const size_t idat = 33 + 15;  // the IDAT chunk's length field
    // Returns a changed copy, so each case damages the intact file in one place only.
    auto flip = [&good](size_t offset, uint8_t bits) {
        Bytes png = good;
        png[offset] ^= bits;
        return png;
    };
    const Bytes palette = Chunk("PLTE", {1, 2, 3});
    // The flips worked out: at idat, length 13 becomes 0x8000000D; at idat + 1, it becomes 65549,
    // far past the end; at idat + 4, 'I' (0x49) becomes '9'. The damaged IHDR data turns width 1
    // into 0, yet the CRC error is expected, so the CRC must be checked before the values.
    struct Case {
        const char* what;
        Bytes file;
        const char* message;
    } cases[] = {
        {"damaged IHDR data", flip(8 + 8 + 3, 0x01), "IHDR: CRC error"},
        {"damaged IHDR CRC", flip(8 + 8 + 13, 0x80), "IHDR: CRC error"},
        {"damaged IDAT data", flip(idat + 8 + 5, 0x10), "IDAT: CRC error"},
        {"a length of 2^31 or more", flip(idat, 0x80), "IDAT: invalid chunk length"},
        {"a type that is not letters", flip(idat + 4, 0x70), "a chunk of an invalid type"},
        {"a length past the end", flip(idat + 1, 0x01), "the file ends inside its IDAT chunk"},
        {"another signature", flip(1, 0x20), "not a PNG signature"},
        {"no image data", File({Header(1, 1, 8, 0), kIend}), "IEND: out of place"},
        {"IHDR not first", File({Chunk("tEXt", {'a', 0}), Header(1, 1, 8, 0), kIdat}),
         "tEXt: missing IHDR"},
        {"two IHDR", File({Header(1, 1, 8, 0), Header(1, 1, 8, 0), kIdat}), "IHDR: out of place"},
        {"a short IHDR", File({Chunk("IHDR", {0, 0, 0, 1}), kIdat}), "IHDR: invalid"},
        {"width 0", File({Header(0, 1, 8, 0), kIdat}), "Invalid IHDR data"},
        {"height 2^31", File({Header(1, 0x80000000u, 8, 0), kIdat}), "Invalid IHDR data"},
        {"RGB of 4 bits", File({Header(1, 1, 4, 2), kIdat}), "Invalid IHDR data"},
        {"palette of 16 bits", File({Header(1, 1, 16, 3), palette, kIdat}), "Invalid IHDR data"},
        {"color type 5", File({Header(1, 1, 8, 5), kIdat}), "Invalid IHDR data"},
        {"interlace method 2", File({Header(1, 1, 8, 0, 2), kIdat}), "Invalid IHDR data"},
        {"an unknown critical chunk", File({Header(1, 1, 8, 0), Chunk("ABCD", {}), kIdat}),
         "ABCD: unknown critical chunk"},
        {"a palette image without PLTE", File({Header(1, 1, 8, 3), kIdat}),
         "IDAT: Missing PLTE before IDAT"},
        {"a PLTE of 4 bytes", File({Header(1, 1, 8, 3), Chunk("PLTE", {1, 2, 3, 4}), kIdat}),
         "PLTE: invalid"},
        {"an empty PLTE", File({Header(1, 1, 8, 3), Chunk("PLTE", {}), kIdat}), "PLTE: invalid"},
        {"two PLTE", File({Header(1, 1, 8, 3), palette, palette, kIdat}), "PLTE: duplicate"},
    };
    for (const Case& c : cases) {
        std::string error;
        EXPECT_FALSE(ReadBytes(c.file, &error)) << c.what;
        // The whole message is compared, so a file refused for some other reason than the intended
        // one fails the test.
        EXPECT_EQ(error, c.message) << c.what;
    }
}

TEST_F(PngChunksTest, PaletteAndTransparencyAsLibpngTakesThem) {
    // Each byte holds its own position counted from 1, which lets the check at the end tell from
    // the last byte how much was kept.
    const Bytes six = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    Bytes badCrc = Chunk("tRNS", {9});
    badCrc.back() ^= 1;
    // None of these files is refused: an unusable tRNS, or an unusable PLTE where the image needs
    // none, is dropped and reading goes on. At depth 2 only 4 entries can be addressed, so 12 of
    // the 18 palette bytes remain. A gray key takes 2 bytes and an RGB key 6.
    struct Case {
        const char* what;
        std::vector<Bytes> chunks;
        size_t paletteBytes;
        Bytes transparency;  // empty: none taken
    } cases[] = {
        {"palette and alpha",
         {Header(1, 1, 8, 3), Chunk("PLTE", six), Chunk("tRNS", {0, 128})},
         18,
         {0, 128}},
        {"a palette cut to 2^depth", {Header(1, 1, 2, 3), Chunk("PLTE", six)}, 12, {}},
        {"alpha for more entries than the palette",
         {Header(1, 1, 8, 3), Chunk("PLTE", {1, 2, 3}), Chunk("tRNS", {0, 0})},
         3,
         {}},
        {"alpha before the palette",
         {Header(1, 1, 8, 3), Chunk("tRNS", {0}), Chunk("PLTE", six)},
         18,
         {}},
        {"a damaged tRNS", {Header(1, 1, 8, 3), Chunk("PLTE", six), badCrc}, 18, {}},
        {"a second tRNS",
         {Header(1, 1, 8, 3), Chunk("PLTE", six), Chunk("tRNS", {7}), Chunk("tRNS", {8})},
         18,
         {7}},
        {"a gray key", {Header(1, 1, 16, 0), Chunk("tRNS", {1, 2})}, 0, {1, 2}},
        {"a gray key of 1 byte", {Header(1, 1, 8, 0), Chunk("tRNS", {1})}, 0, {}},
        {"an RGB key",
         {Header(1, 1, 8, 2), Chunk("tRNS", {0, 1, 0, 2, 0, 3})},
         0,
         {0, 1, 0, 2, 0, 3}},
        {"an RGB key of 2 bytes", {Header(1, 1, 8, 2), Chunk("tRNS", {0, 1})}, 0, {}},
        {"a key with an alpha channel",
         {Header(1, 1, 8, 6), Chunk("tRNS", {0, 1, 0, 2, 0, 3})},
         0,
         {}},
        {"a palette in a gray image", {Header(1, 1, 8, 0), Chunk("PLTE", six)}, 0, {}},
        {"a suggested palette in an RGB image", {Header(1, 1, 8, 2), Chunk("PLTE", six)}, 18, {}},
        {"a broken suggested palette", {Header(1, 1, 8, 2), Chunk("PLTE", {1, 2})}, 0, {}},
    };
    // Not const, because the image data is added to each case here.
    for (Case& c : cases) {
        c.chunks.push_back(kIdat);
        PngChunks chunks;
        std::string error;
        ASSERT_TRUE(ReadBytes(File(c.chunks), &chunks, &error)) << c.what << ": " << error;
        EXPECT_EQ(chunks.palette.size(), c.paletteBytes) << c.what;
        EXPECT_EQ(chunks.hasTransparency, !c.transparency.empty()) << c.what;
        EXPECT_EQ(chunks.transparency, c.transparency) << c.what;
        // Guards the indexing, as several cases expect an empty palette.
        if (c.paletteBytes >= 3) {
            EXPECT_EQ(chunks.palette[0], 1) << c.what;
            EXPECT_EQ(chunks.palette[c.paletteBytes - 1], c.paletteBytes) << c.what;
        }
    }
}

TEST_F(PngChunksTest, ImageDataTooShortForTheClaimedPixels) {
    PngChunks chunks;
    std::string error;
    // The reader itself accepts the header; weighing the 4 * 10^12 bytes of pixels it claims
    // against 13 bytes of data is left to PngImageDataSuffices.
    ASSERT_TRUE(ReadBytes(File({Header(1000000, 1000000, 8, 6), kIdat}), &chunks, &error));
    EXPECT_FALSE(PngImageDataSuffices(chunks));
    // 13 bytes of data may well hold 13 x 1032 bytes of pixels.
    ASSERT_TRUE(ReadBytes(File({Header(13 * 1032, 1, 8, 0), kIdat}), &chunks, &error));
    EXPECT_TRUE(PngImageDataSuffices(chunks));
    // Deflate expands at most about 1032 to 1, so 13 bytes cannot give 16 * 1032 = 16512 pixels of
    // one byte. Widths between 13 and 16 times 1032 are not tested, so the exact limit is not
    // fixed here.
    ASSERT_TRUE(ReadBytes(File({Header(16 * 1032, 1, 8, 0), kIdat}), &chunks, &error));
    EXPECT_FALSE(PngImageDataSuffices(chunks));
}

}  // namespace
