// xpmtool: result texts, messages, the rules, opening files and the module,
// and the options.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <string>

#include "file_names.h"
#include "image_io.h"
#include "output.h"
#include "progress.h"
#include "tool.h"
#include "xpmfilter/imgkernel.h"

// Gives the subcommands their common ground: message texts, the choice of rules, calls into the
// module and option parsing. Messages pass through WriteLines, which prints them or, after
// CollectLines, appends them to the caller's strings; UsageError alone writes straight to stderr.
// The rules are file-wide state, set by --rules while ParseArgs runs or else taken from the
// environment on first need, so arguments must be parsed before OpenModule. ParseArgs only gathers
// option values, and TakeValues then checks and applies them. QueryFileInfo comes before LoadRows,
// since its record gives the size of the bitmap to load into.
std::string ResultText(int32_t code, const char* operation) {
    // Any other value is a host operation's own result passed on.
    const std::string op = operation ? operation : "";
    return HostResultText(code, op == "load"   ? "the host stopped the load while storing a row"
                                : op == "save" ? "the host could not provide the rows"
                                               : "unexpected result");
}

namespace {

// Length of the UTF-8 sequence at text[i] of a character that is printable
// (not a C1 control character, not a surrogate, at most U+10FFFF), or 0.
size_t PrintableUtf8Length(const std::string& text, size_t i) {
    // The lead byte gives the length and the top bits of the code. C0, C1 and F5 to FF can begin
    // no valid sequence and end in the last branch.
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    size_t length = 0;
    uint32_t code = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        code = lead & 0x1Fu;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        code = lead & 0x0Fu;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        code = lead & 0x07u;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is refused before the loop could read past it.
    if (i + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0u) != 0x80u) return 0;
        // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
        code = (code << 6) | (next & 0x3Fu);
    }
    // Indexed by length, so the first two entries are fillers. E0 80 AF decodes to 0x2F, below the
    // 0x800 that three bytes require, and is refused.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < smallest[length] || code > 0x10FFFF) return 0;  // overlong or too large
    if (code >= 0xD800 && code <= 0xDFFF) return 0;            // surrogate
    if (code <= 0x9F) return 0;                                // C1 control
    return length;
}

// Borrowed, not owned: the two strings must stay alive until CollectLines is given another
// pointer. The first takes stream 1, the second the rest; null means print directly.
std::string (*g_collected)[2] = nullptr;
std::vector<std::string> g_arguments;

}  // namespace

// Makes text fit for one line of output: printable characters pass through, and other bytes become
// C-style escapes.
std::string Printable(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
#if !defined(_WIN32)
            // The escape character itself, so that an escape is never ambiguous
            // (on Windows it is the folder separator and stays as it is).
            if (c == '\\') out += '\\';
#endif
            out += static_cast<char>(c);
            ++i;
            continue;
        }
        // On 0 just this one byte is escaped and the scan resumes at the next, so C3 followed by
        // "a" gives \303a and the "a" is kept.
        const size_t length = c >= 0x80 ? PrintableUtf8Length(text, i) : 0;
        if (length > 0) {
            out.append(text, i, length);
            i += length;
            continue;
        }
        // Codes 7 to 13 have letter escapes in this order; a newline, 10, picks index 3, "n".
        if (c >= 7 && c <= 13) {
            out += '\\';
            out += "abtnvfr"[c - 7];
        } else {
            // Backslash, three octal digits and the terminating null; the largest byte gives \377.
            char octal[5];
            snprintf(octal, sizeof octal, "\\%03o", c);
            out += octal;
        }
        ++i;
    }
    return out;
}

void CollectLines(std::string (*collected)[2]) {
    g_collected = collected;
}

void SetToolArguments(int argc, char** argv) {
    g_arguments.assign(argv, argv + argc);
}

const std::vector<std::string>& ToolArguments() {
    return g_arguments;
}

void WriteLines(int stream, const std::string& text) {
    // Collected text is not printed here, so the progress display and the closed-pipe check below
    // do not apply to it.
    if (g_collected != nullptr) {
        (*g_collected)[stream == 1 ? 0 : 1] += text;
        return;
    }
    WriteAboveProgress(stream == 1 ? stdout : stderr, text);
    // Nobody reads the results any more: the work ends, as with SIGPIPE.
    if (stream == 1 && ferror(stdout) && errno == EPIPE) EndByClosedPipe();
}

