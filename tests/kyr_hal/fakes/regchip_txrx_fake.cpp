// Fakes of the register chips' transmit and receive sides, beacons, tick, beacon-miss check,
// key cache, GPIO and LEDs: each records its call and answers a neutral value.
#include "regchip_fakes.h"

using regchipfake::Record;

// Answers for the two register chips, kv3302 and kv3303, with the same set of stubs for each.
// Nearly all log their name with at most one argument through Record and return a constant: TRUE
// for HAL_BOOL, null for descriptor pointers, 0 for interrupt masks, and -1 here, so no queue
// number is ever handed out. Nothing set through one stub can be read back through another. The
// GetTxFrame stubs log nothing, and the tick and beacon-miss stubs raise counters that both chips
// share.
LONG kv3302SetupTxQueue(kyr_hal*, ULONG type, const kyr_hal_txq_info*) {
  Record("kv3302SetupTxQueue", type);
  return -1;
}
HAL_BOOL kv3302SetTxQueueProps(kyr_hal*, ULONG q, const kyr_hal_txq_info*) {
  Record("kv3302SetTxQueueProps", q);
  return TRUE;
}
// Answers TRUE without writing the properties, so the caller reads back whatever its own struct
// held before the call.
HAL_BOOL kv3302GetTxQueueProps(kyr_hal*, ULONG q, kyr_hal_txq_info*) {
  Record("kv3302GetTxQueueProps", q);
  return TRUE;
}
// Null even after kv3302SetTxDP, which logs the queue but not the descriptor.
kyr_desc* kv3302GetTxDP(kyr_hal*, ULONG q) {
  Record("kv3302GetTxDP", q);
  return nullptr;
}
HAL_BOOL kv3302SetTxDP(kyr_hal*, ULONG q, kyr_desc*) {
  Record("kv3302SetTxDP", q);
  return TRUE;
}
// Reports an empty queue even after kv3302StartTxDma, so a caller that waits for the queue to
// drain finishes on its first look.
ULONG kv3302NumTxPending(kyr_hal*, ULONG q) {
  Record("kv3302NumTxPending", q);
  return 0;
}
HAL_BOOL kv3302StartTxDma(kyr_hal*, ULONG q) {
  Record("kv3302StartTxDma", q);
  return TRUE;
}
HAL_BOOL kv3302StopTxDma(kyr_hal*, ULONG q) {
  Record("kv3302StopTxDma", q);
  return TRUE;
}
// The descriptor is left as it was and none of the arguments are logged, so a test can count these
// calls but not check what they asked for.
HAL_BOOL kv3302SetupTxDesc(kyr_hal*, kyr_desc*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  Record("kv3302SetupTxDesc");
  return TRUE;
}
// The caller's mask is not written and keeps its earlier value.
void kv3302GetTxIntrQueue(kyr_hal*, ULONG*) { Record("kv3302GetTxIntrQueue", 0); }
HAL_BOOL kv3302SetupTxDescShort(kyr_hal*, kyr_desc*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, PVOID) {
  Record("kv3302SetupTxDescShort", 0);
  return TRUE;
}
HAL_BOOL kv3302SetupTxRateSeries(kyr_hal*, kyr_desc*, kyr_desc*, ULONG, ULONG, ULONG, const kyr_hal_rate_series*, ULONG, ULONG) {
  Record("kv3302SetupTxRateSeries", 0);
  return TRUE;
}
// Zero in both the length and the result means there is no frame to send. The call is not logged,
// so Count() of this name stays 0 however often it is polled.
UCHAR kv3302GetTxFrame(kyr_hal*, PUCHAR, USHORT* length) {
  *length = 0;
  return 0;
}
kyr_desc* kv3302GetRxDP(kyr_hal*) {
  Record("kv3302GetRxDP", 0);
  return nullptr;
}
void kv3302SetRxDP(kyr_hal*, kyr_desc*) { Record("kv3302SetRxDP", 0); }
void kv3302SetRxFilter(kyr_hal*, ULONG bits) { Record("kv3302SetRxFilter", bits); }
ULONG kv3302GetInterrupts(kyr_hal*) {
  Record("kv3302GetInterrupts", 0);
  return 0;
}
// The mask can be seen only in the log; the answer is 0 whatever was set before.
ULONG kv3302SetInterrupts(kyr_hal*, ULONG mask) {
  Record("kv3302SetInterrupts", mask);
  return 0;
}
// Logs the byte count alone and does not read the transfer.
void kv3302RecvData(kyr_hal*, PUCHAR, USHORT count) { Record("kv3302RecvData", count); }
// Only the interval is logged; the ULONG before it is dropped.
void kv3302BeaconInit(kyr_hal*, ULONG, ULONG intval) { Record("kv3302BeaconInit", intval); }
void kv3302SetStationBeaconTimers(kyr_hal*, const kyr_beacon_state*) { Record("kv3302SetStationBeaconTimers", 0); }
HAL_BOOL kv3302ResetKeyCacheEntry(kyr_hal*, USHORT index) {
  Record("kv3302ResetKeyCacheEntry", index);
  return TRUE;
}
// Logs which entry was set, but not the key value or the address.
HAL_BOOL kv3302SetKeyCacheEntry(kyr_hal*, USHORT index, const kyr_hal_keyval*, const UCHAR*, ULONG) {
  Record("kv3302SetKeyCacheEntry", index);
  return TRUE;
}
HAL_BOOL kv3302GpioCfgOutput(kyr_hal*, ULONG pin) {
  Record("kv3302GpioCfgOutput", pin);
  return TRUE;
}
// All ones, the same answer the KV3301 tests expect from kv3301GpioGet for a pin it does not
// serve.
ULONG kv3302GpioGet(kyr_hal*, ULONG pin) {
  Record("kv3302GpioGet", pin);
  return 0xFFFFFFFFu;
}
void kv3302SetLedState(kyr_hal*, ULONG state) { Record("kv3302SetLedState", state); }
UCHAR kv3302PollRadioSwitch(kyr_hal*) {
  Record("kv3302PollRadioSwitch", 0);
  return 0;
}
HAL_BOOL kv3302ResetTxQueue(kyr_hal*, ULONG q) {
  Record("kv3302ResetTxQueue", q);
  return TRUE;
}
// Raises the counter that kv3303Tick also raises, so the total does not tell which chip ticked.
void kv3302Tick(kyr_hal*) { regchipfake::ticks++; }
UCHAR kv3302CheckBeaconMiss(kyr_hal*) {
  regchipfake::bmiss_checks++;
  return 0;
}
// From here on the stubs repeat the set for kv3303. The chip prefix in the logged name is what
// keeps the two apart: Count("kv3303SetTxDP") does not include kv3302 calls.
LONG kv3303SetupTxQueue(kyr_hal*, ULONG type, const kyr_hal_txq_info*) {
  Record("kv3303SetupTxQueue", type);
  return -1;
}
HAL_BOOL kv3303SetTxQueueProps(kyr_hal*, ULONG q, const kyr_hal_txq_info*) {
  Record("kv3303SetTxQueueProps", q);
  return TRUE;
}
// As with kv3302, TRUE comes back with the output struct untouched.
HAL_BOOL kv3303GetTxQueueProps(kyr_hal*, ULONG q, kyr_hal_txq_info*) {
  Record("kv3303GetTxQueueProps", q);
  return TRUE;
}
kyr_desc* kv3303GetTxDP(kyr_hal*, ULONG q) {
  Record("kv3303GetTxDP", q);
  return nullptr;
}
HAL_BOOL kv3303SetTxDP(kyr_hal*, ULONG q, kyr_desc*) {
  Record("kv3303SetTxDP", q);
  return TRUE;
}
ULONG kv3303NumTxPending(kyr_hal*, ULONG q) {
  Record("kv3303NumTxPending", q);
  return 0;
}
HAL_BOOL kv3303StartTxDma(kyr_hal*, ULONG q) {
  Record("kv3303StartTxDma", q);
  return TRUE;
}
HAL_BOOL kv3303StopTxDma(kyr_hal*, ULONG q) {
  Record("kv3303StopTxDma", q);
  return TRUE;
}
// The arguments are dropped here too, and the descriptor is not filled in.
HAL_BOOL kv3303SetupTxDesc(kyr_hal*, kyr_desc*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG) {
  Record("kv3303SetupTxDesc", 0);
  return TRUE;
}
void kv3303GetTxIntrQueue(kyr_hal*, ULONG*) { Record("kv3303GetTxIntrQueue", 0); }
HAL_BOOL kv3303SetupTxDescShort(kyr_hal*, kyr_desc*, ULONG, ULONG, ULONG, ULONG, ULONG, ULONG, PVOID) {
  Record("kv3303SetupTxDescShort", 0);
  return TRUE;
}
HAL_BOOL kv3303SetupTxRateSeries(kyr_hal*, kyr_desc*, kyr_desc*, ULONG, ULONG, ULONG, const kyr_hal_rate_series*, ULONG, ULONG) {
  Record("kv3303SetupTxRateSeries", 0);
  return TRUE;
}
// Unlogged like its kv3302 twin, but the length is still written, so the caller never reads an
// unset value.
UCHAR kv3303GetTxFrame(kyr_hal*, PUCHAR, USHORT* length) {
  *length = 0;
  return 0;
}
kyr_desc* kv3303GetRxDP(kyr_hal*) {
  Record("kv3303GetRxDP", 0);
  return nullptr;
}
void kv3303SetRxDP(kyr_hal*, kyr_desc*) { Record("kv3303SetRxDP", 0); }
void kv3303SetRxFilter(kyr_hal*, ULONG bits) { Record("kv3303SetRxFilter", bits); }
ULONG kv3303GetInterrupts(kyr_hal*) {
  Record("kv3303GetInterrupts", 0);
  return 0;
}
ULONG kv3303SetInterrupts(kyr_hal*, ULONG mask) {
  Record("kv3303SetInterrupts", mask);
  return 0;
}
void kv3303RecvData(kyr_hal*, PUCHAR, USHORT count) { Record("kv3303RecvData", count); }
void kv3303BeaconInit(kyr_hal*, ULONG, ULONG intval) { Record("kv3303BeaconInit", intval); }
void kv3303SetStationBeaconTimers(kyr_hal*, const kyr_beacon_state*) { Record("kv3303SetStationBeaconTimers", 0); }
HAL_BOOL kv3303ResetKeyCacheEntry(kyr_hal*, USHORT index) {
  Record("kv3303ResetKeyCacheEntry", index);
  return TRUE;
}
// A test can check the index here, but not the key material.
HAL_BOOL kv3303SetKeyCacheEntry(kyr_hal*, USHORT index, const kyr_hal_keyval*, const UCHAR*, ULONG) {
  Record("kv3303SetKeyCacheEntry", index);
  return TRUE;
}
HAL_BOOL kv3303GpioCfgOutput(kyr_hal*, ULONG pin) {
  Record("kv3303GpioCfgOutput", pin);
  return TRUE;
}
ULONG kv3303GpioGet(kyr_hal*, ULONG pin) {
  Record("kv3303GpioGet", pin);
  return 0xFFFFFFFFu;
}
void kv3303SetLedState(kyr_hal*, ULONG state) { Record("kv3303SetLedState", state); }
UCHAR kv3303PollRadioSwitch(kyr_hal*) {
  Record("kv3303PollRadioSwitch", 0);
  return 0;
}
void kv3303Tick(kyr_hal*) { regchipfake::ticks++; }
// Answers 0 each time; bmiss_checks shows only that the check ran.
UCHAR kv3303CheckBeaconMiss(kyr_hal*) {
  regchipfake::bmiss_checks++;
  return 0;
}
