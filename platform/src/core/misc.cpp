// Time, the driver's pseudo-random source and the debug print sink.
#include <cstdarg>

#include "core/machine_impl.h"

using namespace plat::core;
using plat::VTime;
namespace verifier = plat::verifier;

namespace {
// Ticks are whole increments of virtual time: 1,000,000 units (100 ms) give a tick count of 6, the
// remainder being dropped.
constexpr ULONG kTimeIncrement = 156250;  // 15.625 ms in 100 ns units
// With no machine the clock reads 0, so the time calls need no check of their own.
VTime Now() { return M() != nullptr ? M()->now : 0; }
}  // namespace

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) { CurrentTime->QuadPart = plat::kSystemTimeEpoch + Now(); }
ULONGLONG KeQueryInterruptTime() { return static_cast<ULONGLONG>(Now()); }
VOID KeQueryTickCount(PLARGE_INTEGER TickCount) { TickCount->QuadPart = Now() / kTimeIncrement; }
ULONG KeQueryTimeIncrement() { return kTimeIncrement; }

LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency) {
  // The counter runs at 10 MHz, one count per 100 ns, which is why virtual time is returned
  // unscaled.
  if (PerformanceFrequency != nullptr) PerformanceFrequency->QuadPart = 10'000'000;
  LARGE_INTEGER v;
  v.QuadPart = Now();
  return v;
}

VOID NdisGetSystemUpTimeEx(PLARGE_INTEGER pSystemUpTime) { pSystemUpTime->QuadPart = Now() / plat::kMs; }
VOID NdisGetCurrentSystemTime(PLARGE_INTEGER pSystemTime) { KeQuerySystemTime(pSystemTime); }

ULONG RtlRandomEx(PULONG Seed) {
  // The 64-bit product cannot overflow before the modulus is taken; a seed of 1 becomes
  // 0x7fffffb1.
  ULONG next = static_cast<ULONG>((static_cast<ULONGLONG>(*Seed) * 0x7fffffedull + 0x7fffffc3ull) % 0x7fffffffull);
  *Seed = next;
  ULONG mix = M() != nullptr ? static_cast<ULONG>(M()->driver_rng.Next() & 0x7fffffff) : 0;
  // Both operands fit in 31 bits, so the modulus only turns 0x7fffffff into 0. With a machine the
  // result depends on its generator as well as on the seed.
  return (next ^ mix) % 0x7fffffffu;
}

ULONG RtlRandom(PULONG Seed) { return RtlRandomEx(Seed); }

static ULONG Print(const char* fmt, va_list ap) {
  plat::Machine::Impl* m = M();
  if (m == nullptr) return 0;
  char buf[1024];
  int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
  // Longer output is cut at 1023 characters and still logged; a negative count means a formatting
  // error.
  if (n < 0) return 0;
  std::string text(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  m->debug_log.push_back(m->TimeString() + " [" + m->current->name + "] " + text);
  return 0;
}

ULONG DbgPrint(PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  ULONG r = Print(Format, ap);
  va_end(ap);
  return r;
}

ULONG DbgPrintEx(ULONG, ULONG, PCSTR Format, ...) {
  va_list ap;
  va_start(ap, Format);
  ULONG r = Print(Format, ap);
  va_end(ap);
  return r;
}
