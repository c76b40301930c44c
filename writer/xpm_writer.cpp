#include "xpm_writer.h"

#include <string.h>

#include "filter/buffered_file.h"
#include "filter/kernel.h"
#include "filter/rules.h"
#include "filter/runtime_heap.h"
#include "key_alphabet.h"
#include "platform_text.h"
#include "x11_save_forms.h"

namespace {

// The module's own byte-key form of 16, 24 and 32-bit bitmaps: every byte
// of a pixel is the two-character key of its value.
constexpr uint32_t kByteKeyCount = 256;
constexpr uint32_t kMaxBytesPerPixel = 4;

constexpr uint32_t kMaxPaletteColors = 256;
constexpr uint32_t kMaxOneCharColors = kKeyAlphabetSize;
// X11 rules: pixels whose keys go to the file in one write.
constexpr uint32_t kRowTextPixels = 16384;

// Everything one save holds. Released in this order on every way out once
// the file is open: row access ended, key table freed, file closed.
struct WriterState {
    SaveRequest* request;
    BitmapRecord* bitmap;
    FltFileHandle file;
    bool rowAccessOpen;    // beginRowAccess succeeded and endRowAccess is still due
    uint32_t accessState;  // host value set by beginRowAccess, passed to fetchRow
    uint32_t accessAux;    // the same
    uint8_t* rowBuffer;    // the host's row, set by beginRowAccess
    // False: the palette form of an 8-bit bitmap. True: 16, 24 or 32 bits,
    // written in the byte-key form by the module's rules and in the palette
    // form of the colors used by the X11 rules (x11_save_forms.cpp).
    bool deepForm;
    char* rowText;            // X11 rules: keys of a piece of a row (runtime heap), or null
    uint32_t keyCount;        // colorCount, 256 (byte-key form), or the X11 rules' used colors
    uint32_t charsPerPixel;   // characters of one key: 1 or 2 (X11 rules' deep form: 1 to 4)
    uint32_t bytesPerPixel;   // bytes of one pixel in the row data
    char* keyTable;           // two-character key of each index (runtime heap), or null
    char pixelKeys[2 * 256];  // palette form: the key of (byte % keyCount) for every byte
                              // value, 1 or 2 characters each, so that rows need no division
    char line[kTextLineSize];
};

// The save in progress, module-wide so that one that an exception cut short
// can be finished (WriteXpmAbandon) after the guard of fltSave has left its
// frames.
WriterState g_writer = {};

// One piece of text as one kernel write; false when the kernel did not take
// all of it.
inline bool WritePiece(WriterState* s, const void* text, uint32_t length) {
    return KernelFileWrite(s->file, text, length) == static_cast<int32_t>(length);
}

// A piece of fixed text, without its zero.
template <size_t N>
inline bool WriteLiteral(WriterState* s, const char (&text)[N]) {
    return WritePiece(s, text, static_cast<uint32_t>(N - 1));
}

// The piece formatted into the line buffer.
inline bool WriteLine(WriterState* s) {
    return WritePiece(s, s->line, static_cast<uint32_t>(PlatformTextLength(s->line)));
}

// Ends the host's row access if it is open; never twice.
void EndRowAccess(WriterState* s) {
    if (!s->rowAccessOpen) return;
    s->rowAccessOpen = false;
    s->request->endRowAccess(s->bitmap, &s->accessState, &s->request->rowContext, &s->rowBuffer,
                             &s->accessAux);
}

void ReleaseKeyTable(WriterState* s) {
    RuntimeHeapFree(s->keyTable);
    s->keyTable = nullptr;
    RuntimeHeapFree(s->rowText);
    s->rowText = nullptr;
    if constexpr (kX11Rules) X11UsedColorsFree();
}

// The rows in the order a save takes them: from the top when rowOrder is 0,
// otherwise from the bottom. Every pass over the rows asks for the same.
inline int32_t FirstRow(const BitmapRecord* bitmap) {
    return bitmap->rowOrder == 0 || bitmap->height <= 0 ? 0 : bitmap->height - 1;
}

inline int32_t RowStep(const BitmapRecord* bitmap) {
    return bitmap->rowOrder == 0 ? 1 : -1;
}

// Row y from the host into the row buffer; false when fetchRow failed.
bool FetchRow(WriterState* s, int32_t y) {
    SaveRequest* const request = s->request;
    return request->fetchRow(s->bitmap, s->accessState, s->rowBuffer, y, 1, request->rowContext,
                             request->rowParamA, request->rowParamB, s->accessAux) == 1;
}

// The one way out after the open: ends row access, frees the key table and
// closes the file, in this order. A save that went well still fails with
// FLT_ERR_WRITE when the close cannot write out what the kernel holds.
int32_t FinishSave(WriterState* s, int32_t result) {
    EndRowAccess(s);
    ReleaseKeyTable(s);
    const FltFileHandle file = s->file;
    s->file = 0;
    if (result != FLT_SUCCESS) return CloseFileAndReturn(file, result);
    return BufferedFileClose(file) < 0 ? FLT_ERR_WRITE : FLT_SUCCESS;
}

// X11 rules, the deep form's first pass: every row fetched once in rowOrder
// direction and its colors collected (x11_save_forms.cpp), then the number
// of keys and their characters per pixel set. FLT_SUCCESS, FLT_ERR_FORMAT
// when fetchRow fails or FLT_ERR_NOMEM when the table cannot grow; nothing
// has been written.
int32_t CollectUsedColors(WriterState* s) {
    if constexpr (kX11Rules) {
        if (!X11UsedColorsBegin()) return FLT_ERR_NOMEM;
        BitmapRecord* const bitmap = s->bitmap;
        const int32_t height = bitmap->height;
        const int32_t step = RowStep(bitmap);
        int32_t y = FirstRow(bitmap);
        for (int32_t done = 0; done < height; ++done, y += step) {
            if (!FetchRow(s, y)) return FLT_ERR_FORMAT;
            if (!X11UsedColorsAddRow(s->rowBuffer, bitmap->width, s->bytesPerPixel))
                return FLT_ERR_NOMEM;
        }
        s->keyCount = X11UsedColorsEndPass(&s->charsPerPixel);
    }
    return FLT_SUCCESS;
}

// X11 rules: the text buffer of WriteRowText for the characters per pixel
// chosen; false when the heap has no room for it.
bool NewRowText(WriterState* s) {
    const uint32_t width = static_cast<uint32_t>(s->bitmap->width > 0 ? s->bitmap->width : 0);
    const uint32_t pixels = width < kRowTextPixels ? width : kRowTextPixels;
    s->rowText =
        static_cast<char*>(RuntimeHeapAlloc(pixels * s->charsPerPixel + kX11MaxCharsPerPixel));
    return s->rowText != nullptr;
}

// X11 rules: writes the row in s->rowBuffer as the keys of its pixels, put
// together in s->rowText and written a piece of kRowTextPixels pixels at a
// time. 1, 0 at the first write that fails, -1 when a color was not
// collected (the host gave another row the second time).
int32_t WriteRowText(WriterState* s) {
    const FltFileHandle file = s->file;
    const uint8_t* pixel = s->rowBuffer;
    const uint32_t width = static_cast<uint32_t>(s->bitmap->width > 0 ? s->bitmap->width : 0);
    const uint32_t bytesPerPixel = s->bytesPerPixel;
    const uint32_t cpp = s->charsPerPixel;
    const char* const pixelKeys = s->pixelKeys;
    for (uint32_t x = 0; x < width;) {
        const uint32_t count = width - x < kRowTextPixels ? width - x : kRowTextPixels;
        char* out = s->rowText;
        if (!s->deepForm) {
            // Palette form: each byte's key is ready in pixelKeys.
            if (cpp == 1) {
                for (uint32_t i = 0; i < count; ++i) *out++ = pixelKeys[pixel[i]];
            } else {
                for (uint32_t i = 0; i < count; ++i, out += 2)
                    memcpy(out, pixelKeys + 2u * pixel[i], 2);
            }
            pixel += count;
        } else {
            if constexpr (kX11Rules) {
                if (!X11UsedColorsRowKeys(pixel, count, bytesPerPixel, out)) return -1;
            }
            pixel += count * bytesPerPixel;
        }
        const uint32_t length = count * cpp;
        if (KernelFileWrite(file, s->rowText, length) != static_cast<int32_t>(length)) return 0;
        x += count;
    }
    return 1;
}

// The module's own rules: writes the `width` pixels of the row in
// s->rowBuffer, one write per pixel.
// False at the first write that fails. What the loops use is held in locals:
// the state's fields would be read again after every kernel call.
bool WriteRowPixels(WriterState* s) {
    const FltFileHandle file = s->file;
    const uint8_t* pixel = s->rowBuffer;
    const int32_t width = s->bitmap->width;
    const char* const keyTable = s->keyTable;
    const char* const pixelKeys = s->pixelKeys;
    if (s->deepForm) {
        // Every byte of the pixel, as stored, becomes the key of its value.
        const uint32_t bytesPerPixel = s->bytesPerPixel;
        const uint32_t length = 2 * bytesPerPixel;
        char keys[2 * kMaxBytesPerPixel];
        for (int32_t x = 0; x < width; ++x) {
            for (uint32_t b = 0; b < bytesPerPixel; ++b) {
                const char* key = keyTable + 2u * pixel[b];
                keys[2 * b] = key[0];
                keys[2 * b + 1] = key[1];
            }
            if (KernelFileWrite(file, keys, length) != static_cast<int32_t>(length)) return false;
            pixel += bytesPerPixel;
        }
    } else if (s->charsPerPixel == 1) {
        for (int32_t x = 0; x < width; ++x) {
            if (KernelFileWrite(file, pixelKeys + pixel[x], 1) != 1) return false;
        }
    } else {
        for (int32_t x = 0; x < width; ++x) {
            if (KernelFileWrite(file, pixelKeys + 2u * pixel[x], 2) != 2) return false;
        }
    }
    return true;
}

// The pixel section and the end of the file, after the last color line:
// each row fetched from the host in rowOrder direction and written as one
// string of keys. Ends row access, frees the key table and closes the file
// on every way out; returns the result of the save. A fetchRow failure gives
// FLT_ERR_FORMAT and leaves what was written, up to the failing row's
// opening quote.
int32_t WriteXpmPixels(WriterState* s) {
    // (Under the X11 rules no comment stands between the colors and the
    // rows: a reader that takes the lines as they come would read it as a row.)
    if (!kX11Rules && !WriteLiteral(s, "/* pixels */\n")) return FinishSave(s, FLT_ERR_WRITE);

    BitmapRecord* const bitmap = s->bitmap;
    const int32_t height = bitmap->height;
    const int32_t step = RowStep(bitmap);
    int32_t y = FirstRow(bitmap);
    for (int32_t done = 0; done < height; ++done, y += step) {
        if (!WriteLiteral(s, "\"")) return FinishSave(s, FLT_ERR_WRITE);
        if (!FetchRow(s, y)) return FinishSave(s, FLT_ERR_FORMAT);
        if (kX11Rules) {
            const int32_t written = WriteRowText(s);
            if (written != 1) return FinishSave(s, written < 0 ? FLT_ERR_FORMAT : FLT_ERR_WRITE);
        } else if (!WriteRowPixels(s)) {
            return FinishSave(s, FLT_ERR_WRITE);
        }
        if (done != height - 1 && !WriteLiteral(s, "\",\n")) return FinishSave(s, FLT_ERR_WRITE);
    }

    // Row access ends and the key table goes as soon as the last row is
    // written: the closing text needs neither. FinishSave then finds both
    // released (EndRowAccess and ReleaseKeyTable do nothing the second time).
    EndRowAccess(s);
    ReleaseKeyTable(s);
    // The quote closes the last row's string; with no row there is none to
    // close, and a lone quote would leave the file inside a string.
    const bool closed = height > 0 ? WriteLiteral(s, "\"\n};\n") : WriteLiteral(s, "};\n");
    if (!closed) return FinishSave(s, FLT_ERR_WRITE);
    return FinishSave(s, FLT_SUCCESS);
}

// The header, up to and with "/* colors */"; false at the first write that
// fails.
bool WriteHeader(WriterState* s, const char* arrayName) {
    const BitmapRecord* bitmap = s->bitmap;
    // The module's byte-key form announces 2 to the power (bits per pixel -
    // 1) colors, which a reader takes for the same depth.
    const uint32_t colors =
        !kX11Rules && s->deepForm ? 1u << (bitmap->bitsPerPixel - 1) : s->keyCount;

    if (!WriteLiteral(s, "/* XPM */\n")) return false;
    PlatformFormatText(s->line, "static char *%s[] = {\n", arrayName);
    if (!WriteLine(s)) return false;
    if (!WriteLiteral(s, "/* width height num_colors chars_per_pixel */\n")) return false;
    if constexpr (kX11Rules) {
        // The plain values line, and no comment before the first color:
        // readers that take the lines as they come read both.
        PlatformFormatText(s->line, "\"%d %d %lu %d\",\n", bitmap->width, bitmap->height,
                           static_cast<unsigned long>(colors), static_cast<int>(s->charsPerPixel));
        return WriteLine(s);
    }
    PlatformFormatText(s->line, "\"   %3d   %3d   %lu            %1d\",\n", bitmap->width,
                       bitmap->height, static_cast<unsigned long>(colors),
                       static_cast<int>(s->charsPerPixel));
    if (!WriteLine(s)) return false;
    return WriteLiteral(s, "/* colors */\n");
}

// One color line per key index, in index order; false at the first write
// that fails. The X11 rules write None for an entry marked
// FLT_PALETTE_TRANSPARENT, otherwise #RRGGBB (x11_save_forms.cpp).
bool WriteColorLines(WriterState* s, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                     const bool* transparent) {
    for (uint32_t i = 0; i < s->keyCount; ++i) {
        if constexpr (kX11Rules) {
            const uint32_t rgb = (uint32_t{red[i]} << 16) | (uint32_t{green[i]} << 8) | blue[i];
            const char* key = s->charsPerPixel == 1 ? &kKeyAlphabet[i] : &s->keyTable[2 * i];
            const uint32_t length =
                X11ColorLine(s->line, key, s->charsPerPixel, transparent[i], rgb);
            if (!WritePiece(s, s->line, length)) return false;
            continue;
        }
        if (s->deepForm) {
            // A gray ramp: byte value i under the key of index i.
            PlatformFormatText(s->line, "\"%c%c c #%02x00%02x00%02x00\",\n", s->keyTable[2 * i],
                               s->keyTable[2 * i + 1], i, i, i);
        } else if (s->charsPerPixel == 1) {
            PlatformFormatText(s->line, "\"%c c #%02x00%02x00%02x00\",\n", kKeyAlphabet[i],
                               unsigned{red[i]}, unsigned{green[i]}, unsigned{blue[i]});
        } else {
            PlatformFormatText(s->line, "\"%c%c c #%02x00%02x00%02x00\",\n", s->keyTable[2 * i],
                               s->keyTable[2 * i + 1], unsigned{red[i]}, unsigned{green[i]},
                               unsigned{blue[i]});
        }
        if (!WriteLine(s)) return false;
    }
    return true;
}

// The save from the open on: names the array, creates the file, starts the
// host's row access, writes the header and the color section and goes on
// with the pixel section.
int32_t WriteOpenedSave(WriterState* s);

}  // namespace

