// The loader inside the real gdk-pixbuf: a loader cache that lists only it
// (made at start with gdk-pixbuf-query-loaders), the pixels it gives
// against what `xpmtool dump` delivers, GdkPixbufLoader fed in pieces,
// errors, threads, the load guard's signal handlers, the thumbnailer, and
// saving.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <dlfcn.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <setjmp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string g_work;  // this process's own folder under the build tree
// The rules the loader reads by (XPMFILTER_RULES, as ctest runs the tests
// once with each): the X11 rules mark None in the palette entries and give
// transparent pixels as 0, 0, 0, 0; the module's own give them the None
// color 178, 192, 220 with alpha 0.
bool g_x11 = true;

// What a transparent pixel's color is by the loader's rules.
std::vector<uint8_t> TransparentColor() {
    return g_x11 ? std::vector<uint8_t>{0, 0, 0} : std::vector<uint8_t>{178, 192, 220};
}
std::string g_self;  // this program (argv[0]: /proc/self/exe may be an emulator's)

// Runs a program; its exit status (-1 when it could not be started) and
// standard output. `env` entries are added to the environment.
int RunProgram(const std::vector<std::string>& argv, std::string* out,
               const std::vector<std::string>& env = {}) {
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    gchar** envp = g_get_environ();
    for (const std::string& e : env) {
        const size_t eq = e.find('=');
        envp = g_environ_setenv(envp, e.substr(0, eq).c_str(), e.c_str() + eq + 1, TRUE);
    }
    gchar* text = nullptr;
    gint status = 0;
    GError* error = nullptr;
    gboolean ok = g_spawn_sync(nullptr, args.data(), envp, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                               &text, nullptr, &status, &error);
    g_strfreev(envp);
    if (!ok) {
        ADD_FAILURE() << argv[0] << ": " << error->message;
        g_error_free(error);
        return -1;
    }
    if (out != nullptr) *out = text;
    g_free(text);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// An uninstrumented program that opens the sanitized loader needs the
// sanitizer runtimes loaded first.
std::vector<std::string> ChildEnvironment() {
    std::vector<std::string> env;
    if (XPM_TEST_PRELOAD[0] != 0) {
        env.push_back(std::string("LD_PRELOAD=") + XPM_TEST_PRELOAD);
        env.push_back("ASAN_OPTIONS=detect_leaks=0");
    }
    return env;
}

void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// An image as packed rows of RGB or RGBA bytes.
struct Image {
    int width = 0;
    int height = 0;
    bool alpha = false;
    std::vector<uint8_t> pixels;
    bool operator==(const Image& o) const {
        return width == o.width && height == o.height && alpha == o.alpha && pixels == o.pixels;
    }
};

std::ostream& operator<<(std::ostream& os, const Image& image) {
    return os << image.width << " x " << image.height << (image.alpha ? " RGBA" : " RGB") << ", "
              << image.pixels.size() << " bytes";
}

Image FromPixbuf(const GdkPixbuf* pixbuf) {
    Image image;
    image.width = gdk_pixbuf_get_width(pixbuf);
    image.height = gdk_pixbuf_get_height(pixbuf);
    image.alpha = gdk_pixbuf_get_has_alpha(pixbuf);
    const size_t rowBytes = static_cast<size_t>(image.width) * (image.alpha ? 4 : 3);
    const uint8_t* p = gdk_pixbuf_read_pixels(pixbuf);
    const size_t stride = static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf));
    for (int y = 0; y < image.height; ++y)
        image.pixels.insert(image.pixels.end(), p + y * stride, p + y * stride + rowBytes);
    return image;
}

// Numbers of a JSON text from `from` on, up to the first `stop` character.
std::vector<long> Numbers(const std::string& text, size_t from, char stop) {
    std::vector<long> out;
    const size_t end = text.find(stop, from);
    for (size_t i = from; i < end;) {
        if (isdigit(static_cast<unsigned char>(text[i])) || text[i] == '-') {
            size_t used = 0;
            out.push_back(std::stol(text.substr(i, 24), &used));
            i += used;
        } else {
            ++i;
        }
    }
    return out;
}

// What the pixbuf of a file must hold, from the palette and rows that
// `xpmtool dump` reports for it by the loader's rules: 8 bits through the
// palette, RGBA with None transparent when the palette holds it (the X11
// rules: entries marked FLT_PALETTE_TRANSPARENT, 255 in the fourth byte;
// the module's own: the None color, 178, 192, 220); 16
// bits as 5-5-5 with each channel widened by repeating its top bits; 24 and
// 32 bits from blue, green, red.
Image ExpectedFromDump(const std::string& file) {
    std::string json;
    EXPECT_EQ(
        RunProgram({XPM_TEST_XPMTOOL, "dump", "--rules", g_x11 ? "x11" : "module", file}, &json),
        0);
    Image image;
    const size_t info = json.find("\"info\"");
    const std::vector<long> head = Numbers(json, info, '}');
    EXPECT_GE(head.size(), 5u) << json.substr(0, 200);
    if (head.size() < 5) return image;
    image.width = static_cast<int>(head[2]);
    image.height = static_cast<int>(head[3]);
    const long bits = head[4];
    std::vector<long> palette;
    const size_t p = json.find("\"palette\": [");
    if (p != std::string::npos) palette = Numbers(json, p, 'r');  // ends before "rows"
    const auto isNone = [&](size_t e) {
        return g_x11 ? palette[e + 3] == 255
                     : palette[e] == 220 && palette[e + 1] == 192 && palette[e + 2] == 178;
    };
    for (size_t i = 0; i + 3 < palette.size(); i += 4)
        if (isNone(i)) image.alpha = true;
    for (size_t at = json.find("\"bytes\": \""); at != std::string::npos;
         at = json.find("\"bytes\": \"", at + 1)) {
        const size_t start = at + 10;
        const std::string hex = json.substr(start, json.find('"', start) - start);
        std::vector<uint8_t> row;
        for (size_t i = 0; i + 1 < hex.size(); i += 2)
            row.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
        const auto push = [&](long r, long g, long b, long a) {
            image.pixels.push_back(static_cast<uint8_t>(r));
            image.pixels.push_back(static_cast<uint8_t>(g));
            image.pixels.push_back(static_cast<uint8_t>(b));
            if (image.alpha) image.pixels.push_back(static_cast<uint8_t>(a));
        };
        for (int x = 0; x < image.width; ++x) {
            if (bits == 8) {
                const size_t e = 4 * static_cast<size_t>(row[x]);
                if (isNone(e)) {
                    const std::vector<uint8_t> clear = TransparentColor();
                    push(clear[0], clear[1], clear[2], 0);
                } else {
                    push(palette[e + 2], palette[e + 1], palette[e], 255);
                }
            } else if (bits == 16) {
                const long v = row[2 * x] | (row[2 * x + 1] << 8);
                const auto widen = [](long c) { return (c << 3) | (c >> 2); };
                push(widen((v >> 10) & 31), widen((v >> 5) & 31), widen(v & 31), 255);
            } else {
                const size_t step = static_cast<size_t>(bits / 8);
                push(row[step * x + 2], row[step * x + 1], row[step * x], 255);
            }
        }
    }
    EXPECT_EQ(image.pixels.size(),
              static_cast<size_t>(image.width) * image.height * (image.alpha ? 4 : 3))
        << file;
    return image;
}

