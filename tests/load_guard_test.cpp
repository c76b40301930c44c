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
#include <setjmp.h>
#include <windows.h>
#else
#include <pthread.h>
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

#if defined(_WIN32)

// Software exceptions that nothing inside the call handles: a code of the
// host's own, the same as noncontinuable, and a C++ exception thrown the way
// code of another compiler throws it (its code, noncontinuable, with the
// magic number, object and type information as parameters).
constexpr DWORD kHostCode = 0xE0584D51u;
constexpr DWORD kForeignCxxCode = 0xE06D7363u;

int32_t RaisesHostCode(void*) {
    RaiseException(kHostCode, 0, 0, nullptr);
    return 11;
}

int32_t RaisesNoncontinuable(void*) {
    RaiseException(kHostCode, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return 12;
}

int32_t ThrowsForeignCxxException(void*) {
    const ULONG_PTR parameters[3] = {0x19930520u, 0, 0};
    RaiseException(kForeignCxxCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
    return 13;
}

#endif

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
#if defined(_WIN32)
    {"raised_host_code", RaisesHostCode},
    {"raised_noncontinuable", RaisesNoncontinuable},
    {"foreign_cxx_exception", ThrowsForeignCxxException},
#endif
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

// Registers a frame handler of its own that takes nothing, as code built
// with __try does, and faults inside it in the way its argument names.
int32_t FaultInsideRegisteredFrame(void* argument) {
    EXCEPTION_REGISTRATION_RECORD frame;
    frame.Next = ChainHead();
    frame.Handler = CountingFrameHandler;
    SetChainHead(&frame);
    static_cast<const FaultCase*>(argument)->call(nullptr);
    SetChainHead(frame.Next);
    return 1;
}

// An exception that code inside the call raises and handles itself.
struct HandledCase {
    const char* name;
    DWORD code;
    DWORD flags;
};

const HandledCase kHandledInside[] = {
    {"host_code", kHostCode, 0},
    {"noncontinuable", kHostCode, EXCEPTION_NONCONTINUABLE},
    {"foreign_cxx_exception", kForeignCxxCode, EXCEPTION_NONCONTINUABLE},
};

// A frame handler that takes one code the way an __except block does: it
// unwinds the frames above its own and jumps to the handling code.
jmp_buf g_innerHandling;
DWORD g_innerCode = 0;
EXCEPTION_REGISTRATION_RECORD* g_innerNext = nullptr;

EXCEPTION_DISPOSITION NTAPI TakingFrameHandler(EXCEPTION_RECORD* record, void* establisher,
                                               CONTEXT*, void*) {
    if (record->ExceptionFlags & EXCEPTION_UNWIND) return ExceptionContinueSearch;
    if (record->ExceptionCode != g_innerCode) return ExceptionContinueSearch;
    RtlUnwind(establisher, nullptr, nullptr, nullptr);
    longjmp(g_innerHandling, 1);
}

constexpr int32_t kTakenInside = 32;
constexpr int32_t kResumedInside = 31;

// Raises the case's exception inside a frame of its own that takes it, and
// returns kTakenInside from the handling code, or kResumedInside if the raise
// came back (never 0, which a fault would give).
int32_t RaiseInsideTakingFrame(DWORD code, DWORD flags, DWORD count, const ULONG_PTR* parameters) {
    EXCEPTION_REGISTRATION_RECORD frame;
    g_innerNext = ChainHead();
    g_innerCode = code;
    frame.Next = g_innerNext;
    frame.Handler = TakingFrameHandler;
    SetChainHead(&frame);
    if (setjmp(g_innerHandling) == 0) {
        RaiseException(code, flags, count, parameters);
        SetChainHead(g_innerNext);
        return kResumedInside;
    }
    SetChainHead(g_innerNext);
    return kTakenInside;
}

int32_t RaisesAndHandlesInside(void* argument) {
    const HandledCase* handled = static_cast<const HandledCase*>(argument);
    return RaiseInsideTakingFrame(handled->code, handled->flags, 0, nullptr);
}

// Names the thread for a debugger, wrapped in a frame as such code always is.
int32_t NamesThread(void*) {
    const ULONG_PTR parameters[4] = {0x1000u, reinterpret_cast<ULONG_PTR>("guarded"),
                                     static_cast<ULONG_PTR>(-1), 0};
    return RaiseInsideTakingFrame(0x406D1388u, 0, 4, parameters);
}

// A frame handler that handles a continuable exception by resuming the
// raiser.
EXCEPTION_DISPOSITION NTAPI ContinuingFrameHandler(EXCEPTION_RECORD* record, void*, CONTEXT*,
                                                   void*) {
    if (record->ExceptionFlags & (EXCEPTION_UNWIND | EXCEPTION_NONCONTINUABLE)) {
        return ExceptionContinueSearch;
    }
    return record->ExceptionCode == kHostCode ? ExceptionContinueExecution
                                              : ExceptionContinueSearch;
}

int32_t RaisesAndContinuesInside(void*) {
    EXCEPTION_REGISTRATION_RECORD frame;
    frame.Next = ChainHead();
    frame.Handler = ContinuingFrameHandler;
    SetChainHead(&frame);
    RaiseException(kHostCode, 0, 0, nullptr);
    SetChainHead(frame.Next);
    return 33;
}

int32_t WritesDebugString(void*) {
    OutputDebugStringA("load guard test\n");
    return 34;
}

// The x87 control word and the SSE control and status register.
struct FloatingControl {
    uint16_t x87;
    uint32_t mxcsr;
};

FloatingControl CurrentFloatingControl() {
    FloatingControl control;
    __asm__ __volatile__("fnstcw %0" : "=m"(control.x87));
    __asm__ __volatile__("stmxcsr %0" : "=m"(control.mxcsr));
    return control;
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
    // More rounds than the x87 register stack has registers: a fault must not
    // leave the abandoned call's values on it.
    for (int round = 0; round < 12; ++round) {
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
    const FaultCase faults[] = {
        {"null_dereference", NullDereference},
        {"raised_host_code", RaisesHostCode},
        {"raised_noncontinuable", RaisesNoncontinuable},
        {"foreign_cxx_exception", ThrowsForeignCxxException},
    };
    EXCEPTION_REGISTRATION_RECORD* before = ChainHead();
    for (int round = 1; round <= 3; ++round) {
        for (const FaultCase& fault : faults) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << fault.name);
            g_unwindCalls = 0;
            int32_t faulted = -1;
            EXPECT_EQ(
                RunGuarded(FaultInsideRegisteredFrame, const_cast<FaultCase*>(&fault), &faulted),
                0);
            EXPECT_EQ(faulted, 1);
            EXPECT_EQ(g_unwindCalls, 1) << "the call's own frame handler was not given its unwind";
            ASSERT_EQ(ChainHead(), before);
        }
    }
    ExpectNormalCall(9);
}

// A software exception that nothing inside the call handles is the guard's;
// afterwards nothing of the guard is left: the next guarded call and a plain
// call that raises and handles an exception of its own both work.
TEST(LoadGuardWin32, UnhandledSoftwareExceptionIsTakenAndGuardDisarmed) {
    const FaultCase faults[] = {
        {"raised_host_code", RaisesHostCode},
        {"raised_noncontinuable", RaisesNoncontinuable},
        {"foreign_cxx_exception", ThrowsForeignCxxException},
    };
    EXCEPTION_REGISTRATION_RECORD* before = ChainHead();
    for (int round = 0; round < 3; ++round) {
        for (const FaultCase& fault : faults) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << fault.name);
            int32_t faulted = -1;
            EXPECT_EQ(RunGuarded(fault.call, nullptr, &faulted), 0);
            EXPECT_EQ(faulted, 1);
            ASSERT_EQ(ChainHead(), before);
            ExpectNormalCall(round);
            HandledCase plain = {"plain", kHostCode, 0};
            EXPECT_EQ(RaisesAndHandlesInside(&plain), kTakenInside);
            ASSERT_EQ(ChainHead(), before);
        }
    }
}

