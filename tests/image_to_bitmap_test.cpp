// SaveRgbImage, the save that toolkit adapters share: the exact file it
// makes of a small RGBA icon, the byte-key form past 256 colors, the
// image's own depth with keepDepth, and what it refuses.
#include "image_to_bitmap.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "test_files.h"
#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

namespace {

// Each test gets its own open module and its own output path. A test saves through SaveRgbImage to
// path_, then either compares the file's text or reads it back with LoadBack, which uses the same
// module_.
class SaveRgbImageTest : public ::testing::Test {
  protected:
    // Picks both the module file and the rules it is opened with. SetUp calls it, not a
    // constructor, so an override in a derived fixture takes effect and the inherited LoadBack
    // works on that module too.
    virtual XpmRules Rules() const { return XpmRules::kModule; }
    void SetUp() override {
        std::string error;
        const bool x11 = Rules() == XpmRules::kX11;
        ASSERT_TRUE(XpmModuleOpen(x11 ? XPM_TEST_X11_MODULE_PATH : XPM_TEST_MODULE_PATH, &module_,
                                  &error, Rules()))
            << error;
        // "icon_" and at most 20 characters of the test's name make 25, well under the cut. Tests
        // of one fixture must therefore differ within their first 20 characters to get different
        // files.
        const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
        // A short name: the module cuts the array name at 39 characters. In
        // a folder of this process's own, since the presets' builds of this
        // test may run at the same time.
        path_ = TempPath("icon_" + std::string(test->name()).substr(0, 20) + ".xpm");
    }
    // The result of remove is ignored, since a test that stopped before its save has left no file.
    void TearDown() override {
        remove(path_.c_str());
        XpmModuleClose(&module_);
    }

    // Loads the saved file back: bits per pixel and the rows' bytes (and
    // what fltInfo put into extraA, and the palette entries).
    std::vector<uint8_t> LoadBack(uint32_t* bitsPerPixel, uint32_t* infoFlags = nullptr,
                                  std::vector<uint8_t>* palette = nullptr) {
        // Goes the way a host does: fltInfo on an open file gives the sizes, a bitmap is made from
        // them, and fltLoad fills it. Failures on the way are recorded with EXPECT, so the calling
        // test still gets a return value.
        FileInfoRecord info = {};
        HostBitmap bitmap;
        FltFileHandle file = KernelFileOpen(path_.c_str(), 0, KERNEL_MODE_READ);
        InfoRequest request = {};
        request.fileHandle = file;
        request.info = &info;
        EXPECT_EQ(module_.info(&request), FLT_SUCCESS);
        // The load below is prepared with the path, not with this handle, so the handle is
        // finished with here.
        KernelFileClose(file);
        *bitsPerPixel = info.bitsPerPixel;
        HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel);
        HostBitmapAllocate(&bitmap);
        LoadRequest load;
        HostPrepareLoad(&load, path_.c_str(), &bitmap);
        EXPECT_EQ(module_.load(&load), FLT_SUCCESS);
        // The pixels belong to the bitmap and must be copied before HostBitmapFree. The copy takes
        // whole rows of rowBytes; the callers expect them without padding, for example 6 bytes for
        // 3 x 2 pixels at 8 bits.
        std::vector<uint8_t> pixels(bitmap.pixels,
                                    bitmap.pixels + bitmap.rowBytes * bitmap.record.height);
        if (infoFlags != nullptr) *infoFlags = info.extraA;
        if (palette != nullptr) {
            // The number of entries is known only after the call, so there is room for 256 entries
            // of 4 bytes first. The argument of resize is evaluated before the vector shrinks, so
            // data() still points at the full room while it is filled.
            palette->assign(256 * 4, 0);
            palette->resize(4 * HostBitmapGetPalette(&bitmap, palette->data()));
        }
        HostBitmapFree(&bitmap);
        return pixels;
    }

    XpmModule module_;
    std::string path_;
};

TEST_F(SaveRgbImageTest, SmallRgbaIconBecomesThePaletteFormInOrderOfFirstAppearance) {
    // 3 x 2 pixels, rows 16 bytes apart (4 bytes of padding); one pixel at
    // alpha 127 (transparent) and one at 128 (opaque, its alpha dropped).
    const uint8_t pixels[] = {
        255, 0, 0,   255, /**/ 0, 0, 255, 255, /**/ 1,   2, 3, 127, 9, 9, 9, 9,
        0,   0, 255, 128, /**/ 9, 9, 9,   0,   /**/ 255, 0, 0, 255, 9, 9, 9, 9,
    };
    ImageSaveReport report;
    std::string error;
    ASSERT_EQ(SaveRgbImage(module_, path_.c_str(), 3, 2, 16, true, pixels, ImageSaveOptions{},
                           &report, &error),
              FLT_SUCCESS)
        << error;
    EXPECT_FALSE(report.byteKeyForm);
    // Red, blue and one entry that both transparent pixels share, although their color bytes
    // differ (1, 2, 3 and 9, 9, 9).
    EXPECT_EQ(report.colors, 3u);
    // The array is named after the file, without its folder and without anything from the first
    // dot on.
    const std::string name = path_.substr(path_.find_last_of("/\\") + 1);
    const std::string array = name.substr(0, name.find('.'));
    // Each channel is written as 16 bits with the 8-bit value in the high byte: 255 becomes ff00
    // and 178 becomes b200. The second row also checks the row distance: read 12 bytes apart
    // instead of 16, it would start in the padding and come out as "a#a", not "#a.".
    EXPECT_EQ(ReadWholeFile(path_), "/* XPM */\nstatic char *" + array +
                                        "[] = {\n"
                                        "/* width height num_colors chars_per_pixel */\n"
                                        "\"     3     2   3            1\",\n"
                                        "/* colors */\n"
                                        "\". c #ff0000000000\",\n"
                                        "\"# c #00000000ff00\",\n"
                                        "\"a c #b200c000dc00\",\n"
                                        "/* pixels */\n"
                                        "\".#a\",\n"
                                        "\"#a.\"\n"
                                        "};\n");
}

