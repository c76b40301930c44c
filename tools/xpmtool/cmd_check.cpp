// xpmtool check: loads XPM files through the module and writes nothing; one
// line per file says whether it loads. Also the load-only command that
// benchmarks time.
#include <stdio.h>

#include <string>
#include <vector>

#include "batch.h"
#include "image_io.h"
#include "output.h"
#include "tool.h"
#include "xpmfilter/imgkernel.h"

namespace {

const char kCheckUsage[] =
    "Usage: xpmtool check [OPTIONS] FILE...\n"
    "\n"
    "Loads each FILE through the filter module (fltInfo, then fltLoad) and writes\n"
    "nothing. Prints one line per file:\n"
    "  FILE: ok (24 x 24, 8 bits per pixel, 5 colors)\n"
    "  FILE: load failed after row 12 of 24: MEANING (CODE, VALUE)\n"
    "Under the module's own rules a failure line also says whether the X11 rules\n"
    "read the file.\n"
    "\n"
    "Options:\n" XPMTOOL_RULES_HELP
    "  -q, --quiet          print failures only\n"
    "  -j, --jobs N         check up to N files at once (N from 1 to " XPMTOOL_MAX_JOBS_TEXT
    "), in N worker\n"
    "                       processes that each take the next file; the lines then\n"
    "                       come in the order the files are done\n"
    "  --max-input-bytes N  refuse FILE that is not a regular file (standard input,\n"
    "                       a FIFO) past N bytes (default 1073741824, 1 GiB)\n"
    "  --max-row-bytes N    refuse images one row of which needs more than N bytes\n"
    "                       (default 268435456, 256 MiB)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when every file loaded, 1 otherwise, 2 on a usage error.\n";

// Checks one file; prints its line. True when it loaded.
bool CheckOne(const XpmModule& module, const std::string& path, bool quiet, uint64_t maxRowBytes) {
    const std::string shown = path == "-" ? "standard input" : path;
    auto fail = [&](const std::string& what) {
        WriteLines(1, Printable(shown) + ": " + what + "\n");
        return false;
    };
    // The module opens the file twice (info, then load): "-" and other
    // inputs that cannot be read twice are read from a private copy.
    std::string why, source;
    PrivateTemp copy;
    FileInfoRecord info;
    int32_t described = 0;
    if (!PrepareInput(path, &copy, &source, &why) ||
        !QueryFileInfo(module, source, &info, &described, &why))
        return fail(why);
    if (described != FLT_SUCCESS)
        return fail("info failed: " + ResultText(described, "info") + X11RulesVerdict(source));
    // The module makes its row buffer before it reads a row.
    const uint64_t rowBytes =
        static_cast<uint64_t>(info.width < 0 ? 0 : info.width) * (info.bitsPerPixel / 8);
    if (rowBytes > maxRowBytes) return fail("refused: " + RowLimitMessage(rowBytes, maxRowBytes));

    HostBitmap bitmap;
    if (!HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel))
        return fail("refused: the size or depth that info reports is out of range");
    bool outOfOrder = false;
    const int32_t result = LoadRows(module, source, &bitmap, SkipRow, &outOfOrder);
    const int32_t rows = bitmap.rowsStored;
    uint8_t entries[256 * 4];
    const uint32_t colors = HostBitmapGetPalette(&bitmap, entries);
    HostBitmapFree(&bitmap);
    std::string failure;
    if (outOfOrder)
        failure = "the module delivered row " + std::to_string(rows) + " out of order";
    else if (result != FLT_SUCCESS)
        failure = LoadFailureText(source, result);
    else if (rows != info.height)
        failure = "the load delivered " + std::to_string(rows) + " of " +
                  std::to_string(info.height) + " rows";
    if (!failure.empty()) {
        std::string where =
            rows > 0 ? " after row " + std::to_string(rows) + " of " + std::to_string(info.height)
                     : "";
        // --rules x11 named once in a line.
        const std::string verdict =
            X11RulesVerdict(source, failure.find("--rules x11") != std::string::npos);
        return fail("load failed" + where + ": " + failure + verdict);
    }
    if (!quiet) {
        std::string line = "ok (" + std::to_string(info.width) + " x " +
                           std::to_string(info.height) + ", " + std::to_string(info.bitsPerPixel) +
                           " bits per pixel";
        if (info.bitsPerPixel == 8)
            line += ", " + std::to_string(colors) + (colors == 1 ? " color" : " colors");
        WriteLines(1, Printable(shown) + ": " + line + ")\n");
    }
    return true;
}

}  // namespace

int RunCheck(int argc, char** argv) {
    bool quiet = false;
    int jobs = 1;
    uint64_t maxRowBytes = kDefaultMaxRowBytes;
    ParsedArgs args;
    if (!ParseArgs("check", argc, argv,
                   {{{"-q", "--quiet"}, &quiet},
                    JobsOption("check", &jobs),
                    RowLimitOption("check", &maxRowBytes),
                    InputLimitOption("check")},
                   &args))
        return kExitUsage;
    if (args.help) {
        fputs(kCheckUsage, stdout);
        return kExitOk;
    }
    if (!args.TakeValues()) return kExitUsage;
    if (args.operands.empty()) return UsageError("check", "no FILE given");

    // The module is opened here also when workers do the work, so that a
    // missing module is said once rather than by every worker.
    XpmModule module;
    if (!OpenModule(&module)) return kExitFailure;
    const int failures = RunBatch(args.operands, {}, jobs, nullptr, [&](size_t i) {
        return CheckOne(module, args.operands[i], quiet, maxRowBytes);
    });
    XpmModuleClose(&module);
    fflush(stdout);
    return failures == 0 ? kExitOk : kExitFailure;
}
