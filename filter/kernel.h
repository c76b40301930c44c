// The imaging kernel's operations that the module calls. On 32-bit Windows
// they are imported from the kernel DLL by ordinal only (stdcall); elsewhere
// they are ordinary C symbols of the kernel library.
#ifndef XPMFILTER_FILTER_KERNEL_H
#define XPMFILTER_FILTER_KERNEL_H

#include <stdint.h>

#include "xpmfilter.h"

// Flags and modes for KernelFileOpen.
enum : uint32_t {
    kKernelOpenReadWrite = 0x2,
    kKernelOpenCreate = 0x100,
    kKernelOpenTruncate = 0x200,
    kKernelModeRead = 0x100,
    kKernelModeWrite = 0x80,
};

// Seek origins for KernelFileSeek.
enum : int32_t { kKernelSeekStart = 0, kKernelSeekEnd = 2 };

extern "C" {
// Ordinal 189: a positive handle, or 0 on failure.
FltFileHandle FLT_STDCALL KernelFileOpen(const char* path, uint32_t flags, uint32_t mode);
// Ordinal 190: bytes read, 0 at the end of the file, below 0 on failure.
int32_t FLT_STDCALL KernelFileRead(FltFileHandle file, void* destination, uint32_t count);
// Ordinal 191: the new position, below 0 on failure.
int32_t FLT_STDCALL KernelFileSeek(FltFileHandle file, int32_t offset, int32_t origin);
// Ordinal 192: count when every byte was taken, anything else on failure.
int32_t FLT_STDCALL KernelFileWrite(FltFileHandle file, const void* source, uint32_t count);
// Ordinal 188: 0 when closed cleanly, below 0 when pending data could not be
// written (the handle is released either way).
int32_t FLT_STDCALL KernelFileClose(FltFileHandle file);
// Ordinal 282: a block of at least count bytes, or null.
void* FLT_STDCALL KernelMemAlloc(uint32_t count);
// Ordinal 283: gives back a block from KernelMemAlloc (never null).
void FLT_STDCALL KernelMemFree(void* block);
// Ordinal 163: a palette object holding its own copy of `count` entries of
// blue, green, red, 0.
uint32_t FLT_STDCALL KernelCreatePalette(const uint8_t* entries, uint32_t count);
// Ordinal 128: fills `count` entries, from `first` on, of the bitmap's palette.
int32_t FLT_STDCALL KernelGetBitmapColors(BitmapRecord* bitmap, uint32_t first, uint32_t count,
                                          uint8_t* entries);
}

#endif
