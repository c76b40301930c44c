/*
 * imgkernel_test.h - the test kernel's aids: counters of what the kernel
 * holds and has done, and faults injected on purpose.
 *
 * Only the test build of the kernel (the imgkernel_test library that tests,
 * fuzz targets and benchmarks link) defines these functions; the kernel that
 * is installed has none of them, and this header is not installed.
 */
#ifndef IMGKERNEL_TEST_H
#define IMGKERNEL_TEST_H

#include "xpmfilter/imgkernel.h"

#ifdef __cplusplus
extern "C" {
#endif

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
/* Sets the call counters and peakBytes to those of `stats` (live figures
 * stay), so that a test's own kernel calls can be left out of the figures. */
IMGKERNEL_API void FLT_STDCALL KernelRestoreCounters(const KernelStats* stats);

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
/* The fault plan as it stands now (countdowns as far as they have run). */
IMGKERNEL_API void FLT_STDCALL KernelGetFaults(KernelFaults* faults);

#ifdef __cplusplus
}
#endif

#endif
