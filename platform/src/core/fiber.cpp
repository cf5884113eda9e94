// The assembly fiber switch (x86-64 System V). The frame a switch leaves on the suspended stack:
//   sp+0  MXCSR (4 bytes), x87 control word (2 bytes), padding
//   sp+8  r15, r14, r13, r12, rbx, rbp
//   sp+56 return address
#include "core/fiber.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#ifndef __has_feature
#define __has_feature(x) 0
#endif
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#include <sanitizer/lsan_interface.h>
#include <sys/mman.h>
#include <unistd.h>
#define PLAT_FIBER_ASAN 1
#else
#define ASAN_POISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#define ASAN_UNPOISON_MEMORY_REGION(addr, size) ((void)(addr), (void)(size))
#endif

namespace plat::core {

namespace {

struct Spare {
  char* stack;
  std::size_t size;
  std::uint64_t given;  // the pool's count of bytes given back, this stack's included
};

struct StackPool {
  std::mutex lock;
  std::deque<Spare> spare;  // oldest first
  std::uint64_t given = 0;  // bytes given back so far
};

// Never destroyed: contexts of machines still running at exit give their stacks back to it.
StackPool& Pool() {
  static auto* pool = new StackPool;
  return *pool;
}

#ifdef PLAT_FIBER_ASAN
// Oldest first, and a stack only once it has rested, poisoned, for as many bytes of later stacks
// as the sanitizer's quarantine holds of later frees: a stale pointer into it is caught as long
// as it would be in a freed block. Of the stacks that have rested, a few are kept.
constexpr std::size_t kSpareStacks = 64;

// The last value of quarantine_size_mb (or of the older quarantine_size, in bytes) in the
// options text; false when neither is there.
bool ParseQuarantine(const char* options, std::int64_t* bytes) {
  bool found = false;
  for (const char* p = options; p != nullptr && *p != 0;) {
    while (*p == ':' || *p == ',' || *p == ' ' || *p == '\t' || *p == '\n') ++p;
    const char* end = p;
    while (*end != 0 && *end != ':' && *end != ',' && *end != ' ' && *end != '\t' && *end != '\n') ++end;
    for (auto [key, scale] : {std::pair<const char*, std::int64_t>{"quarantine_size_mb=", std::int64_t{1} << 20},
                              std::pair<const char*, std::int64_t>{"quarantine_size=", 1}}) {
      const std::size_t n = std::strlen(key);
      if (static_cast<std::size_t>(end - p) > n && std::strncmp(p, key, n) == 0) {
        *bytes = std::strtoll(p + n, nullptr, 10) * scale;
        found = true;
      }
    }
    p = end;
  }
  return found;
}

std::uint64_t RestBytes() {
  static const std::uint64_t bytes = [] {
    std::int64_t b = -1;
    ParseQuarantine(__asan_default_options(), &b);
    ParseQuarantine(std::getenv("ASAN_OPTIONS"), &b);
    // A negative value asks for the sanitizer's default: 256 MB on x86-64.
    return b < 0 ? std::uint64_t{256} << 20 : static_cast<std::uint64_t>(b);
  }();
  return bytes;
}

bool Rested(const StackPool& p, const Spare& s) { return p.given - s.given >= RestBytes(); }

// Under the sanitizer the stacks are mappings of their own, which the leak check scans only while a
// context has one (a root region): hundreds of stacks rest, and their dead frames neither hide a
// leak nor cost the scan. A resting stack's pages go back to the system (its poison, in the
// shadow, stays); a context that takes it again faults in only the pages it touches.
char* MapStack(std::size_t size) {
  void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

void ReleasePages(char* stack, std::size_t size) { madvise(stack, size, MADV_DONTNEED); }
#else
constexpr std::size_t kSpareStacks = 8;
#endif

}  // namespace

std::uint64_t FiberStackRestBytes() {
#ifdef PLAT_FIBER_ASAN
  return RestBytes();
#else
  return 0;
#endif
}

char* FiberStackTake(std::size_t size) {
  StackPool& p = Pool();
  {
    std::lock_guard<std::mutex> g(p.lock);
#ifdef PLAT_FIBER_ASAN
    for (auto it = p.spare.begin(); it != p.spare.end() && Rested(p, *it); ++it)
      if (it->size == size) {
        char* stack = it->stack;
        p.spare.erase(it);
        // Frames that never returned left their redzones poisoned too.
        ASAN_UNPOISON_MEMORY_REGION(stack, size);
        __lsan_register_root_region(stack, size);
        return stack;
      }
  }
  char* stack = MapStack(size);
  if (stack != nullptr) __lsan_register_root_region(stack, size);
  return stack;
#else
    // The newest first: its pages are the likeliest to be in the cache.
    for (auto it = p.spare.rbegin(); it != p.spare.rend(); ++it)
      if (it->size == size) {
        char* stack = it->stack;
        p.spare.erase(std::next(it).base());
        return stack;
      }
  }
  return static_cast<char*>(std::malloc(size));
#endif
}

void FiberStackGive(char* stack, std::size_t size) {
  if (stack == nullptr) return;
  StackPool& p = Pool();
  char* drop = nullptr;
  std::size_t drop_size = 0;
#ifdef PLAT_FIBER_ASAN
  __lsan_unregister_root_region(stack, size);
  ReleasePages(stack, size);
#endif
  {
    std::lock_guard<std::mutex> g(p.lock);
    p.given += size;
#ifdef PLAT_FIBER_ASAN
    // The oldest rested stack is unmapped when more than a few have rested.
    std::size_t rested = 0;
    for (auto it = p.spare.begin(); it != p.spare.end() && Rested(p, *it) && rested <= kSpareStacks; ++it) ++rested;
    if (rested > kSpareStacks) {
#else
    if (p.spare.size() >= kSpareStacks) {
#endif
      drop = p.spare.front().stack;
      drop_size = p.spare.front().size;
      ASAN_UNPOISON_MEMORY_REGION(drop, drop_size);
      p.spare.pop_front();
    }
    ASAN_POISON_MEMORY_REGION(stack, size);
    p.spare.push_back({stack, size, p.given});
  }
#ifdef PLAT_FIBER_ASAN
  if (drop != nullptr) munmap(drop, drop_size);
#else
  (void)drop_size;
  std::free(drop);
#endif
}

void FiberStackFree(char* stack, std::size_t size) {
  if (stack == nullptr) return;
#ifdef PLAT_FIBER_ASAN
  __lsan_unregister_root_region(stack, size);
  ASAN_UNPOISON_MEMORY_REGION(stack, size);
  munmap(stack, size);
#else
  (void)size;
  std::free(stack);
#endif
}

}  // namespace plat::core

#ifdef PLAT_FIBER_HAVE_ASM

extern "C" void plat_fiber_start();

__asm__(
    ".text\n"
    ".p2align 4\n"
    ".globl plat_fiber_switch\n"
    ".hidden plat_fiber_switch\n"
    ".type plat_fiber_switch,@function\n"
    "plat_fiber_switch:\n"
    "  .cfi_startproc\n"
    "  pushq %rbp\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %rbx\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %r12\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %r13\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %r14\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  pushq %r15\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  subq $8, %rsp\n"
    "  .cfi_adjust_cfa_offset 8\n"
    "  stmxcsr (%rsp)\n"
    "  fnstcw 4(%rsp)\n"
    "  movq %rsp, (%rdi)\n"
    "  movq %rsi, %rsp\n"
    "  ldmxcsr (%rsp)\n"
    "  fldcw 4(%rsp)\n"
    "  addq $8, %rsp\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %r15\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %r14\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %r13\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %r12\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %rbx\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  popq %rbp\n"
    "  .cfi_adjust_cfa_offset -8\n"
    "  ret\n"
    "  .cfi_endproc\n"
    ".size plat_fiber_switch, .-plat_fiber_switch\n"
    // First code of a fresh fiber, entered by the switch's ret: rbx holds the entry. The
    // return address is undefined here, so unwinders and debuggers stop at this frame.
    ".p2align 4\n"
    ".globl plat_fiber_start\n"
    ".hidden plat_fiber_start\n"
    ".type plat_fiber_start,@function\n"
    "plat_fiber_start:\n"
    "  .cfi_startproc\n"
    "  .cfi_undefined rip\n"
    "  xorl %ebp, %ebp\n"
    "  callq *%rbx\n"
    "  ud2\n"
    "  .cfi_endproc\n"
    ".size plat_fiber_start, .-plat_fiber_start\n");

namespace plat::core {

void* FiberPrepare(char* stack, std::size_t size, void (*entry)()) {
  auto top = (reinterpret_cast<std::uintptr_t>(stack) + size) & ~std::uintptr_t{15};
  // The start routine's call must see a 16-byte aligned stack: its return slot lies 8 bytes
  // below an aligned address, 16 bytes of zeros above it.
  auto* ret = reinterpret_cast<std::uint64_t*>(top - 24);
  ret[1] = 0;
  ret[2] = 0;
  ret[0] = reinterpret_cast<std::uint64_t>(&plat_fiber_start);
  std::uint64_t* frame = ret - 7;
  std::uint32_t mxcsr;
  std::uint16_t fpucw;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  __asm__ volatile("fnstcw %0" : "=m"(fpucw));
  std::memset(frame, 0, 8);
  std::memcpy(frame, &mxcsr, 4);
  std::memcpy(reinterpret_cast<char*>(frame) + 4, &fpucw, 2);
  frame[1] = 0;                                     // r15
  frame[2] = 0;                                     // r14
  frame[3] = 0;                                     // r13
  frame[4] = 0;                                     // r12
  frame[5] = reinterpret_cast<std::uint64_t>(entry);  // rbx
  frame[6] = 0;                                     // rbp: the end of the frame-pointer chain
  return frame;
}

bool FiberAsmAvailable() { return true; }

}  // namespace plat::core

#else

namespace plat::core {

void* FiberPrepare(char*, std::size_t, void (*)()) { std::abort(); }
bool FiberAsmAvailable() { return false; }

}  // namespace plat::core

#endif
