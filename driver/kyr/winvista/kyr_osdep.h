// OS services of the driver core: tracked allocation, descriptor memory, clocks, NDIS timers and
// the periodic timer wrapper.
#pragma once

#include <platform/ke.h>
#include <platform/ndis_core.h>

#include <cstdint>

#include "kyr/winvista/kyr_hw.h"

#define KYR_POOL_TAG 0x4872794Bu  // 'KyrH'
#define KYR_DMA_POOL_TAG 0x6D61564Bu  // 'KVam'

// Receive diversity-selection list.
struct kyr_divsel_entry {
  std::uint32_t antenna;
  std::uint8_t selected;
};
struct kyr_divsel {
  std::uint32_t count;
  std::uint32_t total;
  kyr_divsel_entry entries[256];
};

struct kyr_osdev {
  NDIS_HANDLE adapter;
  MP_ADAPTER* mp;
  STA_CONTEXT* sta;
  std::uint32_t cachewords;  // 32-bit words; 0 means 8
  std::uint32_t maxmpdu;
  kyr_divsel* divsel;
  kyrusb_softc* usb;
};

// Periodic NDIS timer: the callback runs at most once at a time and is re-armed while it
// returns 0; cancelling waits for a running callback.
typedef int (*kyr_os_timer_fn)(PVOID arg);
#define KYR_OS_TIMER_MAGIC 0xABCD9876u
struct kyr_os_timer {
  NDIS_MINIPORT_TIMER timer;
  volatile LONG busy;  // changed only by interlocked compare-exchange
  std::uint8_t cancel;
  std::uint8_t armed;
  std::uint32_t period;  // ms
  PVOID arg;
  kyr_os_timer_fn callback;
  std::uint32_t magic;
};

void OS_INIT_TIMER(kyr_os_timer* t, kyr_osdev* osdev, ULONG period_ms, kyr_os_timer_fn fn, PVOID arg);
void OS_SET_TIMER(kyr_os_timer* t);
void OS_SET_TIMER_PERIOD(kyr_os_timer* t, ULONG period_ms);
ULONG OS_TIMER_IS_ARMED(const kyr_os_timer* t);
ULONG OS_TIMER_IS_INIT(const kyr_os_timer* t);
// Cancels the timer and waits for a running callback (busy wait when at_dispatch is 1, sleeps
// otherwise). Returns the previous value of busy; 0 for a timer that was not armed.
ULONG OS_CANCEL_TIMER(kyr_os_timer* t, ULONG at_dispatch);

// Plain NDIS timers.
void OS_INIT_NDIS_TIMER(kyr_osdev* osdev, NDIS_MINIPORT_TIMER* timer, PNDIS_TIMER_FUNCTION fn, PVOID ctx);
BOOLEAN OS_CANCEL_NDIS_TIMER(NDIS_MINIPORT_TIMER* timer);

// Memory.
PVOID kyr_os_malloc(kyr_osdev* osdev, ULONG size, ULONG priority);
void kyr_os_free(PVOID block);
PVOID kyr_os_dma_alloc(kyr_osdev* osdev, ULONG size);
void kyr_os_dma_free(PVOID block, ULONG size);

void kyr_os_read_pci_config(kyr_osdev* osdev, ULONG offset, PVOID buffer, ULONG length);
void kyr_os_get_cachewords(kyr_osdev* osdev, ULONG* words);
ULONG kyr_os_get_uptime_ms();
