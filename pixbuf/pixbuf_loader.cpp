// gdk-pixbuf's loader for XPM images through the filter module.
//
// A host of the module like xpmtool: the module is opened at run time
// (module_access.cpp) and only its exports are used; the imaging kernel is
// the library that the module and the reference host's code share. The module reads files by name
// and only whole, so every load ends in one fltLoad of a named file: the caller's file itself for a
// one-shot load, otherwise the data collected in memory and lent to the kernel as an in-memory file
// (memory_file.h).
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

#include <memory>
#include <new>
#include <optional>
#include <string>

#include "image_to_bitmap.h"
#include "large_memory.h"
#include "memory_file.h"
#include "module_access.h"
#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

namespace {

// Results of the row sink, passed back by fltLoad unchanged (no module code
// uses them).
constexpr int32_t kSinkRefusedRow = 0;
constexpr int32_t kSinkNoMemory = -1000;

// fltInfo looks for the size in the data collected so far only while it is
// smaller than this; beyond it the size is announced when the data is
// complete.
constexpr uint64_t kHeaderSearchLimit = 1 << 20;

#define XPMPIXBUF_RESULT_ITEM(name, value, meaning) {value, #name, meaning},
struct ResultText {
    int32_t code;
    const char* name;
    const char* meaning;
};
constexpr ResultText kResults[] = {FLT_RESULT_LIST(XPMPIXBUF_RESULT_ITEM)};
#undef XPMPIXBUF_RESULT_ITEM

// "MEANING (NAME, CODE)", as xpmtool words a result.
std::string ResultMessage(int32_t code) {
    for (const ResultText& r : kResults)
        if (r.code == code)
            return std::string(r.meaning) + " (" + r.name + ", " + std::to_string(code) + ")";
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

std::string ReadHead(const char* path) {
    char buffer[64];
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return "";
    ssize_t n = read(fd, buffer, sizeof buffer);
    close(fd);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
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

// The pixbuf that a load fills, row by row, from inside fltLoad. It holds
// nothing with a destructor: the module's fault guard may jump over the
// sink's frames.
struct RowTarget {
    // Made at the first row, when the palette is known; for rows in the
    // data's shared block (MemoryFile::ShareWithPixels), at the end.
    GdkPixbuf* pixbuf;
    uint8_t* pixels;  // null until the first row
    size_t rowstride;
    bool alpha;
    bool alphaRows;          // 32-bit rows of blue, green, red, alpha (FLT_INFO_ALPHA)
    bool markedTransparent;  // X11 rules: a palette entry's fourth byte tells None
    int32_t width;
    int32_t height;
    uint32_t bitsPerPixel;
    int32_t populatedRows;  // rows whose pages have been asked for in advance
    PagePrefetch prefetch;  // for a large pixbuf's pages
    // Rows that the data can hold at most (a pixel takes a character at
    // least): pages are asked for in advance no further, so that a values
    // line of a huge size on little data costs no memory before the rows.
    uint64_t possibleRows;
    MemoryFile* memory;  // the data, when it is lent from memory
    int32_t lent;        // the kernel's number of that loan
    uint8_t* shared;     // the data's block when it is shared with RGB rows
    bool inShared;       // the rows are being written there
    // 8 bits: red, green, blue, alpha of each index, in memory order, so
    // that one 4-byte move stores a pixel.
    uint32_t colors[256];
};

void UnmapPixels(guchar* pixels, gpointer mapped) {
    LargeBlockFree(pixels, GPOINTER_TO_SIZE(mapped));
}

// A pixbuf as gdk_pixbuf_new makes it, with the same row stride; a large
// one in a block of its own (large_memory.h), which its last reference
// gives back to the system.
GdkPixbuf* NewPixbuf(bool alpha, int32_t width, int32_t height) {
    const uint64_t channels = alpha ? 4 : 3;
    const uint64_t rowstride = (static_cast<uint64_t>(width) * channels + 3) & ~uint64_t{3};
    const uint64_t bytes = rowstride * static_cast<uint64_t>(height);
    if (rowstride <= G_MAXINT && bytes >= kLargeBlockMin && bytes <= G_MAXSIZE / 2) {
        size_t mapped = 0;
        if (void* block = LargeBlockAllocate(static_cast<size_t>(bytes), &mapped)) {
            return gdk_pixbuf_new_from_data(
                static_cast<guchar*>(block), GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, width,
                height, static_cast<int>(rowstride), UnmapPixels, GSIZE_TO_POINTER(mapped));
        }
    }
    return gdk_pixbuf_new(GDK_COLORSPACE_RGB, alpha ? TRUE : FALSE, 8, width, height);
}

// The part of a pixbuf's `bytes` whose pages are worth asking for before
// the rows come: those of rows the data can hold.
size_t PrefetchLength(const RowTarget* target, size_t bytes) {
    const uint64_t possible = target->possibleRows * target->rowstride;
    return possible < bytes ? static_cast<size_t>(possible) : bytes;
}

size_t RgbRowstride(int32_t width) {
    return (static_cast<size_t>(width) * 3 + 3) & ~size_t{3};
}

// Makes the pixbuf: RGBA when an 8-bit image's palette holds the "None"
// color (with the X11 rules: an entry marked FLT_PALETTE_TRANSPARENT) or
// the rows carry alpha, RGB otherwise; RGB rows go into the shared block
// when there is one.
bool MakePixbuf(RowTarget* target, HostBitmap* bitmap) {
    bool alpha = target->alphaRows;
    if (target->bitsPerPixel == 8) {
        uint8_t entries[256 * 4] = {};
        uint32_t count = HostBitmapGetPalette(bitmap, entries);
        for (uint32_t i = 0; i < 256; ++i) {
            // Indices beyond the palette (none come from a sound load) are
            // opaque black.
            uint8_t rgba[4] = {0, 0, 0, 255};
            if (i < count) {
                const uint8_t* e = entries + 4 * i;  // blue, green, red, x
                const bool none = target->markedTransparent
                                      ? e[3] == FLT_PALETTE_TRANSPARENT
                                      : e[2] == kNoneRed && e[1] == kNoneGreen && e[0] == kNoneBlue;
                rgba[0] = e[2];
                rgba[1] = e[1];
                rgba[2] = e[0];
                rgba[3] = none ? 0 : 255;
                // X11 rules: a transparent pixel is 0, 0, 0, 0, as gdk-pixbuf's
                // own loader gives it.
                if (none && target->markedTransparent) rgba[0] = rgba[1] = rgba[2] = 0;
                alpha = alpha || none;
            }
            memcpy(&target->colors[i], rgba, 4);
        }
    }
    target->alpha = alpha;
    if (target->shared != nullptr && !alpha) {
        target->pixels = target->shared;
        target->rowstride = RgbRowstride(target->width);
        target->inShared = true;
        // Only the pages before the data are fresh.
        PagePrefetchStart(&target->prefetch, target->pixels,
                          PrefetchLength(target, target->memory->shareOffset()));
        return true;
    }
    target->pixbuf = NewPixbuf(alpha, target->width, target->height);
    if (target->pixbuf == nullptr) return false;
    target->pixels = gdk_pixbuf_get_pixels(target->pixbuf);
    target->rowstride = static_cast<size_t>(gdk_pixbuf_get_rowstride(target->pixbuf));
    // A small pixbuf's pages come with its first rows anyway.
    const size_t bytes = target->rowstride * static_cast<size_t>(target->height);
    if (bytes < kLargeBlockMin)
        target->populatedRows = target->height;
    else
        PagePrefetchStart(&target->prefetch, target->pixels, PrefetchLength(target, bytes));
    return true;
}

// Asks for the pages of a large pixbuf's rows from `row` on, about 256 KiB
// at a time, before they are written (the helper thread asks for them from
// the last row up): one call that fills many pages costs less than a page
// fault for each, and a large pixbuf's fresh pages are a good part of its
// load.
void PopulateRowsFrom(RowTarget* target, int32_t row) {
    constexpr size_t kAhead = 256 * 1024;
    size_t rows = kAhead / target->rowstride + 1;
    if (rows > static_cast<size_t>(target->height - row))
        rows = static_cast<size_t>(target->height - row);
    target->populatedRows = row + static_cast<int32_t>(rows);
    PagePrefetchAhead(&target->prefetch,
                      static_cast<size_t>(target->populatedRows) * target->rowstride);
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
                // the pixbuf.
                const int32_t last = width - 1;
                for (int32_t x = 0; x < last; ++x) memcpy(out + 3 * x, &colors[in[x]], 4);
                memcpy(out + 3 * last, &colors[in[last]], 3);
            }
            break;
        case 16:
            HostRow555To24(in, static_cast<size_t>(width), false, out);
            break;
        default:  // 24 or 32: the fourth byte dropped, unless it is alpha
            HostRowBgrToRgb(in, static_cast<size_t>(width), target->bitsPerPixel / 8,
                            target->alphaRows, out);
            if (target->alphaRows)
                for (int32_t x = 0; x < width; ++x)
                    if (out[4 * x + 3] == 0) memset(out + 4 * x, 0, 3);
            break;
    }
}

// A row that would overwrite data not yet read: the rows so far move to a
// pixbuf of their own, where the rest follow.
bool MoveRowsOut(RowTarget* target, int32_t rows) {
    GdkPixbuf* pixbuf = NewPixbuf(false, target->width, target->height);
    if (pixbuf == nullptr) return false;
    uint8_t* pixels = gdk_pixbuf_get_pixels(pixbuf);
    memcpy(pixels, target->pixels, static_cast<size_t>(rows) * target->rowstride);
    target->pixbuf = pixbuf;
    target->pixels = pixels;
    target->inShared = false;
    PagePrefetchStop(&target->prefetch);
    PagePrefetchStart(
        &target->prefetch, pixels,
        PrefetchLength(target, target->rowstride * static_cast<size_t>(target->height)));
    target->populatedRows = rows;
    return true;
}

int32_t StoreRowInPixbuf(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t flags,
                         int32_t rowIndex, int32_t rowCount) {
    (void)flags;
    auto* target = static_cast<RowTarget*>(data);
    if (!HostRowInSequence(bitmap, row, rowIndex, rowCount)) return kSinkRefusedRow;
    if (target->pixels == nullptr && !MakePixbuf(target, bitmap)) return kSinkNoMemory;
    if (target->lent != 0) {
        // Data that the module has read is not read again: its memory is
        // given back as the pixbuf's grows, or, shared, overwritten by the
        // rows.
        const uint64_t read = KernelMemoryFileTakeBackRead(target->lent);
        if (!target->inShared)
            target->memory->Discard(read);
        else if ((static_cast<uint64_t>(rowIndex) + 1) * target->rowstride >
                     target->memory->shareOffset() + read &&
                 !MoveRowsOut(target, rowIndex))
            return kSinkNoMemory;
    }
    if (rowIndex >= target->populatedRows) PopulateRowsFrom(target, rowIndex);
    ConvertRow(target, row, target->pixels + static_cast<size_t>(rowIndex) * target->rowstride);
    return 1;
}

// Loads a described file into a new pixbuf; null with *error set.
GdkPixbuf* Decode(const Source& source, const FileInfoRecord& info, GError** error) {
    HostBitmap bitmap;
    if (!HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel)) {
        SetError(error, GDK_PIXBUF_ERROR_CORRUPT_IMAGE, "XPM image: " + ResultMessage(FLT_ERR_BPP));
        return nullptr;
    }
    RowTarget target = {};
    target.width = info.width;
    target.height = info.height;
    target.bitsPerPixel = info.bitsPerPixel;
    target.alphaRows = info.bitsPerPixel == 32 && (info.extraA & FLT_INFO_ALPHA) != 0;
    target.possibleRows = source.size / static_cast<uint64_t>(info.width) + 1;
    // Large data from memory and RGB rows (all but 8-bit images with
    // transparency) share their pages.
    const uint64_t rgbBytes =
        static_cast<uint64_t>(RgbRowstride(info.width)) * static_cast<uint64_t>(info.height);
    if (source.memory != nullptr && rgbBytes >= kLargeBlockMin && rgbBytes <= G_MAXSIZE / 4 &&
        RgbRowstride(info.width) <= G_MAXINT)
        target.shared = reinterpret_cast<uint8_t*>(
            source.memory->ShareWithPixels(static_cast<size_t>(rgbBytes)));
    bitmap.sink = StoreRowInPixbuf;
    bitmap.sinkData = &target;

