/*
 * xpmfilter.h - host-facing interface of the XPM image file-format filter.
 *
 * The host (an imaging toolkit) loads the module and calls its exports:
 * fltInfo describes an open file, fltLoad reads a file row by row into a host
 * bitmap, fltSave writes a host bitmap as an XPM file. Every export takes one
 * pointer to a request record and returns a signed 32-bit result code.
 *
 * On 32-bit Windows every record field is 32 bits wide and all functions use
 * the stdcall convention. On other platforms pointers have their native width
 * and FLT_STDCALL is empty; host values stay 32 bits everywhere.
 *
 * Exports and ordinals: DllMain 1, fltInfo 100, fltLoad 101, fltSave 102
 * (Windows; elsewhere by name, version XPMFILTER_1). The kernel's functions
 * and their ordinals are in xpmfilter/kernel_interface.h (the nine the
 * module imports) and xpmfilter/imgkernel.h (the host's). The host opens
 * the file it hands to fltInfo, and reads palettes, through the same kernel
 * that the module imports (the one library, loaded once in the process): a
 * handle or palette of another kernel means nothing to the module.
 *
 * Threads: one call of the module at a time per process. A call of fltInfo,
 * fltLoad or fltSave that starts while another is in progress (on another
 * thread, or from a host operation of that call) returns FLT_ERR_FORMAT at
 * once: it reads and writes nothing of its request, opens nothing and calls
 * no host operation, and the call in progress goes on undisturbed. A host
 * that sees FLT_ERR_FORMAT from a call that may have met another one
 * (without its own lock) may try again later. The kernel is not guarded
 * that way: it keeps its tables in unlocked process-wide variables, and a
 * module call counts as one kernel caller. So a host with several threads
 * holds one lock around every module and kernel call of its own; calls from
 * different threads in turn are fine.
 *
 * Host operations during a call: storeRow, beginRowAccess, fetchRow and
 * endRowAccess run on the calling thread. They may call the kernel (memory,
 * palettes, files of their own), but must not touch the file the module has
 * open; an export called from them is refused as above.
 *
 * Sizes: a host sizes its bitmap from fltInfo's width, height and
 * bitsPerPixel, in 64-bit arithmetic (width x bitsPerPixel / 8 bytes a row,
 * height rows). FileInfoRecord.imageSize is computed modulo 2^32, as a
 * 32-bit field (for 65536 x 65536 at 8 bits it is 0), and is no size to
 * allocate by. fltLoad compares the width, height and depth of the file's
 * values line with request->bitmap and refuses a file that disagrees with
 * FLT_ERR_FORMAT before any row or palette (the file changed after
 * fltInfo), so every row it delivers has the bitmap's width x
 * bitsPerPixel / 8 bytes.
 *
 * Width and height 0 and negative: fltInfo reports the values line as it
 * stands (0 and negative numbers included; imageSize then follows the
 * modulo rule). fltLoad loads width 0 (rows without bytes) and height 0 (no
 * row, FLT_SUCCESS), and refuses a negative width or height with
 * FLT_ERR_BPP. fltSave writes width 0 (empty row strings) and height 0 (a
 * complete file without rows), and refuses a negative width or height with
 * FLT_ERR_BPP before the file is touched.
 *
 * Pixels: rows are width x bytes per pixel bytes, without padding, in the
 * order of a device-independent bitmap: 8 bits, palette indices; 16 bits,
 * 5-5-5 little-endian words; 24 bits, blue, green, red; 32 bits, blue,
 * green, red and a fourth byte. Palette entries are 4 bytes, blue, green,
 * red and a fourth byte (0; the X11 build marks None there, see below), at
 * most 256. A save takes each 8-bit index modulo colorCount. The module's
 * own build interprets only the 8-bit form: a load of 16, 24 or 32 bits
 * delivers the bytes the file holds, and a save writes the bytes the host
 * gives, so such a bitmap, saved, loads back byte for byte.
 *
 * Two builds, one interface: libxpmfilter.so.1 / xpmfilter.dll reads XPM by
 * the module's own rules (234 color names, "None" only as written, more
 * than 256 colors only as byte keys); libxpmfilter-x11.so.1 /
 * xpmfilter-x11.dll reads the files the rest of the world writes (X11's
 * color names in any case and spelling, "None" in any case, every "#" form
 * scaled to 8 bits, palettes of more than 256 colors, rows with or without
 * commas between them), and writes files every XPM reader takes (a plain
 * values line, "#RRGGBB" and "None", and 16, 24 and 32-bit bitmaps as the
 * palette of the colors they use). Both have the same exports, ordinals,
 * records, result codes and kernel imports. The X11 build tells transparency
 * exactly, never through the color 178, 192, 220 ("#B2C0DC"), which is
 * opaque wherever a file names it as a color:
 *   - palette entries: the transparent color (None) is blue FLT_NONE_BLUE,
 *     green FLT_NONE_GREEN, red FLT_NONE_RED with the fourth byte
 *     FLT_PALETTE_TRANSPARENT; every other entry has 0 there. The module's
 *     own build gives None the same color with a fourth byte of 0. A save
 *     by the X11 build writes an entry so marked as None.
 *   - a save by the X11 build of a 32-bit bitmap takes the fourth byte as
 *     alpha (below 128: None) unless it is 0 in every pixel.
 *   - a palette of more than 256 colors is delivered as 32-bit rows of
 *     blue, green, red, alpha: alpha 255 for a color, 0 for None (whose
 *     color bytes are FLT_NONE_BLUE, FLT_NONE_GREEN, FLT_NONE_RED). fltInfo
 *     reports such a file with 32 bits per pixel and FLT_INFO_ALPHA in
 *     FileInfoRecord.extraA, so that a host knows it before it makes its
 *     bitmap. The byte-key files the module saves (2 characters per pixel
 *     and 32768, 8388608 or 2147483648 colors on the values line) load in
 *     both builds as raw 16, 24 or 32-bit bytes, without FLT_INFO_ALPHA.
 *   Which form a file is, is decided from its values line alone, so fltInfo
 *   and fltLoad agree. The module's own build always sets extraA to 0.
 *
 * Host values: the 32-bit fields that come back to the host's operations
 * (storeRowContext, storeRowData, rowContext, accessState, accessAux) and
 * BitmapRecord.hostData cannot hold a 64-bit pointer. The module passes the
 * BitmapRecord pointer of the request back to every host operation
 * unchanged, so a host whose own bitmap record starts with its BitmapRecord
 * gets from it to the whole record.
 *
 * The load guard: during fltLoad the module installs its own handlers for
 * SIGSEGV, SIGBUS, SIGFPE and SIGILL (process-wide, as signal handlers are)
 * and an alternate signal stack for the calling thread; a fault of another
 * thread goes to the handler that was there before, and both are put back
 * when fltLoad returns. A fault on the calling thread, in the module or in
 * storeRow, ends the load with FLT_ERR_FORMAT: the recovery jumps over the
 * frames in between (no destructors run, no locks are released), then the
 * module gives back what the load held. On Windows the same with a vectored
 * exception handler for hardware faults (of the calling thread only) and a
 * frame on the thread's exception chain for software exceptions (see
 * below) that nothing inside the call handles; frames registered on the
 * chain inside the call are unwound before the jump. fltInfo has no guard; fltSave has
 * none against faults (a fault in a save, in the module or in a host
 * operation, is the process's as without the module).
 *
 * C++ exceptions from host operations:
 * - Natively (ELF platforms): one from storeRow unwinds through the module
 *   and ends the load with FLT_ERR_FORMAT; one from beginRowAccess, fetchRow
 *   or endRowAccess ends the save with FLT_ERR_FORMAT after the module has
 *   ended row access (unless the exception came from beginRowAccess or from
 *   endRowAccess itself), freed what it held and closed the file. The
 *   exception does not reach the host.
 * - On Windows, a structured exception (RaiseException, and so the C++
 *   exceptions of compilers that raise them that way) from a host operation
 *   is handled the same way: FLT_ERR_FORMAT, and in a save row access ended
 *   and the file closed. A host built with mingw-w64 g++ (DWARF unwinding,
 *   static or shared libgcc) cannot unwind through the module's DLL: a C++
 *   exception thrown from any of its host operations ends the process
 *   (std::terminate) before the module sees it.
 * So on Windows every host operation of a mingw-w64 host, and on every
 * platform the host operations of a host that needs its exceptions back,
 * catch their own exceptions and return a result other than 1 instead.
 *
 * C syntax only; usable from C and C++.
 */
