// The fiber switch under the scheduler: a few instructions that save the callee-saved registers
// on the running stack and load another stack's (no system call), or the C library's ucontext
// (which also saves and restores the signal mask, a system call per switch).
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(PLAT_FIBER_ASM) && defined(__x86_64__)
#define PLAT_FIBER_HAVE_ASM 1
// Saves the running fiber's registers on its stack, stores its stack pointer in *save and resumes
// the fiber whose stack pointer is next.
extern "C" void plat_fiber_switch(void** save, void* next);
#endif

namespace plat::core {

// Lays out a fresh stack so that the first plat_fiber_switch to the returned stack pointer calls
// entry (which never returns) on it, with the floating-point control state of the caller.
void* FiberPrepare(char* stack, std::size_t size, void (*entry)());

// Whether the assembly switch is built in.
bool FiberAsmAvailable();

// Fiber stacks, shared by every machine of the process: the stacks of ended contexts are kept
// for the next ones (a few), sparing each new context the allocation and the page faults of a
// fresh stack. Under AddressSanitizer a kept stack is poisoned until it is taken again, and it is
// taken only after as many bytes of later stacks have been given back as the sanitizer's
// quarantine holds of later frees (FiberStackRestBytes), so a pointer into an ended context's
// stack is caught as long as one into a freed block would be. Null when no memory is left.
char* FiberStackTake(std::size_t size);
// Gives back the stack of an ended (or never started) context.
void FiberStackGive(char* stack, std::size_t size);
// Frees a stack at once (one whose frames are no longer needed, not for a later context).
void FiberStackFree(char* stack, std::size_t size);
// Bytes of later stacks a given-back stack waits for before it is taken again (0 without
// AddressSanitizer).
std::uint64_t FiberStackRestBytes();

}  // namespace plat::core
