/*
 * xpmfilter/kernel_interface.h - the nine imaging-kernel functions that the
 * filter module imports, with their constants.
 *
 * A host toolkit's kernel provides them; the module calls nothing else of
 * the kernel. This is the one declaration, included both by the module and
 * by our own kernel (imgkernel), which implements them. On 32-bit Windows
 * the module imports them by ordinal only (the numbers below) and calls
 * them with the stdcall convention; elsewhere they are ordinary C symbols of
 * the kernel library.
 *
 * The constants are the values of the Windows C runtime's _open(), which the
 * interface took over: the open flags are its _O_WRONLY (0x1), _O_RDWR
 * (0x2), _O_CREAT (0x100) and _O_TRUNC (0x200), the mode bits its owner
 * permissions _S_IREAD (0x100, octal 0400) and _S_IWRITE (0x80, octal 0200).
 * The seek origins are those of lseek().
 *
 * One caller at a time: the kernel keeps its tables in unlocked process-wide
 * variables, and the module's calls into it count as calls of that caller.
 */
#ifndef XPMFILTER_KERNEL_INTERFACE_H
#define XPMFILTER_KERNEL_INTERFACE_H

#include <stdint.h>

#include "xpmfilter.h"

#if defined(_WIN32)
#define IMGKERNEL_API
#elif defined(__GNUC__)
#define IMGKERNEL_API __attribute__((visibility("default")))
#else
#define IMGKERNEL_API
#endif

/* KernelFileOpen flags: one access value, optionally with CREATE and TRUNCATE. */
#define KERNEL_OPEN_READ 0x0u       /* read only (an existing file) */
#define KERNEL_OPEN_WRITE 0x1u      /* write only */
#define KERNEL_OPEN_READWRITE 0x2u  /* read and write; takes precedence over WRITE */
#define KERNEL_OPEN_CREATE 0x100u   /* create the file when it does not exist */
#define KERNEL_OPEN_TRUNCATE 0x200u /* empty an existing file */

/* KernelFileOpen mode: the permissions of a file that the call creates;
 * ignored when the file exists. With KERNEL_MODE_WRITE the new file is
 * writable (natively 0666 less the umask), without it read-only (0444); on
 * Windows a mode with neither bit also gives a writable file. The module
 * passes KERNEL_MODE_READ to read and KERNEL_MODE_WRITE to write. */
#define KERNEL_MODE_READ 0x100u
#define KERNEL_MODE_WRITE 0x80u

/* KernelFileSeek origins; any other value counts as KERNEL_SEEK_START. */
#define KERNEL_SEEK_START 0
#define KERNEL_SEEK_CURRENT 1
#define KERNEL_SEEK_END 2

#ifdef __cplusplus
extern "C" {
#endif

/* Ordinal 189. Opens `path` (8-bit, zero-terminated) with `flags` and `mode`
 * as above. A positive handle, or 0 when the file could not be opened. */
IMGKERNEL_API FltFileHandle FLT_STDCALL KernelFileOpen(const char* path, uint32_t flags,
                                                       uint32_t mode);
/* Ordinal 190. Up to `count` bytes from the current position: the number
 * read, 0 at the end of the file, below 0 on failure. */
IMGKERNEL_API int32_t FLT_STDCALL KernelFileRead(FltFileHandle file, void* destination,
                                                 uint32_t count);
/* Ordinal 191. Moves to `offset` from `origin`: the new position, below 0 on
 * failure. */
IMGKERNEL_API int32_t FLT_STDCALL KernelFileSeek(FltFileHandle file, int32_t offset,
                                                 int32_t origin);
/* Ordinal 192. Writes `count` bytes at the current position: `count` when
 * every byte was taken, anything else on failure. Writes may be buffered: a
 * failure can show only at a later write or at the close. */
IMGKERNEL_API int32_t FLT_STDCALL KernelFileWrite(FltFileHandle file, const void* source,
                                                  uint32_t count);
/* Ordinal 188. 0 when closed cleanly, below 0 when data could not be written
 * or the handle is unknown; a known handle is released either way. */
IMGKERNEL_API int32_t FLT_STDCALL KernelFileClose(FltFileHandle file);
/* Ordinal 282. A block of at least `count` bytes (0 included), or null; null
 * also for a count whose block the system cannot address (on 32-bit
 * systems, counts within a few bytes of 4 GiB). */
IMGKERNEL_API void* FLT_STDCALL KernelMemAlloc(uint32_t count);
/* Ordinal 283. Gives back a block from KernelMemAlloc; the module never
 * passes null. */
IMGKERNEL_API void FLT_STDCALL KernelMemFree(void* block);
/* Ordinal 163. A palette object holding its own copy of `count` (1 to 256)
 * entries of blue, green, red, 0: a positive handle, or 0 when none was made.
 * The caller owns the object (see KernelPaletteRelease). */
IMGKERNEL_API uint32_t FLT_STDCALL KernelCreatePalette(const uint8_t* entries, uint32_t count);
/* Ordinal 128. Fills `count` entries, from `first` on, of the palette object
 * in bitmap->palette (entries past its end are 0): `count`, or 0 with the
 * entries zeroed when the bitmap has no palette object. */
IMGKERNEL_API int32_t FLT_STDCALL KernelGetBitmapColors(BitmapRecord* bitmap, uint32_t first,
                                                        uint32_t count, uint8_t* entries);

#ifdef __cplusplus
}
#endif

#endif /* XPMFILTER_KERNEL_INTERFACE_H */
