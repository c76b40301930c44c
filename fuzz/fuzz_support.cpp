/*
 * Gives the fuzz targets scratch files, a fault plan for the kernel, and checks that abort at the
 * first broken invariant. A target takes CurrentHoldings before a call and passes it to
 * CheckNothingHeld afterwards, so counters are compared with their earlier values and need not be
 * zero. Scratch names sit in one process-wide record whose destructor deletes them at normal exit;
 * abort skips that destructor, so a failed run leaves its files behind.
 */
#include "fuzz_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <system_error>

#if defined(_WIN32)
#include <process.h>
#define FUZZ_GETPID _getpid
#else
#include <unistd.h>
#define FUZZ_GETPID getpid
#endif

#include "filter/buffered_file.h"
#include "filter/runtime_heap.h"
#include "reader/color_key_table.h"
#include "xpmfilter.h"

const char* g_fuzzInputName = nullptr;

void FuzzFail(const char* file, int line, const char* what, const std::string& detail) {
    fprintf(stderr, "\n*** invariant broken at %s:%d: %s\n", file, line, what);
    if (!detail.empty()) fprintf(stderr, "*** %s\n", detail.c_str());
    if (g_fuzzInputName != nullptr) fprintf(stderr, "*** input: %s\n", g_fuzzInputName);
    fflush(stderr);
    abort();
}

// The location printed is this function's own, so `where` has to tell the caller's check apart.
void FuzzCheckProblems(const std::vector<std::string>& problems, const char* where) {
    if (!problems.empty()) FuzzFail(__FILE__, __LINE__, where, problems.front());
}

namespace {

struct ScratchFiles {
    std::map<std::string, std::string> paths;  // tag -> path
    std::string folder;                        // empty until asked for
    ~ScratchFiles() {
        // The error_code overloads keep a failed removal from throwing out of the destructor.
        std::error_code ec;
        for (const auto& entry : paths) std::filesystem::remove(entry.second, ec);
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

std::filesystem::path TempFolder() {
    std::error_code ec;
    std::filesystem::path folder = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path(".") : folder;
}

ScratchFiles& Scratch() {
    static ScratchFiles files;
    return files;
}

}  // namespace

std::string FuzzScratchPath(const char* tag) {
    auto& paths = Scratch().paths;
    auto found = paths.find(tag);
    if (found != paths.end()) return found->second;
    // The process id keeps parallel runs apart: tag "bmp" in process 1234 gives xpmfuzz-1234-bmp.
    // The tag "files" would collide with the name FuzzScratchFolder uses.
    std::string path =
        (TempFolder() / ("xpmfuzz-" + std::to_string(FUZZ_GETPID()) + "-" + tag)).string();
    paths.emplace(tag, path);
    return path;
}

std::string FuzzScratchFolder() {
    std::string& folder = Scratch().folder;
    if (folder.empty()) {
        folder = (TempFolder() / ("xpmfuzz-" + std::to_string(FUZZ_GETPID()) + "-files")).string();
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
        // Tests ec because create_directories also returns false when the folder already exists.
        FUZZ_CHECK(!ec, "cannot create " + folder);
    }
    return folder;
}

void FuzzWriteFile(const std::string& path, const char* prefix, const uint8_t* data, size_t size) {
    FILE* f = fopen(path.c_str(), "wb");
    FUZZ_CHECK(f != nullptr, "cannot create " + path);
    bool ok = true;
    if (prefix != nullptr) ok = fputs(prefix, f) >= 0;
    // Empty input skips fwrite, so `data` may be null when `size` is 0.
    if (ok && size != 0) ok = fwrite(data, 1, size, f) == size;
    // fclose stands first so that it runs even after a failed write; its own failure counts too,
    // since buffered bytes may only reach the disk here.
    ok = fclose(f) == 0 && ok;
    FUZZ_CHECK(ok, "cannot write " + path);
}

void FuzzRemoveFile(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
}

bool FuzzReadFile(const std::string& path, std::vector<uint8_t>* bytes) {
    bytes->clear();
    FILE* f = fopen(path.c_str(), "rb");
    if (f == nullptr) return false;
    uint8_t chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) != 0)
        bytes->insert(bytes->end(), chunk, chunk + n);
    fclose(f);
    return true;
}

void FuzzSetFaults(int32_t writeFailAt, int32_t readFailAt) {
    // Value-initialized, so fault fields not set below are zero instead of indeterminate.
    KernelFaults faults{};
    faults.allocFailMin = kFuzzKernelMemoryCap;
    faults.writeFailAt = writeFailAt;
    faults.readFailAt = readFailAt;
    KernelSetFaults(&faults);
}

Holdings CurrentHoldings() {
    KernelStats stats;
    KernelGetStats(&stats);
    // Filled by position: the order must match the fields of Holdings, and swapping two of the
    // same type would still compile.
    return Holdings{stats.openFiles,    stats.liveBlocks,         stats.liveBytes,
                    stats.livePalettes, g_runtimeHeap.liveBlocks, g_runtimeHeap.liveBytes};
}

// Equality also catches a call that gives back more than it took. The read buffer and key table
// are tested against empty, whatever `before` holds.
void CheckNothingHeld(const Holdings& before, const char* where) {
    const Holdings now = CurrentHoldings();
    const std::string at = std::string(" after ") + where;
    FUZZ_CHECK(now.openFiles == before.openFiles, "a file left open" + at);
    FUZZ_CHECK(now.kernelBlocks == before.kernelBlocks && now.kernelBytes == before.kernelBytes,
               "kernel memory not given back" + at);
    FUZZ_CHECK(now.livePalettes == before.livePalettes, "a palette object left over" + at);
    FUZZ_CHECK(now.heapBlocks == before.heapBlocks && now.heapBytes == before.heapBytes,
               "runtime heap not given back" + at);
    FUZZ_CHECK(g_readBuffer.buffer == nullptr && g_readBuffer.count == 0,
               "read buffer still held" + at);
    FUZZ_CHECK(g_colorKeyTable.buckets == nullptr, "color key table still held" + at);
}

bool IsDefinedResult(int32_t code) {
    switch (code) {
// The public list expands into one case label per code, so a code added there is accepted here
// without an edit.
#define FUZZ_RESULT_CASE_(name, value, meaning) case value:
        FLT_RESULT_LIST(FUZZ_RESULT_CASE_)
#undef FUZZ_RESULT_CASE_
        return true;
        default:
            return false;
    }
}
