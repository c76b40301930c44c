// xpmtool convert: XPM to BMP and PNG (streamed row by row from the load),
// BMP and PNG to XPM (through the module's save by the icon rules of
// image_to_bitmap.h, each row read from the input when the save asks for
// it), XPM to XPM (load, then save), and BMP and PNG between themselves.
// Many files at once with -d, spread over worker processes with -j.
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "batch.h"
#include "file_names.h"
#include "image_io.h"
#include "image_to_bitmap.h"
#include "output.h"
#include "progress.h"
#include "tool.h"
#include "xpmfilter/imgkernel.h"

namespace fs = std::filesystem;

namespace {

const char kConvertUsage[] =
    "Usage: xpmtool convert [OPTIONS] IN OUT\n"
    "       xpmtool convert [OPTIONS] --to FORMAT -d OUTDIR IN...\n"
    "\n"
    "Converts images between XPM, BMP and PNG. The input's format is taken from\n"
    "its content; the output's from OUT's ending (.xpm, .bmp, .png) or --to.\n"
    "  XPM to BMP or PNG    the rows go straight into the output as they are read\n"
    "  BMP or PNG to XPM    the palette form of exactly the image's colors, however\n"
    "                       many, transparent pixels as None, which every XPM\n"
    "                       reader takes; under --rules module up to 256 colors\n"
    "                       so (transparent pixels as #B2C0DC), more in the\n"
    "                       module's byte-key form, which only this module reads\n"
    "                       (a note says so)\n"
    "  XPM to XPM           loaded and saved again\n"
    "OUT is opened as a shell's redirection opens it: links and permissions follow\n"
    "the system's rules. A file appears or is replaced only when the conversion\n"
    "succeeded, keeping its mode, owner and attributes (where its folder cannot be\n"
    "written to, or a sticky folder keeps others from replacing it, it is written\n"
    "over in place then); a new name that something took meanwhile is left alone.\n"
    "Anything else (a device, FIFO, socket, /dev/stdout, /dev/fd/N) is written in\n"
    "place, in order.\n"
    "OUT '-' is standard output (needs --to); IN '-' is standard input.\n"
    "\n"
    "Options:\n" XPMTOOL_RULES_HELP
    "  --to FORMAT          output format: xpm, bmp or png\n"
    "  -d, --output-dir DIR write each IN into DIR, named after IN with the new\n"
    "                       ending (needs --to; DIR is made if missing)\n"
    "  -j, --jobs N         with -d: convert up to N files at once (N from 1 "
    "to " XPMTOOL_MAX_JOBS_TEXT
    "),\n"
    "                       in N worker processes that each take the next file\n"
    "  --alpha              32-bit XPM to PNG or BMP: keep the fourth byte as alpha\n"
    "                       (dropped otherwise; kept always for the X11 rules'\n"
    "                       palettes of more than 256 colors, whose rows carry it)\n"
    "  --opaque             XPM to PNG: keep None's color (#B2C0DC) instead of making\n"
    "                       it transparent, and drop the rows' alpha\n"
    "  --keep-depth         BMP or PNG to XPM: save in the image's own depth (8 bits\n"
    "                       with its palette, else the byte-key form), lossless\n"
    "  --max-row-bytes N    refuse images one row of which needs more than N bytes\n"
    "                       (default 268435456, 256 MiB)\n"
    "  --max-pixels N       refuse compressed images (PNG, RLE BMP) of more than N\n"
    "                       pixels (default 268435456, 16384 x 16384)\n"
    "  --max-input-bytes N  refuse IN that is not a regular file (standard input, a\n"
    "                       FIFO) past N bytes (default 1073741824, 1 GiB)\n"
    "  --no-progress        no progress line\n"
    "  -q, --quiet          no progress line, no note on the byte-key form\n"
    "  -h, --help           show this help\n"
    "\n"
    "Exit status: 0 when every file was converted, 1 otherwise, 2 on a usage error.\n";

struct ConvertOptions {
    ImageFormat to = ImageFormat::kUnknown;
    bool alpha = false;
    bool opaque = false;
    bool keepDepth = false;
    uint64_t maxRowBytes = kDefaultMaxRowBytes;
    uint64_t maxPixels = kDefaultMaxPixels;
    bool noProgress = false;  // no progress line of a file's rows
    bool quiet = false;       // -q: that, and no note on the byte-key form
    std::string outputDir;    // -d: a batch
    int jobs = 1;
};

// The names in messages: "-" is standard input or output.
struct Names {
    std::string in, out;
};

std::vector<uint8_t> PaletteOf(const HostBitmap& bitmap) {
    uint8_t entries[256 * 4];
    uint32_t count = HostBitmapGetPalette(&bitmap, entries);
    return std::vector<uint8_t>(entries, entries + 4 * count);
}

std::unique_ptr<ImageWriter> MakeWriter(ImageFormat format) {
    return format == ImageFormat::kBmp ? MakeBmpWriter() : MakePngWriter();
}

// A load streamed into an image writer.
struct StreamState {
    ImageWriter* writer;
    OutputStream* out;
    bool alpha;
    bool noneTransparent;
    bool begun;
    std::string error;
    Progress* progress;
};

bool BeginStream(StreamState* state, HostBitmap* bitmap) {
    ImageDesc desc;
    desc.width = bitmap->record.width;
    desc.height = bitmap->record.height;
    desc.bitsPerPixel = bitmap->record.bitsPerPixel;
    desc.alpha = state->alpha;
    desc.noneTransparent = state->noneTransparent;
    desc.paletteMarks = ToolRules() == XpmRules::kX11;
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
int32_t StreamRow(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t, int32_t rowIndex,
                  int32_t rowCount) {
    auto* state = static_cast<StreamState*>(data);
    try {
        if (!HostRowInSequence(bitmap, row, rowIndex, rowCount)) {
            state->error = "the module delivered row " + std::to_string(rowIndex) + " out of order";
            return 0;
        }
        if (!state->begun && !BeginStream(state, bitmap)) return 0;
        if (!state->writer->WriteRow(rowIndex, row, &state->error)) return 0;
        state->progress->Update(static_cast<uint64_t>(rowIndex) + 1);
        return 1;
    } catch (...) {
        state->error = "not enough memory";
        return 0;
    }
}

// XPM to BMP or PNG: the rows go from the load straight into the output.
bool StreamXpm(const XpmModule& module, const std::string& in, const Names& names,
               const FileInfoRecord& info, PendingOutput* output, const ConvertOptions& options) {
    std::string why;
    OutputStream* out = output->Stream(&why);
    if (out == nullptr) return Fail(names.out, why);
    std::unique_ptr<ImageWriter> writer = MakeWriter(options.to);
    Progress progress(!options.noProgress && StderrIsTerminal(),
                      "converting " + Printable(names.in),
                      info.height > 0 ? static_cast<uint64_t>(info.height) : 0);
    // None becomes transparent in a PNG; in a BMP only when the palette
    // marks it (the X11 rules), as 32 bits with alpha.
    const bool noneTransparent =
        (options.to == ImageFormat::kPng || ToolRules() == XpmRules::kX11) && !options.opaque;
    // Rows whose fourth byte is alpha (the X11 rules' palettes of more than
    // 256 colors) keep it, unless --opaque.
    const bool alphaRows = (info.extraA & FLT_INFO_ALPHA) != 0 && !options.opaque;
    StreamState state = {writer.get(), out,      options.alpha || alphaRows, noneTransparent, false,
                         "",           &progress};
    HostBitmap bitmap;
    HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel);
    const int32_t result = LoadRows(module, in, &bitmap, StreamRow, &state);
    progress.Done();
    const bool loaded = state.error.empty() && result == FLT_SUCCESS;
    // (An image of no rows begins its output only now.)
    const bool ok =
        loaded && (state.begun || BeginStream(&state, &bitmap)) && writer->Finish(&state.error);
    HostBitmapFree(&bitmap);
    if (ok) return true;
    if (state.error.empty() && result != FLT_SUCCESS)
        return Fail(names.in, "load failed: " + LoadFailureText(in, result));
    return Fail(names.out, state.error);
}

// A loaded image held in memory, its rows added as the load delivers them
// (so that memory follows what the file holds, not what its header claims).
struct HeldImage {
    std::vector<uint8_t> pixels;
    size_t rowBytes = 0;
    std::string error;
};

int32_t HoldRow(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t, int32_t rowIndex,
                int32_t rowCount) {
    auto* held = static_cast<HeldImage*>(data);
    if (!HostRowInSequence(bitmap, row, rowIndex, rowCount)) {
        held->error = "the module delivered row " + std::to_string(rowIndex) + " out of order";
        return 0;
    }
    try {
        held->pixels.insert(held->pixels.end(), row, row + held->rowBytes);
    } catch (...) {
        held->error = "not enough memory for the image";
        return 0;
    }
    return 1;
}

int32_t FetchHeldRow(void* data, HostBitmap* bitmap, uint8_t* row, int32_t rowIndex) {
    const auto* held = static_cast<const HeldImage*>(data);
    if (bitmap->rowBytes != 0)
        memcpy(row, held->pixels.data() + held->rowBytes * static_cast<size_t>(rowIndex),
               held->rowBytes);
    return 1;
}

// XPM to XPM: the whole image is loaded, then saved.
bool ResaveXpm(const XpmModule& module, const std::string& in, const Names& names,
               const FileInfoRecord& info, PendingOutput* output) {
    HostBitmap bitmap;
    if (!HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel))
        return Fail(names.in, "the image's size or depth is out of range");
    HeldImage held;
    held.rowBytes = bitmap.rowBytes;
    // Room for the rows the header claims, up to 16 MiB; past that the
    // storage grows with the rows that actually come.
    held.pixels.reserve(static_cast<size_t>(std::min<uint64_t>(
        uint64_t{bitmap.rowBytes} * static_cast<uint64_t>(info.height), uint64_t{16} << 20)));
    const int32_t loaded = LoadRows(module, in, &bitmap, HoldRow, &held);
    std::string path, why;
    bool ok = false;
    if (!held.error.empty()) {
        Fail(names.in, held.error);
    } else if (loaded != FLT_SUCCESS) {
        Fail(names.in, "load failed: " + LoadFailureText(in, loaded));
    } else if (bitmap.rowsStored != bitmap.record.height) {
        Fail(names.in, "the load delivered " + std::to_string(bitmap.rowsStored) + " of " +
                           std::to_string(bitmap.record.height) + " rows");
    } else if (!output->SavePath(&path, &why)) {
        Fail(names.out, why);
    } else {
        if (bitmap.record.bitsPerPixel == 8)
            bitmap.record.colorCount = static_cast<uint32_t>(PaletteOf(bitmap).size() / 4);
        // The X11 rules' save takes a 32-bit bitmap's fourth byte for alpha.
        // The raw bytes of a byte-key file (loaded without FLT_INFO_ALPHA)
        // are no alpha: zero, as the save then takes the image for opaque.
        if (ToolRules() == XpmRules::kX11 && bitmap.record.bitsPerPixel == 32 &&
            (info.extraA & FLT_INFO_ALPHA) == 0)
            for (size_t i = 3; i < held.pixels.size(); i += 4) held.pixels[i] = 0;
        bitmap.source = FetchHeldRow;
        bitmap.sourceData = &held;
        bitmap.record.rowOrder = 0;  // index 0, the top row, is written first
        SaveRequest save;
        HostPrepareSave(&save, path.c_str(), &bitmap);
        const int32_t saved = module.save(&save);
        ok = saved == FLT_SUCCESS || Fail(names.out, "save failed: " + ResultText(saved, "save"));
    }
    HostBitmapFree(&bitmap);
    return ok;
}

