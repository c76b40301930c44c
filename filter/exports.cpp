// The module's four exports: thin wiring from the host's request records to
// the reader and the writer, the guard around a load, and the gate that
// lets one call of the module run at a time in the process.
#include <atomic>

#include "load_guard.h"
#include "reader/header_check.h"
#include "reader/load_driver.h"
#include "writer/xpm_writer.h"
#include "xpmfilter.h"

namespace {

// Set while a call of fltInfo, fltLoad or fltSave runs. The module's state
// (read buffer, scanner, key tables, the load guard) serves one call at a
// time: a call that finds the gate taken, from another thread or from a host
// operation calling back into the module, returns FLT_ERR_FORMAT at once and
// touches nothing. A lock-free flag: no call ever waits.
std::atomic_flag g_callInProgress = ATOMIC_FLAG_INIT;

// `call` with the gate held, or FLT_ERR_FORMAT when it is taken.
template <typename Request>
int32_t CallAlone(int32_t (*call)(Request*), Request* request) {
    if (g_callInProgress.test_and_set(std::memory_order_acquire)) return FLT_ERR_FORMAT;
    const int32_t result = call(request);
    g_callInProgress.clear(std::memory_order_release);
    return result;
}

int32_t DescribeFile(InfoRequest* request) {
    XpmHeaderInfo header;
    if (!XpmCheckHeader(request->fileHandle, &header)) return FLT_ERR_FORMAT;
    FileInfoRecord* info = request->info;
    info->format = XpmFileFormat;
    info->width = header.width;
    info->height = header.height;
    info->bitsPerPixel = header.bitsPerPixel;
    info->extraA = header.infoFlags;
    info->extraB = 0;
    // Bytes per row of a device-independent bitmap, in wrapping unsigned
    // 32-bit arithmetic: ((width * bpp + 31) >> 3) with the low two bits clear.
    uint32_t rowBytes =
        ((static_cast<uint32_t>(info->width) * info->bitsPerPixel + 31u) >> 3) & ~3u;
    info->imageSize = rowBytes * static_cast<uint32_t>(info->height);
    info->compression = 0;
    return FLT_SUCCESS;
}

int32_t GuardedLoad(void* request) {
    return LoadXpmFile(static_cast<LoadRequest*>(request));
}

int32_t LoadInGuard(LoadRequest* request) {
    int32_t faulted = 0;
    int32_t result = RunGuarded(GuardedLoad, request, &faulted);
    if (faulted) {
        // The load was cut short: give back what it held, in its usual order,
        // so that nothing leaks and the next call starts clean.
        LoadXpmAbandon();
        return FLT_ERR_FORMAT;
    }
    return result;
}

int32_t GuardedSave(void* request) {
    return WriteXpmFile(static_cast<SaveRequest*>(request));
}

// A save has no guard against faults, but an exception from a host
// operation (a C++ exception; on Windows also a software exception that
// nothing inside the call takes) ends it as a failed row does.
int32_t SaveCatchingExceptions(SaveRequest* request) {
    int32_t thrown = 0;
    const int32_t result = RunGuardedFromExceptions(GuardedSave, request, &thrown);
    return thrown ? WriteXpmAbandon() : result;
}

}  // namespace

extern "C" {

FLT_EXPORT int32_t FLT_STDCALL DllMain(void* module, uint32_t reason, void* reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}

FLT_EXPORT int32_t FLT_STDCALL fltInfo(InfoRequest* request) {
    if (request == nullptr || request->info == nullptr) return FLT_ERR_FORMAT;
    return CallAlone(DescribeFile, request);
}

FLT_EXPORT int32_t FLT_STDCALL fltLoad(LoadRequest* request) {
    // A request without its bitmap or storeRow could deliver nothing.
    if (request == nullptr || request->bitmap == nullptr || request->storeRow == nullptr)
        return FLT_ERR_FORMAT;
    return CallAlone(LoadInGuard, request);
}

FLT_EXPORT int32_t FLT_STDCALL fltSave(SaveRequest* request) {
    if (request == nullptr || request->bitmap == nullptr || request->beginRowAccess == nullptr ||
        request->fetchRow == nullptr || request->endRowAccess == nullptr)
        return FLT_ERR_FORMAT;
    return CallAlone(SaveCatchingExceptions, request);
}

}  // extern "C"