// Passes `status` through only if everything written to standard output got out; otherwise the
// command fails even though its own work succeeded.
int FinishStandardOutput(int status) {
    // What is still buffered, and what failed before (as a copy to a full
    // device or a closed descriptor).
    const bool failedBefore = ferror(stdout) != 0;
    // Saved before fflush, which may overwrite errno; the stream's error flag remembers that a
    // write failed but not why.
    const int before = errno;
    if (fflush(stdout) == 0 && !failedBefore) return status;
    if (errno == EPIPE || (failedBefore && before == EPIPE)) EndByClosedPipe();
    PrintError("", "write error: " + SystemError());
    return kExitFailure;
}

// Both parts are escaped, so a newline in a file name cannot split the message over two lines. An
// empty `file` leaves out the prefix.
void PrintError(const std::string& file, const std::string& message) {
    std::string line = "xpmtool: ";
    if (!file.empty()) line += Printable(file) + ": ";
    WriteLines(2, line + Printable(message) + "\n");
}

// Returns false so that a caller can report and give up in one return statement.
bool Fail(const std::string& file, const std::string& message) {
    PrintError(file, message);
    return false;
}

// Returns the exit status for commands; the parsers drop it with a comma operator and return their
// own failure value.
int UsageError(const char* command, const std::string& message) {
    const std::string name = command != nullptr ? std::string("xpmtool ") + command : "xpmtool";
    fprintf(stderr, "%s: %s\nTry '%s --help'.\n", name.c_str(), Printable(message).c_str(),
            name.c_str());
    return kExitUsage;
}

namespace {

// False until the environment or --rules has chosen.
bool g_rulesChosen = false;
XpmRules g_rules = XpmRules::kX11;
std::string g_rulesError;  // XPMFILTER_RULES names no rules

// Reads the environment at most once, and not at all if --rules came first. A bad name is not
// reported here: its text waits in g_rulesError for OpenModule.
void ChooseRulesFromEnvironment() {
    if (g_rulesChosen) return;
    g_rulesChosen = true;
    if (!XpmRulesFromEnvironment(XpmRules::kX11, &g_rules, &g_rulesError)) g_rules = XpmRules::kX11;
}

// The verdict of the X11 build on a file: 1 when it reads the file, 0 when
// it refuses it, -1 when the build is not there (or XPMTOOL_MODULE names
// the module to use).
int X11Reads(const std::string& path, bool* widePalette) {
    // A module named by XPMTOOL_MODULE stands for whichever build it is.
    const char* named = getenv(XPMTOOL_MODULE_ENV);
    // A variable set to the empty string counts as unset.
    if (named != nullptr && named[0] != '\0') return -1;
    XpmModule x11{};
    std::string error;
    if (!XpmModuleOpen(nullptr, &x11, &error, XpmRules::kX11)) return -1;
    FileInfoRecord info{};
    int32_t described = 0;
    std::string why;
    int verdict = 0;
    // *widePalette is written only when the file could be described, so callers set it to false
    // beforehand.
    if (QueryFileInfo(x11, path, &info, &described, &why) && described == FLT_SUCCESS) {
        *widePalette = (info.extraA & FLT_INFO_ALPHA) != 0;
        HostBitmap bitmap;
        if (HostBitmapInit(&bitmap, info.width, info.height, info.bitsPerPixel)) {
            const int32_t result = LoadRows(x11, path, &bitmap, SkipRow, nullptr);
            // A load that reports success but stored fewer rows than the height still counts as a
            // refusal.
            verdict = result == FLT_SUCCESS && bitmap.rowsStored == info.height ? 1 : 0;
            HostBitmapFree(&bitmap);
        }
    }
    XpmModuleClose(&x11);
    return verdict;
}

}  // namespace