// BMP or PNG to XPM: the module's save takes each row from the reader.
bool SaveRowsAsXpm(const XpmModule& module, ImageReader* reader, const RowImage& header,
                   const Names& names, PendingOutput* output, const ConvertOptions& options) {
    std::string path, why;
    if (!output->SavePath(&path, &why)) return Fail(names.out, why);
    ImageSaveOptions save;
    save.keepDepth = options.keepDepth;
    ImageSaveReport report;
    std::string error;
    const int32_t result =
        SaveImageRows(module, path.c_str(), header, reader, save, &report, &error);
    if (result == 0 && !error.empty()) return Fail(names.in, error);
    if (result != FLT_SUCCESS) return Fail(names.out, "save failed: " + ResultText(result, "save"));
    if (report.byteKeyForm && !options.keepDepth && !options.quiet) {
        PrintError(names.out,
                   "the image has more than 256 colors: saved in the module's byte-key "
                   "form, which other XPM readers do not read");
    }
    return true;
}

// BMP or PNG to BMP or PNG: each row goes from the reader to the writer.
bool CopyRows(ImageReader* reader, const RowImage& header, const Names& names,
              PendingOutput* output, ImageFormat format, bool alpha) {
    ImageDesc desc;
    desc.width = header.width;
    desc.height = header.height;
    desc.bitsPerPixel =
        header.layout == PixelLayout::kIndex8 ? 8 : 8 * PixelLayoutBytes(header.layout);
    desc.alpha = alpha;
    std::string error;
    // The row's memory is taken when the first row is read, not on the
    // header's word alone.
    std::vector<uint8_t> row;
    auto readRow = [&] {
        row.resize(static_cast<size_t>(desc.width) * (desc.bitsPerPixel / 8) + 1);
        return reader->ReadRow(row.data(), &error);
    };
    if (header.layout == PixelLayout::kIndex8) {
        desc.palette = header.palette;
        desc.paletteAlpha = header.paletteAlpha;
        // Indices past a short palette get black entries: a first pass finds
        // the highest one.
        if (desc.palette.size() / 4 <= header.indexLimit) {
            uint32_t highest = 0;
            for (int32_t y = 0; y < header.height; ++y) {
                if (!readRow()) return Fail(names.in, error);
                for (int32_t x = 0; x < header.width; ++x)
                    highest = std::max<uint32_t>(highest, row[static_cast<size_t>(x)]);
            }
            if (!reader->Rewind(&error)) return Fail(names.in, error);
            if (4 * (highest + 1) > desc.palette.size()) desc.palette.resize(4 * (highest + 1), 0);
        }
    }
    OutputStream* stream = output->Stream(&error);
    if (stream == nullptr) return Fail(names.out, error);
    std::unique_ptr<ImageWriter> writer = MakeWriter(format);
    if (!writer->Begin(stream, desc, &error)) return Fail(names.out, error);
    for (int32_t y = 0; y < desc.height; ++y) {
        if (!readRow()) return Fail(names.in, error);
        if (!writer->WriteRow(y, row.data(), &error)) return Fail(names.out, error);
    }
    if (!writer->Finish(&error)) return Fail(names.out, error);
    return true;
}