// XPM texts made here: the palette form with 1 or 2 characters per pixel
// (a "None" color among them when asked), and the module's byte-key form
// of 16 and 32 bits per pixel (256 two-character keys, one per byte value).
std::string PaletteXpm(int width, int height, int colors, bool withNone) {
    const std::string alphabet =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.,:;!?+-*=<>()[]{}|~^_@#$%&";
    const int cpp = colors <= static_cast<int>(alphabet.size()) ? 1 : 2;
    const auto key = [&](int i) {
        return cpp == 1 ? alphabet.substr(i, 1)
                        : alphabet.substr(i / alphabet.size(), 1) +
                              alphabet.substr(i % alphabet.size(), 1);
    };
    std::string text = "/* XPM */\nstatic char *made[] = {\n\"" + std::to_string(width) + " " +
                       std::to_string(height) + " " + std::to_string(colors) + " " +
                       std::to_string(cpp) + "\",\n";
    for (int i = 0; i < colors; ++i) {
        char color[16];
        snprintf(color, sizeof color, "#%02X%02X%02X", (i * 37) & 255, (i * 91 + 7) & 255,
                 (i * 13 + 100) & 255);
        text += "\"" + key(i) + " c " + (withNone && i == 1 ? "None" : color) + "\",\n";
    }
    for (int y = 0; y < height; ++y) {
        text += "\"";
        for (int x = 0; x < width; ++x) text += key((x * 7 + y * 3 + x * y) % colors);
        text += y + 1 < height ? "\",\n" : "\"\n};\n";
    }
    return text;
}

std::string ByteKeyXpm(int width, int height, int bits) {
    const std::string hex = "abcdefghijklmnop";
    const char* colors = bits == 16 ? "32768" : "2147483648";
    std::string text = "/* XPM */\nstatic char *bytes[] = {\n\"" + std::to_string(width) + " " +
                       std::to_string(height) + " " + colors + " 2\",\n";
    for (int i = 0; i < 256; ++i)
        text += "\"" + hex.substr(i / 16, 1) + hex.substr(i % 16, 1) + " c #000000\",\n";
    for (int y = 0; y < height; ++y) {
        text += "\"";
        for (int x = 0; x < width * bits / 8; ++x) {
            const int b = (x * 29 + y * 71 + x * y) & 255;
            text += hex.substr(b / 16, 1) + hex.substr(b % 16, 1);
        }
        text += y + 1 < height ? "\",\n" : "\"\n};\n";
    }
    return text;
}

std::string MadeFile(const std::string& name, const std::string& text) {
    const std::string path = g_work + "/" + name;
    WriteFile(path, text);
    return path;
}

// The files the pixel tests use: the bundled samples and made ones of every
// depth and layout.
std::vector<std::string> TestFiles() {
    return {
        std::string(XPM_TEST_SOURCE_DIR) + "/samples/sun.xpm",
        std::string(XPM_TEST_SOURCE_DIR) + "/samples/spectrum.xpm",
        std::string(XPM_TEST_SOURCE_DIR) + "/samples/rgb24.xpm",
        MadeFile("none-1cpp.xpm", PaletteXpm(50, 40, 6, true)),
        MadeFile("colors-2cpp.xpm", PaletteXpm(64, 48, 256, false)),
        MadeFile("wide.xpm", PaletteXpm(1500, 300, 200, true)),
        MadeFile("bits16.xpm", ByteKeyXpm(33, 17, 16)),
        MadeFile("bits32.xpm", ByteKeyXpm(20, 9, 32)),
    };
}

std::string BaseName(const std::string& path) {
    return path.substr(path.find_last_of('/') + 1);
}

// ---------------------------------------------------------------------------

TEST(PixbufLoaderCache, ListsOnlyOurLoaderWithItsFormat) {
    GSList* formats = gdk_pixbuf_get_formats();
    GdkPixbufFormat* xpm = nullptr;
    int ours = 0;
    for (GSList* f = formats; f != nullptr; f = f->next) {
        auto* format = static_cast<GdkPixbufFormat*>(f->data);
        gchar* name = gdk_pixbuf_format_get_name(format);
        if (strcmp(name, "xpm") == 0) {
            xpm = format;
            ++ours;
        }
        g_free(name);
    }
    g_slist_free(formats);
    ASSERT_EQ(ours, 1);
    EXPECT_TRUE(gdk_pixbuf_format_is_writable(xpm));
    gchar* description = gdk_pixbuf_format_get_description(xpm);
    EXPECT_STREQ(description, "XPM image (xpmfilter)");
    g_free(description);
    gchar** mime = gdk_pixbuf_format_get_mime_types(xpm);
    ASSERT_NE(mime[0], nullptr);
    EXPECT_STREQ(mime[0], "image/x-xpixmap");
    EXPECT_EQ(mime[1], nullptr);
    g_strfreev(mime);
    gchar** extensions = gdk_pixbuf_format_get_extensions(xpm);
    ASSERT_NE(extensions[0], nullptr);
    EXPECT_STREQ(extensions[0], "xpm");
    g_strfreev(extensions);
    // A file with another name and the signature is taken for XPM too.
    const std::string other = MadeFile("icon.data", PaletteXpm(3, 2, 2, false));
    GdkPixbufFormat* sniffed = gdk_pixbuf_get_file_info(other.c_str(), nullptr, nullptr);
    ASSERT_NE(sniffed, nullptr);
    gchar* name = gdk_pixbuf_format_get_name(sniffed);
    EXPECT_STREQ(name, "xpm");
    g_free(name);
}

// Where gdk-pixbuf's own XPM loader is installed too, the system's loader
// cache (made by gdk-pixbuf-query-loaders from the loader folder, in the
// order of the file names) lists it first and this loader after it; of two
// loaders of the same format and signature gdk-pixbuf takes the one listed
// last, so this loader serves XPM files, explicit requests for the type
// "xpm" and XPM data in programs.
TEST(PixbufLoaderCache, WinsOverGdkPixbufsOwnLoaderInTheSystemOrder) {
    if (getenv("XPM_TEST_BOTH_LOADERS") == nullptr) {
        if (access(XPM_TEST_PEER_LOADER, R_OK) != 0) GTEST_SKIP() << "no " XPM_TEST_PEER_LOADER;
        std::string cache;
        ASSERT_EQ(RunProgram({XPM_TEST_QUERY_LOADERS, XPM_TEST_PEER_LOADER, XPM_TEST_LOADER},
                             &cache, ChildEnvironment()),
                  0);
        ASSERT_LT(cache.find("libpixbufloader-xpm.so"), cache.find("libpixbufloader-xpmfilter.so"));
        const std::string file = g_work + "/both.cache";
        WriteFile(file, cache);
        std::string out;
        // This program again, for this test alone, with that cache.
        const std::vector<std::string> env = {"XPM_TEST_BOTH_LOADERS=" + file};
        const testing::TestInfo* self = testing::UnitTest::GetInstance()->current_test_info();
        const std::string filter =
            std::string("--gtest_filter=") + self->test_suite_name() + "." + self->name();
        EXPECT_EQ(RunProgram({g_self, filter}, &out, env), 0) << out;
        return;
    }
    const std::string sun = std::string(XPM_TEST_SOURCE_DIR) + "/samples/sun.xpm";
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(sun.c_str(), nullptr, nullptr);
    ASSERT_NE(format, nullptr);
    gchar* description = gdk_pixbuf_format_get_description(format);
    EXPECT_STREQ(description, "XPM image (xpmfilter)");
    g_free(description);
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("xpm", nullptr);
    ASSERT_NE(loader, nullptr);
    description = gdk_pixbuf_format_get_description(gdk_pixbuf_loader_get_format(loader));
    EXPECT_STREQ(description, "XPM image (xpmfilter)");
    g_free(description);
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    // By the module's own rules only this loader gives a "None" pixel the
    // color 178, 192, 220; by the X11 rules it gives 0, 0, 0, as gdk-pixbuf's
    // own does, but "none" is transparent only by the X11 rules.
    static const char* data[] = {"2 1 2 1", "a c None", "b c none", "ab"};
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_xpm_data(data);
    ASSERT_NE(pixbuf, nullptr);
    EXPECT_EQ(FromPixbuf(pixbuf).pixels,
              g_x11 ? (std::vector<uint8_t>{0, 0, 0, 0, 0, 0, 0, 0})
                    : (std::vector<uint8_t>{178, 192, 220, 0, 255, 0, 0, 255}));
    g_object_unref(pixbuf);
}

