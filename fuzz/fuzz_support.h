// Support for the fuzz targets: checks that end the run when an invariant is
// broken, one scratch file per process and tag, and the accounting of what a
// call holds (through the kernel's counters and the runtime heap's).
#ifndef XPMFILTER_FUZZ_FUZZ_SUPPORT_H
#define XPMFILTER_FUZZ_FUZZ_SUPPORT_H

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "kernel/imgkernel_test.h"

// The entry point every target defines; libFuzzer or the replay program calls it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

// Name of the input being replayed, for messages; null under libFuzzer.
extern const char* g_fuzzInputName;

// Prints what broke (and the replayed input's name) and aborts, so that
// libFuzzer saves the input and a replay fails.
[[noreturn]] void FuzzFail(const char* file, int line, const char* what, const std::string& detail);

#define FUZZ_CHECK(condition, detail)                                         \
    do {                                                                      \
        if (!(condition)) FuzzFail(__FILE__, __LINE__, #condition, (detail)); \
    } while (0)

// Fails with the first problem when there is one.
void FuzzCheckProblems(const std::vector<std::string>& problems, const char* where);

// A path in the temporary folder, the same for every call with the same tag
// in this process; the file is removed when the process ends.
std::string FuzzScratchPath(const char* tag);
// A folder of its own for this process, removed with all it holds when the
// process ends.
std::string FuzzScratchFolder();
// Writes `prefix` then `size` bytes of `data` to `path`, replacing the file.
void FuzzWriteFile(const std::string& path, const char* prefix, const uint8_t* data, size_t size);
// Removes the file when it exists.
void FuzzRemoveFile(const std::string& path);
// The file's bytes, or false when it cannot be read.
bool FuzzReadFile(const std::string& path, std::vector<uint8_t>* bytes);

// Kernel blocks of this size or more are refused in every fuzz run, as a
// host with little memory would: a values line can ask for a row buffer of up
// to 4 GiB, and the outcome must not depend on the machine's memory.
constexpr uint32_t kFuzzKernelMemoryCap = 16u * 1024u * 1024u;

// The fault plan of every run (the memory cap), with the given write and
// read failures added.
void FuzzSetFaults(int32_t writeFailAt, int32_t readFailAt);

// What the process holds through the module's two allocators and the kernel.
struct Holdings {
    uint32_t openFiles;
    uint32_t kernelBlocks;
    uint64_t kernelBytes;
    uint32_t livePalettes;
    uint32_t heapBlocks;
    uint64_t heapBytes;
};
Holdings CurrentHoldings();
// Fails unless everything held before the call has come back, and the
// module-wide state (read buffer, key table) is empty again.
void CheckNothingHeld(const Holdings& before, const char* where);

// True for a code of the public result list.
bool IsDefinedResult(int32_t code);

#endif