// Converts one file to the format options.to; prints what went wrong. True
// on success.
bool ConvertOne(const XpmModule& module, const std::string& in, const std::string& out,
                const ConvertOptions& options) {
    const Names names = {in == "-" ? "standard input" : in, out == "-" ? "standard output" : out};
    std::string why;
    std::error_code ec;
    // (A batch's outputs are not looked up first: Create says the same.)
    if (out != "-" && options.outputDir.empty() && fs::is_directory(PathOf(out), ec))
        return Fail(out, "cannot write: it is a folder");
    // Opened before the input is read, as a shell's redirection would be:
    // a FIFO's reader then sees the end of a failed conversion.
    PendingOutput output;
    const std::string saveName = in == "-"
                                     ? std::string("image.xpm")
                                     : NameOf(PathOf(in).filename().replace_extension(".xpm"));
    if (!output.Create(out, saveName, &why)) return Fail(names.out, why);
    // What is read: IN, or a private copy of what cannot be read twice.
    PrivateTemp inputCopy;
    std::string source;
    if (!PrepareInput(in, &inputCopy, &source, &why)) return Fail(names.in, why);
    const ImageFormat inFormat = SniffFormat(source, &why);
    if (inFormat == ImageFormat::kUnknown) return Fail(names.in, why);
    if (inFormat == ImageFormat::kPng && !PngSupported()) return Fail(names.in, kNoPngMessage);
    if (options.to == ImageFormat::kPng && !PngSupported()) return Fail(names.out, kNoPngMessage);

    // Headers first: an image whose rows cannot fit is refused before
    // anything is allocated for it (the module makes its row buffer before
    // it reads a row).
    FileInfoRecord info;
    std::unique_ptr<ImageReader> reader;
    RowImage header;
    uint64_t rowBytes = 0;
    if (inFormat == ImageFormat::kXpm) {
        int32_t result = 0;
        if (!QueryFileInfo(module, source, &info, &result, &why)) return Fail(names.in, why);
        if (result != FLT_SUCCESS)
            return Fail(names.in, "info failed: " + ResultText(result, "info"));
        rowBytes = static_cast<uint64_t>(info.width < 0 ? 0 : info.width) * (info.bitsPerPixel / 8);
    } else {
        reader = inFormat == ImageFormat::kBmp ? MakeBmpReader() : MakePngReader();
        if (!reader->Open(source, &header, &why)) return Fail(names.in, why);
        rowBytes = static_cast<uint64_t>(header.width) * PixelLayoutBytes(header.layout);
    }
    if (rowBytes > options.maxRowBytes)
        return Fail(names.in, RowLimitMessage(rowBytes, options.maxRowBytes));
    // A few compressed bytes may claim a huge image; an XPM needs at least a
    // character per pixel, so its size is bounded by the file's own.
    const uint64_t pixels =
        static_cast<uint64_t>(header.width) * static_cast<uint64_t>(header.height);
    if (reader && reader->Compressed() && pixels > options.maxPixels)
        return Fail(names.in, PixelLimitMessage(pixels, options.maxPixels));

    bool ok = false;
    if (inFormat == ImageFormat::kXpm && options.to == ImageFormat::kXpm) {
        ok = ResaveXpm(module, source, names, info, &output);
    } else if (inFormat == ImageFormat::kXpm) {
        ok = StreamXpm(module, source, names, info, &output, options);
    } else if (options.to == ImageFormat::kXpm) {
        ok = SaveRowsAsXpm(module, reader.get(), header, names, &output, options);
    } else {
        // Alpha is kept whenever the input has it.
        ok = CopyRows(reader.get(), header, names, &output, options.to,
                      options.alpha || header.layout == PixelLayout::kBgra32);
    }
    reader.reset();
    if (ok && !output.Commit(&why)) ok = Fail(names.out, why);
    if (!ok && output.direct() && output.bytesWritten() > 0) {
        // What went out cannot be taken back: say how much it was.
        PrintError(names.out, "wrote " + std::to_string(output.bytesWritten()) +
                                  " bytes before the conversion failed");
    }
    return ok;
}