// Every file through gdk_pixbuf_new_from_file gives the pixels that the
// module delivers to xpmtool, by the loader's rules.
TEST(PixbufLoaderPixels, FilesMatchWhatTheModuleDelivers) {
    for (const std::string& file : TestFiles()) {
        SCOPED_TRACE(BaseName(file));
        const Image expected = ExpectedFromDump(file);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(pixbuf, nullptr) << error->message;
        EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(pixbuf), 8);
        EXPECT_EQ(gdk_pixbuf_get_colorspace(pixbuf), GDK_COLORSPACE_RGB);
        EXPECT_EQ(FromPixbuf(pixbuf), expected);
        g_object_unref(pixbuf);
    }
}

// Every pixel as red, green, blue, alpha, whether the pixbuf has alpha or not.
std::vector<uint8_t> RgbaPixels(const Image& image) {
    if (image.alpha) return image.pixels;
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 2 < image.pixels.size(); i += 3) {
        out.insert(out.end(), &image.pixels[i], &image.pixels[i] + 3);
        out.push_back(255);
    }
    return out;
}

// By the X11 rules the loader gives the pixels of gdk-pixbuf's own XPM
// loader (taken from its module in this process) for the files where the
// rules differ from the module's own. A palette of more than 256 colors
// always gives an RGBA pixbuf (the palette is not known when the pixbuf is
// made), so pixels are compared as RGBA.
TEST(PixbufLoaderPixels, X11RulesGiveTheOwnLoadersPixels) {
    if (!g_x11) GTEST_SKIP() << "the module's own rules differ from gdk-pixbuf's own loader";
    void* peer = dlopen(XPM_TEST_PEER_LOADER, RTLD_NOW | RTLD_LOCAL);
    if (peer == nullptr) GTEST_SKIP() << "no " XPM_TEST_PEER_LOADER;
    using FillVtable = void (*)(GdkPixbufModule*);
    void* symbol = dlsym(peer, "fill_vtable");
    ASSERT_NE(symbol, nullptr);
    FillVtable fill = nullptr;
    memcpy(&fill, &symbol, sizeof fill);
    GdkPixbufModule module{};
    fill(&module);
    ASSERT_NE(module.load, nullptr);

    const std::string head = "/* XPM */\nstatic char *x[] = {\n";
    std::string wide = head + "\"6 2 300 2\",\n";
    std::string rows = "\"";
    for (int i = 0; i < 300; ++i) {
        const std::string key = {static_cast<char>('a' + i / 26), static_cast<char>('a' + i % 26)};
        char line[64];
        snprintf(line, sizeof line, "\"%s c %s\",\n", key.c_str(),
                 i == 7   ? "none"
                 : i == 8 ? "#B2C0DC"
                          : ("#" + std::to_string(100000 + i)).c_str());
        wide += line;
        if (i % 50 == 7 || i % 50 == 8) rows += key;
    }
    wide += rows + "\",\n" + rows + "\"\n};\n";
    const std::vector<std::pair<const char*, std::string>> files = {
        {"lowercase none, a numbered name, #RGB",
         head + "\"4 1 4 1\",\n\". c none\",\n\"a c yellow1\",\n\"b c #FFF\",\n"
                "\"c c #7FF7FF7FF\",\n\".abc\"\n};\n"},
        {"#B2C0DC beside None",
         head + "\"2 1 2 1\",\n\"a c #B2C0DC\",\n\"b c None\",\n\"ab\"\n};\n"},
        {"names outside the module's table, an unknown name",
         head + "\"4 1 4 1\",\n\"a c DarkRed\",\n\"b c LightGrey\",\n\"c c crimson\",\n"
                "\"d c NoSuchColor\",\n\"abcd\"\n};\n"},
        {"rows without commas, an undefined key",
         head + "\"2 2 2 1\",\n\"a c red\",\n\"b c blue\",\n\"ab\"\n\"bz\"\n};\n"},
        {"300 colors at 2 characters", wide},
    };
    for (const auto& [name, text] : files) {
        SCOPED_TRACE(name);
        const std::string file = MadeFile("x11.xpm", text);
        GError* error = nullptr;
        GdkPixbuf* ours = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(ours, nullptr) << error->message;
        FILE* in = fopen(file.c_str(), "rb");
        ASSERT_NE(in, nullptr);
        GdkPixbuf* theirs = module.load(in, &error);
        fclose(in);
        ASSERT_NE(theirs, nullptr) << error->message;
        const Image a = FromPixbuf(ours), b = FromPixbuf(theirs);
        EXPECT_EQ(a.width, b.width);
        EXPECT_EQ(a.height, b.height);
        EXPECT_EQ(RgbaPixels(a), RgbaPixels(b));
        g_object_unref(ours);
        g_object_unref(theirs);
    }
    dlclose(peer);
}

// The "None" pixels of the sun sample: transparent, all others opaque.
TEST(PixbufLoaderPixels, NoneIsTransparentAndOtherColorsOpaque) {
    const std::string sun = std::string(XPM_TEST_SOURCE_DIR) + "/samples/sun.xpm";
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(sun.c_str(), nullptr);
    ASSERT_NE(pixbuf, nullptr);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(pixbuf));
    const Image image = FromPixbuf(pixbuf);
    int transparent = 0, opaque = 0;
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        const uint8_t* p = &image.pixels[i];
        if (p[3] == 0) {
            ++transparent;
            EXPECT_EQ(std::vector<uint8_t>(p, p + 3), TransparentColor());
        } else {
            ++opaque;
            EXPECT_EQ(p[3], 255);
        }
    }
    EXPECT_GT(transparent, 0);
    EXPECT_GT(opaque, 0);
    // The corner is background.
    EXPECT_EQ(image.pixels[3], 0);
    g_object_unref(pixbuf);
}

// XPM data compiled into a program (gdk_pixbuf_new_from_xpm_data) gives the
// same pixbuf as the same text read from a file.
TEST(PixbufLoaderPixels, XpmDataInTheProgram) {
    static const char* icon[] = {"4 3 3 1", ". c None", "x c #FF0000", "o c blue",
                                 ".xo.",    "xoxo",     "o..x"};
    const std::string text =
        "/* XPM */\nstatic char *icon[] = {\n\"4 3 3 1\",\n\". c None\",\n\"x c #FF0000\",\n"
        "\"o c blue\",\n\".xo.\",\n\"xoxo\",\n\"o..x\"\n};\n";
    const std::string file = MadeFile("data.xpm", text);
    GdkPixbuf* fromData = gdk_pixbuf_new_from_xpm_data(icon);
    ASSERT_NE(fromData, nullptr);
    EXPECT_EQ(FromPixbuf(fromData), ExpectedFromDump(file));
    g_object_unref(fromData);

    // The byte-key form: 256 definitions whatever the number of colors says
    // (32768 for 16 bits, 2147483648 for 32), and exactly as many strings as
    // the array holds.
    for (int bits : {16, 32}) {
        const std::string bytes = ByteKeyXpm(5, 3, bits);
        std::vector<std::string> strings;
        for (size_t at = bytes.find('"'); at != std::string::npos; at = bytes.find('"', at + 1)) {
            const size_t end = bytes.find('"', at + 1);
            strings.push_back(bytes.substr(at + 1, end - at - 1));
            at = end;
        }
        ASSERT_EQ(strings.size(), 1u + 256 + 3);
        std::vector<const char*> array;
        for (const std::string& line : strings) array.push_back(line.c_str());
        fromData = gdk_pixbuf_new_from_xpm_data(array.data());
        ASSERT_NE(fromData, nullptr);
        EXPECT_EQ(FromPixbuf(fromData), ExpectedFromDump(MadeFile("bytes.xpm", bytes)));
        g_object_unref(fromData);
    }
}