TEST_F(SaveRgbImageTest, MoreThan256ColorsGoToTheByteKeyFormAndLoadBackExactly) {
    // Red holds the low byte of x, green the high byte and blue holds y, so all 257 x 2 = 514
    // pixels have different colors. At x = 256 red is back at 0, and green 1 tells the pixel from
    // x = 0.
    const int32_t width = 257, height = 2;
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x) {
            pixels.push_back(static_cast<uint8_t>(x));
            pixels.push_back(static_cast<uint8_t>(x >> 8));
            pixels.push_back(static_cast<uint8_t>(y));
        }
    ImageSaveReport report;
    std::string error;
    ASSERT_EQ(SaveRgbImage(module_, path_.c_str(), width, height, width * 3, false, pixels.data(),
                           ImageSaveOptions{}, &report, &error),
              FLT_SUCCESS)
        << error;
    EXPECT_TRUE(report.byteKeyForm);
    // In this form the color field of the values line is not the image's color count, which is 514
    // here.
    EXPECT_NE(ReadWholeFile(path_).find("\"   257     2   8388608            2\""),
              std::string::npos);
    uint32_t bits = 0;
    std::vector<uint8_t> back = LoadBack(&bits);
    EXPECT_EQ(bits, 24u);
    // Must stop the test on a mismatch, because the loop indexes back by the size of pixels.
    ASSERT_EQ(back.size(), pixels.size());
    for (size_t i = 0; i < pixels.size(); i += 3) {  // the bitmap's order: blue, green, red
        ASSERT_EQ(back[i], pixels[i + 2]) << i;
        ASSERT_EQ(back[i + 1], pixels[i + 1]) << i;
        ASSERT_EQ(back[i + 2], pixels[i]) << i;
    }
}

TEST_F(SaveRgbImageTest, KeepDepthSavesRgbaInItsOwnDepthWithAlpha) {
    const uint8_t pixels[] = {10, 20, 30, 0, 40, 50, 60, 200};
    ImageSaveOptions options;
    options.keepDepth = true;
    ImageSaveReport report;
    std::string error;
    ASSERT_EQ(SaveRgbImage(module_, path_.c_str(), 2, 1, 8, true, pixels, options, &report, &error),
              FLT_SUCCESS)
        << error;
    // Two pixels would fit a palette easily; keepDepth alone leads to this form.
    EXPECT_TRUE(report.byteKeyForm);
    uint32_t bits = 0;
    // Alpha is kept as a value and not cut at 128: 200 comes back as 200, and the pixel with alpha
    // 0 keeps its color.
    EXPECT_EQ(LoadBack(&bits), (std::vector<uint8_t>{30, 20, 10, 0, 60, 50, 40, 200}));
    EXPECT_EQ(bits, 32u);
}

TEST_F(SaveRgbImageTest, EmptyImageGetsOneBlackEntryAndInvalidInputIsRefused) {
    ImageSaveReport report;
    std::string error;
    // With width 0 there is no pixel to read, so a null pointer and a row distance of 0 are
    // accepted.
    ASSERT_EQ(SaveRgbImage(module_, path_.c_str(), 0, 3, 0, false, nullptr, ImageSaveOptions{},
                           &report, &error),
              FLT_SUCCESS)
        << error;
    EXPECT_NE(ReadWholeFile(path_).find("\". c #000000000000\""), std::string::npos);
    // The row distance of 6 is right for two RGB pixels, so the null pointer is what gets refused.
    // A refusal returns 0 and fills the error text.
    EXPECT_EQ(SaveRgbImage(module_, path_.c_str(), 2, 2, 6, false, nullptr, ImageSaveOptions{},
                           &report, &error),
              0);
    EXPECT_FALSE(error.empty());
    // Emptied so that the last check sees only the text of the next call.
    error.clear();
    EXPECT_EQ(SaveRgbImage(module_, path_.c_str(), -1, 2, 6, false, nullptr, ImageSaveOptions{},
                           &report, &error),
              0);
    EXPECT_FALSE(error.empty());
}