// The batch of -d: each IN's output in the folder, named after it with the
// ending of `format`; a usage error when two would have one name.
bool PlanBatch(const std::vector<std::string>& ins, const std::string& folder, ImageFormat format,
               std::vector<std::string>* outs) {
    std::map<std::string, std::string> writtenBy;  // output path, its input
    for (const std::string& in : ins) {
        if (in == "-") {
            UsageError("convert",
                       "standard input ('-') has no name to give its output in -d OUTDIR: "
                       "convert it on its own, with OUT");
            return false;
        }
        fs::path name = PathOf(in).filename();
        name.replace_extension(FormatEnding(format));
        const std::string out = NameOf(PathOf(folder) / name);
        auto [at, added] = writtenBy.emplace(out, in);
        if (!added) {
            UsageError("convert", "two inputs would both be written to " + out + ": " + at->second +
                                      " and " + in);
            return false;
        }
        outs->push_back(out);
    }
    return true;
}

// Makes the folder of -d; false after saying why it cannot be.
bool MakeOutputFolder(const std::string& folder) {
    std::error_code made, looked;
    fs::create_directories(PathOf(folder), made);
    if (fs::is_directory(PathOf(folder), looked)) return true;
    const bool inTheWay = fs::exists(fs::symlink_status(PathOf(folder), looked));
    PrintError(folder, "cannot make the output folder: " +
                           std::string(inTheWay ? "it exists and is not a folder"
                                       : made   ? made.message()
                                                : "unknown reason"));
    return false;
}

}  // namespace

