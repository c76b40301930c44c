// The load guard: runs a call so that any fault raised inside it (an access
// violation, a bus error, an arithmetic fault, an illegal instruction, a C++
// exception, and on Windows any software exception that no handler inside
// the call takes), in the module or in a host operation it calls, comes back
// as a flag instead of ending the process.
#ifndef XPMFILTER_FILTER_LOAD_GUARD_H
#define XPMFILTER_FILTER_LOAD_GUARD_H

#include <stdint.h>

typedef int32_t (*GuardedCall)(void* argument);

// Runs call(argument) and returns its result with *faulted 0; when a fault
// ends the call early, returns 0 with *faulted 1. The recovery jumps over the
// call's frames and runs no destructors, so whatever the call holds must be
// reachable from module-wide state for the caller to release. Not reentrant.
int32_t RunGuarded(GuardedCall call, void* argument, int32_t* faulted);

// The same for exceptions only (C++ exceptions, and on Windows software
// exceptions that no handler inside the call takes): hardware faults go on
// as if there were no guard. What the save runs under.
int32_t RunGuardedFromExceptions(GuardedCall call, void* argument, int32_t* faulted);

#endif
