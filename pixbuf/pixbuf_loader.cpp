// gdk-pixbuf's loader for XPM images through the filter module.
//
// A host of the module like xpmtool: the module is opened at run time
// (module_access.cpp) and only its exports are used; the imaging kernel is
// the library that the module and the reference host's code share. The module reads files by name
// and only whole, so every load ends in one fltLoad of a named file: a large file of the caller
// itself, otherwise the data read or collected in memory and lent to the kernel as an in-memory
// file (memory_file.h). The pixels are allocated before fltLoad, from the size that fltInfo
// reports; during the load only rows are converted into them.
//
// Saving goes through the icon rules that xpmtool uses (image_to_bitmap.h)
// into a file in a private folder, which is then copied to the caller.
//
// Module calls run under one lock (ModuleCall); callbacks of the
// application are never called with it held, so that a callback may load
// another image.
#define GDK_PIXBUF_ENABLE_BACKEND
#include <errno.h>
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf-io.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gmodule.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "image_to_bitmap.h"
#include "memory_file.h"
#include "module_access.h"
#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

namespace {

// The row sink's result for a row out of order, passed back by fltLoad
// unchanged.
constexpr int32_t kSinkRefusedRow = 0;

// fltInfo looks for the size in the data collected so far only while it is
// smaller than this; beyond it the size is announced when the data is
// complete.
constexpr uint64_t kHeaderSearchLimit = 1 << 20;

// "MEANING (NAME, CODE)", as xpmtool words a result.
std::string ResultMessage(int32_t code) {
    if (HostResultName(code) != nullptr) return HostResultText(code, "");
    return "the load was refused (result " + std::to_string(code) + ")";
}

void SetError(GError** error, GdkPixbufError code, const std::string& text) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, code, text.c_str());
}

bool StartsWithSignature(const std::string& head) {
    size_t i = 0;
    while (i < head.size() && g_ascii_isspace(head[i])) ++i;
    return head.compare(i, 9, "/* XPM */") == 0;
}

// A load's data: a named file, or data collected in memory.
struct Source {
    const char* path;
    MemoryFile* memory;
    const std::string& head;
    uint64_t size;  // bytes of data
};

// The name the module opens a source by, for one module call: call with
// the ModuleCall lock held; *lent holds the loan of data in memory.
const char* OpenName(const Source& source, std::optional<LentName>* lent) {
    if (source.memory == nullptr) return source.path;
    lent->emplace(*source.memory);
    return (*lent)->c_str();
}

// What fltInfo says of a file; false with *error set when the module
// cannot be opened or refuses the file.
bool Describe(const Source& source, FileInfoRecord* info, GError** error) {
    std::string why;
    ModuleCall call;
    const XpmModule* module = call.Module(&why);
    if (module == nullptr) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED, why);
        return false;
    }
    std::optional<LentName> lent;
    FltFileHandle file = KernelFileOpen(OpenName(source, &lent), 0, KERNEL_MODE_READ);
    if (file == 0) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED,
                 "XPM image: " + ResultMessage(FLT_ERR_OPEN) +
                     (lent && lent->c_str()[0] == '\0' ? ": not enough memory"
                      : lent && lent->number() != 0    ? ""
                                                       : std::string(": ") + g_strerror(errno)));
        return false;
    }
    *info = FileInfoRecord{};
    InfoRequest request = {0, file, info};
    int32_t result = module->info(&request);
    KernelFileClose(file);
    if (result != FLT_SUCCESS) {
        // A file that begins like an XPM file and is refused is a broken
        // one; anything else is of another kind.
        SetError(error,
                 StartsWithSignature(source.head) ? GDK_PIXBUF_ERROR_CORRUPT_IMAGE
                                                  : GDK_PIXBUF_ERROR_UNKNOWN_TYPE,
                 "XPM image: " + ResultMessage(result));
        return false;
    }
    if (info->width <= 0 || info->height <= 0) {
        SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                 "XPM image: the image has no pixels (" + std::to_string(info->width) + " x " +
                     std::to_string(info->height) + ")");
        return false;
    }
    return true;
}

