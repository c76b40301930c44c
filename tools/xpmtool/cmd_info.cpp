// xpmtool info: what fltInfo reports about XPM files.
#include <stdio.h>

#include "output.h"
#include "tool.h"
#include "xpmfilter/imgkernel.h"

namespace {

// Asks the module to describe each operand in turn and prints a short block of text for each one
// it accepts. RunInfo opens the module once and lends it to InfoOne, which reports its own errors
// and returns false, so one bad file does not stop the rest. The counts kept in RunInfo decide the
// blank lines between descriptions and the exit status.
const char kInfoUsage[] =
    "Usage: xpmtool info FILE...\n"
    "\n"
    "Asks the filter module to describe each FILE and prints its format, width,\n"
    "height, bits per pixel and image size (bytes of the image with each row\n"
    "padded to 4 bytes). The file is not decoded. FILE '-' is standard input.\n"
    "\n"
    "Options:\n" XPMTOOL_RULES_HELP
    "  --max-input-bytes N  refuse FILE that is not a regular file (standard input,\n"
    "                       a FIFO) past N bytes (default 1073741824, 1 GiB)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when every file was described, 1 otherwise, 2 on a usage error.\n";

// Describes one file; prints the description (headed by the file's name
// when `withName`, after a blank line when `separate`) or an error.
bool InfoOne(const XpmModule& module, const std::string& path, bool withName, bool separate) {
    // Messages name `path` as the user typed it; the module reads `source`, which PrepareInput
    // fills in.
    std::string why, source;
    PrivateTemp copy;  // for "-"
    FileInfoRecord info;
    int32_t result = 0;
    if (!PrepareInput(path, &copy, &source, &why) ||
        !QueryFileInfo(module, source, &info, &result, &why))
        return Fail(path, why);
    // Here the file could be opened, but the module itself refused it.
    if (result != FLT_SUCCESS) return Fail(path, "info failed: " + ResultText(result, "info"));
    std::string text;
    if (separate) text += "\n";
    if (withName) text += Printable(path) + ":\n";
    // The labels and five numbers of at most 11 characters stay under 160 bytes; the file name,
    // which has no bound, goes into `text` instead.
    char lines[256];
    snprintf(lines, sizeof lines,
             "format:         %u%s\n"
             "width:          %d\n"
             "height:         %d\n"
             "bits per pixel: %u\n"
             "image size:     %u bytes\n",
             info.format, info.format == XpmFileFormat ? " (XPM)" : "", info.width, info.height,
             info.bitsPerPixel, info.imageSize);
    WriteLines(1, text + lines);
    return true;
}

}  // namespace

int RunInfo(int argc, char** argv) {
    ParsedArgs args;
    if (!ParseArgs("info", argc, argv, {InputLimitOption("info")}, &args) || !args.TakeValues())
        return kExitUsage;
    if (args.help) {
        fputs(kInfoUsage, stdout);
        return kExitOk;
    }
    if (args.operands.empty()) return UsageError("info", "no FILE given");
    XpmModule module;
    if (!OpenModule(&module)) return kExitFailure;
    int failures = 0;
    int described = 0;
    const bool several = args.operands.size() > 1;
    // Descriptions are separated by a blank line; a file that failed leaves
    // none, its message is on stderr.
    for (const std::string& path : args.operands) {
        // With the operands bad, a, b, `described` is 0 at a and 1 at b, so only b gets a blank
        // line before it.
        if (InfoOne(module, path, several, described > 0))
            ++described;
        else
            ++failures;
    }
    XpmModuleClose(&module);
    // A failed write may show only when the buffer is flushed, so success is decided after this.
    if (fflush(stdout) != 0 || ferror(stdout)) {
        PrintError("", "cannot write the descriptions to standard output");
        return kExitFailure;
    }
    return failures == 0 ? kExitOk : kExitFailure;
}
