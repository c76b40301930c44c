// The load guard on its own: every kind of fault a guarded call can raise
// comes back as a flag, again and again in one process, and leaves the
// process as it found it (signal handlers and mask natively, the thread's
// exception chain on Windows), so that a normal call afterwards works.
#include "filter/load_guard.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#if defined(_WIN32)
#include <float.h>
#include <windows.h>
#else
#include <signal.h>
#include <string.h>
#endif

namespace {

// The faults are meant to reach the processor: the undefined-behaviour
// sanitizer must not stop them first.
__attribute__((no_sanitize("undefined"), noinline)) int32_t NullDereference(void* argument) {
    volatile int32_t* volatile target = nullptr;
    *target = 1;
    return argument != nullptr ? 7 : 8;
}

__attribute__((no_sanitize("undefined"), noinline)) int32_t DivideByZero(void*) {
    volatile int32_t dividend = 1;
    volatile int32_t divisor = 0;
    return dividend / divisor;
}

int32_t IllegalInstruction(void*) {
    __builtin_trap();
}

int32_t ThrowsRuntimeError(void*) {
    throw std::runtime_error("row store failed");
}

int32_t ThrowsInt(void*) {
    throw 42;
}

// Recursion that only a stack overflow ends (the flag is never cleared).
volatile bool g_keepRecursing = true;

int32_t Recurse(volatile uint8_t* previous) {
    volatile uint8_t frame[512];
    frame[0] = static_cast<uint8_t>(previous != nullptr ? previous[0] + 1 : 0);
    if (!g_keepRecursing) return frame[0];
    return Recurse(frame) + frame[0];
}

int32_t RunawayRecursion(void*) {
    return Recurse(nullptr);
}

// A normal call: returns its argument's value plus one.
int32_t AddOne(void* argument) {
    return *static_cast<int32_t*>(argument) + 1;
}

int32_t ReturnsZero(void*) {
    return 0;
}

struct FaultCase {
    const char* name;
    GuardedCall call;
};

const FaultCase kFaults[] = {
    {"null_dereference", NullDereference},
    {"divide_by_zero", DivideByZero},
    {"illegal_instruction", IllegalInstruction},
    {"runtime_error", ThrowsRuntimeError},
    {"thrown_int", ThrowsInt},
};

// A normal call through the guard; fails the test unless it came back whole.
void ExpectNormalCall(int32_t value) {
    int32_t faulted = -1;
    EXPECT_EQ(RunGuarded(AddOne, &value, &faulted), value + 1);
    EXPECT_EQ(faulted, 0);
}

class LoadGuardFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(LoadGuardFault, ComesBackAsFlagAndLeavesGuardUsable) {
    int32_t faulted = -1;
    int32_t argument = 5;
    EXPECT_EQ(RunGuarded(GetParam().call, &argument, &faulted), 0);
    EXPECT_EQ(faulted, 1);
    ExpectNormalCall(41);
}

INSTANTIATE_TEST_SUITE_P(Kinds, LoadGuardFault, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(LoadGuard, NormalCallsPassTheirResultThrough) {
    ExpectNormalCall(0);
    ExpectNormalCall(-2);
    int32_t faulted = -1;
    EXPECT_EQ(RunGuarded(ReturnsZero, nullptr, &faulted), 0);
    EXPECT_EQ(faulted, 0) << "a result of 0 is not a fault";
}

TEST(LoadGuard, RepeatedFaultsInOneProcess) {
    for (int round = 0; round < 3; ++round) {
        for (const FaultCase& fault : kFaults) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << fault.name);
            int32_t faulted = -1;
            EXPECT_EQ(RunGuarded(fault.call, nullptr, &faulted), 0);
            EXPECT_EQ(faulted, 1);
            // Two faults in a row, with no normal call between them.
            faulted = -1;
            EXPECT_EQ(RunGuarded(NullDereference, nullptr, &faulted), 0);
            EXPECT_EQ(faulted, 1);
            ExpectNormalCall(round * 10);
        }
    }
}

TEST(LoadGuard, StackOverflowIsCaughtTwice) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        int32_t faulted = -1;
        EXPECT_EQ(RunGuarded(RunawayRecursion, nullptr, &faulted), 0);
        EXPECT_EQ(faulted, 1);
        ExpectNormalCall(3);
    }
}

#if defined(_WIN32)

// The head of the thread's structured-exception chain (fs:[0]).
EXCEPTION_REGISTRATION_RECORD* ChainHead() {
    return reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
}

// The memory clobber makes the compiler store the record before it is
// linked in.
void SetChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

int g_unwindCalls = 0;

EXCEPTION_DISPOSITION NTAPI CountingFrameHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    if (record->ExceptionFlags & EXCEPTION_UNWINDING) ++g_unwindCalls;
    return ExceptionContinueSearch;
}

// Registers a frame handler of its own, as code built with __try does, and
// faults inside it.
int32_t FaultInsideRegisteredFrame(void*) {
    EXCEPTION_REGISTRATION_RECORD frame;
    frame.Next = ChainHead();
    frame.Handler = CountingFrameHandler;
    SetChainHead(&frame);
    NullDereference(nullptr);
    SetChainHead(frame.Next);
    return 1;
}

__attribute__((noinline)) int32_t FloatDivideByZero(void*) {
    volatile double zero = 0.0;
    volatile double one = 1.0;
    volatile double quotient = one / zero;
    return static_cast<int32_t>(quotient);
}