// Returns 1 when it took the option, 0 when the argument is something else and -1 after reporting
// an error. On 1, *at is past the option: from 3, "--rules x11" leaves 5 and "--rules=x11" leaves
// 4.
int TakeRulesOption(const char* subcommand, int argc, char** argv, int* at) {
    const std::string arg = argv[*at];
    std::string value;
    if (arg == "--rules") {
        if (*at + 1 >= argc) return UsageError(subcommand, "option '--rules' needs a value"), -1;
        value = argv[*at + 1];
        *at += 2;
    } else if (arg.compare(0, 8, "--rules=") == 0) {
        value = arg.substr(8);
        *at += 1;
    } else {
        return 0;
    }
    XpmRules rules;
    if (!XpmRulesFromName(value.c_str(), &rules))
        return UsageError(subcommand, "--rules takes module or x11, not '" + value + "'"), -1;
    // A valid --rules overrides the environment, including a bad name there, whose pending error
    // is dropped.
    g_rulesChosen = true;
    g_rules = rules;
    g_rulesError.clear();
    return 1;
}

XpmRules ToolRules() {
    ChooseRulesFromEnvironment();
    return g_rules;
}

bool OpenModule(XpmModule* module) {
    ChooseRulesFromEnvironment();
    // A bad name in the environment fails the command here, before any module is opened.
    std::string error = g_rulesError;
    if (error.empty() && XpmModuleOpen(getenv(XPMTOOL_MODULE_ENV), module, &error, g_rules))
        return true;
    PrintError("", error);
    return false;
}

// Loads the file again with the X11 build, but only where its answer could change the text. Either
// verdict will do, as just the palette flag matters.
std::string LoadFailureText(const std::string& path, int32_t result) {
    if (ToolRules() == XpmRules::kModule && result == FLT_ERR_READ) {
        bool wide = false;
        if (X11Reads(path, &wide) >= 0 && wide)
            return "the file has more than 256 colors in the palette form, which the module's "
                   "own rules do not read (FLT_ERR_READ, -7; try --rules x11)";
    }
    return ResultText(result, "load");
}

// Returns a tail to append to another message, or nothing when the module's own rules are not in
// use or the X11 build cannot be asked.
std::string X11RulesVerdict(const std::string& path, bool hinted) {
    if (ToolRules() != XpmRules::kModule) return "";
    bool wide = false;
    switch (X11Reads(path, &wide)) {
        case 1:
            return hinted ? "; the X11 rules read it" : "; the X11 rules read it (--rules x11)";
        case 0:
            return "; the X11 rules refuse it too";
        default:
            return "";
    }
}

// Discards the pixels but still checks the order of the rows. `data` may be null or point to a
// bool, which is set when a row breaks the order, so that the caller can tell this stop from other
// failures.
int32_t SkipRow(void* data, HostBitmap* bitmap, const uint8_t* row, uint32_t, int32_t rowIndex,
                int32_t rowCount) {
    if (HostRowInSequence(bitmap, row, rowIndex, rowCount)) return 1;
    if (data != nullptr) *static_cast<bool*>(data) = true;
    return 0;
}

int32_t LoadRows(const XpmModule& module, const std::string& path, HostBitmap* bitmap,
                 HostRowSink sink, void* sinkData) {
    bitmap->sink = sink;
    bitmap->sinkData = sinkData;
    LoadRequest request;
    HostPrepareLoad(&request, path.c_str(), bitmap);
    const int32_t result = module.load(&request);
    // The bitmap lives on after this load, and later rows must not reach a sink whose data may be
    // gone.
    bitmap->sink = nullptr;
    return result;
}

// True means the module was asked and *result holds its answer, which may itself be a failure.
// False means the file was never put to it, and *why says so.
bool QueryFileInfo(const XpmModule& module, const std::string& path, FileInfoRecord* info,
                   int32_t* result, std::string* why) {
    std::error_code ec;
    // With an error code this overload does not throw; a missing file shows up in `status`, which
    // is used again below to word the message.
    const auto status = std::filesystem::status(PathOf(path), ec);
    // A folder opens on some systems; say what it is rather than "not XPM".
    if (std::filesystem::is_directory(status)) {
        *why = "cannot open: it is a folder";
        return false;
    }
    FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    if (file == 0) {
        *why = std::filesystem::exists(status) ? "cannot open: permission denied or not readable"
                                               : "cannot open: no such file";
        return false;
    }
    *info = FileInfoRecord{};
    InfoRequest request = {};
    request.fileHandle = file;
    request.info = info;
    *result = module.info(&request);
    KernelFileClose(file);
    return true;
}