#ifndef XPMFILTER_H
#define XPMFILTER_H

#include <stdint.h>

#if defined(_WIN32) && defined(__i386__)
#define FLT_STDCALL __stdcall
#elif defined(_WIN32) && defined(_M_IX86)
#define FLT_STDCALL __stdcall
#else
#define FLT_STDCALL
#endif

#if defined(_WIN32)
#define FLT_EXPORT
#elif defined(__GNUC__)
#define FLT_EXPORT __attribute__((visibility("default")))
#else
#define FLT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Result codes: one list, with each code's plain-words meaning, so that the
 * codes and the messages a host prints cannot drift apart.
 * X(name, value, meaning)
 */
#define FLT_RESULT_LIST(X)                                                                   \
    X(FLT_SUCCESS, 1, "the operation was done")                                              \
    X(FLT_ERR_NOMEM, -1, "not enough memory")                                                \
    X(FLT_ERR_READ, -7, "the pixel data ends early or uses an undefined key")                \
    X(FLT_ERR_FORMAT, -9, "not an XPM file, or the image data could not be processed")       \
    X(FLT_ERR_HEADER, -13, "no values line: the XPM header string is missing or not closed") \
    X(FLT_ERR_OPEN, -14, "the file could not be opened or created")                          \
    X(FLT_ERR_BPP, -27, "unsupported image depth, number of colors or characters per pixel") \
    X(FLT_ERR_WRITE, -28, "writing the file failed (disk full or I/O error)")