// The pixels that a load fills, row by row, from inside fltLoad. Everything
// is made before the load: inside it (under the module's fault guard, which
// may jump over the sink's frames) the sink only reads the palette through
// the kernel and converts rows, takes no lock and allocates nothing.
struct RowTarget {
    // Room for every row with an alpha channel where the image may have one
    // (8 bits: the palette is known only at the first row), else for RGB.
    uint8_t* pixels;
    size_t rowstride;        // set at the first row
    bool alpha;              // set at the first row
    bool alphaRows;          // 32-bit rows of blue, green, red, alpha (FLT_INFO_ALPHA)
    bool markedTransparent;  // X11 rules: a palette entry's fourth byte tells None
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;
    MemoryFile* memory;  // data lent from memory whose read part is given back
    int32_t lent;        // the kernel's number of that loan
    // 8 bits: red, green, blue, alpha of each index, in memory order, so
    // that one 4-byte move stores a pixel.
    uint32_t colors[256];
};

// Rows as gdk_pixbuf_new lays them out: 4-byte aligned.
uint64_t PixbufRowstride(int32_t width, bool alpha) {
    return (static_cast<uint64_t>(width) * (alpha ? 4 : 3) + 3) & ~uint64_t{3};
}

// At the first row: the row layout, and for 8 bits the colors of the
// palette: RGBA when it holds the "None" color (with the X11 rules: an entry
// marked FLT_PALETTE_TRANSPARENT) or the rows carry alpha, RGB otherwise.
void ChooseLayout(RowTarget* target, HostBitmap* bitmap) {
    bool alpha = target->alphaRows;
    if (target->bitsPerPixel == 8) {
        uint8_t entries[256 * 4];  // the first `count` are filled
        const uint32_t count = HostBitmapGetPalette(bitmap, entries);  // at most 256
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* e = entries + 4 * i;  // blue, green, red, x
            const bool none = PaletteEntryIsNone(e, target->markedTransparent);
            uint8_t rgba[4] = {e[2], e[1], e[0], static_cast<uint8_t>(none ? 0 : 255)};
            // X11 rules: a transparent pixel is 0, 0, 0, 0, as gdk-pixbuf's
            // own loader gives it.
            if (none && target->markedTransparent) rgba[0] = rgba[1] = rgba[2] = 0;
            alpha = alpha || none;
            memcpy(&target->colors[i], rgba, 4);
        }
        // Indices beyond the palette (none come from a sound load) are opaque
        // black.
        const uint8_t black[4] = {0, 0, 0, 255};
        for (uint32_t i = count; i < 256; ++i) memcpy(&target->colors[i], black, 4);
    }
    target->alpha = alpha;
    target->rowstride = static_cast<size_t>(PixbufRowstride(target->width, alpha));
}

void ConvertRow(const RowTarget* target, const uint8_t* in, uint8_t* out) {
    const int32_t width = target->width;
    const uint32_t* colors = target->colors;
    switch (target->bitsPerPixel) {
        case 8:
            if (target->alpha) {
                for (int32_t x = 0; x < width; ++x) memcpy(out + 4 * x, &colors[in[x]], 4);
            } else {
                // Four bytes a pixel, the fourth overwritten by the next
                // pixel; the last pixel's three alone, as the row may end
                // the pixels.
                const int32_t last = width - 1;
                for (int32_t x = 0; x < last; ++x) memcpy(out + 3 * x, &colors[in[x]], 4);
                memcpy(out + 3 * last, &colors[in[last]], 3);
            }
            break;
        case 16:
            HostRow555To24(in, static_cast<size_t>(width), false, out);
            break;
        default:  // 24 or 32: the fourth byte dropped, unless it is alpha
            if (target->alphaRows) {
                // X11 rules: a transparent pixel is 0, 0, 0, 0, as in the
                // palette.
                for (int32_t x = 0; x < width; ++x, in += 4, out += 4) {
                    const uint8_t alpha = in[3];
                    out[0] = alpha != 0 ? in[2] : 0;
                    out[1] = alpha != 0 ? in[1] : 0;
                    out[2] = alpha != 0 ? in[0] : 0;
                    out[3] = alpha;
                }
            } else {
                HostRowBgrToRgb(in, static_cast<size_t>(width), target->bitsPerPixel / 8, false,
                                out);
            }
            break;
    }
}

