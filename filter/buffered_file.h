// Buffered file access: the module-wide read buffer through which the reader
// takes a file one byte at a time, and the open/close used by reader and
// writer alike. One file at a time per process.
#ifndef XPMFILTER_FILTER_BUFFERED_FILE_H
#define XPMFILTER_FILTER_BUFFERED_FILE_H

#include <stdint.h>

#include "xpmfilter.h"

// The read buffer's four variables. Invariants: position + count never
// exceeds the bytes the last refill delivered, which never exceeds the
// allocated size; count is 0 whenever buffer is null.
struct ReadBufferState {
    uint8_t* buffer;    // null before the first open, after a close, and for writing
    uint32_t size;      // refill request size; replaced by what each refill delivered
    uint32_t count;     // bytes buffered and not yet delivered
    uint32_t position;  // offset of the next byte to deliver
};

extern ReadBufferState g_readBuffer;

// First size asked for at open; halved after each failed allocation.
constexpr uint32_t kReadBufferSize = 32767;

// Opens through the kernel; unless mode is exactly KERNEL_MODE_WRITE, takes a
// read buffer first (given back if the open fails). Returns the kernel's
// handle.
FltFileHandle BufferedFileOpen(const char* path, uint32_t flags, uint32_t mode);
// Releases the read buffer, then closes the file; returns the kernel's result.
int32_t BufferedFileClose(FltFileHandle file);
// Drops the buffered bytes (size is kept) and seeks.
int32_t BufferedFileSeek(FltFileHandle file, int32_t offset, int32_t origin);
// n when all n bytes were delivered; 0 when a refill met the end or failed;
// on the direct path otherwise the kernel's result.
int32_t BufferedFileRead(FltFileHandle file, uint8_t* destination, uint32_t n);
// Closes the file when the handle is not 0; returns `result` unchanged.
int32_t CloseFileAndReturn(FltFileHandle file, int32_t result);

// One byte through the buffered path when it is buffered, else through the
// full routine: exactly BufferedFileRead(file, out, 1), inlined for the
// scanner's hot path.
inline int32_t BufferedFileReadByte(FltFileHandle file, uint8_t* out) {
    ReadBufferState& rb = g_readBuffer;
    if (rb.count != 0 && rb.size > 1) {  // buffered path (buffer exists when count > 0)
        *out = rb.buffer[rb.position++];
        --rb.count;
        return 1;
    }
    return BufferedFileRead(file, out, 1);
}

#endif