// Exceptions that a frame registered inside the call handles, by taking them
// or by resuming the raiser, never reach the guard.
TEST(LoadGuardWin32, ExceptionHandledInsideTheCallIsNotTaken) {
    EXCEPTION_REGISTRATION_RECORD* before = ChainHead();
    for (int round = 0; round < 2; ++round) {
        for (const HandledCase& handled : kHandledInside) {
            SCOPED_TRACE(testing::Message() << "round " << round << ", " << handled.name);
            int32_t faulted = -1;
            EXPECT_EQ(
                RunGuarded(RaisesAndHandlesInside, const_cast<HandledCase*>(&handled), &faulted),
                kTakenInside);
            EXPECT_EQ(faulted, 0);
            ASSERT_EQ(ChainHead(), before);
        }
        int32_t faulted = -1;
        EXPECT_EQ(RunGuarded(RaisesAndContinuesInside, nullptr, &faulted), 33);
        EXPECT_EQ(faulted, 0);
        faulted = -1;
        EXPECT_EQ(RunGuarded(WritesDebugString, nullptr, &faulted), 34);
        EXPECT_EQ(faulted, 0);
        // Whether the system resumes the thread-naming raise itself (Wine
        // does) or the call's frame takes it, the call ends normally.
        faulted = -1;
        int32_t named = RunGuarded(NamesThread, nullptr, &faulted);
        EXPECT_TRUE(named == kTakenInside || named == kResumedInside) << named;
        EXPECT_EQ(faulted, 0);
        ASSERT_EQ(ChainHead(), before);
    }
    // A fault after them is still caught.
    int32_t faulted = -1;
    EXPECT_EQ(RunGuarded(RaisesHostCode, nullptr, &faulted), 0);
    EXPECT_EQ(faulted, 1);
}

