// xpmtool convert: XPM to BMP and PNG (streamed row by row from the load),
// BMP and PNG to XPM (through the module's save, the host bitmap in the
// image's own depth), XPM to XPM (load, then save), and BMP and PNG between
// themselves. Many files at once with -d, in separate processes with -j.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "image_io.h"
#include "imgkernel.h"
#include "output.h"
#include "tool.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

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
    "replaced then (keeping its mode; through a symbolic link, the file it names),\n"
    "and left as it was otherwise. A device, FIFO or socket is written in place.\n"
    "OUT '-' is standard output (needs --to); IN '-' is standard input.\n"
    "\n"
    "Options:\n"
    "  --to FORMAT          output format: xpm, bmp or png\n"
    "  -d, --output-dir DIR write each IN into DIR, named after IN with the new\n"
    "                       ending (needs --to; DIR is made if missing)\n"
    "  -j, --jobs N         with -d: convert N files at once, each in its own process\n"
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
    OutputStream* out;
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
    return state->writer->Begin(state->out, desc, &state->error);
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

// fltInfo on a file; prints the error (under the name `shown`) and returns
// 0 when it fails.
int DescribeXpm(const XpmModule& module, const std::string& in, const std::string& shown,
                FileInfoRecord* info) {
    std::string why;
    int32_t result = 0;
    if (!QueryFileInfo(module, in, info, &result, &why)) {
        PrintError(shown, why);
        return 0;
    }
    if (result != FLT_SUCCESS) {
        PrintError(shown, "info failed: " + ResultText(result, "info"));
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

// The names in messages: "-" is standard input or output.
struct Names {
    std::string in, out;
};

// XPM to BMP or PNG: the rows go from the load straight into the output.
int StreamXpm(const XpmModule& module, const std::string& in, const Names& names,
              const FileInfoRecord& info, PendingOutput* output, ImageFormat format,
              const ConvertOptions& options) {
    std::string why;
    OutputStream* out = output->Stream(&why);
    if (out == nullptr) {
        PrintError(names.out, why);
        return 0;
    }
    std::unique_ptr<ImageWriter> writer = MakeWriter(format);
    Progress progress(!options.quiet && StderrIsTerminal(), "converting " + names.in,
                      info.height > 0 ? static_cast<uint64_t>(info.height) : 0);
    StreamState state = {writer.get(), out, options.alpha, false, "", &progress};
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
        PrintError(names.out, state.error);
    } else if (result != FLT_SUCCESS) {
        PrintLoadError(names.in, result);
    } else if (!state.begun && !BeginStream(&state, &bitmap)) {
        PrintError(names.out, state.error);
    } else if (!writer->Finish(&state.error)) {
        PrintError(names.out, state.error);
    } else {
        ok = 1;
    }
    HostBitmapFree(&bitmap);
    return ok;
}

// XPM into a host bitmap held in memory.
int LoadXpm(const XpmModule& module, const std::string& in, const std::string& shown,
            const FileInfoRecord& info, HostBitmap* bitmap) {
    if (!HostBitmapInit(bitmap, info.width, info.height, info.bitsPerPixel) ||
        !HostBitmapAllocate(bitmap)) {
        HostBitmapFree(bitmap);
        PrintError(shown, "not enough memory for a " + std::to_string(info.width) + " x " +
                              std::to_string(info.height) + " image");
        return 0;
    }
    LoadRequest request;
    HostPrepareLoad(&request, in.c_str(), bitmap);
    const int32_t result = module.load(&request);
    if (result != FLT_SUCCESS) {
        PrintLoadError(shown, result);
        return 0;
    }
    if (bitmap->record.bitsPerPixel == 8)
        bitmap->record.colorCount = static_cast<uint32_t>(PaletteOf(*bitmap).size() / 4);
    return 1;
}

// A host bitmap saved as XPM through the module.
int SaveXpm(const XpmModule& module, HostBitmap* bitmap, const std::string& shown,
            PendingOutput* output) {
    std::string path, why;
    if (!output->SavePath(&path, &why)) {
        PrintError(shown, why);
        return 0;
    }
    bitmap->record.rowOrder = 0;  // index 0, the top row, is written first
    SaveRequest request;
    HostPrepareSave(&request, path.c_str(), bitmap);
    const int32_t result = module.save(&request);
    if (result != FLT_SUCCESS) {
        PrintError(shown, "save failed: " + ResultText(result, "save"));
        return 0;
    }
    return 1;
}

// A bitmap in memory written as BMP or PNG. A BMP's rows go from the
// bottom up, in the order of its file.
// The fourth byte of a 32-bit bitmap is written as alpha with --alpha, or
// when it came from a PNG's alpha channel.
int WriteBitmap(HostBitmap* bitmap, const std::string& shown, PendingOutput* output,
                ImageFormat format, bool alpha) {
    std::string error;
    OutputStream* out = output->Stream(&error);
    if (out == nullptr) {
        PrintError(shown, error);
        return 0;
    }
    std::unique_ptr<ImageWriter> writer = MakeWriter(format);
    ImageDesc desc;
    desc.width = bitmap->record.width;
    desc.height = bitmap->record.height;
    desc.bitsPerPixel = bitmap->record.bitsPerPixel;
    desc.alpha = alpha;
    if (desc.bitsPerPixel == 8) desc.palette = PaletteOf(*bitmap);
    bool ok = writer->Begin(out, desc, &error);
    const bool bottomUp = format == ImageFormat::kBmp;
    for (int32_t i = 0; ok && i < desc.height; ++i) {
        const int32_t y = bottomUp ? desc.height - 1 - i : i;
        ok = writer->WriteRow(y, HostBitmapRow(bitmap, y), &error);
    }
    if (ok) ok = writer->Finish(&error);
    if (!ok) PrintError(shown, error);
    return ok ? 1 : 0;
}

// Converts one file; prints what went wrong. 1 on success.
int ConvertOne(const XpmModule& module, const std::string& in, const std::string& out,
               ImageFormat outFormat, const ConvertOptions& options) {
    const Names names = {in == "-" ? "standard input" : in, out == "-" ? "standard output" : out};
    std::string why;
    std::error_code ec;
    if (out != "-" && fs::is_directory(out, ec)) {
        PrintError(out, "cannot write: it is a folder");
        return 0;
    }
    // Opened before the input is read, as a shell's redirection would be:
    // a FIFO's reader then sees the end of a failed conversion.
    PendingOutput output;
    const std::string saveName = in == "-"
                                     ? std::string("image.xpm")
                                     : fs::path(in).filename().replace_extension(".xpm").string();
    if (!output.Create(out, saveName, &why)) {
        PrintError(names.out, why);
        return 0;
    }
    // What the module reads: IN, or a private copy of what cannot be read twice.
    PrivateTemp inputCopy;
    std::string source;
    if (!PrepareInput(in, &inputCopy, &source, &why)) {
        PrintError(names.in, why);
        return 0;
    }
    int ok = 0;
    HostBitmap bitmap;
    HostBitmapInit(&bitmap, 0, 0, 8);
    FileInfoRecord info;
    const ImageFormat inFormat = SniffFormat(source, &why);
    if (inFormat == ImageFormat::kUnknown) {
        PrintError(names.in, why);
    } else if (inFormat == ImageFormat::kPng && !PngSupported()) {
        PrintError(names.in, kNoPngMessage);
    } else if (outFormat == ImageFormat::kPng && !PngSupported()) {
        PrintError(names.out, kNoPngMessage);
    } else if (inFormat == ImageFormat::kXpm && !DescribeXpm(module, source, names.in, &info)) {
        // printed
    } else if (inFormat == ImageFormat::kXpm && outFormat != ImageFormat::kXpm &&
               !(output.direct() && outFormat == ImageFormat::kBmp)) {
        // Streamed. A bottom-up BMP that must be written in order is loaded
        // whole first, since the load delivers the top row first.
        ok = StreamXpm(module, source, names, info, &output, outFormat, options);
    } else {
        if (inFormat == ImageFormat::kXpm) {
            ok = LoadXpm(module, source, names.in, info, &bitmap);
        } else {
            ok = inFormat == ImageFormat::kBmp ? ReadBmp(source, &bitmap, &why)
                                               : ReadPng(source, &bitmap, &why);
            if (!ok) PrintError(names.in, why);
        }
        if (ok) {
            ok = outFormat == ImageFormat::kXpm
                     ? SaveXpm(module, &bitmap, names.out, &output)
                     : WriteBitmap(&bitmap, names.out, &output, outFormat,
                                   options.alpha || inFormat == ImageFormat::kPng);
        }
    }
    HostBitmapFree(&bitmap);
    if (ok && !output.Commit(&why)) {
        PrintError(names.out, why);
        ok = 0;
    }
    if (!ok && output.direct() && output.bytesWritten() > 0) {
        // What went out cannot be taken back: say how much it was.
        PrintError(names.out, "wrote " + std::to_string(output.bytesWritten()) +
                                  " bytes before the conversion failed");
    }
    return ok;
}

// The file name of `in` with the ending of `format`, inside `folder`.
std::string OutputPathFor(const std::string& in, const std::string& folder, ImageFormat format) {
    fs::path name = fs::path(in).filename();
    name.replace_extension(FormatEnding(format));
    return (fs::path(folder) / name).string();
}

#if defined(_WIN32)
// One argument quoted for a Windows command line so that the C runtime of
// the child splits it back into exactly this argument.
std::string QuoteArgument(const std::string& arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
    std::string quoted = "\"";
    size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
        } else if (c == '"') {
            quoted.append(2 * backslashes + 1, '\\');
            quoted += '"';
            backslashes = 0;
        } else {
            quoted.append(backslashes, '\\');
            quoted += c;
            backslashes = 0;
        }
    }
    quoted.append(2 * backslashes, '\\');
    return quoted + "\"";
}
#endif

