// xpmbench: the module's load and save speed and memory side by side with
// libXpm and with a floor loop, and xpmtool convert against ImageMagick's
// convert as whole processes, all in one run.
//
// In process, every contender runs once per round, in turn, on the same file
// (the order rotates from round to round); figures are medians over the
// rounds with their minimum and maximum. Inputs are generated into a
// temporary folder, which is removed at the end unless --keep is given.
#include <X11/xpm.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"
#include "reader/load_fast_path.h"
#include "tests/support/bench_inputs.h"
#include "tests/support/xpm_text.h"
#include "xpmfilter.h"
#include "xpmfilter/imgkernel.h"
#include "xpmhost.h"

#ifndef XPMBENCH_XPMTOOL
// Default for Options::xpmtool; --xpmtool replaces it at run time.
#define XPMBENCH_XPMTOOL ""
#endif
// The two builds of the module as hosts load them, for the side-by-side of
// the module's own rules and the X11 rules.
#ifndef XPMBENCH_MODULE
#define XPMBENCH_MODULE ""
#endif
#ifndef XPMBENCH_X11_MODULE
#define XPMBENCH_X11_MODULE ""
#endif
// The installed kernel both builds run on (this program's own is the test
// kernel, whose files the builds do not know).
#ifndef XPMBENCH_KERNEL
#define XPMBENCH_KERNEL ""
#endif

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------- options

struct Options {
    // Both counts are 1 to 1000 when given as options, and main sets both to 1 for --quick after
    // all arguments are read.
    int rounds = 5;
    int processRounds = 3;
    bool quick = false;  // small sizes, for a smoke run
    bool keep = false;
    bool processes = true;
    std::string jsonPath;
    // Left empty, main makes a temporary folder and removes it at the end; a folder named here is
    // created if needed and is not removed.
    std::string dir;
    std::string xpmtool = XPMBENCH_XPMTOOL;
    // When no --convert is given, main fills this from PATH. It can still be empty afterwards, and
    // RunProcesses then marks the ImageMagick side as not run.
    std::string imageMagick;
    std::string only;  // run only the images whose name holds this
    // --loads clears saves and --saves clears loads; each of them also turns the whole-process
    // rows off.
    bool loads = true, saves = true;
    bool oursOnly = false;  // time only the module (for profiling)
};

// Read by RunRounds, which passes over contenders not named "ours". Their Timing keeps ok but gets
// no times, so valid() is false and the tables show "n/a". The checks made outside the timing
// still run.
bool g_oursOnly = false;

const char kUsage[] =
    "Usage: xpmbench [OPTIONS]\n"
    "\n"
    "Times the XPM filter module's loads and saves against libXpm and a floor\n"
    "loop in this process, and xpmtool convert against ImageMagick's convert as\n"
    "whole processes; prints a table and, with --json, writes the figures.\n"
    "\n"
    "  --json FILE          also write the results as JSON to FILE\n"
    "  --rounds N           rounds of the in-process timings (default 5)\n"
    "  --process-rounds N   rounds of the whole-process timings (default 3)\n"
    "  --quick              small images and one round: a smoke run\n"
    "  --no-processes       leave out the whole-process rows\n"
    "  --only TEXT          only the images whose name holds TEXT (p4096-256c, b1024-24bit,\n"
    "                       ...), without the whole-process rows: for profiling\n"
    "  --loads, --saves     only the loads, or only the saves\n"
    "  --ours-only          time only the module, not the peers or the floor\n"
    "  --plain-path         loads take the per-character path with a hash look-up per\n"
    "                       key, the reference the fast path is checked against\n"
    "  --dir DIR            generate the inputs in DIR (default: a new temporary folder)\n"
    "  --keep               keep the generated files\n"
    "  --xpmtool PATH       the xpmtool to run (default: the one built beside xpmbench)\n"
    "  --convert PATH       ImageMagick's convert (default: convert-im6.q16 or convert on PATH)\n";

// ---------------------------------------------------------------- timing

// A contender: runs once and says whether it worked. It may time the part
// that counts itself (setting *ms); otherwise the whole call is timed.
struct Contender {
    // RunRounds compares this with "ours" for --ours-only, so renaming the module's contender
    // would silence it under that option.
    const char* name;
    // Returning false takes the contender out of all later rounds. *ms arrives as -1, and a value
    // of 0 or more replaces the time measured around the call.
    std::function<bool(double* ms)> run;
    // Points into a result row owned by the caller, so that row must stay where it is until
    // RunRounds returns. The callers copy the row into their result list only afterwards.
    Timing* timing;
};

// Every contender once per round, the order rotating by one each round.
void RunRounds(std::vector<Contender>& contenders, int rounds) {
    const size_t n = contenders.size();
    for (int r = 0; r < rounds; ++r) {
        for (size_t k = 0; k < n; ++k) {
            // Round r starts at contender r. With five contenders, round 0 runs 0 1 2 3 4 and
            // round 1 runs 1 2 3 4 0, so no contender always follows the same disk and cache state
            // from the start of a round.
            Contender& c = contenders[(k + static_cast<size_t>(r)) % n];
            // A contender that failed once, or that the caller marked as not to be run, is never
            // called again. Callers rely on this to list contenders whose preconditions do not
            // hold.
            if (!c.timing->ok) continue;
            if (g_oursOnly && strcmp(c.name, "ours") != 0) continue;
            // Negative means "not set by the contender"; 0 would not do, since it could be a
            // measured time.
            double own = -1;
            Clock::time_point start = Clock::now();
            bool ok = c.run(&own);
            double ms = MsSince(start);
            if (!ok) {
                // Times from earlier rounds stay in ms, but valid() is now false, so no median of
                // a partly failed series is reported.
                c.timing->ok = false;
                continue;
            }
            c.timing->ms.push_back(own >= 0 ? own : ms);
        }
    }
}

// Reads the file once so that every contender finds it in the page cache.
void Warm(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    // A file that cannot be opened is passed over here; the contenders that read it report the
    // failure themselves.
    if (fd < 0) return;
    // The contents are thrown away, so one static buffer serves every call and keeps 64 KiB off
    // the stack.
    static char buffer[1 << 16];
    while (read(fd, buffer, sizeof buffer) > 0) {
    }
    close(fd);
}

// Bytes the process's heap holds now (malloc'ed and mapped blocks).
uint64_t HeapInUse() {
    struct mallinfo2 m = mallinfo2();
    // malloc serves large blocks by mapping them separately, and mallinfo2 counts those in hblkhd
    // and not in uordblks. A pixel array of many megabytes would be missed if only the first were
    // taken.
    return static_cast<uint64_t>(m.uordblks) + static_cast<uint64_t>(m.hblkhd);
}

// ---------------------------------------------------------------- the floor

// The floor of a reader: the file read in 32 KiB pieces and every byte
// looked up in a table.
volatile uint64_t g_floorSink;

// Returns false only when the file cannot be opened. It is used in two places: as a contender of
// the load rounds, and in the child process that FloorCopy runs in.
bool FloorRead(const std::string& path) {
    static uint8_t table[256];
    static bool tableMade = false;
    // The table is filled on the first call and kept, so later rounds time only the reads and the
    // look-ups. The entries just have to be something to look up: 8 gives 56 ^ 1 = 57.
    if (!tableMade) {
        for (int i = 0; i < 256; ++i) table[i] = static_cast<uint8_t>((i * 7) ^ (i >> 3));
        tableMade = true;
    }
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return false;
    static uint8_t buffer[32 * 1024];
    uint64_t sum = 0;
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) sum += table[buffer[i]];
    }
    close(fd);
    // Storing the sum in a volatile makes it an observable result; without it the compiler could
    // drop the look-up loop and the floor would time the reads alone.
    g_floorSink = sum;
    return true;
}

// The floor of a writer: the same number of bytes written in 64 KiB pieces.
bool RawWrite(const std::string& path, const std::vector<uint8_t>& bytes) {
    // Truncates an existing file. In the save rounds timedSave has removed the file already, so
    // there each run writes a new one.
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the position advances by what it returned. 150,000
    // bytes go out as 65,536, 65,536 and 18,928 when every call is served in full.
    while (done < bytes.size()) {
        size_t piece = std::min<size_t>(bytes.size() - done, 64 * 1024);
        ssize_t n = write(fd, bytes.data() + done, piece);
        if (n <= 0) {
            ok = false;
            break;
        }
        done += static_cast<size_t>(n);
    }
    // A write error can be reported as late as close, so its result counts too, also after the
    // loop has already failed.
    if (close(fd) != 0) ok = false;
    return ok;
}

// ---------------------------------------------------------------- the module

struct ModulePeak {
    uint64_t kernelBytes = 0;  // KernelMemAlloc blocks at their highest
    uint64_t heapBytes = 0;    // runtime-heap blocks at their highest
    // The two highest points may come at different moments, so the sum is an upper bound of what
    // was held at any one time, not an exact joint peak.
    uint64_t total() const { return kernelBytes + heapBytes; }
};

// Starts a measurement that EndPeak finishes. The runtime heap's mark is lowered to what is live
// now, since a peak left from an earlier call would hide a smaller one. The counters are shared by
// the whole process, so two measurements cannot overlap.
void StartPeak() {
    KernelResetCounters();
    g_runtimeHeap.peakBytes = g_runtimeHeap.liveBytes;
}

// heapLiveBefore is the runtime heap's live size read just before StartPeak.
ModulePeak EndPeak(uint64_t heapLiveBefore) {
    KernelStats stats;
    KernelGetStats(&stats);
    ModulePeak peak;
    peak.kernelBytes = stats.peakBytes;
    // Blocks that were already live are not charged to the call: 1000 bytes live before and a peak
    // of 5000 give 4000.
    peak.heapBytes = g_runtimeHeap.peakBytes - heapLiveBefore;
    return peak;
}