int RunConvert(int argc, char** argv) {
    ConvertOptions options;
    const std::vector<Option> table = {
        {{"--to"},
         [&](const std::string& value) {
             options.to = FormatFromName(value);
             if (options.to != ImageFormat::kUnknown) return true;
             UsageError("convert", "unknown format '" + value + "' (use xpm, bmp or png)");
             return false;
         }},
        {{"-d", "--output-dir"},
         [&](const std::string& value) {
             options.outputDir = value;
             if (!value.empty()) return true;
             UsageError("convert", "-d needs a folder");
             return false;
         }},
        JobsOption("convert", &options.jobs),
        {{"--alpha"}, &options.alpha},
        {{"--opaque"}, &options.opaque},
        {{"--keep-depth"}, &options.keepDepth},
        RowLimitOption("convert", &options.maxRowBytes),
        {{"--max-pixels"},
         [&](const std::string& value) {
             if (ParseLimit(value, &options.maxPixels)) return true;
             UsageError("convert",
                        "--max-pixels needs a whole number from 1 up, not '" + value + "'");
             return false;
         }},
        InputLimitOption("convert"),
        {{"--no-progress"}, &options.noProgress},
        {{"-q", "--quiet"}, &options.quiet},
    };
    ParsedArgs args;
    if (!ParseArgs("convert", argc, argv, table, &args)) return kExitUsage;
    if (args.help) {
        fputs(kConvertUsage, stdout);
        return kExitOk;
    }
    if (!args.TakeValues()) return kExitUsage;
    options.noProgress = options.noProgress || options.quiet;

    std::vector<std::string> inputs = args.operands, outputs;
    if (options.outputDir.empty()) {
        if (inputs.size() != 2) {
            return UsageError("convert", inputs.size() < 2 ? "needs IN and OUT"
                                                           : "several inputs need -d OUTDIR");
        }
        outputs = {inputs[1]};
        inputs.pop_back();
        if (outputs[0] == "-" && options.to == ImageFormat::kUnknown)
            return UsageError("convert", "standard output ('-') needs --to FORMAT");
        if (options.to == ImageFormat::kUnknown) options.to = FormatFromPath(outputs[0]);
        if (options.to == ImageFormat::kUnknown) {
            return UsageError("convert", "cannot tell the output format from '" + outputs[0] +
                                             "': end it in .xpm, .bmp or .png, or use --to");
        }
    } else {
        if (options.to == ImageFormat::kUnknown)
            return UsageError("convert", "-d needs --to FORMAT");
        if (inputs.empty()) return UsageError("convert", "no IN given");
        if (options.outputDir == "-")
            return UsageError("convert", "-d needs a folder, not standard output ('-')");
        if (!PlanBatch(inputs, options.outputDir, options.to, &outputs)) return kExitUsage;
        if (!MakeOutputFolder(options.outputDir)) return kExitFailure;
    }

    const bool several = inputs.size() > 1;
    Progress progress(!options.noProgress && StderrIsTerminal() && several,
                      "converting " + std::to_string(inputs.size()) + " files", inputs.size());
    options.noProgress = options.noProgress || several;  // one line for the whole batch
    // The module is opened here also when workers do the work, so that a
    // missing module is said once rather than by every worker.
    XpmModule module;
    if (!OpenModule(&module)) return kExitFailure;
    const int failures = RunBatch(inputs, outputs, options.jobs, &progress, [&](size_t i) {
        return ConvertOne(module, inputs[i], outputs[i], options);
    });
    XpmModuleClose(&module);
    progress.Done();
    if (failures > 0 && several) {
        PrintError("", std::to_string(failures) + " of " + std::to_string(inputs.size()) +
                           " files could not be converted");
    }
    return failures == 0 ? kExitOk : kExitFailure;
}
