// The common millisecond clock, on its own so that the driver core's users of it link without the
// miniport's entry points.
#include "winvista/mp_main.h"

ULONG MpGetUpTimeMs() {
  LARGE_INTEGER t;
  NdisGetSystemUpTimeEx(&t);
  return (ULONG)t.QuadPart;
}
