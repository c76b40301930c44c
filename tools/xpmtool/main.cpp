// xpmtool: the command-line host of the XPM filter module.
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
// (after windows.h, which it needs)
#include <shellapi.h>
#endif

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "batch.h"
#include "file_names.h"
#include "image_io.h"
#include "tool.h"

#ifndef XPMTOOL_VERSION
#define XPMTOOL_VERSION "0"
#endif

namespace {

const char kUsage[] =
    "Usage: xpmtool COMMAND [OPTIONS] FILE...\n"
    "\n"
    "Reads, describes and converts XPM images through the XPM filter module.\n"
    "\n"
    "Commands:\n"
    "  info FILE...            print format, size and depth of XPM files\n"
    "  dump FILE               print what the module reports and delivers, as JSON\n"
    "  check FILE...           load files through the module and say whether they load\n"
    "  convert IN OUT          convert between XPM, BMP and PNG\n"
    "  convert IN... --to FORMAT -d DIR\n"
    "                          convert many files into a folder\n"
    "\n"
    "Options:\n"
    "  --rules RULES           read XPM files by the module's own rules (module) or as\n"
    "                          X11 programs write them (x11); also after the command;\n"
    "                          default from XPMFILTER_RULES, else x11\n"
    "  -h, --help              show this help (or a command's: xpmtool COMMAND --help)\n"
    "  --version               show the version\n"
    "\n"
    "The module is taken from the folder of xpmtool, or from the file that the\n"
    "environment variable " XPMTOOL_MODULE_ENV
    " names.\n"
    "Exit status: 0 on success, 1 when a file could not be handled, 2 on a usage error.\n";

int Run(int argc, char** argv);

}  // namespace

int main(int argc, char** argv) {
#if defined(_WIN32)
    // The arguments as the system has them (UTF-16), in UTF-8: the narrow
    // ones lose what the code page cannot show.
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    std::vector<std::string> texts;
    std::vector<char*> pointers;
    if (wide != nullptr) {
        for (int i = 0; i < count; ++i) texts.push_back(Utf8Name(wide[i]));
        LocalFree(wide);
        for (std::string& text : texts) pointers.push_back(&text[0]);
        pointers.push_back(nullptr);
        argc = count;
        argv = pointers.data();
    }
    // Names and messages are UTF-8: a console shows them so while xpmtool runs.
    static const UINT consolePage = GetConsoleOutputCP();
    if (consolePage != 0 && consolePage != CP_UTF8) {
        SetConsoleOutputCP(CP_UTF8);
        atexit([] { SetConsoleOutputCP(consolePage); });
    }
#endif
    return FinishStandardOutput(Run(argc, argv));
}

namespace {

int Run(int argc, char** argv) {
#if defined(__GLIBC__)
    // A batch converts file after file with the same few buffers of up to a
    // few hundred KiB (decoder, compressor, output block). Past glibc's
    // default trim threshold (128 KiB) the allocator hands the freed top of
    // the heap back after each file, and the next file faults every page of
    // it in again: about 17 page faults a small icon, where these settings
    // leave a batch of 3000 icons some 500 in all (docs/benchmarks.md).
    // Large images are still given their own mappings, returned when freed.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 8 << 20);
#endif
#if defined(SIGXFSZ)
    // Past a file-size limit a write should fail and be reported (and the
    // partial output removed), not end the process.
    signal(SIGXFSZ, SIG_IGN);
#endif
#if defined(SIGPIPE)
    // A closed stderr or stdout must not stop the work: what cannot be
    // written is dropped, and the exit status still tells how the work went.
    signal(SIGPIPE, SIG_IGN);
#endif
    // A batch worker's option comes first, before what its parent was given.
    if (argc > 1) {
        const int worker = TakeBatchWorkerOption(argv[1]);
        if (worker < 0) return kExitUsage;
        if (worker > 0) {
            argv[1] = argv[0];
            --argc;
            ++argv;
        }
    }
    SetToolArguments(argc, argv);
    // --rules may also stand before the command.
    int first = 1;
    while (first < argc) {
        const int taken = TakeRulesOption(nullptr, argc, argv, &first);
        if (taken < 0) return kExitUsage;
        if (taken == 0) break;
    }
    argc -= first - 1;
    argv += first - 1;
    if (argc < 2) {
        fputs(kUsage, stderr);
        return kExitUsage;
    }
    std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        fputs(kUsage, stdout);
        return kExitOk;
    }
    if (command == "--version") {
        printf("xpmtool %s\n", XPMTOOL_VERSION);
        if (const char* codec = PngCodecName())
            printf("PNG support: yes (%s)\n", codec);
        else
            printf("PNG support: no\n");
        return kExitOk;
    }
    if (command == "info") return RunInfo(argc - 2, argv + 2);
    if (command == "dump") return RunDump(argc - 2, argv + 2);
    if (command == "convert") return RunConvert(argc - 2, argv + 2);
    if (command == "check") return RunCheck(argc - 2, argv + 2);
    if (!command.empty() && command[0] == '-')
        return UsageError(nullptr, "unknown option '" + command + "'");
    return UsageError(nullptr, "unknown command '" + command + "'");
}

}  // namespace