// fltInfo on the open file, then fltLoad into the host bitmap (its storage
// allocated beforehand, as a host's bitmap is); the palette object is
// released again.
bool OurLoad(const std::string& path, HostBitmap* bitmap, int32_t* result, ModulePeak* peak) {
    // Taken before StartPeak and before any call into the module, so that EndPeak subtracts only
    // what was there already. The timed rounds pass a null peak and skip the bookkeeping.
    const uint64_t heapBefore = g_runtimeHeap.liveBytes;
    if (peak != nullptr) StartPeak();
    FltFileHandle file = KernelFileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    if (file == 0) return false;
    FileInfoRecord info = {};
    InfoRequest infoRequest = {};
    infoRequest.fileHandle = file;
    infoRequest.info = &info;
    int32_t got = fltInfo(&infoRequest);
    KernelFileClose(file);
    // The bitmap's storage is already allocated, so a file of another size or depth is turned away
    // before fltLoad can deliver rows to it. When fltInfo itself succeeded, the mismatch is
    // reported as FLT_ERR_FORMAT.
    if (got != FLT_SUCCESS || info.width != bitmap->record.width ||
        info.height != bitmap->record.height || info.bitsPerPixel != bitmap->record.bitsPerPixel) {
        *result = got == FLT_SUCCESS ? FLT_ERR_FORMAT : got;
        return false;
    }
    LoadRequest request;
    HostPrepareLoad(&request, path.c_str(), bitmap);
    *result = fltLoad(&request);
    if (peak != nullptr) *peak = EndPeak(heapBefore);
    // Each load can leave a palette object in the bitmap. Releasing it after the load keeps the
    // rounds from piling them up, and clearing the handle keeps the next round from releasing it a
    // second time.
    if (bitmap->record.palette != 0) KernelPaletteRelease(bitmap->record.palette);
    bitmap->record.palette = 0;
    // Success needs the right number of stored rows as well as the return code, so a load that
    // stops early cannot pass as a fast one.
    return *result == FLT_SUCCESS && bitmap->rowsStored == bitmap->record.height;
}

// The installed kernel's file and palette calls, which the builds opened
// at run time share.
struct SharedKernel {
    // The signatures must match the exported functions exactly: TakeSymbol copies plain addresses,
    // and nothing compares the types.
    FltFileHandle(FLT_STDCALL* fileOpen)(const char*, uint32_t, uint32_t) = nullptr;
    int32_t(FLT_STDCALL* fileClose)(FltFileHandle) = nullptr;
    int32_t(FLT_STDCALL* paletteRelease)(uint32_t) = nullptr;
};
// Filled by OpenSharedKernel before any load. ModuleLoad calls through it without testing for
// null, so ModuleLoad may run only when g_ruleModules.ok is true.
SharedKernel g_sharedKernel;

// Proc is deduced from the pointer variable to fill, so one template serves the three different
// signatures. On failure *proc is left as it was.
template <typename Proc>
bool TakeSymbol(void* library, const char* name, Proc* proc) {
    void* symbol = dlsym(library, name);
    if (symbol == nullptr) return false;
    // dlsym returns an object pointer, and C++ supports casting that to a function pointer only
    // conditionally. Copying the bytes avoids the cast; both have the same size on POSIX systems.
    memcpy(proc, &symbol, sizeof *proc);
    return true;
}

bool OpenSharedKernel() {
    // RTLD_LOCAL keeps the library's names out of later symbol look-ups, where they could meet the
    // kernel functions of the same names in this program. The handle is not kept or closed, so the
    // addresses taken from it hold until the process ends.
    void* kernel = dlopen(XPMBENCH_KERNEL, RTLD_NOW | RTLD_LOCAL);
    return kernel != nullptr && TakeSymbol(kernel, "KernelFileOpen", &g_sharedKernel.fileOpen) &&
           TakeSymbol(kernel, "KernelFileClose", &g_sharedKernel.fileClose) &&
           TakeSymbol(kernel, "KernelPaletteRelease", &g_sharedKernel.paletteRelease);
}

// The same through a build of the module opened at run time, on the
// installed kernel.
bool ModuleLoad(const XpmModule& module, const std::string& path, HostBitmap* bitmap) {
    // A file handle means something only to the kernel that gave it out, so the open, the close
    // and the palette release go through g_sharedKernel and not through the functions linked into
    // this program.
    FltFileHandle file = g_sharedKernel.fileOpen(path.c_str(), 0, KERNEL_MODE_READ);
    if (file == 0) return false;
    FileInfoRecord info = {};
    InfoRequest infoRequest = {};
    infoRequest.fileHandle = file;
    infoRequest.info = &info;
    int32_t got = module.info(&infoRequest);
    g_sharedKernel.fileClose(file);
    // Same gate as in OurLoad: the storage was allocated for one size and depth, and a file of
    // another is refused before the load.
    if (got != FLT_SUCCESS || info.width != bitmap->record.width ||
        info.height != bitmap->record.height || info.bitsPerPixel != bitmap->record.bitsPerPixel)
        return false;
    LoadRequest request;
    HostPrepareLoad(&request, path.c_str(), bitmap);
    // Several contenders store into this one bitmap in turn. Clearing the counters makes the
    // rowsStored test at the end count this load's rows and not those of the one before.
    bitmap->rowsStored = 0;
    bitmap->lastRowIndex = -1;
    const int32_t result = module.load(&request);
    // The palette is released by the kernel that made it and the handle cleared, so that the next
    // contender finds the bitmap without one.
    if (bitmap->record.palette != 0) g_sharedKernel.paletteRelease(bitmap->record.palette);
    bitmap->record.palette = 0;
    return result == FLT_SUCCESS && bitmap->rowsStored == bitmap->record.height;
}

// Both builds, opened once for the run; null when a build is not there.
struct RuleModules {
    XpmModule own{}, x11{};
    // True only when the shared kernel and both builds opened. RunLoads leaves out both rule
    // columns when it is false, even if one of the builds did open.
    bool ok = false;
};
// Set in main before RunLoads, and only read after that.
RuleModules g_ruleModules;

bool OurSave(const std::string& path, HostBitmap* bitmap, int32_t* result, ModulePeak* peak) {
    // The order matters as in OurLoad: live size first, then StartPeak, then the call, then
    // EndPeak. *result is set on each path, so the caller can report the code of a failed save.
    const uint64_t heapBefore = g_runtimeHeap.liveBytes;
    if (peak != nullptr) StartPeak();
    SaveRequest request;
    HostPrepareSave(&request, path.c_str(), bitmap);
    *result = fltSave(&request);
    if (peak != nullptr) *peak = EndPeak(heapBefore);
    return *result == FLT_SUCCESS;
}

// ---------------------------------------------------------------- libXpm

// libXpm's image of the same picture: keys and colors as the module's
// writer chooses them, so that both write files of about the same size.
struct XpmPeerImage {
    // Holds raw pointers into the vectors below, which own the memory. XpmFreeXpmImage must not be
    // called on it, the vectors must not change once it is set, and a copy of the struct would
    // still point into the first one.
    XpmImage image = {};
    std::vector<std::string> keys, colors;
    std::vector<XpmColor> table;
    std::vector<unsigned int> data;
};

// Works for the palette and named layouts of up to 256 colors, the size of the entries buffer;
// RunSaves does not call it for the byte-key layout.
void MakeXpmPeerImage(const BenchImage& in, XpmPeerImage* peer) {
    const uint32_t n = in.colors;
    // Up to 64 colors get one-character keys, more get two: 16 and 64 colors give 1, 200 and 256
    // give 2.
    const unsigned cpp = n <= 64 ? 1 : 2;
    uint8_t entries[256 * 4];
    BenchPalette(in, entries);
    peer->keys.resize(n);
    peer->colors.resize(n);
    peer->table.assign(n, XpmColor{});
    for (uint32_t i = 0; i < n; ++i) {
        peer->keys[i] = KeyOf(i, static_cast<int>(cpp));
        char text[16];
        // Entries are stored as blue, green, red, so the order is turned round, and each channel
        // is written with 16 bits whose low byte is zero. Bytes 10 20 30 become "#300020001000",
        // which is 13 characters and a NUL and fits in 16.
        snprintf(text, sizeof text, "#%02x00%02x00%02x00", entries[4 * i + 2], entries[4 * i + 1],
                 entries[4 * i]);
        peer->colors[i] = text;
    }
    for (uint32_t i = 0; i < n; ++i) {
        // The pointers are taken in a second pass, once every string has its final text: assigning
        // to a string may move its characters and would leave an earlier pointer dangling.
        peer->table[i].string = &peer->keys[i][0];
        peer->table[i].c_color = &peer->colors[i][0];
    }
    const size_t w = static_cast<size_t>(in.width);
    peer->data.resize(w * static_cast<size_t>(in.height));
    std::vector<uint8_t> row(w);
    for (int32_t y = 0; y < in.height; ++y) {
        BenchRow(in, y, row.data());
        // An 8-bit row holds color indexes, and XpmImage wants the same indexes as unsigned int,
        // so the bytes are only widened. The whole array therefore takes four times the size of
        // the 8-bit picture.
        for (size_t x = 0; x < w; ++x) peer->data[static_cast<size_t>(y) * w + x] = row[x];
    }
    peer->image.width = static_cast<unsigned>(in.width);
    peer->image.height = static_cast<unsigned>(in.height);
    peer->image.cpp = cpp;
    peer->image.ncolors = n;
    peer->image.colorTable = peer->table.data();
    peer->image.data = peer->data.data();
}

// ---------------------------------------------------------------- processes

struct ProcessRun {
    bool ok = false;
    int exitStatus = -1;
    long maxRssKiB = 0;
};

// Runs argv as a child process with its output thrown away; the child's
// peak resident memory comes from wait4.
ProcessRun RunProcess(const std::vector<std::string>& argv) {
    // Starts as a failure (ok false, exit status -1), which is what the caller gets if fork or
    // wait4 fails.
    ProcessRun run;
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which outlive the call to execvp; the list must
    // end with a null pointer.
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = fork();
    if (pid < 0) return run;
    if (pid == 0) {
        // Only standard output and error are redirected; standard input stays that of the parent.
        // If /dev/null cannot be opened, the child runs with its output visible.
        int devnull = open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execvp(args[0], args.data());
        // Reached only if execvp failed. _exit leaves at once, while exit would flush the child's
        // copy of the parent's stdio buffers and print pending text twice. 127 is the shell's
        // status for a command that was not found.
        _exit(127);
    }
    int status = 0;
    struct rusage usage = {};
    // wait4 reports the usage of this one child. getrusage with RUSAGE_CHILDREN would give the
    // largest of all children so far, and one big process would hide every smaller one after it.
    if (wait4(pid, &status, 0, &usage) != pid) return run;
    // A child ended by a signal has no exit code, so it gets the shell's convention: signal 11
    // becomes 139. Any such value is nonzero and counts as failed.
    run.exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    run.ok = run.exitStatus == 0;
    // Linux gives ru_maxrss in KiB, the unit of the field.
    run.maxRssKiB = usage.ru_maxrss;
    return run;
}

