// fltInfo on arbitrary bytes. The file is opened the way a host opens it; the
// call must describe it or refuse it with FLT_ERR_FORMAT, write the record
// only on success (and only its own fields), leave the host's file open, keep
// nothing, and give the same answer when asked again on the same handle.
#include <string.h>

#include <string>

#include "fuzz_support.h"
#include "xpmfilter.h"

namespace {

constexpr uint8_t kFill = 0xA5;

void CheckDescription(const FileInfoRecord& info, const FileInfoRecord& before) {
    FUZZ_CHECK(info.format == XpmFileFormat, "format " + std::to_string(info.format));
    const uint32_t bpp = info.bitsPerPixel;
    FUZZ_CHECK(bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32, "depth " + std::to_string(bpp));
    // Rows padded to 4 bytes, in wrapping 32-bit arithmetic.
    const uint32_t rowBytes = ((static_cast<uint32_t>(info.width) * bpp + 31u) >> 3) & ~3u;
    FUZZ_CHECK(info.imageSize == rowBytes * static_cast<uint32_t>(info.height),
               "image size " + std::to_string(info.imageSize));
    FUZZ_CHECK(info.compression == 0 && info.extraB == 0, "cleared fields not cleared");
#if XPMFILTER_X11_RULES
    // The X11 rules flag rows with alpha, which come only at 32 bits.
    FUZZ_CHECK(info.extraA == 0 || (info.extraA == FLT_INFO_ALPHA && bpp == 32),
               "info flags " + std::to_string(info.extraA));
#else
    FUZZ_CHECK(info.extraA == 0, "info flags not cleared");
#endif
    FUZZ_CHECK(info.hostFlags == before.hostFlags && info.hostPlanes == before.hostPlanes &&
                   memcmp(info.hostBytes, before.hostBytes, sizeof info.hostBytes) == 0 &&
                   info.hostPageCount == before.hostPageCount,
               "a host field of the record was written");
}

int32_t Describe(FltFileHandle file, FileInfoRecord* info) {
    memset(info, kFill, sizeof *info);
    InfoRequest request;
    request.hostReserved = 0x600DF00Du;
    request.fileHandle = file;
    request.info = info;
    return fltInfo(&request);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = FuzzScratchPath("info.xpm");
    static bool checkedNoFile = false;
    FuzzSetFaults(0, 0);
    if (!checkedNoFile) {
        FileInfoRecord info;
        FUZZ_CHECK(Describe(0, &info) == FLT_ERR_FORMAT, "handle 0 was described");
        checkedNoFile = true;
    }

    FuzzWriteFile(path, nullptr, data, size);
    const Holdings before = CurrentHoldings();
    const FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    FUZZ_CHECK(file > 0, "cannot open " + path);

    KernelStats statsBefore;
    KernelGetStats(&statsBefore);
    FileInfoRecord untouched;
    memset(&untouched, kFill, sizeof untouched);
    FileInfoRecord info;
    const int32_t result = Describe(file, &info);
    KernelStats statsAfter;
    KernelGetStats(&statsAfter);
    FUZZ_CHECK(statsAfter.opens == statsBefore.opens && statsAfter.closes == statsBefore.closes,
               "fltInfo opened or closed a file");
    FUZZ_CHECK(statsAfter.liveBlocks == statsBefore.liveBlocks, "fltInfo kept kernel memory");

    FUZZ_CHECK(result == FLT_SUCCESS || result == FLT_ERR_FORMAT,
               "result " + std::to_string(result));
    if (result == FLT_SUCCESS) {
        CheckDescription(info, untouched);
    } else {
        FUZZ_CHECK(memcmp(&info, &untouched, sizeof info) == 0, "record written on failure");
    }

    // The handle is left wherever the first call stopped; its first seek
    // starts the second call from the first byte again.
    FileInfoRecord again;
    const int32_t second = Describe(file, &again);
    FUZZ_CHECK(second == result && memcmp(&again, &info, sizeof info) == 0,
               "a second call on the same handle answered differently");

    KernelFileClose(file);
    CheckNothingHeld(before, "fltInfo");
    return 0;
}