// The strings of an XPM file as a C compiler takes them: comments outside
// strings dropped, each string up to its closing quote.
std::vector<std::string> CStrings(const std::string& text) {
    std::vector<std::string> strings;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "/*") == 0) {
            const size_t end = text.find("*/", i + 2);
            if (end == std::string::npos) break;
            i = end + 1;
        } else if (text[i] == '"') {
            const size_t end = text.find('"', i + 1);
            if (end == std::string::npos) break;
            strings.push_back(text.substr(i + 1, end - i - 1));
            i = end;
        }
    }
    return strings;
}

// gdk_pixbuf_new_from_xpm_data of `strings`, ended by a null pointer.
GdkPixbuf* FromArray(const std::vector<std::string>& strings) {
    std::vector<const char*> array;
    for (const std::string& line : strings) array.push_back(line.c_str());
    array.push_back(nullptr);
    return gdk_pixbuf_new_from_xpm_data(array.data());
}

// Every XPM file of the tree and of the fuzz corpus that loads from its
// file gives the same pixbuf as an array compiled into a program.
TEST(PixbufLoaderPixels, ArraysGiveThePixelsOfTheirFiles) {
    std::vector<std::string> files = TestFiles();
    for (const char* folder : {"/samples", "/fuzz/corpus/xpm", "/tests/tool_data",
                               "/tests/module_saves", "/tests/regressions/load"}) {
        GDir* dir = g_dir_open((std::string(XPM_TEST_SOURCE_DIR) + folder).c_str(), 0, nullptr);
        ASSERT_NE(dir, nullptr) << folder;
        while (const char* name = g_dir_read_name(dir))
            files.push_back(std::string(XPM_TEST_SOURCE_DIR) + folder + "/" + name);
        g_dir_close(dir);
    }
    int compared = 0;
    for (const std::string& file : files) {
        SCOPED_TRACE(file);
        GdkPixbuf* fromFile = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        if (fromFile == nullptr) continue;
        GdkPixbuf* fromArray = FromArray(CStrings(ReadFile(file)));
        ASSERT_NE(fromArray, nullptr);
        EXPECT_EQ(FromPixbuf(fromArray), FromPixbuf(fromFile));
        g_object_unref(fromArray);
        g_object_unref(fromFile);
        ++compared;
    }
    EXPECT_GE(compared, 25);
}

// Arrays of more than 256 colors, and keys that hold a double quote (which
// a C string may, as \"), give the pixels of the same text read from a file
// (the quote written as a byte no key uses) and, by the X11 rules, those of
// gdk-pixbuf's own loader.
TEST(PixbufLoaderPixels, ArraysOfEveryPaletteSizeAndQuoteKeys) {
    // `colors` two-character keys from a 95-character alphabet whose first
    // character is '"', color i is #00iiii; two rows of every 7th key.
    auto wide = [](int colors) {
        std::vector<std::string> strings = {"0 2 " + std::to_string(colors) + " 2"};
        std::string row;
        for (int i = 0; i < colors; ++i) {
            const std::string key = {static_cast<char>('"' + i / 90),
                                     static_cast<char>('"' + i % 90)};
            char line[32];
            snprintf(line, sizeof line, " c #00%04X", i);
            strings.push_back(key + line);
            if (i % 7 == 0) row += key;
        }
        strings[0] = std::to_string(row.size() / 2) + strings[0].substr(1);
        strings.push_back(row);
        strings.push_back(row);
        return strings;
    };
    const std::vector<std::pair<const char*, std::vector<std::string>>> arrays = {
        {"257 colors", wide(257)},
        {"1000 colors", wide(1000)},
        {"3 colors, a quote key", {"3 1 3 1", "\" c #FF0000", "a c #00FF00", "b c None", "b\"a"}},
        {"256 colors", wide(256)},
    };
    void* peer = g_x11 ? dlopen(XPM_TEST_PEER_LOADER, RTLD_NOW | RTLD_LOCAL) : nullptr;
    GdkPixbufModule module{};
    if (peer != nullptr) {
        void* symbol = dlsym(peer, "fill_vtable");
        ASSERT_NE(symbol, nullptr);
        void (*fill)(GdkPixbufModule*) = nullptr;
        memcpy(&fill, &symbol, sizeof fill);
        fill(&module);
    }
    for (const auto& [name, strings] : arrays) {
        SCOPED_TRACE(name);
        // The module's own rules read no palette of more than 256 colors.
        if (!g_x11 && strings.size() > 1 + 256 + 2) continue;
        GdkPixbuf* ours = FromArray(strings);
        ASSERT_NE(ours, nullptr);
        // The same text with the quote written as a byte no key uses.
        std::string text = "/* XPM */\nstatic char *x[] = {\n";
        for (std::string line : strings) {
            std::replace(line.begin(), line.end(), '"', '\x7F');
            text += "\"" + line + "\",\n";
        }
        const std::string file = MadeFile("array.xpm", text + "};\n");
        GdkPixbuf* fromFile = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(fromFile, nullptr);
        EXPECT_EQ(RgbaPixels(FromPixbuf(ours)), RgbaPixels(FromPixbuf(fromFile)));
        g_object_unref(fromFile);
        if (module.load_xpm_data != nullptr) {
            std::vector<const char*> array;
            for (const std::string& line : strings) array.push_back(line.c_str());
            GdkPixbuf* theirs = module.load_xpm_data(array.data());
            ASSERT_NE(theirs, nullptr);
            EXPECT_EQ(RgbaPixels(FromPixbuf(ours)), RgbaPixels(FromPixbuf(theirs)));
            g_object_unref(theirs);
        }
        g_object_unref(ours);
    }
    if (peer != nullptr) dlclose(peer);
}

struct HostileCase {
    const char* name;
    std::string text;
    GdkPixbufError code;              // what the error must be
    GdkPixbufError other;             // also accepted (the same as code when only one fits)
    bool reachesLoaderByName = true;  // gdk-pixbuf picks the loader for the file itself
    bool x11Reads = false;            // a broken file by the module's own rules only
};

std::string ToolData(const char* name) {
    return ReadFile(std::string(XPM_TEST_SOURCE_DIR) + "/tests/tool_data/" + name);
}

