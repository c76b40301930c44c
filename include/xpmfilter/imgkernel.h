/*
 * imgkernel.h - the imaging kernel: files, memory and palette objects for
 * the format filter and for hosts, over the operating system's files and
 * heap.
 *
 * Two groups of functions:
 * - the nine that the filter module imports (xpmfilter/kernel_interface.h,
 *   ordinals 188-192, 282, 283, 163, 128 on Windows). A host calls
 *   KernelFileOpen and KernelFileClose itself for the file it hands to
 *   fltInfo (flags KERNEL_OPEN_READ, mode KERNEL_MODE_READ), through this
 *   same kernel, the one the module imports; the module uses all nine
 *   during its calls;
 * - the host's functions below (Windows ordinals: KernelPaletteGetEntries
 *   300, KernelPaletteRelease 301, KernelMemoryFileLend 302,
 *   KernelMemoryFileReturn 303, KernelMemoryFileTakeBackRead 304): a
 *   palette object that a load stored in the bitmap is the host's to read
 *   and to release; in-memory files let the module read data that the host
 *   holds in memory.
 *
 * Natively every function is exported under the version IMGKERNEL_1.
 *
 * One caller at a time per process: nothing here takes a lock, and the
 * module's calls into the kernel share that one caller. A host that holds
 * one lock around every module and kernel call may call from several
 * threads in turn.
 */
#ifndef IMGKERNEL_H
#define IMGKERNEL_H

#include <stdint.h>

#include "xpmfilter.h"
#include "xpmfilter/kernel_interface.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Host functions. */

/* The number of entries of a palette object (0 for an unknown handle);
 * copies `count` entries from `first` on into `entries` when it is not
 * null, entries past the object's end as 0. */
IMGKERNEL_API uint32_t FLT_STDCALL KernelPaletteGetEntries(uint32_t palette, uint32_t first,
                                                           uint32_t count, uint8_t* entries);
/* Releases a palette object; 1 when it existed, 0 for an unknown handle. */
IMGKERNEL_API int32_t FLT_STDCALL KernelPaletteRelease(uint32_t palette);

/* In-memory files: a host lends the kernel `size` bytes at `data` (at most
 * 0x7FFFFFFF), which KernelFileOpen then opens read-only under the name the
 * kernel writes into `name` (at most KERNEL_MEMORY_FILE_NAME_MAX bytes with
 * the terminating 0), so that data that never was a file reaches the
 * module as one. Names begin with "<memory file "; a name of that form that
 * is not lent now (never lent, or returned) opens nothing, and never a file
 * of the file system. Returns the file's number (positive, never used
 * again in the process), or 0 when the arguments are not valid; the
 * kernel copies nothing, so the bytes must stay until
 * KernelMemoryFileReturn. */
#define KERNEL_MEMORY_FILE_NAME_MAX 32
IMGKERNEL_API int32_t FLT_STDCALL KernelMemoryFileLend(const void* data, uint32_t size, char* name,
                                                       uint32_t nameSize);
/* Ends the loan: the bytes are the host's again, and handles still open on
 * the file fail every read from then on. 1 when the file was lent, else 0. */
IMGKERNEL_API int32_t FLT_STDCALL KernelMemoryFileReturn(int32_t number);
/* Takes back the bytes that every open handle of the file has read past
 * (those before the lowest position of its handles, nothing when none is
 * open): the host may then give their memory away, and a read of them
 * fails. Returns how many bytes from the start are taken back so far (the
 * figure never shrinks), 0 for a number not lent now. */
IMGKERNEL_API uint32_t FLT_STDCALL KernelMemoryFileTakeBackRead(int32_t number);

#ifdef __cplusplus
}
#endif

#endif