// Runs `jobs` child processes of xpmtool at a time, one per file; each
// prints its own messages. Returns the number of files that failed.
int ConvertInProcesses(const std::vector<std::string>& inputs,
                       const std::vector<std::string>& outputs, const ConvertOptions& options,
                       Progress* progress) {
    std::vector<std::string> common = {"convert", "-q", "--to", FormatName(options.to)};
    if (options.alpha) common.push_back("--alpha");
    common.push_back("--");
    int failures = 0;
    size_t next = 0, finished = 0, running = 0;
#if defined(_WIN32)
    char self[MAX_PATH + 1] = {};
    GetModuleFileNameA(nullptr, self, MAX_PATH);
    std::vector<HANDLE> children;
    // Starts xpmtool on one file; false when no process could be made.
    auto startOne = [&](const std::string& input, const std::string& output) {
        std::string line = QuoteArgument(self);
        for (const std::string& a : common) line += " " + QuoteArgument(a);
        line += " " + QuoteArgument(input) + " " + QuoteArgument(output);
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        std::vector<char> buffer(line.begin(), line.end());
        buffer.push_back('\0');
        if (!CreateProcessA(self, buffer.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                            &startup, &process))
            return false;
        CloseHandle(process.hThread);
        children.push_back(process.hProcess);
        return true;
    };
    // Waits for one child to end: 1 when it succeeded, 0 when it failed, -1
    // when there is no child left to wait for.
    auto waitOne = [&]() {
        DWORD which = WaitForMultipleObjects(static_cast<DWORD>(children.size()), children.data(),
                                             FALSE, INFINITE);
        size_t i = which - WAIT_OBJECT_0;
        if (i >= children.size()) i = 0;
        DWORD code = 1;
        if (!GetExitCodeProcess(children[i], &code)) code = 1;
        CloseHandle(children[i]);
        children.erase(children.begin() + static_cast<long>(i));
        return code == 0 ? 1 : 0;
    };
#else
    auto startOne = [&](const std::string& input, const std::string& output) {
        std::vector<std::string> args = {"xpmtool"};
        args.insert(args.end(), common.begin(), common.end());
        args.push_back(input);
        args.push_back(output);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_t pid = 0;
        // No shell: each file name reaches the child as one argument.
        return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) == 0;
    };
    auto waitOne = [&]() {
        int status = 0;
        if (waitpid(-1, &status, 0) < 0) return -1;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 1 : 0;
    };