// The floor of a whole-process conversion, run as `xpmbench --floor-copy IN
// OUT BYTES`: reads IN as the floor of a reader does (every byte looked up
// in a table) and writes BYTES bytes to OUT in 64 KiB blocks.
int FloorCopy(const char* in, const char* out, const char* bytesText) {
    // Runs in a process of its own so that its time includes process start, as the conversion it
    // is compared with does. The return value becomes the exit status: 0 when everything was read
    // and written.
    const uint64_t bytes = strtoull(bytesText, nullptr, 10);
    if (!FloorRead(in)) return 1;
    static char block[64 * 1024];
    const int target = open(out, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (target < 0) return 1;
    // Filling the block from the checksum makes the output depend on what was read and touches
    // every page of the block before the first write.
    memset(block, static_cast<int>(g_floorSink & 0xFF), sizeof block);
    for (uint64_t left = bytes; left > 0;) {
        // The last piece is what remains: 100,000 bytes are written as 65,536 and 34,464. With 0
        // bytes the loop does not run and the file is left empty.
        const size_t piece = left < sizeof block ? static_cast<size_t>(left) : sizeof block;
        if (write(target, block, piece) != static_cast<ssize_t>(piece)) return 1;
        left -= piece;
    }
    return close(target) == 0 ? 0 : 1;
}

// The first of `names` found as an executable on PATH, or "".
std::string FindOnPath(const std::vector<std::string>& names) {
    const char* path = getenv("PATH");
    if (path == nullptr) return "";
    std::vector<std::string> dirs;
    std::string p = path;
    size_t start = 0;
    // Less-or-equal lets an empty last part count too: "/a::/b" gives "/a", "" and "/b", and "/a:"
    // gives "/a" and "". An empty part means the current folder and is turned into "." below.
    while (start <= p.size()) {
        size_t end = p.find(':', start);
        if (end == std::string::npos) end = p.size();
        dirs.push_back(p.substr(start, end - start));
        start = end + 1;
    }
    // Names are the outer loop, so an earlier name wins wherever it is found: convert-im6.q16 in
    // the last folder is taken before a plain convert in the first.
    for (const std::string& name : names)
        for (const std::string& dir : dirs) {
            std::string candidate = (dir.empty() ? "." : dir) + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    return "";
}

// ---------------------------------------------------------------- results

struct LoadRow {
    // One image's load results, filled by RunLoads. The Timing members are written through
    // pointers during the rounds, so the row is added to Bench::loads only when they are over.
    BenchImage image;
    std::string path;
    uint64_t bytes = 0;
    // Size of one bitmap row; the memory target subtracts it from the peak, because it is the part
    // that grows with the width.
    uint64_t rowBytes = 0;
    Timing ours, libxpm, floor;
    // Both builds opened as a host opens them: the module's own rules and
    // the X11 rules.
    Timing ownRules, x11Rules;
    // Comes from the one load outside the timing; the timed rounds do not measure memory.
    ModulePeak peak;
    // What fltLoad returned in that same load. The memory target uses the row only if it is
    // FLT_SUCCESS.
    int32_t result = 0;
    bool verified = false;        // our rows and palette are the generated image
    bool x11Same = false;         // the X11 build delivered the same rows
    bool libxpmVerified = false;  // libXpm's pixels are the generated image
    uint64_t libxpmHeld = 0;      // heap bytes libXpm's image holds after a read
};

struct SaveRow {
    // The save counterpart of LoadRow, with the raw write of as many bytes as its floor.
    BenchImage image;
    uint64_t bytes = 0;  // size of our file
    // The peer's file has its own size, and its MB/s is worked out from that and not from the size
    // of the module's file.
    uint64_t libxpmBytes = 0;
    Timing ours, libxpm, raw;
    ModulePeak peak;
    int32_t result = 0;
    bool verified = false;  // our file loads back to the same image
};

// One conversion, or the floor belonging to it. A floor row keeps its times in ours and has magick
// marked as not run, so the same table and JSON code can show both.
struct ProcessRow {
    std::string name;     // what is converted
    std::string ourArgs;  // shown in the table
    uint64_t inputBytes = 0;
    // For an XPM input this is the input's size, for a BMP input the size of the XPM that xpmtool
    // wrote.
    uint64_t xpmBytes = 0;  // XPM text read or written by xpmtool
    Timing ours, magick;
    // The highest value over the rounds, in KiB.
    long ourRssKiB = 0, magickRssKiB = 0;
};

// value and met mean something only when measured is true; otherwise the report shows a dash and
// the note, if there is one.
struct Target {
    std::string what;
    double value = 0;
    std::string goal;
    bool met = false;
    bool measured = false;
    std::string note;
};

double Mb(uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}
// Decimal megabytes per second: 50,000,000 bytes in 100 ms are 50 / 0.1 = 500. A time of 0 gives 0
// and not infinity, which JsonNumber could not write as valid JSON.
double Mbps(uint64_t bytes, double ms) {
    return ms > 0 ? Mb(bytes) / (ms / 1000.0) : 0;
}
// How many times faster the first is than the second: 10 ms against 60 ms gives 6. The result is 0
// when either side has no valid time, and callers treat 0 as "not measured".
double Ratio(const Timing& ours, const Timing& peer) {
    if (!ours.valid() || !peer.valid() || ours.median() <= 0) return 0;
    return peer.median() / ours.median();
}

// Gives "4096x4096 256c 2cpp", "1024x1024 200c 2cpp named" or "1024x1024 24-bit byte keys". The
// texts are more than labels: process row names are built from them, and EvaluateTargets finds its
// rows by searching for parts such as "24-bit".
std::string Describe(const BenchImage& image) {
    char text[96];
    if (image.layout == BenchLayout::kByteKey24)
        snprintf(text, sizeof text, "%dx%d 24-bit byte keys", image.width, image.height);
    else
        snprintf(text, sizeof text, "%dx%d %uc %dcpp%s", image.width, image.height, image.colors,
                 image.charsPerPixel, image.layout == BenchLayout::kNamedColors ? " named" : "");
    return text;
}

// Turns the 0 that Ratio returns for a missing time into "n/a"; 6 becomes "6.00x".
std::string RatioCell(double r) {
    char text[32];
    if (r <= 0) return "n/a";
    snprintf(text, sizeof text, "%.2fx", r);
    return text;
}

std::string JsonString(const std::string& s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            // The character itself follows its backslash, which is all that JSON needs for these
            // two.
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

// Four decimals: 2.5 becomes 2.5000. The caller must not pass an infinity or a NaN, for which JSON
// has no number form.
std::string JsonNumber(double v) {
    char text[32];
    snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// An invalid timing becomes an object with ok false and a reason, without figures, so that a
// reader of the JSON cannot take a 0 for a time. With bytes 0 the speed is left out.
std::string JsonTiming(const Timing& t, uint64_t bytes) {
    if (!t.valid())
        return "{\"ok\": false, \"note\": " + JsonString(t.note.empty() ? "failed" : t.note) + "}";
    std::string s = "{\"ok\": true, \"median_ms\": " + JsonNumber(t.median()) +
                    ", \"min_ms\": " + JsonNumber(t.min()) +
                    ", \"max_ms\": " + JsonNumber(t.max()) +
                    ", \"runs\": " + std::to_string(t.ms.size());
    if (bytes != 0) s += ", \"mb_per_s\": " + JsonNumber(Mbps(bytes, t.median()));
    if (!t.note.empty()) s += ", \"note\": " + JsonString(t.note);
    return s + "}";
}

// The byte-key layout is written with 0 colors, because its pixels carry their colors and there is
// no palette to count.
std::string JsonImage(const BenchImage& image) {
    return "{\"name\": " + JsonString(image.name) + ", \"width\": " + std::to_string(image.width) +
           ", \"height\": " + std::to_string(image.height) + ", \"colors\": " +
           std::to_string(image.layout == BenchLayout::kByteKey24 ? 0u : image.colors) +
           ", \"chars_per_pixel\": " + std::to_string(image.charsPerPixel) + ", \"layout\": " +
           JsonString(image.layout == BenchLayout::kByteKey24     ? "byte-key-24"
                      : image.layout == BenchLayout::kNamedColors ? "named"
                                                                  : "palette") +
           "}";
}

// Takes the first "model name" line, since the file repeats it for each processor. Where there is
// no such line or no file, the result is "unknown".
std::string CpuModel() {
    FILE* f = fopen("/proc/cpuinfo", "r");
    if (f == nullptr) return "unknown";
    char line[512];
    std::string model = "unknown";
    while (fgets(line, sizeof line, f) != nullptr) {
        if (strncmp(line, "model name", 10) == 0) {
            const char* colon = strchr(line, ':');
            if (colon != nullptr) {
                // Assigning from colon + 1 leaves the blank after the colon and the newline kept
                // by fgets; the two loops below trim them.
                model = colon + 1;
                while (!model.empty() && (model.front() == ' ')) model.erase(model.begin());
                while (!model.empty() && (model.back() == '\n' || model.back() == ' '))
                    model.pop_back();
            }
            break;
        }
    }
    fclose(f);
    return model;
}

// ---------------------------------------------------------------- the run

struct Bench {
    // Fixed once main has read the arguments; Scale depends on quick not changing between making
    // the images and looking them up again.
    Options opt;
    fs::path dir;
    // True only for the temporary folder made by main, the one case in which main may delete the
    // whole folder.
    bool ownDir = false;
    std::vector<LoadRow> loads;
    std::vector<SaveRow> saves;
    std::vector<ProcessRow> processes;
    // Remarks such as skipped rows, printed under the targets and written to the JSON.
    std::vector<std::string> notes;
    std::vector<Target> targets;
};

std::string PathFor(const Bench& b, const std::string& leaf) {
    return (b.dir / leaf).string();
}

int32_t Scale(const Bench& b, int32_t size) {
    // A quick run divides sizes by 16 but not below 16: 4096 becomes 256 and 256 becomes 16.
    // EvaluateTargets looks rows up through the same function, so the targets find their images in
    // both modes.
    return b.opt.quick ? std::max(size / 16, 16) : size;
}

// Regenerates the picture row by row and compares it with what was loaded, so that only one
// expected row is in memory even for the largest image.
bool CheckLoadedImage(const BenchImage& image, HostBitmap* bitmap, const uint8_t* palette,
                      uint32_t paletteCount) {
    const size_t rowBytes = bitmap->rowBytes;
    // The buffer starts as zeros, and the comparison covers all rowBytes, including any bytes that
    // BenchRow does not write.
    std::vector<uint8_t> expect(rowBytes);
    for (int32_t y = 0; y < image.height; ++y) {
        BenchRow(image, y, expect.data());
        if (memcmp(HostBitmapRow(bitmap, y), expect.data(), rowBytes) != 0) return false;
    }
    if (image.layout != BenchLayout::kPalette) return true;  // names carry their own colors
    uint8_t want[256 * 4];
    BenchPalette(image, want);
    // The count must match as well as the contents, and all four bytes of each entry are compared:
    // 256 colors are 1024 bytes.
    return paletteCount == image.colors && memcmp(palette, want, 4u * image.colors) == 0;
}

// For each image: write the file, load it once with every check, then time the contenders. The
// checks stay out of the rounds so that comparing pixels is not part of any time.
void RunLoads(Bench& b, const std::vector<BenchImage>& images) {
    for (const BenchImage& image : images) {
        LoadRow row;
        row.image = image;
        row.path = PathFor(b, std::string(image.name) + ".xpm");
        fprintf(stderr, "xpmbench: load %s\n", Describe(image).c_str());
        if (!WriteBenchXpm(image, row.path.c_str())) {
            // Without an input nothing can be timed. The row is still recorded, and since it stays
            // unverified it also makes the exit status 1.
            row.ours.ok = row.libxpm.ok = row.floor.ok = false;
            row.ours.note = "could not write the input";
            b.loads.push_back(row);
            continue;
        }
        row.bytes = FileSize(row.path);
        // Done before the first load so that no contender pays for reading from the disk.
        Warm(row.path);

        HostBitmap bitmap;
        // Byte keys hold three color bytes per pixel; the other layouts load as 8-bit indexes. The
        // loaders compare this depth with what the file describes.
        const uint32_t bits = image.layout == BenchLayout::kByteKey24 ? 24 : 8;
        HostBitmapInit(&bitmap, image.width, image.height, bits);
        if (!HostBitmapAllocate(&bitmap)) {
            row.ours.ok = false;
            row.ours.note = "no memory for the host bitmap";
        }
        row.rowBytes = bitmap.rowBytes;

        // One load outside the timing: its peak memory and a check of what it
        // delivered.
        if (row.ours.ok) {
            // Written out here instead of calling OurLoad, because OurLoad releases the palette
            // before it returns and the check below still needs it.
            const uint64_t heapBefore = g_runtimeHeap.liveBytes;
            StartPeak();
            FltFileHandle file = KernelFileOpen(row.path.c_str(), 0, KERNEL_MODE_READ);
            FileInfoRecord info = {};
            InfoRequest infoRequest = {};
            infoRequest.fileHandle = file;
            infoRequest.info = &info;
            int32_t infoResult = fltInfo(&infoRequest);
            KernelFileClose(file);
            LoadRequest request;
            HostPrepareLoad(&request, row.path.c_str(), &bitmap);
            row.result = fltLoad(&request);
            row.peak = EndPeak(heapBefore);
            // Read while the bitmap still owns its palette object; the release comes only after
            // CheckLoadedImage has used the copy.
            uint8_t palette[256 * 4] = {};
            uint32_t paletteCount = HostBitmapGetPalette(&bitmap, palette);
            row.verified = infoResult == FLT_SUCCESS && row.result == FLT_SUCCESS &&
                           CheckLoadedImage(image, &bitmap, palette, paletteCount);
            if (bitmap.record.palette != 0) KernelPaletteRelease(bitmap.record.palette);
            bitmap.record.palette = 0;
            // A failed load takes the module out of the rounds. A load that succeeds with wrong
            // pixels is still timed, but the table marks it "OURS WRONG".
            if (row.result != FLT_SUCCESS) {
                row.ours.ok = false;
                row.ours.note = "fltLoad returned " + std::to_string(row.result);
            }
        }

        // libXpm once outside the timing: what it holds and what it read.
        {
            XpmImage xi = {};
            // Measured right before and right after the read, with nothing else allocating in
            // between. The difference is what the finished image holds, not the peak while
            // reading.
            const uint64_t before = HeapInUse();
            int status = XpmReadFileToXpmImage(const_cast<char*>(row.path.c_str()), &xi, nullptr);
            row.libxpmHeld = HeapInUse() - before;
            if (status != XpmSuccess) {
                row.libxpm.ok = false;
                row.libxpm.note = "XpmReadFileToXpmImage returned " + std::to_string(status);
                row.libxpmHeld = 0;
            } else if (image.layout != BenchLayout::kByteKey24) {
                // Compares color indexes, which works because the generated file lists its colors
                // in index order and libXpm keeps the order of the table. Byte-key files hold no
                // such indexes and are not compared.
                std::vector<uint8_t> expect(static_cast<size_t>(image.width));
                bool same = xi.width == static_cast<unsigned>(image.width) &&
                            xi.height == static_cast<unsigned>(image.height);
                for (int32_t y = 0; same && y < image.height; ++y) {
                    BenchRow(image, y, expect.data());
                    for (int32_t x = 0; x < image.width; ++x)
                        if (xi.data[static_cast<size_t>(y) * image.width + x] != expect[x]) {
                            same = false;
                            break;
                        }
                }
                // Affects only the "+libXpm" mark in the table, not the exit status.
                row.libxpmVerified = same;
            }
            // The image exists only after a successful read, and it is freed only now because the
            // comparison above reads its data.
            if (status == XpmSuccess) XpmFreeXpmImage(&xi);
        }

        // The X11 build once outside the timing: the same rows as the
        // module's own.
        if (g_ruleModules.ok && row.ours.ok) {
            // The bitmap still holds the rows of the module's own load. They are copied first,
            // because the X11 load that follows stores into the same bitmap.
            std::vector<uint8_t> own(bitmap.rowBytes * static_cast<size_t>(image.height));
            for (int32_t y = 0; y < image.height; ++y)
                memcpy(own.data() + y * bitmap.rowBytes, HostBitmapRow(&bitmap, y),
                       bitmap.rowBytes);
            row.x11Same = ModuleLoad(g_ruleModules.x11, row.path, &bitmap);
            for (int32_t y = 0; row.x11Same && y < image.height; ++y)
                row.x11Same = memcmp(own.data() + y * bitmap.rowBytes, HostBitmapRow(&bitmap, y),
                                     bitmap.rowBytes) == 0;
        }
        if (!g_ruleModules.ok) {
            // Besides the report, this keeps RunRounds from calling ModuleLoad, whose kernel
            // pointers would be null.
            row.ownRules.ok = row.x11Rules.ok = false;
            row.ownRules.note = "the module's builds could not be opened";
        }

        // Takes the codes of the timed loads so that they do not overwrite row.result from the
        // checked load.
        int32_t result = 0;
        // The lambdas hold references to row and bitmap. Both live until the rounds are over, and
        // all loads store into the one bitmap, so no contender's time includes allocating the
        // host's storage.
        std::vector<Contender> contenders = {
            {"ours", [&](double*) { return OurLoad(row.path, &bitmap, &result, nullptr); },
             &row.ours},
            {"own rules", [&](double*) { return ModuleLoad(g_ruleModules.own, row.path, &bitmap); },
             &row.ownRules},
            {"x11 rules", [&](double*) { return ModuleLoad(g_ruleModules.x11, row.path, &bitmap); },
             &row.x11Rules},
            {"libXpm",
             [&](double* ms) {
                 // The read is timed, not the free: our bitmap is not freed either.
                 XpmImage xi = {};
                 Clock::time_point start = Clock::now();
                 int status =
                     XpmReadFileToXpmImage(const_cast<char*>(row.path.c_str()), &xi, nullptr);
                 *ms = MsSince(start);
                 if (status != XpmSuccess) return false;
                 XpmFreeXpmImage(&xi);
                 return true;
             },
             &row.libxpm},
            {"floor", [&](double*) { return FloorRead(row.path); }, &row.floor},
        };
        // The bitmap is freed after this and the row copied into the list; the other order would
        // leave the lambdas with freed storage.
        RunRounds(contenders, b.opt.rounds);
        HostBitmapFree(&bitmap);
        b.loads.push_back(row);
        // At full size this frees the disk space of the widest image early. In a quick run no
        // image is this wide, so its files stay until the folder is removed.
        if (!b.opt.keep && image.width >= 8192) {
            // The largest file is not needed again.
            fs::remove(row.path);
        }
    }
}

// For each image: fill a bitmap, save it once and load it back, then time the module, libXpm and
// the raw write. The raw write needs the size of that first file, so the untimed save has to come
// first.
void RunSaves(Bench& b, const std::vector<BenchImage>& images) {
    for (const BenchImage& image : images) {
        SaveRow row;
        row.image = image;
        fprintf(stderr, "xpmbench: save %s\n", Describe(image).c_str());
        const bool byteKey = image.layout == BenchLayout::kByteKey24;
        const std::string ourPath = PathFor(b, std::string("out-") + image.name + ".xpm");
        const std::string peerPath = PathFor(b, std::string("libxpm-") + image.name + ".xpm");
        const std::string rawPath = PathFor(b, std::string("raw-") + image.name + ".bin");

        HostBitmap bitmap;
        HostBitmapInit(&bitmap, image.width, image.height, byteKey ? 24 : 8);
        if (!HostBitmapAllocate(&bitmap)) {
            // The images are independent, so the run goes on with the next one; this row stays
            // unverified and makes the exit status 1.
            row.ours.ok = row.libxpm.ok = row.raw.ok = false;
            row.ours.note = "no memory for the host bitmap";
            b.saves.push_back(row);
            continue;
        }
        // The rows are generated straight into the bitmap, outside any timing.
        for (int32_t y = 0; y < image.height; ++y) BenchRow(image, y, HostBitmapRow(&bitmap, y));
        if (!byteKey) {
            uint8_t entries[256 * 4];
            BenchPalette(image, entries);
            // Needed for the 8-bit images only; 24-bit pixels carry their own colors.
            HostBitmapSetPalette(&bitmap, entries, image.colors);
        }

        // One save outside the timing: peak memory, size, and a load back.
        row.result = 0;
        OurSave(ourPath, &bitmap, &row.result, &row.peak);
        // Also the basis of the MB/s figures and the length of the raw write.
        row.bytes = FileSize(ourPath);
        if (row.result != FLT_SUCCESS) {
            row.ours.ok = false;
            row.ours.note = "fltSave returned " + std::to_string(row.result);
        } else {
            // A second bitmap, so that the loaded rows can be compared with the rows that were
            // saved, which are still in the first.
            HostBitmap back;
            HostBitmapInit(&back, image.width, image.height, byteKey ? 24 : 8);
            int32_t loaded = 0;
            if (HostBitmapAllocate(&back)) {
                LoadRequest request;
                HostPrepareLoad(&request, ourPath.c_str(), &back);
                loaded = fltLoad(&request);
                row.verified = loaded == FLT_SUCCESS;
                for (int32_t y = 0; row.verified && y < image.height; ++y)
                    row.verified = memcmp(HostBitmapRow(&back, y), HostBitmapRow(&bitmap, y),
                                          bitmap.rowBytes) == 0;
            }
            HostBitmapFree(&back);
        }

        // Declared outside the branch because its vectors back the pointers that the libXpm
        // contender uses in every round.
        XpmPeerImage peer;
        if (byteKey) {
            // RunRounds skips a contender whose ok is already false, so the empty peer image is
            // never written; the note gives the reason in the report.
            row.libxpm.ok = false;
            row.libxpm.note = "not compared: libXpm has no byte-key form";
        } else {
            MakeXpmPeerImage(image, &peer);
        }
        // As many bytes as the module's file has, whatever their values: the raw write measures
        // only the cost of getting that amount into a file.
        std::vector<uint8_t> raw(row.bytes, 'x');

        // Each side's file of the round before is removed outside the
        // timing: truncating it inside would wait for whatever of it the
        // system is writing back to the disk.
        int32_t result = 0;
        auto timedSave = [](const std::string& path, double* ms,
                            const std::function<bool()>& save) {
            // The error code overload lets the first round pass, when a path may not exist yet.
            std::error_code ec;
            fs::remove(path, ec);
            Clock::time_point start = Clock::now();
            const bool ok = save();
            *ms = MsSince(start);
            return ok;
        };
        std::vector<Contender> contenders = {
            {"ours",
             [&](double* ms) {
                 // The contender sets *ms through timedSave, so RunRounds uses that time and
                 // leaves the removal out.
                 return timedSave(ourPath, ms,
                                  [&] { return OurSave(ourPath, &bitmap, &result, nullptr); });
             },
             &row.ours},
            {"libXpm",
             [&](double* ms) {
                 return timedSave(peerPath, ms, [&] {
                     return XpmWriteFileFromXpmImage(const_cast<char*>(peerPath.c_str()),
                                                     &peer.image, nullptr) == XpmSuccess;
                 });
             },
             &row.libxpm},
            {"raw",
             [&](double* ms) {
                 return timedSave(rawPath, ms, [&] { return RawWrite(rawPath, raw); });
             },
             &row.raw},
        };
        // With no file from the module there is no amount to match, and an empty write would give
        // a meaningless time.
        if (row.bytes == 0) row.raw.ok = false;
        RunRounds(contenders, b.opt.rounds);
        // Read before the cleanup below; it stays 0 when libXpm wrote nothing.
        row.libxpmBytes = FileSize(peerPath);
        HostBitmapFree(&bitmap);
        if (!b.opt.keep) {
            fs::remove(ourPath);
            fs::remove(peerPath);
            fs::remove(rawPath);
        }
        b.saves.push_back(row);
    }
}

// ---------------------------------------------------------------- the rules

// The same image as a 24-bit BMP, rows bottom-up.
bool WriteManyColorsBmp(int32_t width, int32_t height, uint32_t colors, const std::string& path) {
    // BMP rows are padded to a multiple of four bytes: a width of 5 needs 15 bytes and gets (15 +
    // 3) & ~3 = 16, while 1024 needs 3072 and gets no padding.
    const uint32_t rowBytes = (static_cast<uint32_t>(width) * 3 + 3) & ~3u;
    const uint32_t pixelBytes = rowBytes * static_cast<uint32_t>(height);
    // 32-bit arithmetic is enough for the sizes used here: 1024 x 1024 gives 3,145,728 bytes.
    uint8_t header[54] = {'B', 'M'};
    auto put32 = [&](int at, uint32_t v) {
        // Little-endian, as BMP requires, and independent of the machine: 54 is stored as 36 00 00
        // 00 (hex).
        for (int k = 0; k < 4; ++k) header[at + k] = static_cast<uint8_t>(v >> (8 * k));
    };
    // 54 is the 14-byte file header and the 40-byte information header together. It is added to
    // the file size here and is the offset of the first pixel row in the next line.
    put32(2, 54 + pixelBytes);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width));
    // A positive height tells readers that the bottom row comes first, which is why the loop below
    // counts y down.
    put32(22, static_cast<uint32_t>(height));
    header[26] = 1;
    header[28] = 24;
    put32(34, pixelBytes);
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(header, 1, sizeof header, f) == sizeof header;
    // Zero-filled, so the padding after the last pixel is written as zeros.
    std::vector<uint8_t> row(rowBytes, 0);
    for (int32_t y = height - 1; ok && y >= 0; --y) {
        ManyColorsRow(width, y, colors, row.data());
        ok = fwrite(row.data(), 1, rowBytes, f) == rowBytes;
    }
    // fclose stands first so that the file is closed even when a write has failed, and its own
    // result counts because it flushes the last buffered bytes.
    return fclose(f) == 0 && ok;
}

// xpmtool convert takes IN OUT; `xpmtool convert --help` tells whether this
// xpmtool has the command.
bool HasConvert(const std::string& xpmtool) {
    // Tested first so that an empty or missing path costs no child process; the command counts as
    // present when the help call exits with 0.
    if (xpmtool.empty() || access(xpmtool.c_str(), X_OK) != 0) return false;
    return RunProcess({xpmtool, "convert", "--help"}).ok;
}

void RunProcesses(Bench& b, const std::vector<BenchImage>& images, const BenchImage& huge) {
    const bool haveTool = HasConvert(b.opt.xpmtool);
    const std::string magick = b.opt.imageMagick;
    if (!haveTool)
        b.notes.push_back("whole-process rows skipped: " +
                          (b.opt.xpmtool.empty() ? std::string("no xpmtool was built")
                                                 : b.opt.xpmtool + " has no convert command"));
    if (magick.empty()) b.notes.push_back("ImageMagick's convert was not found");
    // xpmtool is one side of every row, so without it there is nothing to compare. A missing
    // ImageMagick leaves xpmtool's own times and the memory row useful, so the run goes on.
    if (!haveTool) return;

    struct Job {
        std::string name, input, ourOut, magickOut;
        // Size of the XPM input, or 0 when the XPM is the output and its size is known only after
        // the run.
        uint64_t xpmBytes;
        bool withFloor = false;  // also time the floor process beside it
        bool x11 = false;        // xpmtool's default rules; else --rules module
    };
    std::vector<Job> jobs;
    for (const BenchImage& image : images) {
        // Only the first image in the list can become an XPM to BMP job, because jobs is empty
        // only then, and it must be a 256-color palette image with two-character keys. Putting
        // another image first in processImages would drop this job and its floor.
        const bool toBmp = image.layout != BenchLayout::kByteKey24 && image.colors == 256 &&
                           image.charsPerPixel == 2 && jobs.empty();
        const std::string stem = image.name;
        if (toBmp) {
            Job j;
            j.name = Describe(image) + " XPM to BMP";
            j.input = PathFor(b, stem + ".xpm");
            j.ourOut = PathFor(b, "tool-" + stem + ".bmp");
            j.magickOut = PathFor(b, "magick-" + stem + ".bmp");
            // RunLoads leaves this file in the folder; it is written here when the loads were not
            // run.
            if (!fs::exists(j.input)) WriteBenchXpm(image, j.input.c_str());
            j.xpmBytes = FileSize(j.input);
            j.withFloor = true;
            jobs.push_back(j);
        }
        Job j;
        j.name = Describe(image) + " BMP to XPM";
        j.input = PathFor(b, stem + ".bmp");
        j.ourOut = PathFor(b, "tool-" + stem + ".xpm");
        j.magickOut = PathFor(b, "magick-" + stem + ".xpm");
        WriteBenchBmp(image, j.input.c_str());
        j.xpmBytes = 0;
        jobs.push_back(j);
    }
    {
        // A photo of 100,000 colors, by xpmtool's default rules (X11), which
        // write it in the palette form of its colors.
        const int32_t size = Scale(b, 1024);
        Job j;
        j.name = std::to_string(size) + "x" + std::to_string(size) + " 100,000c BMP to XPM, X11";
        j.input = PathFor(b, "c1024-100000.bmp");
        j.ourOut = PathFor(b, "tool-c1024-100000.xpm");
        j.magickOut = PathFor(b, "magick-c1024-100000.xpm");
        // No more colors than pixels: a quick run uses 64 x 64 and therefore 4096 colors, though
        // the row's name still says 100,000c, which EvaluateTargets searches for.
        WriteManyColorsBmp(size, size, std::min<uint32_t>(100000, size * size), j.input);
        j.xpmBytes = 0;
        j.x11 = true;
        jobs.push_back(j);
    }

    for (Job& j : jobs) {
        fprintf(stderr, "xpmbench: process %s\n", j.name.c_str());
        ProcessRow row;
        row.name = j.name;
        row.inputBytes = FileSize(j.input);
        // The BMP or XPM may have been written long before, or pushed out of the cache by other
        // files.
        Warm(j.input);
        // The rows of the module's design keep to its rules (byte keys for
        // 24 bits); the X11 row takes xpmtool's default.
        std::vector<std::string> ourArgs = {b.opt.xpmtool, "convert", j.input, j.ourOut};
        // Inserted after the command name, giving "xpmtool convert --rules module IN OUT".
        if (!j.x11) ourArgs.insert(ourArgs.begin() + 2, {"--rules", "module"});
        std::vector<std::string> magickArgs = {magick, j.input, j.magickOut};
        std::vector<Contender> contenders = {
            {"xpmtool",
             [&](double*) {
                 ProcessRun run = RunProcess(ourArgs);
                 // Each run reports its own peak, and the row keeps the highest.
                 row.ourRssKiB = std::max(row.ourRssKiB, run.maxRssKiB);
                 // The note has to be set here, because RunRounds records only that the run failed
                 // and then drops the contender.
                 if (!run.ok) row.ours.note = "exit status " + std::to_string(run.exitStatus);
                 return run.ok;
             },
             &row.ours},
            {"convert",
             [&](double*) {
                 ProcessRun run = RunProcess(magickArgs);
                 row.magickRssKiB = std::max(row.magickRssKiB, run.maxRssKiB);
                 if (!run.ok) row.magick.note = "exit status " + std::to_string(run.exitStatus);
                 return run.ok;
             },
             &row.magick},
        };
        if (magick.empty()) {
            // Set before the rounds, so that RunRounds never tries to start a program with an
            // empty name.
            row.magick.ok = false;
            row.magick.note = "ImageMagick's convert not found";
        }
        // The floor reads the same XPM (a table look-up per byte) and writes
        // as many bytes as xpmtool does, in 64 KiB blocks; a first run of
        // xpmtool gives the size. Every timed xpmtool run then replaces its
        // output, flush to storage included.
        ProcessRow floor;
        // Named after xpmtool's output, with the file name only, since PathFor puts it in the
        // run's folder again.
        const std::string floorOut = PathFor(b, "floor-" + fs::path(j.ourOut).filename().string());
        if (j.withFloor) {
            // Its result is not used; the floor process only needs the output file's size. If no
            // file came out, the floor is asked for 0 bytes.
            RunProcess(ourArgs);
            floor.name = "  floor: read it, write as many bytes";
            floor.inputBytes = row.inputBytes;
            floor.xpmBytes = j.xpmBytes;
            floor.magick.ok = false;
            floor.magick.note = "not run: floor row";
            // /proc/self/exe names this very program on Linux, also when it was started by a
            // relative path or through PATH. main sees --floor-copy and does the copy instead of a
            // benchmark run.
            const std::vector<std::string> floorArgs = {
                "/proc/self/exe", "--floor-copy", j.input, floorOut,
                std::to_string(fs::exists(j.ourOut) ? FileSize(j.ourOut) : 0)};
            // floorArgs is captured by value because it ends with this block, while the lambda
            // runs later in RunRounds; floor is declared outside the block and may be taken by
            // reference.
            contenders.push_back({"floor",
                                  [&, floorArgs](double*) {
                                      ProcessRun run = RunProcess(floorArgs);
                                      floor.ourRssKiB = std::max(floor.ourRssKiB, run.maxRssKiB);
                                      return run.ok;
                                  },
                                  &floor.ours});
        }
        // The floor takes its turn in the same rounds as the two converters, so a slow moment of
        // the machine does not fall on one of them alone.
        RunRounds(contenders, b.opt.processRounds);
        // Must come before the files are removed, because for a BMP input the size is that of the
        // XPM xpmtool has just written.
        row.xpmBytes = j.xpmBytes != 0 ? j.xpmBytes : FileSize(j.ourOut);
        if (!b.opt.keep) {
            fs::remove(j.ourOut);
            fs::remove(j.magickOut);
            fs::remove(floorOut);
        }
        b.processes.push_back(row);
        // Placed directly after its conversion: EvaluateTargets pairs row i with row i + 1 and
        // would not find the floor elsewhere.
        if (j.withFloor) b.processes.push_back(floor);
    }

    // Resident memory of a streaming conversion of a very tall image.
    fprintf(stderr, "xpmbench: process %s XPM to BMP (memory)\n", Describe(huge).c_str());
    // The name ends in "(memory)", by which EvaluateTargets finds the row for the resident memory
    // target.
    ProcessRow row;
    row.name = Describe(huge) + " XPM to BMP (memory)";
    const std::string input = PathFor(b, std::string(huge.name) + ".xpm");
    const std::string output = PathFor(b, std::string("tool-") + huge.name + ".bmp");
    if (WriteBenchXpm(huge, input.c_str())) {
        row.inputBytes = FileSize(input);
        row.xpmBytes = row.inputBytes;
        std::vector<std::string> args = {b.opt.xpmtool, "convert", "--rules",
                                         "module",      input,     output};
        std::vector<Contender> contenders = {{"xpmtool",
                                              [&](double*) {
                                                  ProcessRun run = RunProcess(args);
                                                  // One run is enough, since the figure wanted is the
                                                  // peak memory and not the time, so there is no
                                                  // maximum to take.
                                                  row.ourRssKiB = run.maxRssKiB;
                                                  return run.ok;
                                              },
                                              &row.ours}};
        RunRounds(contenders, 1);
    } else {
        row.ours.ok = false;
        row.ours.note = "could not write the input";
    }
    row.magick.ok = false;
    // Marking the side as failed with a note makes the table print the reason under the row and
    // leaves the ratio as "n/a".
    row.magick.note = "not run: memory row";
    if (!b.opt.keep) {
        fs::remove(input);
        fs::remove(output);
    }
    b.processes.push_back(row);
}

// ---------------------------------------------------------------- report

const LoadRow* FindLoad(const Bench& b, int32_t size, uint32_t colors, int32_t cpp) {
    for (const LoadRow& r : b.loads)
        if (r.image.width == size && r.image.colors == colors && r.image.charsPerPixel == cpp &&
            r.image.layout == BenchLayout::kPalette)
            return &r;
    return nullptr;
}

// Turns the collected rows into goals met or missed. A target whose rows are missing or failed
// stays unmeasured and is not counted as a miss, so a run limited by --only or --loads still gives
// a sensible list.
void EvaluateTargets(Bench& b) {
    const int32_t mid = Scale(b, 4096);
    const LoadRow* load = FindLoad(b, mid, 256, 2);
    {
        Target t;
        t.what = "load 4096x4096 256c 2cpp: speed / libXpm";
        t.goal = ">= 6";
        // Ratio is above 0 only if both sides have valid times, so this one test covers a failed
        // contender and one left out by --ours-only.
        if (load != nullptr && Ratio(load->ours, load->libxpm) > 0) {
            t.value = Ratio(load->ours, load->libxpm);
            t.measured = true;
            t.met = t.value >= 6;
        }
        b.targets.push_back(t);
        Target f;
        f.what = "load 4096x4096 256c 2cpp: speed / floor loop";
        f.goal = ">= 0.8";
        if (load != nullptr && Ratio(load->ours, load->floor) > 0) {
            f.value = Ratio(load->ours, load->floor);
            f.measured = true;
            f.met = f.value >= 0.8;
        }
        b.targets.push_back(f);
    }
    {
        Target t;
        t.what = "save 4096x4096 8-bit 256c: speed / libXpm";
        t.goal = ">= 2";
        for (const SaveRow& s : b.saves)
            if (s.image.width == mid && s.image.colors == 256 &&
                s.image.layout == BenchLayout::kPalette && Ratio(s.ours, s.libxpm) > 0) {
                // Works on the medians: 30 ms for the module and 75 ms for libXpm give 2.5, which
                // meets the goal.
                t.value = Ratio(s.ours, s.libxpm);
                t.measured = true;
                t.met = t.value >= 2;
            }
        b.targets.push_back(t);
    }
    // xpmtool against ImageMagick on the process row whose name holds `row`.
    struct MagickGoal {
        const char* what;
        const char* row;
        const char* goal;
        double least;
    };
    // The second text of each entry must occur in the name of the row it is meant for: "24-bit"
    // comes from Describe and "100,000c" from the name RunProcesses builds for the photo. Changing
    // either side alone leaves the target unmeasured.
    const MagickGoal magickGoals[] = {
        {"xpmtool convert 1024x1024 24-bit BMP to XPM: speed / ImageMagick", "24-bit", ">= 20", 20},
        {"xpmtool convert 1024x1024 100,000c BMP to XPM (X11 rules): speed / ImageMagick",
         "100,000c", ">= 10", 10},
    };
    for (const MagickGoal& g : magickGoals) {
        Target t;
        t.what = g.what;
        t.goal = g.goal;
        for (const ProcessRow& p : b.processes)
            if (p.name.find(g.row) != std::string::npos && Ratio(p.ours, p.magick) > 0) {
                t.value = Ratio(p.ours, p.magick);
                t.measured = true;
                t.met = t.value >= g.least;
            }
        if (!t.measured) t.note = "whole-process rows not measured";
        b.targets.push_back(t);
    }
    {
        // The peak of a load less its row buffer is the same for every
        // height: read buffer, color definitions and tables only.
        Target t;
        t.what = "load peak less the row buffer, 1024/4096/8192 (256c 2cpp): max / min";
        t.goal = "== 1 (height-independent)";
        // Holds one value per image that was loaded successfully; the target needs all three
        // sizes, because two equal values would not show that the height has no influence.
        std::vector<double> rest;
        for (int32_t size : {1024, 4096, 8192})
            if (const LoadRow* r = FindLoad(b, Scale(b, size), 256, 2))
                if (r->result == FLT_SUCCESS)
                    rest.push_back(static_cast<double>(r->peak.total() - r->rowBytes));
        if (rest.size() == 3) {
            t.value = *std::max_element(rest.begin(), rest.end()) /
                      *std::min_element(rest.begin(), rest.end());
            t.measured = true;
            // An exact comparison is meant: equal byte counts divide to exactly 1, and a single
            // byte more at one size is a miss.
            t.met = t.value == 1.0;
        }
        b.targets.push_back(t);
    }
    {
        // The row after the XPM to BMP conversion is its floor process.
        Target t;
        t.what = "xpmtool convert 4096x4096 256c 2cpp XPM to BMP: time / floor process";
        t.goal = "<= 1.25";
        // Written as i + 1 < size because size() - 1 would wrap round to a huge number for an
        // empty list.
        for (size_t i = 0; i + 1 < b.processes.size(); ++i) {
            const ProcessRow& p = b.processes[i];
            const ProcessRow& floor = b.processes[i + 1];
            if (p.name.find("XPM to BMP") != std::string::npos &&
                floor.name.find("floor") != std::string::npos && p.ours.valid() &&
                floor.ours.valid() && floor.ours.median() > 0) {
                // Here the time is divided by the floor's time, so smaller is better, the other
                // way round from Ratio: 100 ms against a floor of 80 ms gives 1.25 and just meets
                // the goal.
                t.value = p.ours.median() / floor.ours.median();
                t.measured = true;
                t.met = t.value <= 1.25;
            }
        }
        if (!t.measured) t.note = "whole-process rows not measured";
        b.targets.push_back(t);
    }
    {
        Target t;
        t.what = "xpmtool convert 16384x16384 XPM to BMP: peak resident MiB";
        t.goal = "< 16";
        for (const ProcessRow& p : b.processes)
            if (p.name.find("(memory)") != std::string::npos && p.ours.valid()) {
                // KiB to MiB: 12,288 KiB are 12 and meet the goal, while 16,384 KiB are exactly 16
                // and do not.
                t.value = static_cast<double>(p.ourRssKiB) / 1024.0;
                t.measured = true;
                t.met = t.value < 16;
            }
        if (!t.measured) t.note = "whole-process rows not measured";
        b.targets.push_back(t);
    }
    {
        Target t;
        t.what = "load MB/s 1024/4096/8192 (256c 2cpp): max / min";
        t.goal = "<= 1.5";
        // Checks that speed does not depend on the size of the picture: 500, 400 and 450 MB/s give
        // 500 / 400 = 1.25. As with the memory target, all three sizes must have been timed.
        std::vector<double> speeds;
        for (int32_t size : {1024, 4096, 8192})
            if (const LoadRow* r = FindLoad(b, Scale(b, size), 256, 2))
                if (r->ours.valid()) speeds.push_back(Mbps(r->bytes, r->ours.median()));
        if (speeds.size() == 3) {
            t.value = *std::max_element(speeds.begin(), speeds.end()) /
                      *std::min_element(speeds.begin(), speeds.end());
            t.measured = true;
            t.met = t.value <= 1.5;
        }
        b.targets.push_back(t);
    }
}

// Prints to standard output, while progress and errors go to standard error, so the tables can be
// redirected without them. EvaluateTargets must have run, or the list of targets is empty.
void PrintTable(const Bench& b) {
    printf("xpmbench: %d rounds in process, %d per process row; medians in ms (min-max)\n",
           b.opt.rounds, b.opt.processRounds);
    printf("machine: %s, %ld CPUs\n\n", CpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));

    printf(
        "LOAD (fltInfo + fltLoad into a host bitmap; libXpm XpmReadFileToXpmImage; floor: 32 KiB "
        "reads + a table lookup per byte)\n");
    // The widths here repeat those of the row format below it; a column changed in one has to be
    // changed in the other.
    printf("%-30s %8s %24s %7s %24s %7s %24s %7s %8s %7s %9s %9s %s\n", "image", "MB", "ours ms",
           "MB/s", "libXpm ms", "MB/s", "floor ms", "MB/s", "xlibXpm", "xfloor", "peak KiB",
           "libXpm MB", "checked");
    // An invalid timing prints as "n/a" with speed 0, and its note follows on a line of its own.
    // The peak is shown in KiB of 1024 bytes, file sizes and what libXpm holds in decimal
    // megabytes.
    for (const LoadRow& r : b.loads) {
        printf("%-30s %8.1f %24s %7.0f %24s %7.0f %24s %7.0f %8s %7s %9.1f %9.1f %s%s\n",
               Describe(r.image).c_str(), Mb(r.bytes), TimeCell(r.ours).c_str(),
               r.ours.valid() ? Mbps(r.bytes, r.ours.median()) : 0.0, TimeCell(r.libxpm).c_str(),
               r.libxpm.valid() ? Mbps(r.bytes, r.libxpm.median()) : 0.0, TimeCell(r.floor).c_str(),
               r.floor.valid() ? Mbps(r.bytes, r.floor.median()) : 0.0,
               RatioCell(Ratio(r.ours, r.libxpm)).c_str(),
               RatioCell(Ratio(r.ours, r.floor)).c_str(),
               static_cast<double>(r.peak.total()) / 1024.0, Mb(r.libxpmHeld),
               r.verified ? "ours" : "OURS WRONG", r.libxpmVerified ? "+libXpm" : "");
        if (!r.libxpm.valid() && !r.libxpm.note.empty())
            printf("%-30s   libXpm: %s\n", "", r.libxpm.note.c_str());
        if (!r.ours.valid() && !r.ours.note.empty())
            printf("%-30s   ours: %s\n", "", r.ours.note.c_str());
    }

    printf(
        "\nRULES (fltInfo + fltLoad through each build of the module, opened as a host opens it: "
        "libxpmfilter.so.1, the module's own rules; libxpmfilter-x11.so.1, the X11 rules; x11 "
        "speed: own ms / x11 ms)\n");
    printf("%-30s %24s %24s %8s %s\n", "image", "own rules ms", "x11 rules ms", "x11 speed",
           "same rows");
    // The ratio is taken with the X11 rules as the first side, so a value above 1 means that the
    // X11 build is the faster one: own 60 ms and X11 50 ms print 1.20x.
    for (const LoadRow& r : b.loads) {
        printf("%-30s %24s %24s %8s %s\n", Describe(r.image).c_str(), TimeCell(r.ownRules).c_str(),
               TimeCell(r.x11Rules).c_str(), RatioCell(Ratio(r.x11Rules, r.ownRules)).c_str(),
               r.x11Same ? "yes" : "NO");
        if (!r.ownRules.valid() && !r.ownRules.note.empty())
            printf("%-30s   %s\n", "", r.ownRules.note.c_str());
    }

    printf(
        "\nSAVE (fltSave from a host bitmap; libXpm XpmWriteFileFromXpmImage; raw: as many bytes "
        "in 64 KiB writes)\n");
    printf("%-30s %8s %24s %7s %24s %7s %24s %7s %8s %7s %9s %s\n", "image", "MB", "ours ms",
           "MB/s", "libXpm ms", "MB/s", "raw ms", "MB/s", "xlibXpm", "xraw", "peak KiB", "checked");
    // libXpm's speed uses the size of its own file, the other two that of the module's file,
    // because each contender is rated by the bytes it wrote.
    for (const SaveRow& r : b.saves) {
        printf("%-30s %8.1f %24s %7.0f %24s %7.0f %24s %7.0f %8s %7s %9.1f %s\n",
               Describe(r.image).c_str(), Mb(r.bytes), TimeCell(r.ours).c_str(),
               r.ours.valid() ? Mbps(r.bytes, r.ours.median()) : 0.0, TimeCell(r.libxpm).c_str(),
               r.libxpm.valid() ? Mbps(r.libxpmBytes, r.libxpm.median()) : 0.0,
               TimeCell(r.raw).c_str(), r.raw.valid() ? Mbps(r.bytes, r.raw.median()) : 0.0,
               RatioCell(Ratio(r.ours, r.libxpm)).c_str(), RatioCell(Ratio(r.ours, r.raw)).c_str(),
               static_cast<double>(r.peak.total()) / 1024.0,
               r.verified ? "loads back" : "OURS WRONG");
        if (!r.ours.valid() && !r.ours.note.empty())
            printf("%-30s   ours: %s\n", "", r.ours.note.c_str());
    }

    printf(
        "\nWHOLE PROCESS (xpmtool convert IN OUT, --rules module unless the row says X11, against "
        "ImageMagick's convert IN OUT; the floor "
        "row reads the XPM with a table look-up per byte and writes as many bytes in 64 KiB "
        "blocks)\n");
    if (b.processes.empty())
        printf("(not measured)\n");
    else
        printf("%-44s %8s %24s %24s %8s %10s %10s\n", "conversion", "XPM MB", "xpmtool ms",
               "convert ms", "xconvert", "tool MiB", "convert MiB");
    for (const ProcessRow& r : b.processes) {
        printf("%-44s %8.1f %24s %24s %8s %10.1f %10.1f\n", r.name.c_str(), Mb(r.xpmBytes),
               TimeCell(r.ours).c_str(), TimeCell(r.magick).c_str(),
               RatioCell(Ratio(r.ours, r.magick)).c_str(), r.ourRssKiB / 1024.0,
               r.magickRssKiB / 1024.0);
        if (!r.ours.valid() && !r.ours.note.empty())
            printf("%-44s   xpmtool: %s\n", "", r.ours.note.c_str());
        if (!r.magick.valid() && !r.magick.note.empty())
            printf("%-44s   convert: %s\n", "", r.magick.note.c_str());
    }

    printf("\nTARGETS\n");
    // Nothing printed here changes the exit status; a missed goal is for the reader to judge.
    for (const Target& t : b.targets) {
        if (t.measured)
            printf("  %-72s %10.2f  goal %-26s %s\n", t.what.c_str(), t.value, t.goal.c_str(),
                   t.met ? "met" : "NOT MET");
        else
            printf("  %-72s %10s  goal %-26s %s\n", t.what.c_str(), "-", t.goal.c_str(),
                   t.note.empty() ? "not measured" : t.note.c_str());
    }
    for (const std::string& note : b.notes) printf("note: %s\n", note.c_str());
}

// Builds the whole text in memory and writes it in one call, so a failure while building leaves no
// half-written file. False means that the file could not be opened, written or closed.
bool WriteJson(const Bench& b, const std::string& path) {
    std::string s = "{\n  \"machine\": {\"cpu\": " + JsonString(CpuModel()) +
                    ", \"cpus\": " + std::to_string(sysconf(_SC_NPROCESSORS_ONLN)) + "},\n";
    s += "  \"rounds\": " + std::to_string(b.opt.rounds) +
         ",\n  \"process_rounds\": " + std::to_string(b.opt.processRounds) +
         ",\n  \"quick\": " + (b.opt.quick ? "true" : "false") + ",\n  \"loads\": [";
    for (size_t i = 0; i < b.loads.size(); ++i) {
        const LoadRow& r = b.loads[i];
        // The comma goes before each element except the first, since JSON allows none after the
        // last; an empty list comes out as a valid empty array.
        s += std::string(i ? "," : "") + "\n    {\"image\": " + JsonImage(r.image) +
             ", \"bytes\": " + std::to_string(r.bytes) +
             ",\n     \"ours\": " + JsonTiming(r.ours, r.bytes) +
             ",\n     \"libxpm\": " + JsonTiming(r.libxpm, r.bytes) +
             ",\n     \"own_rules\": " + JsonTiming(r.ownRules, r.bytes) +
             ",\n     \"x11_rules\": " + JsonTiming(r.x11Rules, r.bytes) +
             ",\n     \"floor\": " + JsonTiming(r.floor, r.bytes) +
             ",\n     \"ratio_libxpm\": " + JsonNumber(Ratio(r.ours, r.libxpm)) +
             ", \"ratio_floor\": " + JsonNumber(Ratio(r.ours, r.floor)) +
             ",\n     \"peak_bytes\": " + std::to_string(r.peak.total()) +
             ", \"peak_kernel_bytes\": " + std::to_string(r.peak.kernelBytes) +
             ", \"peak_heap_bytes\": " + std::to_string(r.peak.heapBytes) +
             ", \"row_buffer_bytes\": " + std::to_string(r.rowBytes) +
             ", \"libxpm_held_bytes\": " + std::to_string(r.libxpmHeld) +
             ", \"verified\": " + (r.verified ? "true" : "false") + "}";
    }
    s += "\n  ],\n  \"saves\": [";
    for (size_t i = 0; i < b.saves.size(); ++i) {
        const SaveRow& r = b.saves[i];
        s += std::string(i ? "," : "") + "\n    {\"image\": " + JsonImage(r.image) +
             ", \"bytes\": " + std::to_string(r.bytes) +
             ", \"libxpm_bytes\": " + std::to_string(r.libxpmBytes) +
             ",\n     \"ours\": " + JsonTiming(r.ours, r.bytes) +
             ",\n     \"libxpm\": " + JsonTiming(r.libxpm, r.libxpmBytes) +
             ",\n     \"raw\": " + JsonTiming(r.raw, r.bytes) +
             ",\n     \"ratio_libxpm\": " + JsonNumber(Ratio(r.ours, r.libxpm)) +
             ", \"ratio_raw\": " + JsonNumber(Ratio(r.ours, r.raw)) +
             ",\n     \"peak_bytes\": " + std::to_string(r.peak.total()) +
             ", \"peak_kernel_bytes\": " + std::to_string(r.peak.kernelBytes) +
             ", \"peak_heap_bytes\": " + std::to_string(r.peak.heapBytes) +
             ", \"verified\": " + (r.verified ? "true" : "false") + "}";
    }
    s += "\n  ],\n  \"processes\": [";
    for (size_t i = 0; i < b.processes.size(); ++i) {
        const ProcessRow& r = b.processes[i];
        s += std::string(i ? "," : "") + "\n    {\"conversion\": " + JsonString(r.name) +
             ", \"input_bytes\": " + std::to_string(r.inputBytes) +
             ", \"xpm_bytes\": " + std::to_string(r.xpmBytes) +
             ",\n     \"xpmtool\": " + JsonTiming(r.ours, r.xpmBytes) +
             ",\n     \"convert\": " + JsonTiming(r.magick, r.xpmBytes) +
             ",\n     \"ratio_convert\": " + JsonNumber(Ratio(r.ours, r.magick)) +
             ", \"xpmtool_max_rss_kib\": " + std::to_string(r.ourRssKiB) +
             ", \"convert_max_rss_kib\": " + std::to_string(r.magickRssKiB) + "}";
    }
    s += "\n  ],\n  \"targets\": [";
    for (size_t i = 0; i < b.targets.size(); ++i) {
        const Target& t = b.targets[i];
        // The value is written even if the target was not measured, and is then 0.0000; a reader
        // has to look at "measured" first.
        s += std::string(i ? "," : "") + "\n    {\"target\": " + JsonString(t.what) +
             ", \"goal\": " + JsonString(t.goal) +
             ", \"measured\": " + (t.measured ? "true" : "false") +
             ", \"value\": " + JsonNumber(t.value) + ", \"met\": " + (t.met ? "true" : "false");
        if (!t.note.empty()) s += ", \"note\": " + JsonString(t.note);
        s += "}";
    }
    s += "\n  ],\n  \"notes\": [";
    for (size_t i = 0; i < b.notes.size(); ++i)
        s += std::string(i ? ", " : "") + JsonString(b.notes[i]);
    s += "]\n}\n";
    FILE* f = fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    bool ok = fwrite(s.data(), 1, s.size(), f) == s.size();
    // Closes the file in either case, and counts a failed flush at close as a failed write.
    return fclose(f) == 0 && ok;
}

bool ParseCount(const char* text, int* out) {
    char* end = nullptr;
    long v = strtol(text, &end, 10);
    // end == text means that no digit was found, and a character left over means text such as
    // "5x". Both are refused, as is anything outside 1 to 1000, and *out then keeps its value.
    if (end == text || *end != '\0' || v < 1 || v > 1000) return false;
    *out = static_cast<int>(v);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // Checked before anything else, because the floor process must not read options, make a folder
    // or open modules: all of that would be added to its time.
    if (argc == 5 && strcmp(argv[1], "--floor-copy") == 0)
        return FloorCopy(argv[2], argv[3], argv[4]);
    Bench b;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Takes the next argument as the option's value and moves i past it, so that the loop does
        // not read it as an option. With none left it ends the program with status 2, so callers
        // never get a null pointer.
        auto value = [&](const char* what) -> const char* {
            if (i + 1 >= argc) {
                fprintf(stderr, "xpmbench: %s needs %s\n", a.c_str(), what);
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--help" || a == "-h") {
            fputs(kUsage, stdout);
            return 0;
        } else if (a == "--json") {
            b.opt.jsonPath = value("a file name");
        } else if (a == "--rounds") {
            if (!ParseCount(value("a number"), &b.opt.rounds)) {
                fprintf(stderr, "xpmbench: --rounds takes a number from 1 to 1000\n");
                return 2;
            }
        } else if (a == "--process-rounds") {
            if (!ParseCount(value("a number"), &b.opt.processRounds)) {
                fprintf(stderr, "xpmbench: --process-rounds takes a number from 1 to 1000\n");
                return 2;
            }
        } else if (a == "--quick") {
            b.opt.quick = true;
        } else if (a == "--no-processes") {
            b.opt.processes = false;
        } else if (a == "--only") {
            b.opt.only = value("a name");
            // The process rows use images of their own and would not follow the selection, so they
            // are turned off.
            b.opt.processes = false;
        } else if (a == "--loads") {
            // Giving both --loads and --saves switches off both, since each clears the other's
            // flag.
            b.opt.saves = b.opt.processes = false;
        } else if (a == "--saves") {
            b.opt.loads = b.opt.processes = false;
        } else if (a == "--plain-path") {
            // A global of the reader linked into this program, so it changes the "ours" loads. A
            // note records it, because the figures would otherwise look like a slow normal run.
            g_loadFastPath = 0;
            b.notes.push_back("loads took the per-character path (--plain-path)");
        } else if (a == "--ours-only") {
            g_oursOnly = true;
        } else if (a == "--keep") {
            b.opt.keep = true;
        } else if (a == "--dir") {
            b.opt.dir = value("a folder");
        } else if (a == "--xpmtool") {
            b.opt.xpmtool = value("a path");
        } else if (a == "--convert") {
            b.opt.imageMagick = value("a path");
        } else {
            fprintf(stderr, "xpmbench: unknown argument '%s' (see --help)\n", a.c_str());
            return 2;
        }
    }
    // Done after the loop, so --quick wins over --rounds and --process-rounds wherever it stands
    // among the arguments.
    if (b.opt.quick) b.opt.rounds = b.opt.processRounds = 1;
    // The versioned ImageMagick 6 names come first, since the plain name "convert" may belong to
    // something else.
    if (b.opt.imageMagick.empty())
        b.opt.imageMagick = FindOnPath({"convert-im6.q16", "convert-im6", "convert"});

    std::error_code ec;
    if (b.opt.dir.empty()) {
        std::string pattern = (fs::temp_directory_path(ec) / "xpmbench-XXXXXX").string();
        std::vector<char> buffer(pattern.begin(), pattern.end());
        // mkdtemp needs a NUL-terminated buffer that it can write the chosen name into.
        buffer.push_back('\0');
        if (mkdtemp(buffer.data()) == nullptr) {
            fprintf(stderr, "xpmbench: cannot make a temporary folder\n");
            return 1;
        }
        b.dir = buffer.data();
        b.ownDir = true;
    } else {
        b.dir = b.opt.dir;
        // A folder that exists already is no error here. If it cannot be made, the writes of the
        // inputs fail later and are reported per image.
        fs::create_directories(b.dir, ec);
    }

    // Shortens the tables below; it reads the options, so it may be used only after all arguments
    // have been read.
    auto S = [&](int32_t size) { return Scale(b, size); };
    // The names become file names and are what --only searches. They keep the full sizes in a
    // quick run, so p4096-256c is then a 256 x 256 image. The memory and speed targets need the
    // 256-color images of 1024, 4096 and 8192.
    const std::vector<BenchImage> loadImages = {
        {"p256-16c", S(256), S(256), 16, 1, BenchLayout::kPalette},
        {"p1024-256c", S(1024), S(1024), 256, 2, BenchLayout::kPalette},
        {"p4096-256c", S(4096), S(4096), 256, 2, BenchLayout::kPalette},
        {"p4096-64c", S(4096), S(4096), 64, 1, BenchLayout::kPalette},
        {"n1024-200c", S(1024), S(1024), 200, 2, BenchLayout::kNamedColors},
        {"b1024-24bit", S(1024), S(1024), 0, 2, BenchLayout::kByteKey24},
        {"p8192-256c", S(8192), S(8192), 256, 2, BenchLayout::kPalette},
    };
    const std::vector<BenchImage> saveImages = {
        {"p256-16c", S(256), S(256), 16, 1, BenchLayout::kPalette},
        {"p1024-256c", S(1024), S(1024), 256, 2, BenchLayout::kPalette},
        {"p4096-256c", S(4096), S(4096), 256, 2, BenchLayout::kPalette},
        {"p4096-64c", S(4096), S(4096), 64, 1, BenchLayout::kPalette},
        {"b1024-24bit", S(1024), S(1024), 0, 2, BenchLayout::kByteKey24},
        {"p8192-256c", S(8192), S(8192), 256, 2, BenchLayout::kPalette},
    };
    // The 256-color image has to stay first for RunProcesses to make the XPM to BMP job from it.
    // It shares its name with a load image, so the file written there can be used again.
    const std::vector<BenchImage> processImages = {
        {"p4096-256c", S(4096), S(4096), 256, 2, BenchLayout::kPalette},
        {"b1024-24bit", S(1024), S(1024), 0, 2, BenchLayout::kByteKey24},
    };
    const BenchImage huge = {"p16384-64c", S(16384), S(16384), 64, 1, BenchLayout::kPalette};

    auto chosen = [&](const std::vector<BenchImage>& all) {
        std::vector<BenchImage> picked;
        for (const BenchImage& image : all)
            if (strstr(image.name, b.opt.only.c_str()) != nullptr) picked.push_back(image);
        return picked;
    };
    {
        std::string why;
        // The kernel comes first and the chain stops at the first failure. A failure is printed
        // and the run goes on: only the rule columns need these builds.
        g_ruleModules.ok =
            OpenSharedKernel() &&
            XpmModuleOpen(XPMBENCH_MODULE, &g_ruleModules.own, &why, XpmRules::kModule) &&
            XpmModuleOpen(XPMBENCH_X11_MODULE, &g_ruleModules.x11, &why, XpmRules::kX11);
        if (!g_ruleModules.ok) fprintf(stderr, "xpmbench: %s\n", why.c_str());
    }
    // Loads run before the process rows so that the XPM files they leave can serve as inputs
    // there.
    if (b.opt.loads) RunLoads(b, chosen(loadImages));
    if (b.opt.saves) RunSaves(b, chosen(saveImages));
    if (b.opt.processes)
        RunProcesses(b, processImages, huge);
    else
        b.notes.push_back("whole-process rows left out (--no-processes)");
    // Must follow all runs and come before both reports, which print the targets it adds.
    EvaluateTargets(b);
    PrintTable(b);
    int status = 0;
    // A JSON file that cannot be written changes the status but does not stop the cleanup below.
    if (!b.opt.jsonPath.empty() && !WriteJson(b, b.opt.jsonPath)) {
        fprintf(stderr, "xpmbench: cannot write %s\n", b.opt.jsonPath.c_str());
        status = 1;
    }
    // Only a folder made by this run is removed as a whole. In a folder given by --dir the
    // generated inputs stay, as do all files with --keep.
    if (b.ownDir && !b.opt.keep) fs::remove_all(b.dir, ec);
    // The exit status tells whether the module's loads and saves were right, not whether they were
    // fast: missed targets, a failed peer or differing X11 rows leave it at 0.
    for (const LoadRow& r : b.loads)
        if (!r.verified) status = 1;
    for (const SaveRow& r : b.saves)
        if (!r.verified) status = 1;
    return status;
}