// A host may unmask floating-point exceptions. The one a guarded call raises
// is caught, and floating-point code after the call does not raise it again.
TEST(LoadGuardWin32, UnmaskedFloatingFaultIsCaughtAndCleared) {
    unsigned int previous = _controlfp(0, 0);
    _controlfp(previous & ~static_cast<unsigned int>(_EM_ZERODIVIDE), _MCW_EM);
    for (int round = 0; round < 2; ++round) {
        int32_t faulted = -1;
        EXPECT_EQ(RunGuarded(FloatDivideByZero, nullptr, &faulted), 0);
        EXPECT_EQ(faulted, 1);
        volatile double x = 1.5;
        volatile double y = x * 2.0;
        EXPECT_EQ(y, 3.0);
    }
    _clearfp();
    _controlfp(previous, _MCW_EM);
}

TEST(LoadGuardWin32, ExceptionChainIsRestoredAfterEachFault) {
    EXCEPTION_REGISTRATION_RECORD* before = ChainHead();
    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        int32_t faulted = -1;
        RunGuarded(fault.call, nullptr, &faulted);
        EXPECT_EQ(faulted, 1);
        EXPECT_EQ(ChainHead(), before);
    }
}

TEST(LoadGuardWin32, FramesOfTheAbandonedCallAreUnwound) {
    EXCEPTION_REGISTRATION_RECORD* before = ChainHead();
    for (int round = 1; round <= 3; ++round) {
        g_unwindCalls = 0;
        int32_t faulted = -1;
        EXPECT_EQ(RunGuarded(FaultInsideRegisteredFrame, nullptr, &faulted), 0);
        EXPECT_EQ(faulted, 1);
        EXPECT_EQ(g_unwindCalls, 1) << "the call's own frame handler was not given its unwind";
        ASSERT_EQ(ChainHead(), before) << "round " << round;
    }
    ExpectNormalCall(9);
}

// Frame handlers of the host that come after the guard still see the
// exceptions the guard does not take.
TEST(LoadGuardWin32, SoftwareExceptionsPassThroughTheGuard) {
    struct Raiser {
        static int32_t Call(void*) {
            RaiseException(0xE0584D50u, 0, 0, nullptr);
            return 77;
        }
    };
    struct Continuer {
        static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
            return info->ExceptionRecord->ExceptionCode == 0xE0584D50u
                       ? EXCEPTION_CONTINUE_EXECUTION
                       : EXCEPTION_CONTINUE_SEARCH;
        }
    };
    PVOID handler = AddVectoredExceptionHandler(0, Continuer::Handler);
    ASSERT_NE(handler, nullptr);
    int32_t faulted = -1;
    EXPECT_EQ(RunGuarded(Raiser::Call, nullptr, &faulted), 77);
    EXPECT_EQ(faulted, 0);
    RemoveVectoredExceptionHandler(handler);
}

// A fault on another thread while a guarded call runs belongs to that
// thread's own handling, never to the guard.
std::atomic<int> g_otherThreadContinued{0};

LONG CALLBACK ContinueOtherThreadFault(EXCEPTION_POINTERS* info) {
    if (info->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    ++g_otherThreadContinued;
    return EXCEPTION_CONTINUE_EXECUTION;
}

void RaiseAccessViolation() {
    RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
}

#else

std::atomic<int> g_otherThreadContinued{0};

void CountingSignalHandler(int) {
    ++g_otherThreadContinued;
}

void RaiseAccessViolation() {
    raise(SIGSEGV);
}

// The handlers and the mask a test starts from, to compare with afterwards.
struct SignalState {
    struct sigaction actions[4];
    sigset_t mask;
};

constexpr int kSignals[4] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};

SignalState CurrentSignalState() {
    SignalState state;
    memset(&state, 0, sizeof state);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], nullptr, &state.actions[i]);
    sigprocmask(SIG_BLOCK, nullptr, &state.mask);
    return state;
}

TEST(LoadGuardPosix, HandlersAndMaskAreRestored) {
    struct sigaction own;
    memset(&own, 0, sizeof own);
    own.sa_handler = CountingSignalHandler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved[4];
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &own, &saved[i]);

    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        int32_t faulted = -1;
        RunGuarded(fault.call, nullptr, &faulted);
        EXPECT_EQ(faulted, 1);
        SignalState after = CurrentSignalState();
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(after.actions[i].sa_handler, CountingSignalHandler)
                << "signal " << kSignals[i];
            EXPECT_EQ(sigismember(&after.mask, kSignals[i]), 0) << "signal " << kSignals[i];
        }
    }
    ExpectNormalCall(1);
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &saved[i], nullptr);
}

#endif

TEST(LoadGuard, FaultOnAnotherThreadIsNotTaken) {
    g_otherThreadContinued = 0;
#if defined(_WIN32)
    PVOID handler = AddVectoredExceptionHandler(0, ContinueOtherThreadFault);
    ASSERT_NE(handler, nullptr);
#else
    struct sigaction own;
    struct sigaction saved;
    memset(&own, 0, sizeof own);
    own.sa_handler = CountingSignalHandler;
    sigemptyset(&own.sa_mask);
    sigaction(SIGSEGV, &own, &saved);
#endif
    struct Waiter {
        // The guarded call starts the other thread and waits for it, so that
        // its fault comes while the guard is active.
        static int32_t Call(void*) {
            std::thread other(RaiseAccessViolation);
            other.join();
            return 5;
        }
    };
    int32_t faulted = -1;
    EXPECT_EQ(RunGuarded(Waiter::Call, nullptr, &faulted), 5);
    EXPECT_EQ(faulted, 0);
    EXPECT_EQ(g_otherThreadContinued.load(), 1);
#if defined(_WIN32)
    RemoveVectoredExceptionHandler(handler);
#else
    sigaction(SIGSEGV, &saved, nullptr);
#endif
}

}  // namespace