// Checks the size and depth; nothing is touched when they are refused.
int32_t WriteXpmFile(SaveRequest* request) {
    WriterState* const s = &g_writer;
    *s = WriterState{};
    s->request = request;
    s->bitmap = request->bitmap;
    BitmapRecord* const bitmap = s->bitmap;

    // A negative size describes no bitmap (and a load would refuse the file).
    if (bitmap->width < 0 || bitmap->height < 0) return FLT_ERR_BPP;

    // Depth: 8 bits with 1 to 256 colors (beyond that the pixel modulo and
    // the palette arrays have no meaning), or 16, 24, 32 bits.
    switch (bitmap->bitsPerPixel) {
        case 8:
            if (bitmap->colorCount == 0 || bitmap->colorCount > kMaxPaletteColors)
                return FLT_ERR_BPP;
            s->deepForm = false;
            s->keyCount = bitmap->colorCount;
            s->charsPerPixel = bitmap->colorCount <= kMaxOneCharColors ? 1 : 2;
            s->bytesPerPixel = 1;
            break;
        case 16:
        case 24:
        case 32:
            s->deepForm = true;
            // The byte-key form's 256 keys of two characters. (Under the X11
            // rules keys and their number come from the colors used, once
            // known.)
            if constexpr (!kX11Rules) {
                s->keyCount = kByteKeyCount;
                s->charsPerPixel = 2;
            }
            s->bytesPerPixel = bitmap->bitsPerPixel / 8;
            break;
        default:
            return FLT_ERR_BPP;
    }
    return WriteOpenedSave(s);
}

