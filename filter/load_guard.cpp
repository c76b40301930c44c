#include "load_guard.h"

#include <setjmp.h>

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <string.h>
#endif

namespace {

#if defined(_WIN32)

jmp_buf g_recoveryPoint;
volatile LONG g_guardActive = 0;

// Hardware exceptions become a jump back to RunGuarded. C++ exceptions of
// this toolchain do not pass through here; they are caught below.
LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
    if (!g_guardActive) return EXCEPTION_CONTINUE_SEARCH;
    switch (info->ExceptionRecord->ExceptionCode) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_INT_OVERFLOW:
        case EXCEPTION_FLT_DIVIDE_BY_ZERO:
        case EXCEPTION_FLT_INVALID_OPERATION:
        case EXCEPTION_FLT_OVERFLOW:
        case EXCEPTION_FLT_UNDERFLOW:
        case EXCEPTION_FLT_INEXACT_RESULT:
        case EXCEPTION_FLT_DENORMAL_OPERAND:
        case EXCEPTION_FLT_STACK_CHECK:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_STACK_OVERFLOW:
            g_guardActive = 0;
            longjmp(g_recoveryPoint, 1);
        default:
            return EXCEPTION_CONTINUE_SEARCH;
    }
}

#else

sigjmp_buf g_recoveryPoint;
volatile sig_atomic_t g_guardActive = 0;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];

// An alternate stack, so that a fault from an exhausted stack is caught too.
alignas(16) char g_altStack[64 * 1024];

void GuardHandler(int) {
    if (g_guardActive) {
        g_guardActive = 0;
        siglongjmp(g_recoveryPoint, 1);
    }
    // Not ours (cannot happen while the handlers are installed only for the
    // call): fall back to the default action.
    signal(SIGSEGV, SIG_DFL);
}

#endif

}  // namespace

#if defined(_WIN32)

int32_t RunGuarded(GuardedCall call, void* argument, int32_t* faulted) {
    *faulted = 0;
    PVOID handler = AddVectoredExceptionHandler(1, GuardHandler);
    volatile int32_t result = 0;
    if (setjmp(g_recoveryPoint) == 0) {
        g_guardActive = 1;
        try {
            result = call(argument);
        } catch (...) {
            *faulted = 1;
        }
        g_guardActive = 0;
    } else {
        *faulted = 1;
    }
    if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
    return *faulted ? 0 : result;
}

#else

int32_t RunGuarded(GuardedCall call, void* argument, int32_t* faulted) {
    *faulted = 0;
    struct sigaction previous[kSignalCount];
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = GuardHandler;
    action.sa_flags = SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);

    stack_t altStack;
    stack_t previousAltStack;
    memset(&altStack, 0, sizeof altStack);
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof g_altStack;
    int altInstalled = sigaltstack(&altStack, &previousAltStack) == 0;

    for (int i = 0; i < kSignalCount; ++i) sigaction(kGuardedSignals[i], &action, &previous[i]);

    volatile int32_t result = 0;
    if (sigsetjmp(g_recoveryPoint, 1) == 0) {
        g_guardActive = 1;
        try {
            result = call(argument);
        } catch (...) {
            *faulted = 1;
        }
        g_guardActive = 0;
    } else {
        *faulted = 1;
    }

    for (int i = 0; i < kSignalCount; ++i) sigaction(kGuardedSignals[i], &previous[i], nullptr);
    if (altInstalled) sigaltstack(&previousAltStack, nullptr);
    return *faulted ? 0 : result;
}

#endif
