// A test fixture that checks every test leaves the kernel and the runtime
// heap as it found them: no file left open, no kernel or runtime-heap block
// left allocated, and no fault left armed for the next test.
#ifndef XPMFILTER_TESTS_KERNEL_STATE_TEST_H
#define XPMFILTER_TESTS_KERNEL_STATE_TEST_H

#include <gtest/gtest.h>
#include <stdint.h>

#include "filter/runtime_heap.h"
#include "kernel/imgkernel_test.h"

class KernelStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KernelSetFaults(nullptr);
        g_runtimeHeap.failCountdown = 0;
        KernelGetStats(&before_);
        heapBlocksBefore_ = g_runtimeHeap.liveBlocks;
    }
    void TearDown() override {
        KernelSetFaults(nullptr);
        g_runtimeHeap.failCountdown = 0;
        KernelStats after;
        KernelGetStats(&after);
        EXPECT_EQ(after.openFiles, before_.openFiles) << "a file was left open";
        EXPECT_EQ(after.liveBlocks, before_.liveBlocks) << "kernel memory was left allocated";
        EXPECT_EQ(g_runtimeHeap.liveBlocks, heapBlocksBefore_)
            << "runtime heap memory (the key table) was left allocated";
    }

    KernelStats before_ = {};
    uint32_t heapBlocksBefore_ = 0;
};

#endif