    std::string why;
    int32_t result;
    int32_t rows;
    {
        ModuleCall call;
        const XpmModule* module = call.Module(&why);
        if (module == nullptr) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED, why);
            return nullptr;
        }
        target.markedTransparent = call.Rules() == XpmRules::kX11;
        std::optional<LentName> lent;
        const char* name = OpenName(source, &lent);
        if (lent) {
            target.memory = source.memory;
            target.lent = lent->number();
        }
        LoadRequest request;
        HostPrepareLoad(&request, name, &bitmap);
        result = module->load(&request);
        PagePrefetchStop(&target.prefetch);
        rows = bitmap.rowsStored;
        HostBitmapFree(&bitmap);  // the palette object: a kernel call
    }
    if (result == FLT_SUCCESS && rows == info.height && target.inShared) {
        size_t mapped = 0;
        void* pixels = source.memory->GiveAwayPixels(static_cast<size_t>(rgbBytes), &mapped);
        return gdk_pixbuf_new_from_data(static_cast<guchar*>(pixels), GDK_COLORSPACE_RGB, FALSE, 8,
                                        info.width, info.height, static_cast<int>(target.rowstride),
                                        UnmapPixels, GSIZE_TO_POINTER(mapped));
    }
    if (result == FLT_SUCCESS && rows == info.height && target.pixbuf != nullptr)
        return target.pixbuf;
    if (target.pixbuf != nullptr) g_object_unref(target.pixbuf);
    if (result == FLT_ERR_NOMEM || result == kSinkNoMemory) {
        SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY,
                 "XPM image: " + ResultMessage(FLT_ERR_NOMEM) + " for " +
                     std::to_string(info.width) + " x " + std::to_string(info.height) + " pixels");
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

