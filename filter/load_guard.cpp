#include "load_guard.h"

#include <setjmp.h>

#if defined(_WIN32)
#include <malloc.h>
#include <string.h>
#include <windows.h>
#else
#include <pthread.h>
#include <signal.h>
#include <string.h>
#endif

namespace {

#if defined(_WIN32)

// Windows: two handlers while a guarded call runs.
//
// Hardware faults go to a vectored exception handler, first in line. It does
// not jump out of the system's exception dispatch itself: it points the
// faulting thread at RecoverFromFault and lets the dispatch finish, so the
// dispatcher's own frames, locks and its reference to the handler are all
// given back before the jump, and the thread's floating-point state comes
// back from the fault's context.
//
// Every other exception (RaiseException with any code, a C++ exception of a
// host built with another compiler) reaches the guard's own frame on the
// thread's exception-frame chain, registered around the call, unless a frame
// registered inside the call takes it first. That frame handler acts as an
// __except block that takes everything: it unwinds the frames above it and
// jumps back through the same RecoverFromFault. It never resumes the raiser,
// so continuable and noncontinuable exceptions are treated alike. Exceptions
// that a debugger or a vectored handler continues never reach it.
//
// C++ exceptions of this toolchain pass through neither handler; they are
// caught in RunGuarded.

jmp_buf g_recoveryPoint;
volatile LONG g_guardActive = 0;
// Set for a guard that takes exceptions only: hardware faults pass on.
bool g_exceptionsOnly = false;
DWORD g_guardThread = 0;
// The head of the thread's exception-frame chain before the guard's frame.
EXCEPTION_REGISTRATION_RECORD* g_chainBeforeGuard = nullptr;
// The guard's own frame, the head of the chain when the call began: the
// recovery unwinds every frame registered above it.
EXCEPTION_REGISTRATION_RECORD* g_chainAtStart = nullptr;
DWORD g_faultCode = 0;

bool IsHardwareFault(DWORD code) {
    switch (code) {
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
            return true;
        default:
            return false;
    }
}

bool IsFloatingFault(DWORD code) {
    return code >= EXCEPTION_FLT_DENORMAL_OPERAND && code <= EXCEPTION_FLT_UNDERFLOW;
}

EXCEPTION_REGISTRATION_RECORD* ChainHead() {
    return reinterpret_cast<EXCEPTION_REGISTRATION_RECORD*>(__readfsdword(0));
}

// The memory clobber makes the compiler store a new head record before it is
// linked in.
void SetChainHead(EXCEPTION_REGISTRATION_RECORD* head) {
    __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory");
}

// Entered in place of the faulting instruction, on the faulting stack, once
// the dispatch is over, or called by the guard's frame handler during the
// dispatch. Frames that the abandoned call registered (code built with
// __try, system code it was in, the dispatcher's own) get their unwind calls
// and leave the chain, as when an exception leaves a __try block; then the
// jump back. The guard's frame stays for RunGuarded to take off.
[[noreturn]] void RecoverFromFault() {
    if (ChainHead() != g_chainAtStart) RtlUnwind(g_chainAtStart, nullptr, nullptr, nullptr);
    longjmp(g_recoveryPoint, 1);
}

// The guard's frame handler: called only on the guarded thread, for an
// exception that no frame registered inside the call has taken.
EXCEPTION_DISPOSITION NTAPI GuardFrameHandler(EXCEPTION_RECORD* record, void*, CONTEXT*, void*) {
    // An unwind passing through, or an exception raised while the recovery
    // itself runs, is not one to take.
    if (record->ExceptionFlags & EXCEPTION_UNWIND) return ExceptionContinueSearch;
    if (!g_guardActive) return ExceptionContinueSearch;
    if (g_exceptionsOnly && IsHardwareFault(record->ExceptionCode)) return ExceptionContinueSearch;
    g_guardActive = 0;
    g_faultCode = record->ExceptionCode;
    RecoverFromFault();
}

// The x87 registers in use at the fault belong to the abandoned call: mark
// them all empty, with the top of the register stack back at 0, or each
// caught fault would leave values behind until the host's floating-point
// code overflowed the stack and computed NaNs. An unmasked x87 exception
// stays pending in the status word and would be raised again by the next
// floating-point instruction, outside the guard: for a floating-point fault
// clear its flags, the summary bit and the busy bit as well. The context
// holds the registers twice, as saved by fnsave and by fxsave; both are set.
void ResetX87(CONTEXT* context, bool floatingFault) {
    constexpr WORD kTopBits = 0x3800;
    constexpr WORD kPendingBits = 0x80FF;
    const WORD clear = static_cast<WORD>(kTopBits | (floatingFault ? kPendingBits : 0));
    if ((context->ContextFlags & CONTEXT_FLOATING_POINT) == CONTEXT_FLOATING_POINT) {
        context->FloatSave.StatusWord &= ~static_cast<DWORD>(clear);
        context->FloatSave.TagWord = 0xFFFF;  // two bits a register, 11: empty
    }
    if ((context->ContextFlags & CONTEXT_EXTENDED_REGISTERS) == CONTEXT_EXTENDED_REGISTERS) {
        // fxsave layout: status word at byte 2, one tag bit a register
        // (0: empty) at byte 4.
        BYTE* fx = context->ExtendedRegisters;
        WORD status;
        memcpy(&status, fx + 2, sizeof status);
        status = static_cast<WORD>(status & ~clear);
        memcpy(fx + 2, &status, sizeof status);
        fx[4] = 0;
    }
}

LONG CALLBACK GuardHandler(EXCEPTION_POINTERS* info) {
    // Another thread's fault, or one after the guard has fired, is not ours.
    if (!g_guardActive || GetCurrentThreadId() != g_guardThread) return EXCEPTION_CONTINUE_SEARCH;
    DWORD code = info->ExceptionRecord->ExceptionCode;
    if (!IsHardwareFault(code)) return EXCEPTION_CONTINUE_SEARCH;
    g_guardActive = 0;
    g_faultCode = code;
    CONTEXT* context = info->ContextRecord;
    // Resume as if RecoverFromFault had been called at the fault: below the
    // faulting stack pointer, 16-byte aligned after the return address slot.
    context->Esp = (context->Esp & ~static_cast<DWORD>(15)) - 4;
    context->Eip = reinterpret_cast<DWORD>(&RecoverFromFault);
    ResetX87(context, IsFloatingFault(code));
    return EXCEPTION_CONTINUE_EXECUTION;
}

#else

// Elsewhere: handlers for the fault signals, installed for the call only,
// with the previous ones put back afterwards: eight system calls, and two
// for the alternate stack, are all that a call costs.
//
// The handlers run with the signal mask of the fault (SA_NODEFER, no extra
// signals blocked), so the jump back leaves the mask as the call had it and
// the recovery point need not save it (which would cost a system call).
// The guarded thread is told by its thread pointer, read without a system
// call.

sigjmp_buf g_recoveryPoint;
volatile sig_atomic_t g_guardActive = 0;
pthread_t g_guardThread;

constexpr int kGuardedSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL};
constexpr int kSignalCount = sizeof kGuardedSignals / sizeof kGuardedSignals[0];
struct sigaction g_previous[kSignalCount];

