// xpmtool convert: XPM to BMP and PNG (streamed row by row from the load),
// BMP and PNG to XPM (through the module's save, the host bitmap in the
// image's own depth), XPM to XPM (load, then save), and BMP and PNG between
// themselves. Many files at once with -d, spread over worker processes with -j.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "batch.h"
#include "image_io.h"
#include "imgkernel.h"
#include "output.h"
#include "progress.h"
#include "tool.h"

namespace fs = std::filesystem;

namespace {

const char kConvertUsage[] =
    "Usage: xpmtool convert [OPTIONS] IN OUT\n"
    "       xpmtool convert [OPTIONS] --to FORMAT -d OUTDIR IN...\n"
    "\n"
    "Converts images between XPM, BMP and PNG. The input's format is taken from\n"
    "its content; the output's from OUT's ending (.xpm, .bmp, .png) or --to.\n"
    "  XPM to BMP or PNG    the rows go straight into the output as they are read\n"
    "  BMP or PNG to XPM    saved in the image's own depth: up to 256 colors with\n"
    "                       a palette, deeper images in the module's byte-key form\n"
    "  XPM to XPM           loaded and saved again\n"
    "The output appears only when the conversion succeeded: an existing OUT is\n"
    "replaced then, and left as it was otherwise.\n"
    "\n"
    "Options:\n"
    "  --to FORMAT          output format: xpm, bmp or png\n"
    "  -d, --output-dir DIR write each IN into DIR, named after IN with the new\n"
    "                       ending (needs --to; DIR is made if missing)\n"
    "  -j, --jobs N         with -d: convert up to N files at once (N from 1 to 64),\n"
    "                       in N worker processes that each take the next file\n"
    "  --alpha              32-bit XPM to PNG: keep the fourth byte as alpha\n"
    "                       (dropped otherwise)\n"
    "  -q, --quiet          no progress line\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 otherwise, 2 on a usage error.\n";

struct ConvertOptions {
    ImageFormat to = ImageFormat::kUnknown;
    bool alpha = false;
    bool quiet = false;
    std::string outputDir;
    int jobs = 1;
};

// A load streamed into an image writer.
struct StreamState {
    ImageWriter* writer;
    FILE* file;
    bool alpha;
    bool begun;
    std::string error;
    Progress* progress;
};

std::vector<uint8_t> PaletteOf(const HostBitmap& bitmap) {
    uint8_t entries[256 * 4];
    uint32_t count = HostBitmapGetPalette(&bitmap, entries);
    return std::vector<uint8_t>(entries, entries + 4 * count);
}

bool BeginStream(StreamState* state, HostBitmap* bitmap) {
    ImageDesc desc;
    desc.width = bitmap->record.width;
    desc.height = bitmap->record.height;
    desc.bitsPerPixel = bitmap->record.bitsPerPixel;
    desc.alpha = state->alpha;
    if (desc.bitsPerPixel == 8) {
        desc.palette = PaletteOf(*bitmap);
        if (desc.palette.empty()) {
            state->error = "the load gave the image no palette";
            return false;
        }
    }
    state->begun = true;
    return state->writer->Begin(state->file, desc, &state->error);
}

// storeRow's sink: each row goes to the writer at once. Runs inside the
// module's load; reports a failure by a result other than 1.
int32_t StreamRow(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t flags,
                  int32_t rowIndex, int32_t rowCount) {
    (void)flags;
    auto* state = static_cast<StreamState*>(data);
    try {
        if (!HostRowInSequence(bitmap, row, rowIndex, rowCount)) {
            state->error = "the module delivered row " + std::to_string(rowIndex) + " out of order";
            return 0;
        }
        if (!state->begun && !BeginStream(state, bitmap)) return 0;
        if (!state->writer->WriteRow(rowIndex, row, &state->error)) return 0;
        bitmap->lastRowIndex = rowIndex;
        state->progress->Update(static_cast<uint64_t>(rowIndex) + 1);
        return 1;
    } catch (...) {
        state->error = "not enough memory";
        return 0;
    }
}

// fltInfo on a file; prints the error and returns 0 when it fails.
int DescribeXpm(const XpmModule& module, const std::string& in, FileInfoRecord* info) {
    std::string why;
    FltFileHandle file = OpenInputFile(in, &why);
    if (file == 0) {
        PrintError(in, why);
        return 0;
    }
    *info = FileInfoRecord{};
    InfoRequest request = {};
    request.fileHandle = file;
    request.info = info;
    const int32_t result = module.info(&request);
    KernelFileClose(file);
    if (result != FLT_SUCCESS) {
        PrintError(in, "info failed: " + ResultText(result, "info"));
        return 0;
    }
    return 1;
}

void PrintLoadError(const std::string& in, int32_t result) {
    PrintError(in, "load failed: " + ResultText(result, "load"));
}

std::unique_ptr<ImageWriter> MakeWriter(ImageFormat format) {
    return format == ImageFormat::kBmp ? MakeBmpWriter() : MakePngWriter();
}

// XPM to BMP or PNG: the rows go from the load straight into the file.
int StreamXpm(const XpmModule& module, const std::string& in, const FileInfoRecord& info,
              const std::string& out, const std::string& tempPath, ImageFormat format,
              const ConvertOptions& options) {
    FILE* file = fopen(tempPath.c_str(), "wb");
    if (file == nullptr) {
        PrintError(out, "cannot create: " + SystemError());
        return 0;
    }
    std::unique_ptr<ImageWriter> writer = MakeWriter(format);
    Progress progress(!options.quiet && StderrIsTerminal(), "converting " + Printable(in),
                      info.height > 0 ? static_cast<uint64_t>(info.height) : 0);
    StreamState state = {writer.get(), file, options.alpha, false, "", &progress};
    HostBitmap bitmap;
    HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel);
    bitmap.sink = StreamRow;
    bitmap.sinkData = &state;
    LoadRequest request;
    HostPrepareLoad(&request, in.c_str(), &bitmap);
    int32_t result = module.load(&request);
    progress.Done();
    int ok = 0;
    if (!state.error.empty()) {
        PrintError(out, state.error);
    } else if (result != FLT_SUCCESS) {
        PrintLoadError(in, result);
    } else if (!state.begun && !BeginStream(&state, &bitmap)) {
        PrintError(out, state.error);
    } else if (!writer->Finish(&state.error)) {
        PrintError(out, state.error);
    } else {
        ok = 1;
    }
    writer.reset();
    if (fclose(file) != 0 && ok) {
        PrintError(out, "cannot write: " + SystemError());
        ok = 0;
    }
    HostBitmapFree(&bitmap);
    return ok;
}