int32_t StoreRowInPixbuf(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t flags,
                         int32_t rowIndex, int32_t rowCount) {
    (void)flags;
    auto* target = static_cast<RowTarget*>(data);
    if (!HostRowInSequence(bitmap, row, rowIndex, rowCount)) return kSinkRefusedRow;
    if (rowIndex == 0) ChooseLayout(target, bitmap);
    // The text that the module has read is not read again: its memory goes
    // back as the pixels' grows, so that the two never add up.
    if (target->memory != nullptr)
        target->memory->Discard(KernelMemoryFileTakeBackRead(target->lent));
    ConvertRow(target, row, target->pixels + static_cast<size_t>(rowIndex) * target->rowstride);
    return 1;
}

// Data from this size on gives back what the module has read during the
// load.
constexpr uint64_t kGiveBackMin = 4 << 20;

void FreePixels(guchar* pixels, gpointer) {
    g_free(pixels);
}

// Loads a described file into a new pixbuf; null with *error set.
GdkPixbuf* Decode(const Source& source, const FileInfoRecord& info, GError** error) {
    HostBitmap bitmap;
    if (!HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel)) {
        SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "XPM image: " + ResultMessage(FLT_ERR_BPP));
        return nullptr;
    }
    const std::string size = std::to_string(info.width) + " x " + std::to_string(info.height);
    // Every pixel takes a character of the text at least: data too short
    // for them cannot load, and is not given memory for them.
    if (source.size < static_cast<uint64_t>(info.width) * static_cast<uint64_t>(info.height)) {
        SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                 "XPM image: " + ResultMessage(FLT_ERR_READ) + " (" + std::to_string(source.size) +
                     " bytes cannot hold " + size + " pixels)");
        return nullptr;
    }
    const bool alphaRows = info.bitsPerPixel == 32 && (info.extraA & FLT_INFO_ALPHA) != 0;
    const bool mayHaveAlpha = info.bitsPerPixel == 8 || alphaRows;
    const uint64_t rowstride = PixbufRowstride(info.width, mayHaveAlpha);
    const uint64_t bytes = rowstride * static_cast<uint64_t>(info.height);
    RowTarget target = {};
    target.width = info.width;
    target.height = info.height;
    target.bitsPerPixel = info.bitsPerPixel;
    target.alphaRows = alphaRows;
    if (rowstride <= G_MAXINT && bytes <= G_MAXSIZE)
        target.pixels = static_cast<uint8_t*>(g_try_malloc(static_cast<size_t>(bytes)));
    if (target.pixels == nullptr) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "XPM image: " + ResultMessage(FLT_ERR_NOMEM) + " for " + size + " pixels");
        return nullptr;
    }
    bitmap.sink = StoreRowInPixbuf;
    bitmap.sinkData = &target;

    std::string why;
    int32_t result;
    int32_t rows;
    {
        ModuleCall call;
        const XpmModule* module = call.Module(&why);
        if (module == nullptr) {
            g_free(target.pixels);
            SetError(error, GDK_PIXBUF_ERROR_FAILED, why);
            return nullptr;
        }
        target.markedTransparent = call.Rules() == XpmRules::kX11;
        std::optional<LentName> lent;
        LoadRequest request;
        HostPrepareLoad(&request, OpenName(source, &lent), &bitmap);
        if (lent && lent->number() != 0 && source.size >= kGiveBackMin) {
            target.memory = source.memory;
            target.lent = lent->number();
        }
        result = module->load(&request);
        rows = bitmap.rowsStored;
        HostBitmapFree(&bitmap);  // the palette object: a kernel call
    }
    if (result == FLT_SUCCESS && rows == info.height) {
        const size_t used = target.rowstride * static_cast<size_t>(info.height);
        // RGB rows in room made for RGBA: the rest goes back.
        uint8_t* pixels = target.pixels;
        if (used < bytes) {
            if (auto* shrunk = static_cast<uint8_t*>(g_try_realloc(pixels, used))) pixels = shrunk;
        }
        return gdk_pixbuf_new_from_data(pixels, GDK_COLORSPACE_RGB, target.alpha ? TRUE : FALSE, 8,
                                        info.width, info.height, static_cast<int>(target.rowstride),
                                        FreePixels, nullptr);
    }
    g_free(target.pixels);
    if (result == FLT_ERR_NOMEM) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "XPM image: " + ResultMessage(FLT_ERR_NOMEM) + " for " + size + " pixels");
    } else if (result == FLT_SUCCESS) {
        SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                 "XPM image: the load delivered " + std::to_string(rows) + " of " +
                     std::to_string(info.height) + " rows");
    } else {
        SetError(error,
                 result == FLT_ERR_OPEN ? GDK_PIXBUF_ERROR_FAILED : GDK_PIXBUF_ERROR_CORRUPT_IMAGE,
                 "XPM image: " + ResultMessage(result));
    }
    return nullptr;
}