#endif
    while (next < inputs.size() || running > 0) {
        if (next < inputs.size() && running < static_cast<size_t>(options.jobs)) {
            if (startOne(inputs[next], outputs[next])) {
                ++running;
            } else {
                PrintError(inputs[next], "cannot start a process for it");
                ++failures;
                progress->Update(++finished);
            }
            ++next;
        } else {
            const int ended = waitOne();
            if (ended < 0) {
                running = 0;
                continue;
            }
            if (ended == 0) ++failures;
            --running;
            progress->Update(++finished);
        }
    }
    return failures;
}

}  // namespace

int RunConvert(int argc, char** argv) {
    ParsedArgs args;
    if (!ParseArgs("convert", argc, argv, {"--alpha", "-q", "--quiet"},
                   {"--to", "-d", "--output-dir", "-j", "--jobs"}, &args))
        return kExitUsage;
    if (args.help) {
        fputs(kConvertUsage, stdout);
        return kExitOk;
    }
    ConvertOptions options;
    for (const auto& [name, value] : args.options) {
        if (name == "--to") {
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
    if (options.outputDir.empty()) {
        if (args.operands.size() != 2) {
            return UsageError("convert", args.operands.size() < 2
                                             ? "needs IN and OUT"
                                             : "several inputs need -d OUTDIR");
        }
        inputs.push_back(args.operands[0]);
        outputs.push_back(args.operands[1]);
        if (outputs[0] == "-" && outFormat == ImageFormat::kUnknown)
            return UsageError("convert", "standard output ('-') needs --to FORMAT");
        if (outFormat == ImageFormat::kUnknown) outFormat = FormatFromPath(outputs[0]);
        if (outFormat == ImageFormat::kUnknown) {
            return UsageError("convert", "cannot tell the output format from '" + outputs[0] +
                                             "': end it in .xpm, .bmp or .png, or use --to");
        }
    } else {
        if (outFormat == ImageFormat::kUnknown)
            return UsageError("convert", "-d needs --to FORMAT");
        if (args.operands.empty()) return UsageError("convert", "no IN given");
        if (options.outputDir == "-")
            return UsageError("convert", "-d needs a folder, not standard output ('-')");
        std::set<std::string> seen;
        for (const std::string& in : args.operands) {
            if (in == "-")
                return UsageError("convert",
                                  "standard input ('-') has no name to give its output in -d "
                                  "OUTDIR: convert it on its own, with OUT");
            std::string out = OutputPathFor(in, options.outputDir, outFormat);
            if (!seen.insert(out).second)
                return UsageError("convert", "two inputs would both be written to " + out);
            inputs.push_back(in);
            outputs.push_back(out);
        }
        std::error_code ec;
        fs::create_directories(options.outputDir, ec);
        if (!fs::is_directory(options.outputDir, ec)) {
            PrintError(options.outputDir, "cannot make the output folder");
            return kExitFailure;
        }
    }
    options.to = outFormat;

    const bool showProgress = !options.quiet && StderrIsTerminal() && inputs.size() > 1;
    Progress progress(showProgress, "converting " + std::to_string(inputs.size()) + " files",
                      inputs.size());
    int failures = 0;
    if (options.jobs > 1 && inputs.size() > 1) {
        failures = ConvertInProcesses(inputs, outputs, options, &progress);
    } else {
        XpmModule module;
        if (!OpenModule(&module)) return kExitFailure;
        ConvertOptions each = options;
        each.quiet = options.quiet || inputs.size() > 1;  // one line for the whole batch
        for (size_t i = 0; i < inputs.size(); ++i) {
            if (!ConvertOne(module, inputs[i], outputs[i], outFormat, each)) ++failures;
            progress.Update(i + 1);
        }
        XpmModuleClose(&module);
    }
    progress.Done();
    if (failures > 0 && inputs.size() > 1) {
        PrintError("", std::to_string(failures) + " of " + std::to_string(inputs.size()) +
                           " files could not be converted");
    }
    return failures == 0 ? kExitOk : kExitFailure;
}
