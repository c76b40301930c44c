/*
 * Answers the kernel's file, memory and bitmap calls from one shared record, g_mock, and logs the
 * file and memory calls in the order they come. A test loads the file's bytes with Reset, runs the
 * module, then asks ReadResults and Count what happened. All handles share one content and one
 * position, so opening again moves every reader back to the start.
 */
#include "mock_kernel.h"

#include <stdlib.h>
#include <string.h>

#include "filter/kernel.h"

MockKernel g_mock;

void MockKernel::Reset(const std::string& fileContent) {
    *this = MockKernel();
    content = fileContent;
}

std::vector<int64_t> MockKernel::ReadResults() const {
    std::vector<int64_t> out;
    for (const Call& c : calls)
        if (c.op == "read") out.push_back(c.b);
    return out;
}

int MockKernel::Count(const std::string& op) const {
    int n = 0;
    for (const Call& c : calls) n += c.op == op;
    return n;
}

extern "C" {

FltFileHandle FLT_STDCALL KernelFileOpen(const char*, uint32_t flags, uint32_t mode) {
    g_mock.calls.push_back({"open", flags, mode});
    if (g_mock.openFails) return 0;
    g_mock.position = 0;
    ++g_mock.openFiles;
    return 7;
}

int32_t FLT_STDCALL KernelFileRead(FltFileHandle, void* destination, uint32_t count) {
    size_t left = g_mock.content.size() - g_mock.position;
    // A read stops at the end of the content: with 10 bytes and position 8, a request for 4
    // returns 2, and the next returns 0.
    size_t n = count < left ? count : left;
    memcpy(destination, g_mock.content.data() + g_mock.position, n);
    g_mock.position += n;
    g_mock.calls.push_back({"read", count, static_cast<int64_t>(n)});
    return static_cast<int32_t>(n);
}

int32_t FLT_STDCALL KernelFileSeek(FltFileHandle, int32_t offset, int32_t origin) {
    g_mock.calls.push_back({"seek", offset, origin});
    // Origin 2 lands at the end whatever the offset; other origins take the offset as counted from
    // the start.
    g_mock.position = origin == 2 ? g_mock.content.size() : static_cast<size_t>(offset);
    return static_cast<int32_t>(g_mock.position);
}

int32_t FLT_STDCALL KernelFileWrite(FltFileHandle, const void*, uint32_t count) {
    g_mock.calls.push_back({"write", count, count});
    return static_cast<int32_t>(count);
}

int32_t FLT_STDCALL KernelFileClose(FltFileHandle) {
    g_mock.calls.push_back({"close", 0, 0});
    --g_mock.openFiles;
    return 0;
}

void* FLT_STDCALL KernelMemAlloc(uint32_t count) {
    bool refuse = g_mock.refusedSizes.count(count) != 0;
    // Logged before the refusal, so refused sizes appear too, with b = 0, while liveBlocks counts
    // granted blocks only.
    g_mock.calls.push_back({"alloc", count, refuse ? 0 : 1});
    if (refuse) return nullptr;
    ++g_mock.liveBlocks;
    // malloc(0) may return null, which the caller would take for a refusal.
    return malloc(count ? count : 1);
}

void FLT_STDCALL KernelMemFree(void* block) {
    g_mock.calls.push_back({"free", 0, 0});
    --g_mock.liveBlocks;
    free(block);
}

uint32_t FLT_STDCALL KernelCreatePalette(const uint8_t*, uint32_t) {
    return 1;
}

int32_t FLT_STDCALL KernelGetBitmapColors(BitmapRecord*, uint32_t, uint32_t count,
                                          uint8_t* entries) {
    memset(entries, 0, count * 4u);
    return static_cast<int32_t>(count);
}
}