// ---------------------------------------------------------------------------
// One-shot loads

// Copies what is left of a stream into a memory file: `expected` bytes,
// the size of what is left of a regular file (in one read), or, for 0,
// whatever comes until the end.
bool CopyStream(FILE* f, MemoryFile* file, uint64_t expected, GError** error) {
    std::string why;
    if (!file->AppendStream(f, expected, &why)) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "XPM image: " + why);
        return false;
    }
    if (ferror(f)) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED,
                 std::string("XPM image: cannot read the file: ") + g_strerror(errno));
        return false;
    }
    return true;
}

GdkPixbuf* LoadSource(const Source& source, GError** error) {
    FileInfoRecord info;
    if (!Describe(source, &info, error)) return nullptr;
    return Decode(source, info, error);
}

// Files up to this size are read whole into memory and loaded from there;
// larger ones are streamed by the module from the file.
constexpr off_t kSmallFile = 1 << 20;

// gdk_pixbuf_new_from_file. A stream at its start that can be read at an
// offset (a regular file) is read from there: an icon, shorter than the
// first read, costs that one read. A large regular file is loaded under the
// name /proc/self/fd/N, which opens the same file without a copy. Anything
// else (a file up to 1 MiB, a pipe, a stream moved on, a system without
// /proc) is copied into memory first.
GdkPixbuf* LoadFromStream(FILE* f, GError** error) {
    const int fd = fileno(f);
    const bool atStart = fd >= 0 && ftello(f) == 0;
    MemoryFile file;
    char buffer[64 * 1024];
    ssize_t n = -1;  // bytes of the file's start in `buffer`
    if (atStart) {
        n = pread(fd, buffer, sizeof buffer, 0);
        if (n >= 0 && static_cast<size_t>(n) < sizeof buffer) {
            std::string why;
            if (!file.Append(buffer, static_cast<size_t>(n), &why)) {
                SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "XPM image: " + why);
                return nullptr;
            }
            return LoadSource(Source{nullptr, &file, file.head(), file.size()}, error);
        }
    }
    struct stat st;
    const bool regular = fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    // Here `buffer` is full when n >= 0: its first 64 bytes are the head, as
    // a MemoryFile keeps it.
    if (regular && n >= 0 && st.st_size > kSmallFile) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (access(path.c_str(), R_OK) == 0)
            return LoadSource(Source{path.c_str(), nullptr, std::string(buffer, 64),
                                     static_cast<uint64_t>(st.st_size)},
                              error);
    }
    const off_t at = regular ? ftello(f) : -1;
    const uint64_t expected =
        at >= 0 && st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
    if (!CopyStream(f, &file, expected, error)) return nullptr;
    return LoadSource(Source{nullptr, &file, file.head(), file.size()}, error);
}