std::vector<HostileCase> HostileCases() {
    const std::string head = "/* XPM */\nstatic char *x[] = {\n";
    const GdkPixbufError corrupt = GDK_PIXBUF_ERROR_CORRUPT_IMAGE;
    return {
        {"truncated", ToolData("truncated.xpm"), corrupt, corrupt},
        // The X11 rules give an undefined key the first color.
        {"undefined key", ToolData("undefined-key.xpm"), corrupt, corrupt, true, true},
        {"characters per pixel -1", ToolData("bad-cpp.xpm"), corrupt, corrupt},
        {"negative width", ToolData("negative-width.xpm"), corrupt, corrupt},
        {"no values line", ToolData("no-values.xpm"), corrupt, corrupt},
        {"huge values line", head + "\"2 2 1 1" + std::string(5000, ' ') + "\",\n\"a c red\",\n",
         corrupt, corrupt},
        {"values line never closed", head + "\"2 2 1 1\n", corrupt, corrupt},
        {"no colors", head + "\"2 2 0 1\",\n\"aa\",\n\"aa\"\n};\n", corrupt, corrupt},
        {"9 characters per pixel", head + "\"1 1 1 9\",\n\"aaaaaaaaa c red\",\n\"aaaaaaaaa\"\n};\n",
         corrupt, corrupt, true, true},
        {"32 characters per pixel",
         head + "\"1 1 1 32\",\n\"" + std::string(32, 'a') + " c red\",\n\"" +
             std::string(32, 'a') + "\"\n};\n",
         corrupt, corrupt},
        {"zero size", head + "\"0 0 1 1\",\n\"a c red\"\n};\n", corrupt, corrupt},
        {"rows missing", head + "\"3 4 1 1\",\n\"a c red\",\n\"aaa\",\n", corrupt, corrupt},
        // Refused before any memory is asked for: the text cannot hold the pixels.
        {"huge size, one row", head + "\"30000 30000 1 1\",\n\"a c red\",\n\"aaa\"\n};\n", corrupt,
         corrupt},
        // The X11 rules read 0xFF as a character (and drop the word before "c").
        {"0xFF in the colors",
         head + "\"2 1 2 1\",\n\"a c red\",\n\"b \xff c blue\",\n\"ab\"\n};\n", corrupt, corrupt,
         true, true},
        {"not XPM", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
         GDK_PIXBUF_ERROR_UNKNOWN_TYPE, false},
    };
}

void ExpectFailure(const HostileCase& c, GdkPixbuf* pixbuf, GError* error, const char* how,
                   bool ours = true) {
    EXPECT_EQ(pixbuf, nullptr) << how;
    if (pixbuf != nullptr) g_object_unref(pixbuf);
    ASSERT_NE(error, nullptr) << how;
    EXPECT_EQ(error->domain, GDK_PIXBUF_ERROR) << how;
    EXPECT_TRUE(error->code == c.code || error->code == c.other)
        << how << ": code " << error->code << ": " << error->message;
    if (ours) {
        EXPECT_NE(strstr(error->message, "XPM image"), nullptr) << how << ": " << error->message;
    }
    g_error_free(error);
}

// Broken files give a GError with a fitting code and the module's message,
// never a pixbuf, through both ways of loading.
TEST(PixbufLoaderErrors, HostileFilesGiveAnErrorAndNoPixbuf) {
    for (const HostileCase& c : HostileCases()) {
        if (g_x11 && c.x11Reads) continue;
        SCOPED_TRACE(c.name);
        const std::string file = MadeFile("hostile.xpm", c.text);
        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ExpectFailure(c, pixbuf, error, "from file", c.reachesLoaderByName);

        error = nullptr;
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("xpm", nullptr);
        ASSERT_NE(loader, nullptr);
        gboolean written = gdk_pixbuf_loader_write(
            loader, reinterpret_cast<const guchar*>(c.text.data()), c.text.size(), &error);
        EXPECT_TRUE(written) << (error ? error->message : "");
        g_clear_error(&error);
        EXPECT_FALSE(gdk_pixbuf_loader_close(loader, &error));
        GdkPixbuf* got = gdk_pixbuf_loader_get_pixbuf(loader);
        if (got != nullptr) g_object_ref(got);
        ExpectFailure(c, got, error, "through GdkPixbufLoader");
        g_object_unref(loader);
    }
}

TEST(PixbufLoaderErrors, MessageNamesTheModuleResult) {
    const std::string file = MadeFile("truncated.xpm", ToolData("truncated.xpm"));
    GError* error = nullptr;
    ASSERT_EQ(gdk_pixbuf_new_from_file(file.c_str(), &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_NE(strstr(error->message,
                     "the pixel data ends early or uses an undefined key "
                     "(FLT_ERR_READ, -7)"),
              nullptr)
        << error->message;
    g_error_free(error);
}

// ---------------------------------------------------------------------------
// GdkPixbufLoader

struct Events {
    std::string order;  // S: size-prepared, P: area-prepared, U: area-updated, C: closed
    int width = 0, height = 0;
    bool sizeBeforeClose = false;
    bool closing = false;
    std::vector<int> rowsUpdated;
    bool updateOutside = false;
    int pixbufWidth = 0, pixbufHeight = 0;
};

void OnSize(GdkPixbufLoader*, int width, int height, gpointer data) {
    auto* e = static_cast<Events*>(data);
    e->order += 'S';
    e->width = width;
    e->height = height;
    e->sizeBeforeClose = !e->closing;
}

void OnPrepared(GdkPixbufLoader* loader, gpointer data) {
    auto* e = static_cast<Events*>(data);
    e->order += 'P';
    GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    e->pixbufWidth = pixbuf ? gdk_pixbuf_get_width(pixbuf) : -1;
    e->pixbufHeight = pixbuf ? gdk_pixbuf_get_height(pixbuf) : -1;
    e->rowsUpdated.assign(static_cast<size_t>(e->pixbufHeight > 0 ? e->pixbufHeight : 0), 0);
}

void OnUpdated(GdkPixbufLoader*, int x, int y, int width, int height, gpointer data) {
    auto* e = static_cast<Events*>(data);
    if (e->order.empty() || e->order.back() != 'U') e->order += 'U';
    if (x < 0 || y < 0 || width <= 0 || height <= 0 || x + width > e->pixbufWidth ||
        y + height > e->pixbufHeight) {
        e->updateOutside = true;
        return;
    }
    for (int r = y; r < y + height; ++r) ++e->rowsUpdated[static_cast<size_t>(r)];
}

void OnClosed(GdkPixbufLoader*, gpointer data) {
    static_cast<Events*>(data)->order += 'C';
}

// Feeds `text` in pieces of `piece` bytes (0: whole); the image, and the
// events in *events.
Image LoadInPieces(const std::string& text, size_t piece, Events* events) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    g_signal_connect(loader, "size-prepared", G_CALLBACK(OnSize), events);
    g_signal_connect(loader, "area-prepared", G_CALLBACK(OnPrepared), events);
    g_signal_connect(loader, "area-updated", G_CALLBACK(OnUpdated), events);
    g_signal_connect(loader, "closed", G_CALLBACK(OnClosed), events);
    GError* error = nullptr;
    const size_t step = piece == 0 ? text.size() : piece;
    for (size_t at = 0; at < text.size(); at += step) {
        const size_t n = std::min(step, text.size() - at);
        if (!gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(text.data()) + at, n,
                                     &error)) {
            ADD_FAILURE() << "write at " << at << ": " << error->message;
            g_clear_error(&error);
            break;
        }
    }
    events->closing = true;
    EXPECT_TRUE(gdk_pixbuf_loader_close(loader, &error)) << (error ? error->message : "");
    g_clear_error(&error);
    Image image;
    if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) image = FromPixbuf(pixbuf);
    g_object_unref(loader);
    return image;
}

