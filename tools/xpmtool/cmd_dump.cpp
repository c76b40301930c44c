// xpmtool dump: one JSON object with what fltInfo reported and every row
// that fltLoad delivered, for checking the module from outside.
//
//   {"info": {"result": 1, "format": 109, "width": 2, "height": 2,
//             "bitsPerPixel": 8, "imageSize": 8},
//    "load": {"result": 1, "palette": [[0, 0, 255, 0], ...],
//             "rows": [{"index": 0, "flags": 7, "bytes": "0001"}, ...]}}
//
// (printed on one line). "load" is null when fltInfo failed; "palette" is
// null when the load left the bitmap without a palette.
#include <stdio.h>

#include <new>
#include <string>

#include "output.h"
#include "tool.h"
#include "xpmfilter/imgkernel.h"

namespace {

const char kDumpUsage[] =
    "Usage: xpmtool dump FILE\n"
    "\n"
    "Prints one JSON object: {\"info\": {...}, \"load\": {...}}. FILE '-' is\n"
    "standard input.\n"
    "  info: \"result\" of fltInfo and, on success, \"format\", \"width\", \"height\",\n"
    "        \"bitsPerPixel\" and \"imageSize\".\n"
    "  load: null when fltInfo failed; otherwise \"result\" of fltLoad, \"palette\"\n"
    "        (the bitmap's palette entries as [b, g, r, x], or null) and \"rows\":\n"
    "        every storeRow call in order as {\"index\", \"flags\", \"bytes\"}, the\n"
    "        bytes in lowercase hex.\n"
    "\n"
    "Options:\n" XPMTOOL_RULES_HELP
    "  --max-input-bytes N  refuse FILE that is not a regular file (standard input,\n"
    "                       a FIFO) past N bytes (default 1073741824, 1 GiB)\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when the object was printed, whatever the module's results;\n"
    "1 when the file or the module could not be opened; 2 on a usage error.\n";

struct DumpRecorder {
    std::string rows;  // the "rows" array's items, comma-separated
    size_t rowBytes;   // bytes per row as the info gives them
};

// Records every storeRow call as it came; refuses the ones that break the
// contract (as the host's own storeRow does) after recording them.
int32_t RecordRow(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t flags,
                  int32_t rowIndex, int32_t rowCount) {
    auto* recorder = static_cast<DumpRecorder*>(data);
    static const char kHex[] = "0123456789abcdef";
    try {
        std::string& out = recorder->rows;
        if (!out.empty()) out += ", ";
        out += "{\"index\": " + std::to_string(rowIndex) + ", \"flags\": " + std::to_string(flags) +
               ", \"bytes\": \"";
        if (row != nullptr) {
            out.reserve(out.size() + recorder->rowBytes * 2 + 4);
            for (size_t i = 0; i < recorder->rowBytes; ++i) {
                out += kHex[row[i] >> 4];
                out += kHex[row[i] & 15];
            }
        }
        out += "\"}";
    } catch (const std::bad_alloc&) {
        return FLT_ERR_NOMEM;
    }
    return HostRowInSequence(bitmap, row, rowIndex, rowCount) ? 1 : 0;
}

// Prints the "load" object: what the load of `source` delivered into a
// bitmap that the info describes (also one HostBitmapInit refuses, so that
// the module says what it makes of it).
void PrintLoad(const XpmModule& module, const std::string& source, const FileInfoRecord& info) {
    HostBitmap bitmap;
    HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel);
    bitmap.record.width = info.width;
    bitmap.record.height = info.height;
    bitmap.record.bitsPerPixel = info.bitsPerPixel;
    DumpRecorder recorder;
    recorder.rowBytes =
        info.width > 0 ? static_cast<size_t>(info.width) * (info.bitsPerPixel / 8) : 0;
    const int32_t result = LoadRows(module, source, &bitmap, RecordRow, &recorder);

    std::string json = "{\"result\": " + std::to_string(result) + ", \"palette\": ";
    if (bitmap.record.palette == 0) {
        json += "null";
    } else {
        uint8_t entries[256 * 4];
        const uint32_t count = HostBitmapGetPalette(&bitmap, entries);
        json += "[";
        for (uint32_t i = 0; i < count; ++i) {
            if (i > 0) json += ", ";
            json += "[" + std::to_string(entries[4 * i]) + ", " +
                    std::to_string(entries[4 * i + 1]) + ", " + std::to_string(entries[4 * i + 2]) +
                    ", " + std::to_string(entries[4 * i + 3]) + "]";
        }
        json += "]";
    }
    json += ", \"rows\": [";
    fputs(json.c_str(), stdout);
    fwrite(recorder.rows.data(), 1, recorder.rows.size(), stdout);
    fputs("]}", stdout);
    HostBitmapFree(&bitmap);
}

}  // namespace

int RunDump(int argc, char** argv) {
    ParsedArgs args;
    if (!ParseArgs("dump", argc, argv, {InputLimitOption("dump")}, &args) || !args.TakeValues())
        return kExitUsage;
    if (args.help) {
        fputs(kDumpUsage, stdout);
        return kExitOk;
    }
    if (args.operands.size() != 1)
        return UsageError("dump", args.operands.empty() ? "no FILE given" : "one FILE only");
    const std::string& path = args.operands[0];

    XpmModule module;
    if (!OpenModule(&module)) return kExitFailure;
    // The module opens the file twice (info, then load): "-" and other
    // inputs that cannot be read twice are read from a private copy.
    std::string why, source;
    PrivateTemp copy;
    FileInfoRecord info;
    int32_t result = 0;
    if (!PrepareInput(path, &copy, &source, &why) ||
        !QueryFileInfo(module, source, &info, &result, &why)) {
        PrintError(path, why);
        XpmModuleClose(&module);
        return kExitFailure;
    }
    std::string json = "{\"info\": {\"result\": " + std::to_string(result);
    if (result == FLT_SUCCESS) {
        json += ", \"format\": " + std::to_string(info.format) +
                ", \"width\": " + std::to_string(info.width) +
                ", \"height\": " + std::to_string(info.height) +
                ", \"bitsPerPixel\": " + std::to_string(info.bitsPerPixel) +
                ", \"imageSize\": " + std::to_string(info.imageSize);
    }
    json += "}, \"load\": ";
    fputs(json.c_str(), stdout);
    if (result == FLT_SUCCESS)
        PrintLoad(module, source, info);
    else
        fputs("null", stdout);
    fputs("}\n", stdout);
    fflush(stdout);
    XpmModuleClose(&module);
    return kExitOk;
}