#define FLT_RESULT_ENUM_ITEM_(name, value, meaning) name = (value),
enum FltResultCode { FLT_RESULT_LIST(FLT_RESULT_ENUM_ITEM_) FLT_RESULT_END_ = 0 };
#undef FLT_RESULT_ENUM_ITEM_

/* The host's format number for XPM, written into FileInfoRecord.format. */
#define XpmFileFormat 109

/* A file handle of the imaging kernel: positive when open, 0 for no file. */
typedef int32_t FltFileHandle;

/* The host's description of a bitmap. A load reads width, height and
 * bitsPerPixel, which the host sets from what fltInfo reports, to compare
 * them with the file's, and writes only `palette`. A save reads width,
 * height, bitsPerPixel, colorCount, rowOrder and (through the kernel) the
 * palette.
 *
 * Palette: once the color section is read, a load of a file of 1 to 256
 * colors has the kernel make a palette object and stores its handle here
 * before the first row (0 when the kernel made none); a load of more colors
 * stores 0 there. A load that fails earlier (also for want of memory for the
 * palette entries) leaves the field as it was. From then on the object is
 * the host's, to release with KernelPaletteRelease also when the load fails.
 * A second load into the same bitmap overwrites the handle without releasing
 * the object. */
typedef struct BitmapRecord {
    uint32_t hostFlags;    /* host field */
    int32_t width;         /* pixels per row */
    int32_t height;        /* number of rows */
    uint32_t bitsPerPixel; /* 8, 16, 24 or 32 */
    uint32_t colorCount;   /* 8-bit bitmaps: palette colors, 1 to 256 */
    uint32_t palette;      /* kernel palette handle; 0 for none */
    uint32_t rowOrder;     /* save: 0, rows asked for from index 0 (the file's top row) up;
                              otherwise from index height - 1 down (index 0 is the bottom) */
    uint32_t hostData;     /* host field */
} BitmapRecord;

/* Description of a file, filled by fltInfo on success. */
typedef struct FileInfoRecord {
    uint32_t format;        /* XpmFileFormat */
    uint32_t hostFlags;     /* host field, untouched */
    int32_t width;          /* width from the values line */
    int32_t height;         /* height from the values line */
    uint32_t bitsPerPixel;  /* 8, 16, 24 or 32 */
    uint32_t hostPlanes;    /* host field, untouched */
    uint32_t imageSize;     /* bytes of the image, rows padded to 4 bytes, modulo 2^32 */
    uint8_t compression;    /* set to 0 */
    uint8_t hostBytes[3];   /* host fields, untouched */
    uint32_t hostPageCount; /* host field, untouched */
    uint32_t extraA;        /* FLT_INFO_* flags; 0 from the module's own build */
    uint32_t extraB;        /* set to 0 */
} FileInfoRecord;

typedef struct InfoRequest {
    uint32_t hostReserved;    /* host field, not used by the module */
    FltFileHandle fileHandle; /* the open file to describe; seeked and read, never closed */
    FileInfoRecord* info;     /* where the description goes */
} InfoRequest;

/* The color (red, green, blue) that a load gives the color value "None",
 * XPM's transparent color, in palette entries. */
#define FLT_NONE_RED 178
#define FLT_NONE_GREEN 192
#define FLT_NONE_BLUE 220