// Copies what is left of a stream into a memory file.
bool CopyStream(FILE* f, MemoryFile* file, GError** error) {
    std::string why;
    char buffer[64 * 1024];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, f)) > 0) {
        if (!file->Append(buffer, n, &why)) {
            SetError(error, GDK_PIXBUF_ERROR_INSUFFICIENT_MEMORY, "XPM image: " + why);
            return false;
        }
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

// gdk_pixbuf_new_from_file: a regular file read from its start is loaded
// under the name /proc/self/fd/N, which opens the same file without a copy;
// anything else (a pipe, a stream moved on) is copied first.
GdkPixbuf* LoadFromStream(FILE* f, GError** error) {
    const int fd = fileno(f);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ftello(f) == 0) {
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        if (access(path.c_str(), R_OK) == 0)
            return LoadSource(Source{path.c_str(), nullptr, ReadHead(path.c_str()),
                                     static_cast<uint64_t>(st.st_size)},
                              error);
    }
    MemoryFile file;
    if (!CopyStream(f, &file, error)) return nullptr;
    return LoadSource(Source{nullptr, &file, file.head(), file.size()}, error);
}

// gdk_pixbuf_new_from_xpm_data: the strings of an XPM array compiled into a
// program, written out as the XPM text they came from. The number of
// strings comes from the values line: one, the color definitions (as many
// as the colors, or the 256 keys of the byte-key form), the rows.
GdkPixbuf* LoadFromXpmData(const char** data) {
    if (data == nullptr || data[0] == nullptr) return nullptr;
    long width = 0, height = 0, colors = 0, chars = 0;
    if (sscanf(data[0], "%ld %ld %ld %ld", &width, &height, &colors, &chars) != 4 || width <= 0 ||
        height <= 0 || colors <= 0 || chars <= 0 || height > G_MAXINT) {
        g_warning("XPM data: the values line \"%s\" is not valid", data[0]);
        return nullptr;
    }
    MemoryFile file;
    std::string why;
    bool ok = true;
    std::string text = "/* XPM */\nstatic const char *xpm_data[] = {\n";
    const uint64_t definitions = colors <= 256 ? static_cast<uint64_t>(colors) : 256;
    const uint64_t strings = 1 + definitions + static_cast<uint64_t>(height);
    for (uint64_t i = 0; ok && i < strings; ++i) {
        const char* s = data[i];
        if (s == nullptr || strchr(s, '"') != nullptr) {
            // A double quote cannot stand inside an XPM string: there are no
            // escapes. A missing string ends the array early.
            g_warning("XPM data: string %" G_GUINT64_FORMAT " is %s", i,
                      s == nullptr ? "missing" : "not representable (it holds a double quote)");
            return nullptr;
        }
        text += '"';
        text += s;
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
        FileInfoRecord info;
        GError* notYet = nullptr;
        if (Describe(Source{nullptr, &load->file, load->file.head(), load->file.size()}, &info,
                     &notYet))
            AnnounceSize(load, info);
        g_clear_error(&notYet);  // data still missing, or a broken file: judged at the end
    }
    return TRUE;
}

gboolean StopLoad(gpointer context, GError** error) {
    std::unique_ptr<IncrementalLoad> load(static_cast<IncrementalLoad*>(context));
    gboolean ok = FALSE;
    FileInfoRecord info;
    if (load->sizeRefused) {
        SetError(error, GDK_PIXBUF_ERROR_FAILED, "XPM image: no image was asked for (size 0)");
    } else if (Describe(Source{nullptr, &load->file, load->file.head(), load->file.size()}, &info,
                        error)) {
        if (!load->sizeAnnounced && !AnnounceSize(load.get(), info)) {
            SetError(error, GDK_PIXBUF_ERROR_FAILED, "XPM image: no image was asked for (size 0)");
        } else if (GdkPixbuf* pixbuf =
                       Decode(Source{nullptr, &load->file, load->file.head(), load->file.size()},
                              info, error)) {
            // The rows are there only now that the data is complete; they are
            // announced top to bottom, one at a time.
            if (load->preparedFunc != nullptr) load->preparedFunc(pixbuf, nullptr, load->userData);
            if (load->updatedFunc != nullptr) {
                for (int32_t y = 0; y < info.height; ++y)
                    load->updatedFunc(pixbuf, 0, y, info.width, 1, load->userData);
            }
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