// The color definitions that follow the values line of an array, as the
// module that reads it counts them: the module's own byte-key form has 256
// (more colors by the module's own rules, the module's saved counts by the
// X11 rules), every palette as many as its colors.
uint64_t DefinitionStrings(XpmRules rules, unsigned long colors, long chars) {
    const bool byteKeys =
        rules == XpmRules::kModule
            ? colors > 256
            : chars == 2 && (colors == 0x8000ul || colors == 0x800000ul || colors == 0x80000000ul);
    return byteKeys ? 256 : colors;
}

// A byte that no string of the array holds and that stands for itself
// inside an XPM string (not '"', blank, 0xFF or zero), or 0 when every such
// byte is taken.
char SpareByte(const char* const* strings, uint64_t count) {
    bool used[256] = {};
    for (uint64_t i = 0; i < count; ++i)
        for (const char* p = strings[i]; *p != '\0'; ++p) used[static_cast<uint8_t>(*p)] = true;
    for (int b = 0xFE; b > 0; --b)
        if (!used[b] && b != '"' && b != ' ' && b != '\t') return static_cast<char>(b);
    return '\0';
}

// gdk_pixbuf_new_from_xpm_data: the strings of an XPM array compiled into a
// program, written out as the XPM text they came from: the values line, the
// color definitions (DefinitionStrings), the rows. A double quote, which
// cannot stand inside an XPM string (there are no escapes), is written as a
// byte the array does not use, so that a key that holds one keeps its own
// pixels.
GdkPixbuf* LoadFromXpmData(const char** data) {
    if (data == nullptr || data[0] == nullptr) return nullptr;
    long width = 0, height = 0, chars = 0;
    unsigned long colors = 0;
    if (sscanf(data[0], "%ld %ld %lu %ld", &width, &height, &colors, &chars) != 4 || width <= 0 ||
        height <= 0 || colors == 0 || chars <= 0 || height > G_MAXINT) {
        g_warning("XPM data: the values line \"%s\" is not valid", data[0]);
        return nullptr;
    }
    std::string why;
    XpmRules rules;
    {
        ModuleCall call;
        if (call.Module(&why) == nullptr) {
            g_warning("XPM data: %s", why.c_str());
            return nullptr;
        }
        rules = call.Rules();
    }
    // No palette the module reads has more colors than this: an array that
    // says so is not read past its end.
    constexpr unsigned long kMostColors = 1ul << 24;
    const uint64_t definitions = DefinitionStrings(rules, colors, chars);
    if (definitions > kMostColors) {
        g_warning("XPM data: %lu colors are more than an XPM image may have", colors);
        return nullptr;
    }
    const uint64_t strings = 1 + definitions + static_cast<uint64_t>(height);
    bool quoted = false;
    for (uint64_t i = 0; i < strings; ++i) {
        if (data[i] == nullptr) {
            g_warning("XPM data: string %" G_GUINT64_FORMAT " is missing", i);
            return nullptr;
        }
        quoted = quoted || strchr(data[i], '"') != nullptr;
    }
    const char spare = quoted ? SpareByte(data, strings) : '\0';
    if (quoted && spare == '\0') {
        g_warning("XPM data: its strings use every byte, so their double quotes cannot be kept");
        return nullptr;
    }
    MemoryFile file;
    bool ok = true;
    std::string text = "/* XPM */\nstatic const char *xpm_data[] = {\n";
    for (uint64_t i = 0; ok && i < strings; ++i) {
        text += '"';
        const size_t at = text.size();
        text += data[i];
        if (quoted)
            std::replace(text.begin() + static_cast<std::ptrdiff_t>(at), text.end(), '"', spare);
        text += i + 1 < strings ? "\",\n" : "\"\n};\n";
        if (text.size() >= 64 * 1024 || i + 1 == strings) {
            ok = file.Append(text.data(), text.size(), &why);
            text.clear();
        }
    }
    GError* error = nullptr;
    GdkPixbuf* pixbuf =
        ok ? LoadSource(Source{nullptr, &file, file.head(), file.size()}, &error) : nullptr;
    if (!ok) g_warning("XPM data: %s", why.c_str());
    if (error != nullptr) {
        g_warning("XPM data: %s", error->message);
        g_error_free(error);
    }
    return pixbuf;
}