// An alternate stack, so that a fault from an exhausted stack is caught too.
alignas(16) char g_altStack[64 * 1024];

// A signal that is not the guarded thread's fault goes where it would have
// gone without the guard: to the previous handler, or to the default action.
void PassOn(int signal, siginfo_t* info, void* context) {
    for (int i = 0; i < kSignalCount; ++i) {
        if (kGuardedSignals[i] != signal) continue;
        const struct sigaction& previous = g_previous[i];
        if (previous.sa_flags & SA_SIGINFO) {
            previous.sa_sigaction(signal, info, context);
            return;
        }
        if (previous.sa_handler != SIG_DFL && previous.sa_handler != SIG_IGN) {
            previous.sa_handler(signal);
            return;
        }
        break;
    }
    ::signal(signal, SIG_DFL);
    raise(signal);
}

void GuardHandler(int signal, siginfo_t* info, void* context) {
    if (g_guardActive && pthread_equal(pthread_self(), g_guardThread)) {
        g_guardActive = 0;
        siglongjmp(g_recoveryPoint, 1);
    }
    PassOn(signal, info, context);
}

#endif

}  // namespace

#if defined(_WIN32)

namespace {

int32_t RunWithFrame(GuardedCall call, void* argument, int32_t* faulted, bool hardwareFaults) {
    *faulted = 0;
    g_exceptionsOnly = !hardwareFaults;
    g_guardThread = GetCurrentThreadId();
    g_faultCode = 0;
    // The frame lives in this function's stack frame for the whole call, as
    // the system requires of registered frames. It is linked in before the
    // recovery point is set, so that the jump back finds it still in place.
    EXCEPTION_REGISTRATION_RECORD guardFrame;
    g_chainBeforeGuard = ChainHead();
    guardFrame.Next = g_chainBeforeGuard;
    guardFrame.Handler = GuardFrameHandler;
    SetChainHead(&guardFrame);
    g_chainAtStart = &guardFrame;
    PVOID handler = hardwareFaults ? AddVectoredExceptionHandler(1, GuardHandler) : nullptr;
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
        // The overflow used up the stack's guard page; put it back so that
        // the next overflow is caught as well.
        if (g_faultCode == EXCEPTION_STACK_OVERFLOW) _resetstkoflw();
    }
    if (handler != nullptr) RemoveVectoredExceptionHandler(handler);
    SetChainHead(g_chainBeforeGuard);
    // guardFrame ends with this call: keep no pointer into it or past it.
    g_chainAtStart = nullptr;
    g_chainBeforeGuard = nullptr;
    return *faulted ? 0 : result;
}

}  // namespace

int32_t RunGuarded(GuardedCall call, void* argument, int32_t* faulted) {
    return RunWithFrame(call, argument, faulted, true);
}

int32_t RunGuardedFromExceptions(GuardedCall call, void* argument, int32_t* faulted) {
    return RunWithFrame(call, argument, faulted, false);
}

#else

int32_t RunGuarded(GuardedCall call, void* argument, int32_t* faulted) {
    *faulted = 0;
    g_guardThread = pthread_self();
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = GuardHandler;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);

    stack_t altStack;
    stack_t previousAltStack;
    memset(&altStack, 0, sizeof altStack);
    altStack.ss_sp = g_altStack;
    altStack.ss_size = sizeof g_altStack;
    int altInstalled = sigaltstack(&altStack, &previousAltStack) == 0;

    for (int i = 0; i < kSignalCount; ++i) sigaction(kGuardedSignals[i], &action, &g_previous[i]);

    volatile int32_t result = 0;
    if (sigsetjmp(g_recoveryPoint, 0) == 0) {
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

    for (int i = 0; i < kSignalCount; ++i) sigaction(kGuardedSignals[i], &g_previous[i], nullptr);
    if (altInstalled) sigaltstack(&previousAltStack, nullptr);
    return *faulted ? 0 : result;
}

int32_t RunGuardedFromExceptions(GuardedCall call, void* argument, int32_t* faulted) {
    *faulted = 0;
    try {
        return call(argument);
    } catch (...) {
        *faulted = 1;
        return 0;
    }
}

#endif