// Whole, in 7-byte pieces and byte by byte: the same pixbuf as from the
// file, and the callbacks in the documented order: the size first, then
// the pixbuf, then updates that cover every row once, then the end.
TEST(PixbufLoaderIncremental, PiecesGiveTheSamePixbufAndOrderedCallbacks) {
    for (const std::string& file : TestFiles()) {
        const std::string text = ReadFile(file);
        GdkPixbuf* whole = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        ASSERT_NE(whole, nullptr) << file;
        const Image expected = FromPixbuf(whole);
        g_object_unref(whole);
        for (size_t piece : {size_t{0}, size_t{7}, size_t{1}}) {
            if (piece == 1 && text.size() > 200000) continue;  // one large file is enough at 7
            SCOPED_TRACE(BaseName(file) + ", pieces of " + std::to_string(piece));
            Events events;
            EXPECT_EQ(LoadInPieces(text, piece, &events), expected);
            EXPECT_EQ(events.order, "SPUC");
            EXPECT_EQ(events.width, expected.width);
            EXPECT_EQ(events.height, expected.height);
            EXPECT_EQ(events.pixbufWidth, expected.width);
            EXPECT_EQ(events.pixbufHeight, expected.height);
            EXPECT_FALSE(events.updateOutside);
            EXPECT_EQ(events.rowsUpdated, std::vector<int>(expected.height, 1));
            // Once the values line is in, the size is known before the end
            // (gdk-pixbuf holds back the first kilobyte to choose the loader).
            if (piece != 0 && text.size() > 4096) {
                EXPECT_TRUE(events.sizeBeforeClose);
            }
        }
    }
}

// A size callback that asks for no image (as gdk_pixbuf_get_file_info does)
// ends the load without a pixbuf; the size is still reported.
TEST(PixbufLoaderIncremental, FileInfoStopsAtTheSize) {
    const std::string file = MadeFile("info.xpm", PaletteXpm(700, 500, 100, false));
    int width = 0, height = 0;
    GdkPixbufFormat* format = gdk_pixbuf_get_file_info(file.c_str(), &width, &height);
    ASSERT_NE(format, nullptr);
    EXPECT_EQ(width, 700);
    EXPECT_EQ(height, 500);
}

// Files of every size take their way: up to the first read (64 KiB) read by
// it, up to 1 MiB read whole, larger ones streamed by the module; from
// memory, data of 4 MiB and more gives back what the module has read; RGB
// rows in room made for RGBA, RGBA rows, a long trailer after the array.
// Every way gives the pixels that PaletteXpm's formula gives.
Image ExpectedPalettePixels(int width, int height, int colors, bool withNone) {
    Image image;
    image.width = width;
    image.height = height;
    image.alpha = withNone;
    image.pixels.reserve(static_cast<size_t>(width) * height * (withNone ? 4 : 3));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int i = (x * 7 + y * 3 + x * y) % colors;
            const bool none = withNone && i == 1;
            const std::vector<uint8_t> clear = TransparentColor();
            image.pixels.push_back(none ? clear[0] : (i * 37) & 255);
            image.pixels.push_back(none ? clear[1] : (i * 91 + 7) & 255);
            image.pixels.push_back(none ? clear[2] : (i * 13 + 100) & 255);
            if (withNone) image.pixels.push_back(none ? 0 : 255);
        }
    }
    return image;
}

TEST(PixbufLoaderLarge, EveryWayGivesTheRightPixels) {
    struct Case {
        const char* name;
        int width, height, colors;
        bool withNone;
        size_t size;  // of the file, made up with a comment after the array (0: as it comes)
    };
    const Case cases[] = {
        {"rgb-2cpp", 1400, 1300, 256, false, 0},
        {"rgb-1cpp", 2400, 1000, 80, false, 0},
        {"rgba-2cpp", 1400, 1300, 256, true, 0},
        {"rgba-2cpp-over-4MiB", 1600, 1400, 256, true, 0},
        {"rgb-trailer", 1400, 1300, 256, false, 10u << 20},
        {"first-read-less-1", 100, 100, 40, false, 65535},
        {"first-read", 100, 100, 40, false, 65536},
        {"small-file", 300, 200, 256, true, 0},
        {"small-file-limit", 300, 200, 256, false, 1u << 20},
        {"small-file-limit+1", 300, 200, 256, false, (1u << 20) + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text = PaletteXpm(c.width, c.height, c.colors, c.withNone);
        if (c.size != 0) {
            ASSERT_GE(c.size, text.size() + 5);
            text += "/*" + std::string(c.size - text.size() - 5, 'x') + "*/\n";
        }
        const std::string file = MadeFile(std::string(c.name) + ".xpm", text);
        const Image expected = ExpectedPalettePixels(c.width, c.height, c.colors, c.withNone);

        GError* error = nullptr;
        GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(pixbuf, nullptr) << error->message;
        EXPECT_EQ(FromPixbuf(pixbuf), expected) << "by file";
        g_object_unref(pixbuf);
        for (size_t piece : {size_t{0}, size_t{64 * 1024}, size_t{4093}}) {
            Events events;
            EXPECT_EQ(LoadInPieces(text, piece, &events), expected) << "pieces of " << piece;
            EXPECT_EQ(events.order, "SPUC");
            EXPECT_EQ(events.rowsUpdated, std::vector<int>(c.height, 1));
        }
    }
}

// Large data that ends early fails by every way, and leaves no pixbuf.
TEST(PixbufLoaderLarge, TruncatedDataGivesAnErrorAndNoPixbuf) {
    const std::string whole = PaletteXpm(1400, 1300, 256, false);
    const std::string text = whole.substr(0, whole.size() * 3 / 5);
    const std::string file = MadeFile("large-truncated.xpm", text);
    GError* error = nullptr;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_file(file.c_str(), &error);
    EXPECT_EQ(pixbuf, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE) << error->message;
    g_clear_error(&error);
    for (size_t piece : {text.size(), size_t{64 * 1024}}) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        for (size_t at = 0; at < text.size(); at += piece)
            EXPECT_TRUE(gdk_pixbuf_loader_write(loader,
                                                reinterpret_cast<const guchar*>(text.data()) + at,
                                                std::min(piece, text.size() - at), nullptr));
        EXPECT_FALSE(gdk_pixbuf_loader_close(loader, &error)) << "pieces of " << piece;
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->code, GDK_PIXBUF_ERROR_CORRUPT_IMAGE) << error->message;
        g_clear_error(&error);
        EXPECT_EQ(gdk_pixbuf_loader_get_pixbuf(loader), nullptr);
        g_object_unref(loader);
    }
}

// ---------------------------------------------------------------------------
// Threads and the load guard