// ---------------------------------------------------------------------------
// Incremental loads (GdkPixbufLoader)

struct IncrementalLoad {
    GdkPixbufModuleSizeFunc sizeFunc;
    GdkPixbufModulePreparedFunc preparedFunc;
    GdkPixbufModuleUpdatedFunc updatedFunc;
    gpointer userData;
    MemoryFile file;
    bool sizeAnnounced = false;
    bool sizeRefused = false;  // the size callback asked for 0 x 0: nothing more to do
    uint64_t nextHeaderTry = 0;
    // What fltInfo said of the data, once it has described it (the size is
    // announced at once then): the values line was whole, so more data
    // cannot change it.
    FileInfoRecord info{};
};

// Announces the size to the application; false when it asks for no image
// (gdk_pixbuf_get_file_info does so once it knows the size).
bool AnnounceSize(IncrementalLoad* load, const FileInfoRecord& info) {
    load->sizeAnnounced = true;
    if (load->sizeFunc == nullptr) return true;
    gint width = info.width, height = info.height;
    load->sizeFunc(&width, &height, load->userData);
    load->sizeRefused = width == 0 || height == 0;
    return !load->sizeRefused;
}

gpointer BeginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                   GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    auto* load = new (std::nothrow) IncrementalLoad;
    if (load == nullptr) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "XPM image: not enough memory");
        return nullptr;
    }
    load->sizeFunc = sizeFunc;
    load->preparedFunc = preparedFunc;
    load->updatedFunc = updatedFunc;
    load->userData = userData;
    return load;
}

gboolean LoadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
    auto* load = static_cast<IncrementalLoad*>(context);
    if (load->sizeRefused) return TRUE;
    std::string why;
    if (!load->file.Append(data, size, &why)) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "XPM image: " + why);
        return FALSE;
    }
    // The size is known once the values line is in: fltInfo is asked when
    // a double quote has come and the data has doubled since the last try,
    // so that data fed byte by byte is not described again at every byte.
    const uint64_t have = load->file.size();
    if (!load->sizeAnnounced && have <= kHeaderSearchLimit && have >= load->nextHeaderTry &&
        memchr(data, '"', size) != nullptr) {
        load->nextHeaderTry = 2 * have;
        GError* notYet = nullptr;
        if (Describe(Source{nullptr, &load->file, load->file.head(), load->file.size()},
                     &load->info, &notYet))
            AnnounceSize(load, load->info);
        g_clear_error(&notYet);  // data still missing, or a broken file: judged at the end
    }
    return TRUE;
}

gboolean StopLoad(gpointer context, GError** error) {
    std::unique_ptr<IncrementalLoad> load(static_cast<IncrementalLoad*>(context));
    gboolean ok = FALSE;
    const FileInfoRecord& info = load->info;
    if (load->sizeRefused) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED, "XPM image: no image was asked for (size 0)");
    } else if (load->sizeAnnounced ||
               Describe(Source{nullptr, &load->file, load->file.head(), load->file.size()},
                        &load->info, error)) {
        if (!load->sizeAnnounced && !AnnounceSize(load.get(), info)) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED, "XPM image: no image was asked for (size 0)");
        } else if (GdkPixbuf* pixbuf =
                       Decode(Source{nullptr, &load->file, load->file.head(), load->file.size()},
                              info, error)) {
            // The rows are there only now that the data is complete: one
            // update covers them all, as gdk-pixbuf's own XPM loader gives it
            // (each update is a signal emission of GdkPixbufLoader's: one a
            // row cost an icon some 14,000 instructions).
            if (load->preparedFunc != nullptr) load->preparedFunc(pixbuf, nullptr, load->userData);
            if (load->updatedFunc != nullptr)
                load->updatedFunc(pixbuf, 0, 0, info.width, info.height, load->userData);
            g_object_unref(pixbuf);
            ok = TRUE;
        }
    }
    return ok;
}

