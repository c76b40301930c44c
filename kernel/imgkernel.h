/*
 * imgkernel.h - the imaging kernel: files, memory and palette objects for
 * the format filter and for hosts.
 *
 * The first nine functions are the ones the filter imports (on 32-bit Windows
 * by ordinal: 188-192, 282, 283, 163, 128). The rest serve hosts and tests.
 * Single-threaded: one caller at a time.
 */
#ifndef IMGKERNEL_H
#define IMGKERNEL_H

#include <stdint.h>

#include "xpmfilter.h"

#if defined(_WIN32)
#define IMGKERNEL_API
#elif defined(__GNUC__)
#define IMGKERNEL_API __attribute__((visibility("default")))
#else
#define IMGKERNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Open flags and modes. */
#define KERNEL_OPEN_READWRITE 0x2u
#define KERNEL_OPEN_CREATE 0x100u
#define KERNEL_OPEN_TRUNCATE 0x200u
#define KERNEL_MODE_READ 0x100u
#define KERNEL_MODE_WRITE 0x80u

IMGKERNEL_API FltFileHandle FLT_STDCALL KernelFileOpen(const char* path, uint32_t flags,
                                                       uint32_t mode);
IMGKERNEL_API int32_t FLT_STDCALL KernelFileRead(FltFileHandle file, void* destination,
                                                 uint32_t count);
IMGKERNEL_API int32_t FLT_STDCALL KernelFileSeek(FltFileHandle file, int32_t offset,
                                                 int32_t origin);
IMGKERNEL_API int32_t FLT_STDCALL KernelFileWrite(FltFileHandle file, const void* source,
                                                  uint32_t count);
IMGKERNEL_API int32_t FLT_STDCALL KernelFileClose(FltFileHandle file);
IMGKERNEL_API void* FLT_STDCALL KernelMemAlloc(uint32_t count);
IMGKERNEL_API void FLT_STDCALL KernelMemFree(void* block);
IMGKERNEL_API uint32_t FLT_STDCALL KernelCreatePalette(const uint8_t* entries, uint32_t count);
IMGKERNEL_API int32_t FLT_STDCALL KernelGetBitmapColors(BitmapRecord* bitmap, uint32_t first,
                                                        uint32_t count, uint8_t* entries);

/* Host side: number of entries of a palette object (0 for an unknown handle);
 * copies up to `count` entries from `first` on into `entries`. */
IMGKERNEL_API uint32_t FLT_STDCALL KernelPaletteGetEntries(uint32_t palette, uint32_t first,
                                                           uint32_t count, uint8_t* entries);
/* Host side: releases a palette object; 1 when it existed. */
IMGKERNEL_API int32_t FLT_STDCALL KernelPaletteRelease(uint32_t palette);

/* Counters and failure injection, for tests and benchmarks. */
typedef struct KernelStats {
    uint32_t openFiles;    /* handles open now */
    uint32_t liveBlocks;   /* KernelMemAlloc blocks not yet freed */
    uint64_t liveBytes;    /* their bytes */
    uint64_t peakBytes;    /* highest liveBytes since the last reset */
    uint32_t livePalettes; /* palette objects not yet released */
    uint32_t opens, reads, seeks, writes, closes, allocs, frees; /* calls since reset */
    uint64_t bytesRead, bytesWritten;
} KernelStats;

IMGKERNEL_API void FLT_STDCALL KernelGetStats(KernelStats* stats);
/* Sets the call counters and peakBytes back (live figures stay). */
IMGKERNEL_API void FLT_STDCALL KernelResetCounters(void);

typedef struct KernelFaults {
    int32_t allocFailAt;   /* > 0: the Nth KernelMemAlloc from now fails (once) */
    uint32_t allocFailMin; /* > 0: every allocation of at least this many bytes fails */
    int32_t writeFailAt;   /* > 0: the Nth KernelFileWrite from now fails, and every one after */
    int32_t readFailAt;    /* > 0: the Nth KernelFileRead from now fails (returns -1), and every one
                              after */
    int32_t openFailAt;    /* > 0: the Nth KernelFileOpen from now fails (once) */
    uint32_t allocFailSizes[4]; /* nonzero entries: allocations of exactly these sizes fail */
} KernelFaults;

/* Installs a fault plan; a zeroed record turns injection off. */
IMGKERNEL_API void FLT_STDCALL KernelSetFaults(const KernelFaults* faults);

#ifdef __cplusplus
}
#endif

#endif
