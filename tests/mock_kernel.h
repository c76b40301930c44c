// A kernel for white-box tests: in-memory files and a log of every call, so
// that tests can see exactly which reads, seeks and allocations the module
// makes.
#ifndef XPMFILTER_TESTS_MOCK_KERNEL_H
#define XPMFILTER_TESTS_MOCK_KERNEL_H

#include <stdint.h>

#include <set>
#include <string>
#include <vector>

struct MockKernel {
    struct Call {
        std::string op;  // "open", "read", "seek", "close", "alloc", "free"
        int64_t
            a = 0,
            b = 0;  // read: requested, returned; alloc: size, granted (0/1); seek: offset, origin
    };
    std::string content;  // the one file's bytes
    size_t position = 0;
    bool openFails = false;
    std::set<uint32_t> refusedSizes;  // KernelMemAlloc of these sizes fails
    std::vector<Call> calls;
    int liveBlocks = 0;
    int openFiles = 0;

    void Reset(const std::string& fileContent);
    std::vector<int64_t> ReadResults() const;  // the results of every read, in order
    int Count(const std::string& op) const;
};

extern MockKernel g_mock;

#endif