// XPM into a host bitmap held in memory.
int LoadXpm(const XpmModule& module, const std::string& in, const FileInfoRecord& info,
            HostBitmap* bitmap) {
    if (!HostBitmapInit(bitmap, info.width, info.height, info.bitsPerPixel) ||
        !HostBitmapAllocate(bitmap)) {
        HostBitmapFree(bitmap);
        PrintError(in, "not enough memory for a " + std::to_string(info.width) + " x " +
                           std::to_string(info.height) + " image");
        return 0;
    }
    LoadRequest request;
    HostPrepareLoad(&request, in.c_str(), bitmap);
    const int32_t result = module.load(&request);
    if (result != FLT_SUCCESS) {
        PrintLoadError(in, result);
        return 0;
    }
    if (bitmap->record.bitsPerPixel == 8)
        bitmap->record.colorCount = static_cast<uint32_t>(PaletteOf(*bitmap).size() / 4);
    return 1;
}

// A host bitmap saved as XPM through the module.
int SaveXpm(const XpmModule& module, HostBitmap* bitmap, const std::string& out,
            const std::string& tempPath) {
    bitmap->record.rowOrder = 0;  // index 0, the top row, is written first
    SaveRequest request;
    HostPrepareSave(&request, tempPath.c_str(), bitmap);
    const int32_t result = module.save(&request);
    if (result != FLT_SUCCESS) {
        PrintError(out, "save failed: " + ResultText(result, "save"));
        return 0;
    }
    return 1;
}