// Eight threads load different files at once, again and again, by file and
// through GdkPixbufLoader; every load gives the right pixels.
TEST(PixbufLoaderThreads, EightThreadsGetTheRightPixels) {
    const std::vector<std::string> files = TestFiles();
    ASSERT_EQ(files.size(), 8u);
    std::vector<Image> expected;
    std::vector<std::string> texts;
    for (const std::string& f : files) {
        expected.push_back(ExpectedFromDump(f));
        texts.push_back(ReadFile(f));
    }
    std::atomic<int> wrong{0}, done{0};
    std::vector<std::thread> threads;
    for (size_t t = 0; t < files.size(); ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 12; ++round) {
                Image got;
                if (round % 2 == 0) {
                    GdkPixbuf* p = gdk_pixbuf_new_from_file(files[t].c_str(), nullptr);
                    if (p != nullptr) {
                        got = FromPixbuf(p);
                        g_object_unref(p);
                    }
                } else {
                    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
                    gdk_pixbuf_loader_write(loader,
                                            reinterpret_cast<const guchar*>(texts[t].data()),
                                            texts[t].size(), nullptr);
                    if (gdk_pixbuf_loader_close(loader, nullptr))
                        got = FromPixbuf(gdk_pixbuf_loader_get_pixbuf(loader));
                    g_object_unref(loader);
                }
                if (!(got == expected[t])) ++wrong;
                ++done;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(done.load(), 8 * 12);
    EXPECT_EQ(wrong.load(), 0);
}

const int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

struct Disposition {
    void* handler;
    int flags;
    bool operator==(const Disposition& o) const { return handler == o.handler && flags == o.flags; }
};

Disposition Current(int signal) {
    struct sigaction a;
    sigaction(signal, nullptr, &a);
    return {(a.sa_flags & SA_SIGINFO) ? reinterpret_cast<void*>(a.sa_sigaction)
                                      : reinterpret_cast<void*>(a.sa_handler),
            a.sa_flags};
}

sigjmp_buf g_faultReturn;
std::atomic<pid_t> g_faultThread{0};
std::atomic<int> g_faultsDuringLoad{0};
std::atomic<int> g_faults{0};
void* g_ourHandler = nullptr;

// The program's own SIGSEGV handler: notes the thread it runs on and
// whether a load's guard had its handler installed at the time.
void ProgramHandler(int, siginfo_t*, void*) {
    g_faultThread = static_cast<pid_t>(syscall(SYS_gettid));
    ++g_faults;
    if (Current(SIGSEGV).handler != g_ourHandler) ++g_faultsDuringLoad;
    siglongjmp(g_faultReturn, 1);
}

// The deliberate fault: a read of a page that allows no access.
__attribute__((noinline)) char ReadProtectedPage(const volatile char* page) {
    return *page;
}

// The program's handlers are its own again after every load, good or
// failed, and the alternate signal stack is as it was.
TEST(PixbufLoaderGuard, HandlersArePutBackAfterEachLoad) {
    struct sigaction mine;
    memset(&mine, 0, sizeof mine);
    mine.sa_sigaction = ProgramHandler;
    mine.sa_flags = SA_SIGINFO;
    struct sigaction saved[4];
    for (int i = 0; i < 4; ++i) sigaction(kGuardedSignals[i], &mine, &saved[i]);
    Disposition before[4];
    for (int i = 0; i < 4; ++i) before[i] = Current(kGuardedSignals[i]);
    stack_t stackBefore;
    sigaltstack(nullptr, &stackBefore);

    const std::string good = MadeFile("good.xpm", PaletteXpm(30, 20, 5, true));
    const std::string bad = MadeFile("bad.xpm", ToolData("truncated.xpm"));
    for (const std::string& file : {good, bad}) {
        GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
        EXPECT_EQ(p != nullptr, file == good);
        if (p != nullptr) g_object_unref(p);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(Current(kGuardedSignals[i]), before[i]) << file;
        stack_t stackAfter;
        sigaltstack(nullptr, &stackAfter);
        EXPECT_EQ(stackAfter.ss_flags, stackBefore.ss_flags);
        if (!(stackBefore.ss_flags & SS_DISABLE)) {  // else the rest has no meaning
            EXPECT_EQ(stackAfter.ss_sp, stackBefore.ss_sp);
            EXPECT_EQ(stackAfter.ss_size, stackBefore.ss_size);
        }
    }
    for (int i = 0; i < 4; ++i) sigaction(kGuardedSignals[i], &saved[i], nullptr);
}

// A fault in another thread while a load runs goes to the program's own
// handler, on the faulting thread, and the load is not disturbed.
TEST(PixbufLoaderGuard, FaultInAnotherThreadGoesToItsHandler) {
    struct sigaction mine, saved;
    memset(&mine, 0, sizeof mine);
    mine.sa_sigaction = ProgramHandler;
    mine.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigaction(SIGSEGV, &mine, &saved);
    g_ourHandler = reinterpret_cast<void*>(ProgramHandler);
    g_faultsDuringLoad = 0;
    g_faults = 0;

    const std::string file = MadeFile("big.xpm", PaletteXpm(2048, 1024, 200, false));
    const Image expected = ExpectedFromDump(file);
    std::atomic<bool> stop{false};
    std::atomic<int> loads{0}, wrong{0};
    std::thread loader([&] {
        while (!stop) {
            GdkPixbuf* p = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
            if (p == nullptr || !(FromPixbuf(p) == expected)) ++wrong;
            if (p != nullptr) g_object_unref(p);
            ++loads;
        }
    });

    const long page = sysconf(_SC_PAGESIZE);
    void* trap =
        mmap(nullptr, static_cast<size_t>(page), PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(trap, MAP_FAILED);
    const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int wrongThread = 0;
    while (g_faultsDuringLoad < 5 && std::chrono::steady_clock::now() < deadline) {
        // Fault only while a load's guard is in place; until then let the
        // loading thread run.
        if (Current(SIGSEGV).handler == g_ourHandler) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        g_faultThread = 0;
        if (sigsetjmp(g_faultReturn, 1) == 0) {
            ReadProtectedPage(static_cast<const volatile char*>(trap));
            ADD_FAILURE() << "the read of a protected page did not fault";
        }
        if (g_faultThread != self) ++wrongThread;
    }
    stop = true;
    loader.join();
    munmap(trap, static_cast<size_t>(page));
    EXPECT_GE(g_faultsDuringLoad.load(), 5) << "faults: " << g_faults.load();
    EXPECT_EQ(wrongThread, 0);
    EXPECT_GT(loads.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(Current(SIGSEGV).handler, g_ourHandler);
    sigaction(SIGSEGV, &saved, nullptr);
}

// ---------------------------------------------------------------------------
// Other programs

// gdk-pixbuf-thumbnailer makes a PNG thumbnail of an XPM file through the
// loader: the sun, scaled down, with its transparent corners.
TEST(PixbufLoaderPrograms, ThumbnailerMakesAPng) {
    const std::string sun = std::string(XPM_TEST_SOURCE_DIR) + "/samples/sun.xpm";
    const std::string png = g_work + "/thumbnail.png";
    std::string out;
    ASSERT_EQ(RunProgram({XPM_TEST_THUMBNAILER, "-s", "16", sun, png}, &out, ChildEnvironment()),
              0);
    const std::string bytes = ReadFile(png);
    ASSERT_GE(bytes.size(), 8u);
    EXPECT_EQ(bytes.substr(1, 3), "PNG");
    // gdk-pixbuf reads PNG with its built-in loader.
    GError* error = nullptr;
    GdkPixbuf* thumb = gdk_pixbuf_new_from_file(png.c_str(), &error);
    ASSERT_NE(thumb, nullptr) << error->message;
    EXPECT_EQ(gdk_pixbuf_get_width(thumb), 16);
    EXPECT_EQ(gdk_pixbuf_get_height(thumb), 16);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(thumb));
    const Image image = FromPixbuf(thumb);
    EXPECT_EQ(image.pixels[3], 0);                       // a corner: background
    EXPECT_EQ(image.pixels[(8 * 16 + 8) * 4 + 3], 255);  // the middle: the sun
    EXPECT_GT(image.pixels[(8 * 16 + 8) * 4], 200);      // reddish-yellow
    g_object_unref(thumb);
}

// ---------------------------------------------------------------------------
// Saving

// A pixbuf of `colors` distinct colors (at most 4096), with transparent
// pixels (alpha 0) where `alpha` asks for them.
GdkPixbuf* MakePixbuf(int width, int height, int colors, bool alpha) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha, 8, width, height);
    const int channels = alpha ? 4 : 3;
    guchar* p = gdk_pixbuf_get_pixels(pixbuf);
    const int stride = gdk_pixbuf_get_rowstride(pixbuf);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const int c = (x + y * width) % colors;
            guchar* q = p + y * stride + x * channels;
            q[0] = static_cast<guchar>(c * 7);
            q[1] = static_cast<guchar>((c / 16) * 13);
            q[2] = static_cast<guchar>(255 - (c & 15) * 9);
            if (alpha) q[3] = (x + y) % 5 == 0 ? 0 : 255;
        }
    }
    return pixbuf;
}

