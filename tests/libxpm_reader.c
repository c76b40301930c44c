/* Reads an XPM file with libXpm (no X server: XpmReadFileToXpmImage) and
 * prints what it holds: "WIDTH HEIGHT" on the first line, then one line per
 * pixel, row by row: "None" for a transparent pixel, otherwise the pixel's
 * color as libXpm gives it (its "c" color, "#RRGGBB" in the files tested).
 * Exit status 0, or 1 with libXpm's message when it refuses the file. */
#include <X11/xpm.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>

int main(int argc, char** argv) {
    XpmImage image;
    XpmInfo info;
    if (argc != 2) {
        fprintf(stderr, "usage: libxpm_reader FILE.xpm\n");
        return 2;
    }
    memset(&info, 0, sizeof info);
    int status = XpmReadFileToXpmImage(argv[1], &image, &info);
    if (status != XpmSuccess) {
        fprintf(stderr, "libXpm: %s\n", XpmGetErrorString(status));
        return 1;
    }
    printf("%u %u\n", image.width, image.height);
    for (unsigned long i = 0; i < (unsigned long)image.width * image.height; ++i) {
        const XpmColor* color = &image.colorTable[image.data[i]];
        const char* spec = color->c_color ? color->c_color : "(no c color)";
        puts(strcasecmp(spec, "none") == 0 ? "None" : spec);
    }
    XpmFreeXpmImage(&image);
    XpmFreeXpmInfo(&info);
    return 0;
}