// A bitmap in memory written as BMP or PNG.
// The fourth byte of a 32-bit bitmap is written as alpha with --alpha, or
// when it came from a PNG's alpha channel.
int WriteBitmap(HostBitmap* bitmap, const std::string& out, const std::string& tempPath,
                ImageFormat format, bool alpha) {
    FILE* file = fopen(tempPath.c_str(), "wb");
    if (file == nullptr) {
        PrintError(out, "cannot create: " + SystemError());
        return 0;
    }
    std::unique_ptr<ImageWriter> writer = MakeWriter(format);
    ImageDesc desc;
    desc.width = bitmap->record.width;
    desc.height = bitmap->record.height;
    desc.bitsPerPixel = bitmap->record.bitsPerPixel;
    desc.alpha = alpha;
    if (desc.bitsPerPixel == 8) desc.palette = PaletteOf(*bitmap);
    std::string error;
    bool ok = writer->Begin(file, desc, &error);
    for (int32_t y = 0; ok && y < desc.height; ++y)
        ok = writer->WriteRow(y, HostBitmapRow(bitmap, y), &error);
    if (ok) ok = writer->Finish(&error);
    writer.reset();
    if (fclose(file) != 0 && ok) {
        error = "cannot write: " + SystemError();
        ok = false;
    }
    if (!ok) PrintError(out, error);
    return ok ? 1 : 0;
}

// Converts one file; prints what went wrong. 1 on success.
int ConvertOne(const XpmModule& module, const std::string& in, const std::string& out,
               ImageFormat outFormat, const ConvertOptions& options) {
    std::string why;
    const ImageFormat inFormat = SniffFormat(in, &why);
    if (inFormat == ImageFormat::kUnknown) {
        PrintError(in, why);
        return 0;
    }
    if (inFormat == ImageFormat::kPng && !PngSupported()) {
        PrintError(in, kNoPngMessage);
        return 0;
    }
    if (outFormat == ImageFormat::kPng && !PngSupported()) {
        PrintError(out, kNoPngMessage);
        return 0;
    }
    std::error_code ec;
    if (fs::is_directory(out, ec)) {
        PrintError(out, "cannot write: it is a folder");
        return 0;
    }

    FileInfoRecord info;
    if (inFormat == ImageFormat::kXpm && !DescribeXpm(module, in, &info)) return 0;

    PendingOutput output;
    if (!output.Create(out, &why)) {
        PrintError(out, why);
        return 0;
    }
    int ok = 0;
    HostBitmap bitmap;
    HostBitmapInit(&bitmap, 0, 0, 8);
    if (inFormat == ImageFormat::kXpm && outFormat != ImageFormat::kXpm) {
        ok = StreamXpm(module, in, info, out, output.path(), outFormat, options);
    } else {
        if (inFormat == ImageFormat::kXpm) {
            ok = LoadXpm(module, in, info, &bitmap);
        } else {
            ok = inFormat == ImageFormat::kBmp ? ReadBmp(in, &bitmap, &why)
                                               : ReadPng(in, &bitmap, &why);
            if (!ok) PrintError(in, why);
        }
        if (ok) {
            ok = outFormat == ImageFormat::kXpm
                     ? SaveXpm(module, &bitmap, out, output.path())
                     : WriteBitmap(&bitmap, out, output.path(), outFormat,
                                   options.alpha || inFormat == ImageFormat::kPng);
        }
    }
    HostBitmapFree(&bitmap);
    if (ok && !output.Commit(&why)) {
        PrintError(out, why);
        ok = 0;
    }
    return ok;
}

// The file name of `in` with the ending of `format`, inside `folder`.
std::string OutputPathFor(const std::string& in, const std::string& folder, ImageFormat format) {
    fs::path name = fs::path(in).filename();
    name.replace_extension(FormatEnding(format));
    return (fs::path(folder) / name).string();
}

}  // namespace