// What a saved pixbuf loads back as. The module's own rules: in the palette
// form transparent pixels come back as the "None" color with alpha 0 and
// others opaque; the byte-key form of an RGBA image keeps the colors, not
// the alpha. The X11 rules write None and, past 256 colors, the palette
// form of the colors used, whose rows come back with alpha: transparent
// pixels as 0, 0, 0, 0.
Image Reloaded(const Image& saved, bool paletteForm) {
    Image image = saved;
    if (g_x11) {
        if (paletteForm && !saved.alpha) return image;
        image.alpha = true;
        image.pixels.clear();
        const size_t channels = saved.alpha ? 4 : 3;
        for (size_t i = 0; i < saved.pixels.size(); i += channels) {
            const bool clear = saved.alpha && saved.pixels[i + 3] < 128;
            for (size_t k = 0; k < 3; ++k) image.pixels.push_back(clear ? 0 : saved.pixels[i + k]);
            image.pixels.push_back(clear ? 0 : 255);
        }
        return image;
    }
    if (!saved.alpha) return image;
    if (!paletteForm) {
        image.alpha = false;
        image.pixels.clear();
        for (size_t i = 0; i < saved.pixels.size(); i += 4)
            image.pixels.insert(image.pixels.end(), &saved.pixels[i], &saved.pixels[i + 3]);
        return image;
    }
    for (size_t i = 0; i < image.pixels.size(); i += 4) {
        if (image.pixels[i + 3] != 0) continue;
        image.pixels[i] = 178;
        image.pixels[i + 1] = 192;
        image.pixels[i + 2] = 220;
    }
    return image;
}

struct SaveCase {
    const char* name;
    int width, height, colors;
    bool alpha;
};

// Saved as xpm to a file and to a callback (the same bytes), loaded back
// with the same pixels; up to 256 colors the palette form, beyond it the
// byte-key form.
TEST(PixbufLoaderSave, SavedPixbufsLoadBackWithTheSamePixels) {
    const SaveCase cases[] = {
        {"RGB, 5 colors", 17, 9, 5, false},
        {"RGBA, 40 colors and transparent pixels", 23, 31, 40, true},
        {"RGB, 256 colors", 64, 8, 256, false},
        {"RGB, 1000 colors", 50, 40, 1000, false},
        {"RGBA, 1000 colors", 50, 40, 1000, true},
    };
    for (const SaveCase& c : cases) {
        SCOPED_TRACE(c.name);
        GdkPixbuf* pixbuf = MakePixbuf(c.width, c.height, c.colors, c.alpha);
        const std::string file = g_work + "/saved.xpm";
        GError* error = nullptr;
        ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "xpm", &error, nullptr))
            << error->message;
        gchar* buffer = nullptr;
        gsize size = 0;
        ASSERT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "xpm", &error, nullptr))
            << error->message;
        const std::string text = ReadFile(file);
        EXPECT_EQ(std::string(buffer, size), text);
        g_free(buffer);
        const bool paletteForm = c.colors <= 256;
        // The values line: up to 256 colors their number, else the byte-key
        // form's 2 to the power (bits per pixel - 1); under the X11 rules
        // always the number of colors used.
        const size_t quote = text.find('"');
        const std::vector<long> values = Numbers(text, quote + 1, '"');
        ASSERT_EQ(values.size(), 4u);
        // (transparent pixels add the "None" color)
        const Image source = FromPixbuf(pixbuf);
        std::set<std::vector<uint8_t>> used;
        const size_t channels = source.alpha ? 4 : 3;
        for (size_t i = 0; i < source.pixels.size(); i += channels) {
            const bool clear = source.alpha && source.pixels[i + 3] == 0;
            used.insert(clear ? std::vector<uint8_t>{}
                              : std::vector<uint8_t>(&source.pixels[i], &source.pixels[i + 3]));
        }
        if (g_x11)
            EXPECT_EQ(values[2], static_cast<long>(used.size()));
        else
            EXPECT_EQ(values[2], paletteForm ? c.colors + (c.alpha ? 1 : 0)
                                             : (c.alpha ? 2147483648L : 8388608L));
        GdkPixbuf* back = gdk_pixbuf_new_from_file(file.c_str(), &error);
        ASSERT_NE(back, nullptr) << error->message;
        EXPECT_EQ(FromPixbuf(back), Reloaded(FromPixbuf(pixbuf), paletteForm));
        g_object_unref(back);
        g_object_unref(pixbuf);
    }
}

// ImageMagick reads what the loader saves in the palette form with the same
// colors: within one step, as it divides the four-digit channels by 257.
TEST(PixbufLoaderSave, ImageMagickReadsThePaletteForm) {
    GdkPixbuf* pixbuf = MakePixbuf(21, 13, 200, false);
    const std::string file = g_work + "/magick.xpm";
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, file.c_str(), "xpm", nullptr, nullptr));
    const std::string out = g_work + "/magick.rgb";
    ASSERT_EQ(RunProgram({XPM_TEST_MAGICK, file, "-depth", "8", "rgb:" + out}, nullptr), 0);
    const std::string rgb = ReadFile(out);
    const Image image = FromPixbuf(pixbuf);
    ASSERT_EQ(rgb.size(), image.pixels.size());
    int far = 0;
    for (size_t i = 0; i < rgb.size(); ++i)
        if (abs(static_cast<uint8_t>(rgb[i]) - image.pixels[i]) > 1) ++far;
    EXPECT_EQ(far, 0);
    g_object_unref(pixbuf);
}

gboolean RefuseData(const gchar*, gsize, GError** error, gpointer) {
    g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC, "no space");
    return FALSE;
}

TEST(PixbufLoaderSave, OptionsAndFailedCallbacksGiveAnError) {
    GdkPixbuf* pixbuf = MakePixbuf(4, 4, 3, false);
    GError* error = nullptr;
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_FALSE(
        gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "xpm", &error, "quality", "90", nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION))
        << error->message;
    g_clear_error(&error);
    EXPECT_FALSE(gdk_pixbuf_save_to_callback(pixbuf, RefuseData, nullptr, "xpm", &error, nullptr));
    ASSERT_NE(error, nullptr);
    EXPECT_TRUE(g_error_matches(error, G_FILE_ERROR, G_FILE_ERROR_NOSPC)) << error->message;
    g_clear_error(&error);
    g_object_unref(pixbuf);
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    g_self = argv[0];
    if (testing::GTEST_FLAG(list_tests)) return RUN_ALL_TESTS();
    // A folder of this process's own and a loader cache that lists only the
    // loader under test, before gdk-pixbuf reads any.
    std::string pattern = std::string(XPM_TEST_WORK_DIR) + "/run-XXXXXX";
    g_mkdir_with_parents(XPM_TEST_WORK_DIR, 0755);
    if (mkdtemp(&pattern[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    g_work = pattern;
    std::string cache;
    if (RunProgram({XPM_TEST_QUERY_LOADERS, XPM_TEST_LOADER}, &cache, ChildEnvironment()) != 0 ||
        cache.find("\"xpm\"") == std::string::npos) {
        fprintf(stderr, "gdk-pixbuf-query-loaders did not list the loader:\n%s\n", cache.c_str());
        return 1;
    }
    WriteFile(g_work + "/loaders.cache", cache);
    const char* both = getenv("XPM_TEST_BOTH_LOADERS");
    setenv("GDK_PIXBUF_MODULE_FILE", both != nullptr ? both : (g_work + "/loaders.cache").c_str(),
           1);
    const char* rules = getenv("XPMFILTER_RULES");
    g_x11 = rules == nullptr || rules[0] == 0 || strcmp(rules, "x11") == 0;
    setenv("XPMFILTER_PIXBUF_MODULE", g_x11 ? XPM_TEST_X11_MODULE : XPM_TEST_MODULE, 1);
    const int status = RUN_ALL_TESTS();
    RunProgram({"rm", "-rf", g_work}, nullptr);
    return status;
}