// A host's vectored handler sees exceptions before any frame does: what it
// continues (as a debugger continues its informational exceptions) goes on
// inside the call and is never the guard's.
TEST(LoadGuardWin32, ExceptionsContinuedByTheHostAreNotTaken) {
    static const DWORD kContinued[] = {0xE0584D50u, 0x40010006u, 0x4001000Au, 0x406D1388u};
    struct Raiser {
        static int32_t Call(void* argument) {
            RaiseException(*static_cast<const DWORD*>(argument), 0, 0, nullptr);
            return 77;
        }
    };
    struct Continuer {
        static LONG CALLBACK Handler(EXCEPTION_POINTERS* info) {
            for (DWORD code : kContinued) {
                if (info->ExceptionRecord->ExceptionCode == code) {
                    return EXCEPTION_CONTINUE_EXECUTION;
                }
            }
            return EXCEPTION_CONTINUE_SEARCH;
        }
    };
    PVOID handler = AddVectoredExceptionHandler(0, Continuer::Handler);
    ASSERT_NE(handler, nullptr);
    for (const DWORD& code : kContinued) {
        SCOPED_TRACE(testing::Message() << std::hex << code);
        int32_t faulted = -1;
        EXPECT_EQ(RunGuarded(Raiser::Call, const_cast<DWORD*>(&code), &faulted), 77);
        EXPECT_EQ(faulted, 0);
    }
    RemoveVectoredExceptionHandler(handler);
}

// The host's floating-point settings (here an MSVC-style 53-bit precision
// with the zero-divide exception unmasked) are as it left them after a fault
// of any kind.
TEST(LoadGuardWin32, FloatingPointControlIsKeptAcrossFaults) {
    FloatingControl saved = CurrentFloatingControl();
    uint16_t hostControl = static_cast<uint16_t>((saved.x87 & ~0x0300u) | 0x0200u);
    hostControl = static_cast<uint16_t>(hostControl & ~0x0004u);
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(hostControl));
    FloatingControl host = CurrentFloatingControl();
    for (const FaultCase& fault : kFaults) {
        SCOPED_TRACE(fault.name);
        int32_t faulted = -1;
        RunGuarded(fault.call, nullptr, &faulted);
        EXPECT_EQ(faulted, 1);
        FloatingControl after = CurrentFloatingControl();
        EXPECT_EQ(after.x87, host.x87);
        EXPECT_EQ(after.mxcsr, host.mxcsr);
    }
    __asm__ __volatile__("fnclex\n\tfldcw %0" : : "m"(saved.x87));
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

// The mask is the caller's after a fault too: signals it blocked stay
// blocked, the fault signals are not left blocked.
TEST(LoadGuardPosix, HandlersAndMaskAreRestored) {
    struct sigaction own;
    memset(&own, 0, sizeof own);
    own.sa_handler = CountingSignalHandler;
    sigemptyset(&own.sa_mask);
    struct sigaction saved[4];
    for (int i = 0; i < 4; ++i) sigaction(kSignals[i], &own, &saved[i]);
    sigset_t blocked, savedMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &blocked, &savedMask);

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
        EXPECT_EQ(sigismember(&after.mask, SIGUSR1), 1);
    }
    ExpectNormalCall(1);
    pthread_sigmask(SIG_SETMASK, &savedMask, nullptr);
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
