// OS services of the driver core.
#include "kyr/winvista/kyr_osdep.h"

#include <platform/ndis.h>

#include <cstring>

#include "kyr/kyr_softc.h"
#include "winvista/mp_alloc.h"

namespace {

// Wraps NDIS and kernel services for timers, memory, PCI configuration reads and clocks. Only the
// periodic timer keeps state here: OS_INIT_TIMER binds a record to timer_handler, OS_SET_TIMER
// starts it, and the handler runs the callback and re-arms as its result asks. The handler and
// OS_CANCEL_TIMER both claim the record through busy, and cancel stops further runs. A record must
// be initialised before it is set or cancelled.
constexpr const char kSourceUnit[] = "kyr\\winvista\\kyr_osdep";
constexpr ULONG kCancelWaitUs = 10;
// 1001 stalls of 10 us bound the wait to about 10 ms.
constexpr ULONG kCancelMaxWaitsAtDispatch = 1001;

VOID timer_handler(PVOID, PVOID context, PVOID, PVOID) {
  kyr_os_timer* t = static_cast<kyr_os_timer*>(context);
  if (InterlockedCompareExchange(&t->busy, 1, 0) != 0) {
    kyr_debug_print("*********** timer_handler: BUSY ***********\n");
    return;
  }
  if (t->cancel) {
    InterlockedCompareExchange(&t->busy, 0, 1);
    return;
  }
  // Zero asks for another run after the period then stored; any other result ends the series.
  const int r = t->callback(t->arg);
  // A cancel that arrived while the callback ran wins over its request to run again.
  if (r == 0 && !t->cancel)
    NdisMSetTimer(&t->timer, t->period);
  else if (r != 0)
    t->armed = 0;
  InterlockedCompareExchange(&t->busy, 0, 1);
}

}  // namespace

void OS_INIT_TIMER(kyr_os_timer* t, kyr_osdev* osdev, ULONG period_ms, kyr_os_timer_fn fn, PVOID arg) {
  if (t == nullptr) return;
  NdisMInitializeTimer(&t->timer, osdev->adapter, timer_handler, t);
  t->busy = 0;
  t->armed = 0;
  t->cancel = 0;
  t->period = period_ms;
  t->arg = arg;
  t->callback = fn;
  t->magic = KYR_OS_TIMER_MAGIC;
}

void OS_SET_TIMER(kyr_os_timer* t) {
  // Both flags are set before the timer is queued, so that an early expiry does not see an old
  // cancel and skip its callback.
  t->armed = 1;
  t->cancel = 0;
  NdisMSetTimer(&t->timer, t->period);
}

void OS_SET_TIMER_PERIOD(kyr_os_timer* t, ULONG period_ms) { t->period = period_ms; }

ULONG OS_TIMER_IS_ARMED(const kyr_os_timer* t) { return t->armed; }

ULONG OS_TIMER_IS_INIT(const kyr_os_timer* t) { return t->magic == KYR_OS_TIMER_MAGIC; }

ULONG OS_CANCEL_TIMER(kyr_os_timer* t, ULONG at_dispatch) {
  // Raised before the wait, so a callback already running is not re-armed when it returns.
  t->cancel = 1;
  if (!t->armed) return 0;
  // Wait for a running callback. At DISPATCH_LEVEL the wait is bounded (the caller may be that
  // callback itself); at PASSIVE_LEVEL it lasts until the callback has returned.
  ULONG waits = 0;
  while (InterlockedCompareExchange(&t->busy, 1, 0) != 0) {
    if (at_dispatch) {
      if (waits++ >= kCancelMaxWaitsAtDispatch) break;
      KeStallExecutionProcessor(kCancelWaitUs);
    } else {
      NdisMSleep(kCancelWaitUs);
    }
  }
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&t->timer, &cancelled);
  if (!cancelled) kyr_debug_print("OS_CANCEL_TIMER failed!!\n");
  t->armed = 0;
  return (ULONG)InterlockedCompareExchange(&t->busy, 0, 1);
}

void OS_INIT_NDIS_TIMER(kyr_osdev* osdev, NDIS_MINIPORT_TIMER* timer, PNDIS_TIMER_FUNCTION fn, PVOID ctx) {
  NdisMInitializeTimer(timer, osdev->adapter, fn, ctx);
}

BOOLEAN OS_CANCEL_NDIS_TIMER(NDIS_MINIPORT_TIMER* timer) {
  BOOLEAN cancelled = FALSE;
  // FALSE means the timer was not queued; its function may still be running, and nothing here
  // waits for it.
  NdisMCancelTimer(timer, &cancelled);
  return cancelled;
}

PVOID kyr_os_malloc(kyr_osdev* osdev, ULONG size, ULONG priority) {
  // __LINE__ is this line for every caller, so the tracking data does not tell callers apart.
  return MpAllocTracked(osdev->adapter, size, KYR_POOL_TAG, priority, kSourceUnit, __LINE__, 0);
}

void kyr_os_free(PVOID block) {
  if (block != nullptr) MpFreeTracked(block);
}

PVOID kyr_os_dma_alloc(kyr_osdev* osdev, ULONG size) {
  return NdisAllocateMemoryWithTagPriority(osdev->adapter, size, KYR_DMA_POOL_TAG, NormalPoolPriority);
}

void kyr_os_dma_free(PVOID block, ULONG size) {
  if (block != nullptr) NdisFreeMemory(block, size, 0);
}

void kyr_os_read_pci_config(kyr_osdev* osdev, ULONG offset, PVOID buffer, ULONG length) {
  NdisMGetBusData(osdev->adapter, PCI_WHICHSPACE_CONFIG, offset, buffer, length);
}

void kyr_os_get_cachewords(kyr_osdev* osdev, ULONG* words) { *words = osdev->cachewords ? osdev->cachewords : 8; }

ULONGLONG OS_GET_TIME() {
  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  return (ULONGLONG)now.QuadPart;
}

void kyr_debug_print(const char*, ...) {}

ULONG kyr_os_get_uptime_ms() {
  LARGE_INTEGER up;
  NdisGetSystemUpTimeEx(&up);
  // Keeping 32 bits makes the value wrap after about 49.7 days. Unsigned subtraction still gives
  // short intervals: from 0xFFFFFFF0 to 0x10 is 32 ms.
  return (ULONG)up.QuadPart;
}

void kyr_null_op(PVOID) {}

ULONG kyr_true_op(PVOID) { return 1; }

ULONG kyr_zero_op(PVOID, PVOID) { return 0; }