/* The fourth byte of the X11 build's palette entry of the transparent color
 * (None); every other entry, and every entry of the module's own build, has
 * 0 there. */
#define FLT_PALETTE_TRANSPARENT 0xFF

/* FileInfoRecord.extraA: the load delivers 32-bit rows of blue, green, red
 * and alpha (255 opaque, 0 transparent), not raw bytes. Only the X11 build
 * sets it, for palettes of more than 256 colors. */
#define FLT_INFO_ALPHA 0x1u

/* Row flags of a storeRow call: every row carries FLT_ROW_BASE; row 0 adds
 * FLT_ROW_FIRST and row height - 1 FLT_ROW_LAST, so a one-row image's row
 * has all four bits (15). */
#define FLT_ROW_BASE 0x3u
#define FLT_ROW_FIRST 0x4u
#define FLT_ROW_LAST 0x8u

/* Receives each decoded row once, in file order: rowIndex 0 (the file's
 * first row, the top of the image) first, rowCount always 1. `row` holds
 * width x bytes per pixel bytes and belongs to the module: it is overwritten
 * by the next row. flags: FLT_ROW_*. Return 1 to go on; any other value ends
 * the load, and fltLoad returns it unchanged (so a host that tests for
 * failure with "< 0" must count 0 as failure too). */
typedef int32_t(FLT_STDCALL* FltStoreRow)(uint32_t storeRowContext, BitmapRecord* bitmap,
                                          uint8_t* row, uint32_t flags, int32_t rowIndex,
                                          int32_t rowCount, uint32_t storeRowData);

typedef struct LoadRequest {
    const char* fileName;     /* the XPM file to read */
    BitmapRecord* bitmap;     /* the bitmap that receives the image */
    FltStoreRow storeRow;     /* receives each decoded row */
    uint32_t storeRowData;    /* passed back as the last argument of storeRow */
    uint32_t hostReserved[2]; /* host fields, not used by the module */
    uint32_t storeRowContext; /* passed back as the first argument of storeRow */
} LoadRequest;

/* Starts row access for a save: sets *accessState, *accessAux and *rowBuffer
 * (a buffer of at least width x bytes per pixel bytes, which the host lends
 * until endRowAccess). `rowContext` points at the request's rowContext; `one`
 * is 1. Returns 1 to go on; any other value ends the save, the file left
 * empty, and fltSave returns it unchanged. */
typedef int32_t(FLT_STDCALL* FltBeginRowAccess)(BitmapRecord* bitmap, uint32_t* accessState,
                                                uint32_t bitsPerPixel, uint32_t* rowContext,
                                                uint8_t** rowBuffer, int32_t one,
                                                uint32_t rowParamA, uint32_t rowParamB,
                                                uint32_t* accessAux);
/* Fills rowBuffer with row `rowIndex` in the bitmap's own depth. Returns 1
 * to go on; any other value ends the save with FLT_ERR_FORMAT, leaving what
 * was written in the file. */
typedef int32_t(FLT_STDCALL* FltFetchRow)(BitmapRecord* bitmap, uint32_t accessState,
                                          uint8_t* rowBuffer, int32_t rowIndex, int32_t one,
                                          uint32_t rowContext, uint32_t rowParamA,
                                          uint32_t rowParamB, uint32_t accessAux);
/* Ends row access; called exactly once after a successful beginRowAccess,
 * also when the save fails. Its result is ignored. */
typedef int32_t(FLT_STDCALL* FltEndRowAccess)(BitmapRecord* bitmap, uint32_t* accessState,
                                              uint32_t* rowContext, uint8_t** rowBuffer,
                                              uint32_t* accessAux);

typedef struct SaveRequest {
    const char* fileName;             /* path of the output file */
    BitmapRecord* bitmap;             /* the bitmap to write */
    uint32_t hostReserved0;           /* host field, not used by the module */
    uint32_t rowContext;              /* address to begin/endRowAccess, value to fetchRow */
    uint32_t rowParamA;               /* passed to beginRowAccess and fetchRow */
    uint32_t rowParamB;               /* passed to beginRowAccess and fetchRow */
    uint32_t hostReserved1;           /* host field, not used by the module */
    FltBeginRowAccess beginRowAccess; /* starts row access */
    FltEndRowAccess endRowAccess;     /* ends row access */
    FltFetchRow fetchRow;             /* delivers one row */
} SaveRequest;

/* Exports (undecorated names; on Windows also ordinals 1, 100, 101, 102). */

