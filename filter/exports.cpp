// The module's four exports: thin wiring from the host's request records to
// the reader and the writer, and the guard around a load.
#include "load_guard.h"
#include "reader/header_check.h"
#include "reader/load_driver.h"
#include "writer/xpm_writer.h"
#include "xpmfilter.h"

extern "C" {

FLT_EXPORT int32_t FLT_STDCALL DllMain(void* module, uint32_t reason, void* reserved) {
    (void)module;
    (void)reason;
    (void)reserved;
    return 1;
}

FLT_EXPORT int32_t FLT_STDCALL fltInfo(InfoRequest* request) {
    XpmHeaderInfo header;
    if (request == nullptr || !XpmCheckHeader(request->fileHandle, &header)) return FLT_ERR_FORMAT;
    FileInfoRecord* info = request->info;
    if (info == nullptr) return FLT_ERR_FORMAT;
    info->format = XpmFileFormat;
    info->width = header.width;
    info->height = header.height;
    info->bitsPerPixel = header.bitsPerPixel;
#if XPMFILTER_X11_RULES
    info->extraA = header.infoFlags;
#else
    info->extraA = 0;
#endif
    info->extraB = 0;
    // Bytes per row of a device-independent bitmap, in wrapping unsigned
    // 32-bit arithmetic: ((width * bpp + 31) >> 3) with the low two bits clear.
    uint32_t rowBytes =
        ((static_cast<uint32_t>(info->width) * info->bitsPerPixel + 31u) >> 3) & ~3u;
    info->imageSize = rowBytes * static_cast<uint32_t>(info->height);
    info->compression = 0;
    return FLT_SUCCESS;
}

static int32_t GuardedLoad(void* request) {
    return LoadXpmFile(static_cast<LoadRequest*>(request));
}

FLT_EXPORT int32_t FLT_STDCALL fltLoad(LoadRequest* request) {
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

FLT_EXPORT int32_t FLT_STDCALL fltSave(SaveRequest* request) {
    return WriteXpmFile(request);
}

}  // extern "C"
