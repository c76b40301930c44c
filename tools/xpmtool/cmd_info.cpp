// xpmtool info: what fltInfo reports about XPM files.
#include <stdio.h>

#include "imgkernel.h"
#include "output.h"
#include "tool.h"

namespace {

const char kInfoUsage[] =
    "Usage: xpmtool info FILE...\n"
    "\n"
    "Asks the filter module to describe each FILE and prints its format, width,\n"
    "height, bits per pixel and image size (bytes of the image with each row\n"
    "padded to 4 bytes). The file is not decoded. FILE '-' is standard input.\n"
    "\n"
    "Exit status: 0 when every file was described, 1 otherwise, 2 on a usage error.\n";

// Describes one file; prints the description or an error. 1 on success.
int InfoOne(const XpmModule& module, const std::string& path, bool withName) {
    std::string why, source;
    PrivateTemp copy;  // for "-"
    FileInfoRecord info;
    int32_t result = 0;
    if (!PrepareInput(path, &copy, &source, &why) ||
        !QueryFileInfo(module, source, &info, &result, &why)) {
        PrintError(path, why);
        return 0;
    }
    if (result != FLT_SUCCESS) {
        PrintError(path, "info failed: " + ResultText(result, "info"));
        return 0;
    }
    if (withName) printf("%s:\n", path.c_str());
    printf("format:         %u%s\n", info.format, info.format == XpmFileFormat ? " (XPM)" : "");
    printf("width:          %d\n", info.width);
    printf("height:         %d\n", info.height);
    printf("bits per pixel: %u\n", info.bitsPerPixel);
    printf("image size:     %u bytes\n", info.imageSize);
    return 1;
}

}  // namespace

int RunInfo(int argc, char** argv) {
    ParsedArgs args;
    if (!ParseArgs("info", argc, argv, {}, {}, &args)) return kExitUsage;
    if (args.help) {
        fputs(kInfoUsage, stdout);
        return kExitOk;
    }
    if (args.operands.empty()) return UsageError("info", "no FILE given");
    XpmModule module;
    if (!OpenModule(&module)) return kExitFailure;
    int failures = 0;
    const bool several = args.operands.size() > 1;
    for (size_t i = 0; i < args.operands.size(); ++i) {
        if (several && i > 0) printf("\n");
        if (!InfoOne(module, args.operands[i], several)) ++failures;
    }
    fflush(stdout);
    XpmModuleClose(&module);
    return failures == 0 ? kExitOk : kExitFailure;
}