int RunConvert(int argc, char** argv) {
    ParsedArgs args;
    if (!ParseArgs("convert", argc, argv, {"--alpha", "-q", "--quiet"},
                   {"--to", "-d", "--output-dir", "-j", "--jobs", kBatchWorkerOption}, &args))
        return kExitUsage;
    if (args.help) {
        fputs(kConvertUsage, stdout);
        return kExitOk;
    }
    ConvertOptions options;
    std::string workerChannel;
    for (const auto& [name, value] : args.options) {
        if (name == kBatchWorkerOption) {
            workerChannel = value;
        } else if (name == "--to") {
            options.to = FormatFromName(value);
            if (options.to == ImageFormat::kUnknown)
                return UsageError("convert",
                                  "unknown format '" + value + "' (use xpm, bmp or png)");
        } else if (name == "--alpha") {
            options.alpha = true;
        } else if (name == "-q" || name == "--quiet") {
            options.quiet = true;
        } else if (name == "-d" || name == "--output-dir") {
            if (value.empty()) return UsageError("convert", "-d needs a folder");
            options.outputDir = value;
        } else if (name == "-j" || name == "--jobs") {
            char* end = nullptr;
            long jobs = strtol(value.c_str(), &end, 10);
            if (value.empty() || *end != '\0' || jobs < 1 || jobs > 64)
                return UsageError("convert", "-j needs a number from 1 to 64, not '" + value + "'");
            options.jobs = static_cast<int>(jobs);
        }
    }

    std::vector<std::string> inputs, outputs;
    ImageFormat outFormat = options.to;
    if (!workerChannel.empty()) {
        // A worker of a batch: the parent hands over the inputs and outputs.
        if (outFormat == ImageFormat::kUnknown || !args.operands.empty())
            return UsageError("convert",
                              std::string(kBatchWorkerOption) + " is for xpmtool's own use");
        XpmModule module;
        if (!OpenModule(&module)) return kExitFailure;
        ConvertOptions each = options;
        each.quiet = true;
        const int status = RunBatchWorker(workerChannel, [&](const BatchTask& task) {
            return task.size() == 2 && ConvertOne(module, task[0], task[1], outFormat, each) == 1;
        });
        XpmModuleClose(&module);
        return status;
    }
    if (options.outputDir.empty()) {
        if (args.operands.size() != 2) {
            return UsageError("convert", args.operands.size() < 2
                                             ? "needs IN and OUT"
                                             : "several inputs need -d OUTDIR");
        }
        inputs.push_back(args.operands[0]);
        outputs.push_back(args.operands[1]);
        if (outFormat == ImageFormat::kUnknown) outFormat = FormatFromPath(outputs[0]);
        if (outFormat == ImageFormat::kUnknown) {
            return UsageError("convert", "cannot tell the output format from '" + outputs[0] +
                                             "': end it in .xpm, .bmp or .png, or use --to");
        }
    } else {
        if (outFormat == ImageFormat::kUnknown)
            return UsageError("convert", "-d needs --to FORMAT");
        if (args.operands.empty()) return UsageError("convert", "no IN given");
        std::map<std::string, std::string> writtenBy;  // output path, its input
        for (const std::string& in : args.operands) {
            std::string out = OutputPathFor(in, options.outputDir, outFormat);
            auto [at, added] = writtenBy.emplace(out, in);
            if (!added) {
                return UsageError("convert", "two inputs would both be written to " + out + ": " +
                                                 at->second + " and " + in);
            }
            inputs.push_back(in);
            outputs.push_back(out);
        }
        std::error_code ec;
        fs::create_directories(options.outputDir, ec);
        std::error_code statusError;
        if (!fs::is_directory(options.outputDir, statusError)) {
            const bool inTheWay = fs::exists(fs::symlink_status(options.outputDir, statusError));
            const std::string reason = inTheWay ? "it exists and is not a folder"
                                       : ec     ? ec.message()
                                                : "unknown reason";
            PrintError(options.outputDir, "cannot make the output folder: " + reason);
            return kExitFailure;
        }
    }
    options.to = outFormat;

    const bool showProgress = !options.quiet && StderrIsTerminal() && inputs.size() > 1;
    Progress progress(showProgress, "converting " + std::to_string(inputs.size()) + " files",
                      inputs.size());
    // The module is opened here also when workers do the work, so that a
    // missing module is said once rather than by every worker.
    XpmModule module;
    if (!OpenModule(&module)) return kExitFailure;
    ConvertOptions each = options;
    each.quiet = options.quiet || inputs.size() > 1;  // one line for the whole batch
    BatchPlan plan;
    plan.workerCommand = {"convert", "-q", "--to", FormatName(outFormat)};
    if (options.alpha) plan.workerCommand.push_back("--alpha");
    for (size_t i = 0; i < inputs.size(); ++i) plan.tasks.push_back({inputs[i], outputs[i]});
    plan.jobs = options.jobs;
    plan.progress = &progress;
    const int failures = RunBatch(plan, [&](const BatchTask& task) {
        return ConvertOne(module, task[0], task[1], outFormat, each) == 1;
    });
    XpmModuleClose(&module);
    progress.Done();
    if (failures > 0 && inputs.size() > 1) {
        PrintError("", std::to_string(failures) + " of " + std::to_string(inputs.size()) +
                           " files could not be converted");
    }
    return failures == 0 ? kExitOk : kExitFailure;
}
