// Fake of the miniport's tracked allocator.
#include <cstdlib>

#include <platform/faults.h>
#include <platform/verifier.h>
#include <cstring>

#include "winvista/mp_alloc.h"
#include "fake_services.h"

namespace kyrfake {
AllocState& Allocs() {
  static AllocState s;
  return s;
}
}  // namespace kyrfake

PVOID MpAllocTracked(PVOID handle, ULONG size, ULONG tag, ULONG, PCSTR file, ULONG, ULONG) {
  auto& s = kyrfake::Allocs();
  if (s.fail_after > 0 && --s.fail_after == 0) return nullptr;
  // The platform's allocation fault rules reach the driver core through this stand-in too.
  if (plat::faults::Hit("pool.alloc", plat::mem::TagString(tag))) return nullptr;
  PVOID p = std::malloc(size ? size : 1);
  std::memset(p, 0xCD, size);
  kyrfake::Alloc a{handle, size, tag, file ? file : "", p};
  s.live.push_back(a);
  s.history.push_back(a);
  return p;
}

void MpFreeTracked(PVOID p) {
  auto& live = kyrfake::Allocs().live;
  for (auto it = live.begin(); it != live.end(); ++it) {
    if (it->block == p) {
      live.erase(it);
      std::free(p);
      return;
    }
  }
  std::abort();  // not a tracked block
}