// ---------------------------------------------------------------------------
// Saving

// Where a save's text goes: a stream or gdk-pixbuf's callback.
struct SaveTarget {
    FILE* file;
    GdkPixbufSaveFunc func;
    gpointer userData;
};

bool Deliver(const SaveTarget& target, const char* data, size_t count, GError** error) {
    if (target.file != nullptr) {
        if (fwrite(data, 1, count, target.file) == count) return true;
        SetError(error, GDK_PIXBUF_ERROR_FAILED,
                 std::string("XPM image: cannot write the file: ") + g_strerror(errno));
        return false;
    }
    if (target.func(data, count, error, target.userData)) return true;
    if (error != nullptr && *error == nullptr)
        SetError(error, GDK_PIXBUF_ERROR_FAILED, "XPM image: the data could not be passed on");
    return false;
}

// The pixbuf as XPM: the module writes the file under the name image.xpm
// (the array is named after the file), then its text goes to the target.
gboolean Save(const SaveTarget& target, GdkPixbuf* pixbuf, gchar** keys, GError** error) {
    if (keys != nullptr && keys[0] != nullptr) {
        g_set_error(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_BAD_OPTION,
                    "XPM image: the saver takes no option (\"%s\" was given)", keys[0]);
        return FALSE;
    }
    const int channels = gdk_pixbuf_get_n_channels(pixbuf);
    if (gdk_pixbuf_get_colorspace(pixbuf) != GDK_COLORSPACE_RGB ||
        gdk_pixbuf_get_bits_per_sample(pixbuf) != 8 ||
        channels != (gdk_pixbuf_get_has_alpha(pixbuf) ? 4 : 3)) {
        SetError(error, GDK_PIXBUF_ERROR_UNSUPPORTED_OPERATION,
                 "XPM image: only 8-bit RGB and RGBA pixbufs can be saved");
        return FALSE;
    }
    MemoryFile file;
    std::string why;
    if (!file.CreateNamed("image.xpm", &why)) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED, "XPM image: " + why);
        return FALSE;
    }
    int32_t result;
    {
        ModuleCall call;
        const XpmModule* module = call.Module(&why);
        if (module == nullptr) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED, why);
            return FALSE;
        }
        ImageSaveReport report;
        result = SaveRgbImage(*module, file.path().c_str(), gdk_pixbuf_get_width(pixbuf),
                              gdk_pixbuf_get_height(pixbuf),
                              static_cast<size_t>(gdk_pixbuf_get_rowstride(pixbuf)),
                              gdk_pixbuf_get_has_alpha(pixbuf), gdk_pixbuf_read_pixels(pixbuf),
                              ImageSaveOptions{}, &report, &why);
    }
    if (result != FLT_SUCCESS) {
        SetError(error,
                 result == FLT_ERR_NOMEM ? GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY
                                         : GDK_PIXBUF_ERROR_FAILED,
                 "XPM image: " + (result == 0 ? why : ResultMessage(result)));
        return FALSE;
    }
    int fd = file.OpenForReading();
    if (fd < 0) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED,
                 std::string("XPM image: cannot read the saved file: ") + g_strerror(errno));
        return FALSE;
    }
    char buffer[64 * 1024];
    gboolean ok = TRUE;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED,
                     std::string("XPM image: cannot read the saved file: ") + g_strerror(errno));
            ok = FALSE;
        }
        if (n <= 0) break;
        if (!Deliver(target, buffer, static_cast<size_t>(n), error)) {
            ok = FALSE;
            break;
        }
    }
    close(fd);
    return ok;
}

gboolean SaveToStream(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
    (void)values;
    return Save(SaveTarget{f, nullptr, nullptr}, pixbuf, keys, error);
}

gboolean SaveToCallback(GdkPixbufSaveFunc func, gpointer userData, GdkPixbuf* pixbuf, gchar** keys,
                        gchar** values, GError** error) {
    (void)values;
    return Save(SaveTarget{nullptr, func, userData}, pixbuf, keys, error);
}

