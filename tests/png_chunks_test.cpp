// The PNG chunk check that runs before the Windows codec decodes a file:
// files complete up to their image data pass, every earlier cut, damaged
// critical chunk and impossible length fails with a message, and the file is
// left at its start.
#include "tools/xpmtool/png_chunks.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

void Put32(Bytes* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(static_cast<uint8_t>(v >> shift));
}

void Chunk(Bytes* out, const char* type, const Bytes& data) {
    Put32(out, static_cast<uint32_t>(data.size()));
    Bytes body(type, type + 4);
    body.insert(body.end(), data.begin(), data.end());
    out->insert(out->end(), body.begin(), body.end());
    Put32(out, PngCrc32(0, body.data(), body.size()));
}

// A 1 x 1 gray file with a tEXt chunk; the IDAT holds a stored deflate block.
Bytes SmallPng() {
    Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    Chunk(&out, "IHDR", {0, 0, 0, 1, 0, 0, 0, 1, 8, 0, 0, 0, 0});
    Chunk(&out, "tEXt", {'a', 0, 'b'});
    Chunk(&out, "IDAT",
          {0x78, 0x01, 0x01, 0x02, 0x00, 0xfd, 0xff, 0x00, 0x7f, 0x00, 0x80, 0x00, 0x80});
    Chunk(&out, "IEND", {});
    return out;
}

class PngChunksTest : public ::testing::Test {
  protected:
    // Checks `bytes` as a file; the file must be back at its start after.
    bool CheckBytes(const Bytes& bytes, std::string* error) {
        // A file of this test's own in the working folder (the build's).
        const std::string path = std::string("png_chunks_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name() +
                                 ".tmp";
        FILE* file = fopen(path.c_str(), "w+b");
        EXPECT_NE(file, nullptr);
        if (file == nullptr) return false;
        fwrite(bytes.data(), 1, bytes.size(), file);
        fseek(file, 3, SEEK_SET);
        const bool ok = CheckPngChunks(file, error);
        EXPECT_EQ(ftell(file), 0);
        fclose(file);
        remove(path.c_str());
        return ok;
    }
};

TEST(PngCrc32Test, KnownValues) {
    const char* text = "123456789";
    EXPECT_EQ(PngCrc32(0, reinterpret_cast<const uint8_t*>(text), 9), 0xCBF43926u);
    // Continued over two pieces it is the same.
    uint32_t crc = PngCrc32(0, reinterpret_cast<const uint8_t*>(text), 4);
    EXPECT_EQ(PngCrc32(crc, reinterpret_cast<const uint8_t*>(text) + 4, 5), 0xCBF43926u);
    const uint8_t iend[] = {'I', 'E', 'N', 'D'};
    EXPECT_EQ(PngCrc32(0, iend, 4), 0xAE426082u);
}

TEST_F(PngChunksTest, CompleteFilesPass) {
    std::string error;
    Bytes png = SmallPng();
    EXPECT_TRUE(CheckBytes(png, &error)) << error;
    // Nothing after the last IDAT chunk is read: not a damaged IEND, nor
    // what follows it.
    png.back() ^= 1;
    png.insert(png.end(), {1, 2, 3});
    EXPECT_TRUE(CheckBytes(png, &error)) << error;
    // A damaged ancillary chunk is skipped, as libpng skips it.
    Bytes text = SmallPng();
    text[33 + 8] ^= 1;
    EXPECT_TRUE(CheckBytes(text, &error)) << error;
}

TEST_F(PngChunksTest, CutsBeforeTheEndOfTheImageDataFail) {
    const Bytes png = SmallPng();
    const size_t imageEnd = png.size() - 12;  // the IEND chunk follows the IDAT
    for (size_t size = 0; size < png.size(); ++size) {
        std::string error;
        const bool ok = CheckBytes(Bytes(png.begin(), png.begin() + size), &error);
        EXPECT_EQ(ok, size >= imageEnd) << size << ": " << error;
        if (!ok) {
            EXPECT_NE(error.find("the file ends"), std::string::npos) << size << ": " << error;
        }
    }
}

TEST_F(PngChunksTest, BrokenChunksFail) {
    const Bytes good = SmallPng();
    const size_t idat = 33 + 15;  // the IDAT chunk's length field
    struct Case {
        const char* what;
        size_t offset;
        uint8_t flip;
        const char* message;
    } cases[] = {
        {"IHDR data", 8 + 8 + 3, 0x01, "IHDR: CRC error"},
        {"IHDR CRC", 8 + 8 + 13, 0x80, "IHDR: CRC error"},
        {"IDAT data", idat + 8 + 5, 0x10, "IDAT: CRC error"},
        {"a length of 2^31 or more", idat, 0x80, "IDAT: invalid chunk length"},
        {"a type that is not letters", idat + 4, 0x70, "a chunk of an invalid type"},
        // A length past the end of the file.
        {"a long length", idat + 1, 0x01, "the file ends inside its IDAT chunk"},
    };
    // No image data: IEND right after the header.
    Bytes noData(good.begin(), good.begin() + 33);
    noData.insert(noData.end(), good.end() - 12, good.end());
    std::string error;
    EXPECT_FALSE(CheckBytes(noData, &error));
    EXPECT_EQ(error, "IEND: before the image data");
    for (const Case& c : cases) {
        Bytes png = good;
        png[c.offset] ^= c.flip;
        std::string error;
        EXPECT_FALSE(CheckBytes(png, &error)) << c.what;
        EXPECT_EQ(error, c.message) << c.what;
    }
}

}  // namespace
