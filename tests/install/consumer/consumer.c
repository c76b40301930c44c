/* A host of the installed module: opens an XPM file through the imaging
 * kernel and asks the module to describe it. Built by the install tests
 * against an installed tree only, once through the CMake package and once
 * through pkg-config. Prints "format W H BPP SIZE"; exit status 1 when the
 * file cannot be opened or fltInfo fails. */
#include <stdio.h>
#include <xpmfilter.h>
#include <xpmfilter/imgkernel.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: consumer FILE.xpm\n");
        return 2;
    }
    FltFileHandle file = KernelFileOpen(argv[1], 0, KERNEL_MODE_READ);
    if (file == 0) {
        fprintf(stderr, "consumer: %s: cannot open\n", argv[1]);
        return 1;
    }
    FileInfoRecord info = {0};
    InfoRequest request = {0};
    request.fileHandle = file;
    request.info = &info;
    int32_t result = fltInfo(&request);
    KernelFileClose(file);
    if (result != FLT_SUCCESS) {
        fprintf(stderr, "consumer: %s: fltInfo returned %d\n", argv[1], (int)result);
        return 1;
    }
    printf("%u %d %d %u %u\n", (unsigned)info.format, (int)info.width, (int)info.height,
           (unsigned)info.bitsPerPixel, (unsigned)info.imageSize);
    return 0;
}
