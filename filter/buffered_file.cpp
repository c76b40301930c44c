/*
 * Serves small reads from one block of memory that is refilled from the kernel, and passes larger
 * ones straight through. Open obtains the block, reads drain and refill it, and close gives it
 * back. All of this state sits in one global, so a file must be closed before the next is opened:
 * open forgets the old block without freeing it.
 */
#include "buffered_file.h"

#include <string.h>

#include "kernel.h"

ReadBufferState g_readBuffer = {nullptr, 0, 0, 0};

static void ResetReadBuffer() {
    g_readBuffer.buffer = nullptr;
    g_readBuffer.size = 0;
    g_readBuffer.count = 0;
    g_readBuffer.position = 0;
}

FltFileHandle BufferedFileOpen(const char* path, uint32_t flags, uint32_t mode) {
    ResetReadBuffer();
    if (mode != KERNEL_MODE_WRITE) {
        // Ask for 32767 bytes, halving after every refusal. When not even one
        // byte can be had the file is read without a buffer: every request
        // then goes straight to the kernel.
        for (uint32_t want = kReadBufferSize; want != 0; want /= 2) {
            void* block = KernelMemAlloc(want);
            if (block != nullptr) {
                g_readBuffer.buffer = static_cast<uint8_t*>(block);
                g_readBuffer.size = want;
                break;
            }
        }
    }
    FltFileHandle file = KernelFileOpen(path, flags, mode);
    // A caller holding handle 0 has nothing to close, so the block would leak if it were kept
    // here.
    if (file == 0 && g_readBuffer.buffer != nullptr) {
        KernelMemFree(g_readBuffer.buffer);
        ResetReadBuffer();
    }
    return file;
}

int32_t BufferedFileClose(FltFileHandle file) {
    if (g_readBuffer.buffer != nullptr) KernelMemFree(g_readBuffer.buffer);
    ResetReadBuffer();
    return KernelFileClose(file);
}

int32_t BufferedFileSeek(FltFileHandle file, int32_t offset, int32_t origin) {
    // With count at 0 the next read cannot use stale bytes; position may stay, since every path
    // that reads the kernel sets it again.
    g_readBuffer.count = 0;
    return KernelFileSeek(file, offset, origin);
}

int32_t BufferedFileRead(FltFileHandle file, uint8_t* destination, uint32_t n) {
    ReadBufferState& rb = g_readBuffer;
    if (rb.buffer != nullptr && n < rb.size) {
        if (rb.count >= n) {
            memcpy(destination, rb.buffer + rb.position, n);
            rb.position += n;
            rb.count -= n;
            return static_cast<int32_t>(n);
        }
        // The leftover must go out before the refill overwrites it. With 4 bytes left and n = 10,
        // 4 are copied here and 6 come from the new data.
        if (rb.count != 0) memcpy(destination, rb.buffer + rb.position, rb.count);
        destination += rb.count;
        uint32_t remaining = n - rb.count;
        rb.count = 0;
        int32_t got = KernelFileRead(file, rb.buffer, rb.size);
        if (got <= 0) {
            rb.size = 0;
            return 0;
        }
        // A short refill lowers the limit for later requests too: after 500 bytes, a request for
        // 500 or more goes directly to the kernel.
        rb.size = static_cast<uint32_t>(got);
        if (static_cast<uint32_t>(got) < remaining) {
            // The file ends inside the request: deliver what there is and
            // report less than n.
            memcpy(destination, rb.buffer, rb.size);
            rb.position = rb.size;
            return 0;
        }
        rb.position = 0;
        rb.count = rb.size;
        memcpy(destination, rb.buffer, remaining);
        rb.position += remaining;
        rb.count -= remaining;
        return static_cast<int32_t>(n);
    }
    uint32_t remaining = n;
    // Here n is at least size whenever a buffer exists, and count never exceeds size, so the
    // subtraction cannot wrap.
    if (rb.count != 0) {
        memcpy(destination, rb.buffer + rb.position, rb.count);
        destination += rb.count;
        remaining -= rb.count;
    }
    rb.position = 0;
    rb.count = 0;
    int32_t got = KernelFileRead(file, destination, remaining);
    if (got >= 0 && static_cast<uint32_t>(got) == remaining) return static_cast<int32_t>(n);
    return got;
}

int32_t CloseFileAndReturn(FltFileHandle file, int32_t result) {
    if (file != 0) BufferedFileClose(file);
    return result;
}