// The same save for the X11 build: transparency marked, not the None color.
class SaveRgbImageX11Test : public SaveRgbImageTest {
  protected:
    XpmRules Rules() const override { return XpmRules::kX11; }
};

TEST_F(SaveRgbImageX11Test, TransparentPixelsAreMarkedAndB2C0DCStaysAColor) {
    // Red, #B2C0DC, alpha 127 (transparent); blue at alpha 128, alpha 0, red.
    const uint8_t pixels[] = {
        255, 0, 0,   255, /**/ 178, 192, 220, 255, /**/ 1,   2, 3, 127,
        0,   0, 255, 128, /**/ 9,   9,   9,   0,   /**/ 255, 0, 0, 255,
    };
    ImageSaveReport report;
    std::string error;
    ASSERT_EQ(SaveRgbImage(module_, path_.c_str(), 3, 2, 12, true, pixels, ImageSaveOptions{},
                           &report, &error),
              FLT_SUCCESS)
        << error;
    EXPECT_FALSE(report.byteKeyForm);
    // Red, #B2C0DC, blue and one entry for both transparent pixels.
    EXPECT_EQ(report.colors, 4u);
    const std::string text = ReadWholeFile(path_);
    // Keys follow first appearance here too: the transparent pixel ends the first row and takes
    // "a", so blue, first seen in the second row, gets "b".
    EXPECT_NE(text.find("\"3 2 4 1\",\n"
                        "\". c #FF0000\",\n"
                        "\"# c #B2C0DC\",\n"
                        "\"a c None\",\n"
                        "\"b c #0000FF\",\n"
                        "\".#a\",\n"
                        "\"ba.\"\n"
                        "};\n"),
              std::string::npos)
        << text;
    uint32_t bits = 0;
    std::vector<uint8_t> palette;
    // The palette indexes follow the order of the definitions: ".#a" is 0, 1, 2 and "ba." is 3, 2,
    // 0.
    EXPECT_EQ(LoadBack(&bits, nullptr, &palette), (std::vector<uint8_t>{0, 1, 2, 3, 2, 0}));
    EXPECT_EQ(bits, 8u);
    // Entries are blue, green, red and a flag byte, so #B2C0DC reads 220, 192, 178, 0. Only the
    // entry made from None carries the transparent flag.
    EXPECT_EQ(palette,
              (std::vector<uint8_t>{0, 0, 255, 0, 220, 192, 178, 0, FLT_NONE_BLUE, FLT_NONE_GREEN,
                                    FLT_NONE_RED, FLT_PALETTE_TRANSPARENT, 255, 0, 0, 0}));
}

TEST_F(SaveRgbImageX11Test, MoreThan256ColorsWithAlphaLoadBackAsAlphaRows) {
    // 257 opaque colors and transparent pixels among them.
    const int32_t width = 300, height = 2;
    // Of the 300 values of x, the 43 multiples of 7 are transparent, which leaves 257 opaque
    // pixels in a row. Blue holds y, so the two rows have no color in common.
    std::vector<uint8_t> pixels;
    for (int32_t y = 0; y < height; ++y)
        for (int32_t x = 0; x < width; ++x)
            pixels.insert(pixels.end(),
                          {static_cast<uint8_t>(x), static_cast<uint8_t>(x >> 8),
                           static_cast<uint8_t>(y), static_cast<uint8_t>(x % 7 == 0 ? 0 : 255)});
    // Both settings must give the same result; the second pass saves to the same path as the
    // first.
    for (bool keepDepth : {false, true}) {
        SCOPED_TRACE(keepDepth);
        ImageSaveOptions options;
        options.keepDepth = keepDepth;
        ImageSaveReport report;
        std::string error;
        ASSERT_EQ(SaveRgbImage(module_, path_.c_str(), width, height, width * 4, true,
                               pixels.data(), options, &report, &error),
                  FLT_SUCCESS)
            << error;
        EXPECT_FALSE(report.byteKeyForm);
        uint32_t bits = 0, flags = 0;
        std::vector<uint8_t> back = LoadBack(&bits, &flags);
        EXPECT_EQ(bits, 32u);
        EXPECT_EQ(flags & FLT_INFO_ALPHA, FLT_INFO_ALPHA);
        ASSERT_EQ(back.size(), pixels.size());
        for (size_t i = 0; i < pixels.size(); i += 4) {
            // Only the alpha of a transparent pixel is compared, not its color.
            if (pixels[i + 3] == 0) {
                ASSERT_EQ(back[i + 3], 0) << i;
                continue;
            }
            ASSERT_EQ(back[i + 3], 255) << i;
            ASSERT_EQ(back[i], pixels[i + 2]) << i;  // blue, green, red
            ASSERT_EQ(back[i + 1], pixels[i + 1]) << i;
            ASSERT_EQ(back[i + 2], pixels[i]) << i;
        }
    }
}

}  // namespace