gboolean SaveOptionSupported(const gchar* key) {
    (void)key;
    return FALSE;
}

// ---------------------------------------------------------------------------
// Entry points: nothing may unwind into gdk-pixbuf. The one exception this
// code can meet is a failed allocation of its own; it becomes a GError.

void NoMemory(GError** error) {
    g_set_error_literal(error, GDK_PIXBUF_ERROR, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                        "XPM image: not enough memory");
}

GdkPixbuf* EntryLoad(FILE* f, GError** error) {
    try {
        return LoadFromStream(f, error);
    } catch (const std::bad_alloc&) {
        NoMemory(error);
        return nullptr;
    }
}

GdkPixbuf* EntryLoadXpmData(const char** data) {
    try {
        return LoadFromXpmData(data);
    } catch (const std::bad_alloc&) {
        g_warning("XPM data: not enough memory");
        return nullptr;
    }
}

gpointer EntryBeginLoad(GdkPixbufModuleSizeFunc sizeFunc, GdkPixbufModulePreparedFunc preparedFunc,
                        GdkPixbufModuleUpdatedFunc updatedFunc, gpointer userData, GError** error) {
    try {
        return BeginLoad(sizeFunc, preparedFunc, updatedFunc, userData, error);
    } catch (const std::bad_alloc&) {
        NoMemory(error);
        return nullptr;
    }
}

gboolean EntryLoadIncrement(gpointer context, const guchar* data, guint size, GError** error) {
    try {
        return LoadIncrement(context, data, size, error);
    } catch (const std::bad_alloc&) {
        NoMemory(error);
        return FALSE;
    }
}

gboolean EntryStopLoad(gpointer context, GError** error) {
    try {
        return StopLoad(context, error);
    } catch (const std::bad_alloc&) {
        NoMemory(error);
        return FALSE;
    }
}

gboolean EntrySave(FILE* f, GdkPixbuf* pixbuf, gchar** keys, gchar** values, GError** error) {
    try {
        return SaveToStream(f, pixbuf, keys, values, error);
    } catch (const std::bad_alloc&) {
        NoMemory(error);
        return FALSE;
    }
}

gboolean EntrySaveToCallback(GdkPixbufSaveFunc func, gpointer userData, GdkPixbuf* pixbuf,
                             gchar** keys, gchar** values, GError** error) {
    try {
        return SaveToCallback(func, userData, pixbuf, keys, values, error);
    } catch (const std::bad_alloc&) {
        NoMemory(error);
        return FALSE;
    }
}

}  // namespace

extern "C" {

G_MODULE_EXPORT void fill_vtable(GdkPixbufModule* module);
G_MODULE_EXPORT void fill_info(GdkPixbufFormat* info);

void fill_vtable(GdkPixbufModule* module) {
    module->load = EntryLoad;
    module->load_xpm_data = EntryLoadXpmData;
    module->begin_load = EntryBeginLoad;
    module->stop_load = EntryStopLoad;
    module->load_increment = EntryLoadIncrement;
    module->save = EntrySave;
    module->save_to_callback = EntrySaveToCallback;
    module->is_save_option_supported = SaveOptionSupported;
}

void fill_info(GdkPixbufFormat* info) {
    static GdkPixbufModulePattern signature[] = {
        {const_cast<char*>("/* XPM */"), nullptr, 100},
        {nullptr, nullptr, 0},
    };
    static const gchar* mimeTypes[] = {"image/x-xpixmap", nullptr};
    static const gchar* extensions[] = {"xpm", nullptr};
    info->name = const_cast<gchar*>("xpm");
    info->signature = signature;
    info->description = const_cast<gchar*>("XPM image (xpmfilter)");
    info->mime_types = const_cast<gchar**>(mimeTypes);
    info->extensions = const_cast<gchar**>(extensions);
    info->flags = GDK_PIXBUF_FORMAT_WRITABLE | GDK_PIXBUF_FORMAT_THREADSAFE;
    info->license = const_cast<gchar*>("MIT");
}

}  // extern "C"