int32_t WriteXpmAbandon() {
    WriterState* const s = &g_writer;
    try {
        EndRowAccess(s);
    } catch (...) {
        // Row access was marked ended before the call: it is not retried.
    }
    return FinishSave(s, FLT_ERR_FORMAT);
}

namespace {

int32_t WriteOpenedSave(WriterState* s) {
    SaveRequest* const request = s->request;
    BitmapRecord* const bitmap = s->bitmap;

    // Array name: the file title up to its first full stop, otherwise as it is,
    // except for the two bytes that would stop a reader from passing over the
    // array head: a '"' would open a string there (the values line would then
    // not be found) and 0xFF reads as the end of the input. Both become '_'.
    char title[kFileTitleSize];
    PlatformGetFileTitle(request->fileName, title);
    if (char* stop = strchr(title, '.')) *stop = '\0';
    // Under the X11 rules the name is made a C identifier (room for a prefix).
    char arrayName[kFileTitleSize + 4];
    memcpy(arrayName, title, sizeof title);
    if constexpr (kX11Rules) {
        X11MakeCIdentifier(arrayName, sizeof arrayName);
    } else {
        for (char* p = arrayName; *p != '\0'; ++p)
            if (*p == '"' || static_cast<uint8_t>(*p) == 0xFF) *p = '_';
    }

    const FltFileHandle file = BufferedFileOpen(
        request->fileName, KERNEL_OPEN_READWRITE | KERNEL_OPEN_CREATE | KERNEL_OPEN_TRUNCATE,
        KERNEL_MODE_WRITE);
    if (file < 1) return FLT_ERR_OPEN;
    s->file = file;

    // Rows are asked for in the bitmap's own depth. On failure the file stays
    // empty and the host's result is passed on.
    const int32_t begun = request->beginRowAccess(
        bitmap, &s->accessState, bitmap->bitsPerPixel, &request->rowContext, &s->rowBuffer, 1,
        request->rowParamA, request->rowParamB, &s->accessAux);
    if (begun != 1) return FinishSave(s, begun);
    s->rowAccessOpen = true;

    if (kX11Rules && s->deepForm) {
        // The X11 rules' palette form of the colors a deep bitmap uses: each
        // row is fetched twice, once to collect the colors and once to write
        // it.
        const int32_t collected = CollectUsedColors(s);
        if (collected != FLT_SUCCESS) return FinishSave(s, collected);
        if (!NewRowText(s)) return FinishSave(s, FLT_ERR_NOMEM);
        if (!WriteHeader(s, arrayName)) return FinishSave(s, FLT_ERR_WRITE);
        if constexpr (kX11Rules) {
            if (!X11UsedColorsWriteLines(s->file)) return FinishSave(s, FLT_ERR_WRITE);
        }
        return WriteXpmPixels(s);
    }
    bool transparent[kMaxPaletteColors] = {};  // X11 rules: entries marked FLT_PALETTE_TRANSPARENT
    uint8_t red[kMaxPaletteColors] = {};
    uint8_t green[kMaxPaletteColors] = {};
    uint8_t blue[kMaxPaletteColors] = {};
    if (!s->deepForm) {
        // Entries of blue, green, red and a fourth byte.
        uint8_t entries[kMaxPaletteColors * 4] = {};
        KernelGetBitmapColors(bitmap, 0, kMaxPaletteColors, entries);
        for (uint32_t i = 0; i < kMaxPaletteColors; ++i) {
            red[i] = entries[4 * i + 2];
            green[i] = entries[4 * i + 1];
            blue[i] = entries[4 * i + 0];
            transparent[i] = kX11Rules && entries[4 * i + 3] == FLT_PALETTE_TRANSPARENT;
        }
    }

    if (kX11Rules && !NewRowText(s)) return FinishSave(s, FLT_ERR_NOMEM);
    if (!WriteHeader(s, arrayName)) return FinishSave(s, FLT_ERR_WRITE);

    if (s->charsPerPixel == 2) {
        s->keyTable = static_cast<char*>(RuntimeHeapAlloc(2u * s->keyCount));
        if (s->keyTable == nullptr) return FinishSave(s, FLT_ERR_NOMEM);
        for (uint32_t n = 0; n < s->keyCount; ++n) {
            s->keyTable[2 * n] = kKeyAlphabet[n / kKeyAlphabetSize];
            s->keyTable[2 * n + 1] = kKeyAlphabet[n % kKeyAlphabetSize];
        }
    }
    if (!s->deepForm) {
        // A pixel byte is taken modulo the number of keys; done here once
        // for each byte value instead of once per pixel.
        for (uint32_t b = 0; b < 256; ++b) {
            const uint32_t n = b % s->keyCount;
            if (s->charsPerPixel == 1) {
                s->pixelKeys[b] = kKeyAlphabet[n];
            } else {
                s->pixelKeys[2 * b] = s->keyTable[2 * n];
                s->pixelKeys[2 * b + 1] = s->keyTable[2 * n + 1];
            }
        }
    }

    if (!WriteColorLines(s, red, green, blue, transparent)) return FinishSave(s, FLT_ERR_WRITE);
    return WriteXpmPixels(s);
}

}  // namespace