// The pointers are captured by value, so `jobs` must still be valid when TakeValues runs.
Option JobsOption(const char* command, int* jobs) {
    auto take = [=](const std::string& value) {
        char* end = nullptr;
        const long n = strtol(value.c_str(), &end, 10);
        // `end` stops at the first character that is not part of the number, so "4x" is refused
        // rather than read as 4.
        if (value.empty() || *end != '\0' || n < 1 || n > kMaxJobs) {
            const std::string range = "-j needs a number from 1 to " XPMTOOL_MAX_JOBS_TEXT;
            UsageError(command, range + ", not '" + value + "'");
            return false;
        }
        *jobs = static_cast<int>(n);
        return true;
    };
    return {{"-j", "--jobs"}, take};
}

Option RowLimitOption(const char* command, uint64_t* limit) {
    auto take = [=](const std::string& value) {
        if (ParseRowLimit(value, limit)) return true;
        UsageError(command,
                   "--max-row-bytes needs a number of bytes from 1 up, not '" + value + "'");
        return false;
    };
    return {{"--max-row-bytes"}, take};
}

Option InputLimitOption(const char* command) {
    auto take = [=](const std::string& value) {
        uint64_t limit = 0;
        if (!ParseLimit(value, &limit)) {
            UsageError(command,
                       "--max-input-bytes needs a whole number from 1 up, not '" + value + "'");
            return false;
        }
        SetInputCopyLimit(limit);
        return true;
    };
    return {{"--max-input-bytes"}, take};
}

// Applies the values in command-line order, so the last of a repeated option wins. It stops at the
// first refusal, with earlier values already applied.
bool ParsedArgs::TakeValues() const {
    for (const auto& [take, value] : values)
        if (!take(value)) return false;
    return true;
}

bool ParseArgs(const char* command, int argc, char** argv, const std::vector<Option>& options,
               ParsedArgs* parsed) {
    auto find = [&](const std::string& name) -> const Option* {
        for (const Option& option : options)
            for (const std::string& known : option.names)
                if (known == name) return &option;
        return nullptr;
    };
    bool optionsEnded = false;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        // A lone "-" is an operand, standing for standard input, and so is whatever follows "--".
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            parsed->operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg == "--help" || arg == "-h") {
            // Parsing goes on, so a wrong option after --help is still an error.
            parsed->help = true;
            continue;
        }
        const int taken = TakeRulesOption(command, argc, argv, &i);
        if (taken < 0) return false;
        if (taken > 0) {
            --i;  // at the argument after it
            continue;
        }
        // The value after "=" ("--to=png"), or after a short name ("-j4").
        std::string name = arg;
        bool attached = false;
        const Option* option = nullptr;
        if (arg.compare(0, 2, "--") == 0) {
            attached = arg.find('=') != std::string::npos;
            name = arg.substr(0, arg.find('='));
            option = find(name);
        } else if (arg.size() > 2 && (option = find(arg.substr(0, 2))) != nullptr && option->take) {
            name = arg.substr(0, 2);
            attached = true;
        } else {
            // Reached by "-j" alone, and by a short flag with text stuck to it, which matches no
            // name and is reported as unknown.
            option = find(name);
        }
        if (option == nullptr) return UsageError(command, "unknown option '" + arg + "'"), false;
        if (option->flag != nullptr) {
            if (attached) return UsageError(command, "option '" + name + "' takes no value"), false;
            *option->flag = true;
            continue;
        }
        std::string value;
        if (attached) {
            // Long names also skip the "=": "--to=png" is cut at 5 and "-j4" at 2. "--to=" passes
            // on an empty value.
            value = arg.substr(name.size() + (arg[1] == '-' ? 1 : 0));
        } else if (i + 1 < argc) {
            // The next argument is taken whatever it looks like, so "-j -4" hands "-4" to the
            // option's own check.
            value = argv[++i];
        } else {
            return UsageError(command, "option '" + name + "' needs a value"), false;
        }
        parsed->values.emplace_back(option->take, value);
    }
    return true;
}