/* The library entry point: does nothing and returns 1. */
FLT_EXPORT int32_t FLT_STDCALL DllMain(void* module, uint32_t reason, void* reserved);
/* Describes the open file request->fileHandle (seeked and read, not closed;
 * left positioned where the check stopped). FLT_SUCCESS with *request->info
 * filled, or FLT_ERR_FORMAT with the record untouched: not an XPM file, no
 * request, handle or record, or another call of the module in progress. */
FLT_EXPORT int32_t FLT_STDCALL fltInfo(InfoRequest* request);
/* Loads request->fileName into request->bitmap through storeRow. Call
 * fltInfo first and size the bitmap from it: a load does not check the
 * file's signature, it may refuse values that fltInfo accepts, and it
 * refuses a file whose width, height or depth differ from the bitmap's.
 * FLT_SUCCESS, FLT_ERR_OPEN, FLT_ERR_HEADER, FLT_ERR_BPP, FLT_ERR_NOMEM,
 * FLT_ERR_READ, FLT_ERR_FORMAT (no request, bitmap or storeRow; the file
 * disagrees with the bitmap; a fault or exception during the load; another
 * call in progress), or storeRow's result when it is not 1. Rows delivered
 * before a failure stay with the host. */
FLT_EXPORT int32_t FLT_STDCALL fltLoad(LoadRequest* request);
/* Saves request->bitmap as request->fileName (created or emptied).
 * FLT_SUCCESS, FLT_ERR_BPP (negative width or height, or a depth or color
 * count it cannot write; nothing touched), FLT_ERR_OPEN, FLT_ERR_NOMEM,
 * FLT_ERR_FORMAT (no request, bitmap or row access operation, nothing
 * touched; fetchRow failed or a host operation threw; another call in
 * progress, nothing touched), FLT_ERR_WRITE, or beginRowAccess's result
 * when it is not 1. A failed save may leave a partial file. */
FLT_EXPORT int32_t FLT_STDCALL fltSave(SaveRequest* request);

typedef int32_t(FLT_STDCALL* FltInfoProc)(InfoRequest* request);
typedef int32_t(FLT_STDCALL* FltLoadProc)(LoadRequest* request);
typedef int32_t(FLT_STDCALL* FltSaveProc)(SaveRequest* request);

#ifdef __cplusplus
} /* extern "C" */
#endif

#if defined(_WIN32) && !defined(_WIN64) && defined(__cplusplus)
#include <cstddef>
/* The host records' layouts on 32-bit Windows: every field 32 bits. */
static_assert(sizeof(BitmapRecord) == 32, "BitmapRecord layout");
static_assert(offsetof(BitmapRecord, width) == 4, "BitmapRecord.width");
static_assert(offsetof(BitmapRecord, colorCount) == 16, "BitmapRecord.colorCount");
static_assert(offsetof(BitmapRecord, palette) == 20, "BitmapRecord.palette");
static_assert(offsetof(BitmapRecord, rowOrder) == 24, "BitmapRecord.rowOrder");
static_assert(offsetof(FileInfoRecord, width) == 8, "FileInfoRecord.width");
static_assert(offsetof(FileInfoRecord, imageSize) == 24, "FileInfoRecord.imageSize");
static_assert(offsetof(FileInfoRecord, compression) == 28, "FileInfoRecord.compression");
static_assert(offsetof(FileInfoRecord, extraA) == 36, "FileInfoRecord.extraA");
static_assert(sizeof(FileInfoRecord) == 44, "FileInfoRecord layout");
static_assert(offsetof(InfoRequest, fileHandle) == 4, "InfoRequest.fileHandle");
static_assert(offsetof(InfoRequest, info) == 8, "InfoRequest.info");
static_assert(offsetof(LoadRequest, storeRow) == 8, "LoadRequest.storeRow");
static_assert(offsetof(LoadRequest, storeRowData) == 12, "LoadRequest.storeRowData");
static_assert(offsetof(LoadRequest, storeRowContext) == 24, "LoadRequest.storeRowContext");
static_assert(offsetof(SaveRequest, rowContext) == 12, "SaveRequest.rowContext");
static_assert(offsetof(SaveRequest, beginRowAccess) == 28, "SaveRequest.beginRowAccess");
static_assert(offsetof(SaveRequest, fetchRow) == 36, "SaveRequest.fetchRow");
static_assert(sizeof(SaveRequest) == 40, "SaveRequest layout");
#endif

#endif /* XPMFILTER_H */
