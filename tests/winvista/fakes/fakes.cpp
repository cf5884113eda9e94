/*
 * Stands in for the driver core, the hardware layer and the 802.11 layer under the miniport,
 * keeping what they are given in one shared State. A fake that goes through Call logs its name and
 * gets back the status a test stored under that name. Receive buffers circulate: kyr_rx_init fills
 * ringFree, TakeRxBuffer takes one out with a frame in it, and kyr_hw_rx_return puts it back. Sent
 * frames wait in outstanding from ieee80211_vap_transmit until CompleteOutstanding finishes them.
 * Attach, start and teardown fakes keep flags, and a teardown out of order is noted in violations.
 */
#include "fakes.h"

#include <algorithm>
#include <cstring>

#include "kyr/kyr_ieee80211.h"
#include "usb/kyrusb.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_output.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_init.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"

namespace fake {

State& S() {
  static State s;
  return s;
}

// Assigns over the same object, so references from S() stay valid while logs, hooks and failures
// vanish together. The buffers in ring are raw pointers and are not freed here; kyr_rx_cleanup has
// to run first.
void Reset() { S() = State{}; }

bool Called(const std::string& name) { return IndexOf(name) >= 0; }

// Finds the first match only, so order checks compare first occurrences. Index 0 is a hit, hence
// the test against 0 rather than for truth.
int IndexOf(const std::string& name) {
  auto& c = S().calls;
  auto it = std::find(c.begin(), c.end(), name);
  return it == c.end() ? -1 : (int)(it - c.begin());
}

// The frame must fit a ring buffer (kRxBufferSize), as the copy takes its full size. The buffer
// leaves ringFree but stays in ring, so kyr_rx_cleanup still frees it.
wbuf* TakeRxBuffer(const std::vector<UCHAR>& frame, LONG rssi, ULONG rate, ULONG status) {
  if (S().ringFree.empty()) return nullptr;
  wbuf* wb = S().ringFree.front();
  S().ringFree.pop_front();
  wbuf_call_init(wb, (USHORT)frame.size());
  std::memcpy(wb->data, frame.data(), frame.size());
  wb->rssi = rssi;
  wb->rate = rate;
  wb->status = status;
  return wb;
}

void CompleteOutstanding(size_t n, ULONG status) {
  // A count above the queue length is fine: n = 5 with two frames waiting completes two and stops.
  while (n-- > 0 && !S().outstanding.empty()) {
    wbuf* wb = S().outstanding.front();
    // Taken off the queue before completion, so a transmit triggered by wbuf_complete only appends
    // behind the remaining frames.
    S().outstanding.pop_front();
    // ORed in, so bits already set on the buffer survive and a status of 0 changes nothing.
    wb->status |= status;
    wbuf_complete(wb);
  }
}

// Records the call; the configured failure status, or success.
NTSTATUS Call(const std::string& name) {
  // Logged before the lookup, so a call told to fail still shows up in the log.
  S().calls.push_back(name);
  // The entry is not used up: the call keeps failing until the test erases it.
  auto it = S().fail.find(name);
  return it == S().fail.end() ? STATUS_SUCCESS : it->second;
}

}  // namespace fake

using fake::Call;
using fake::S;

namespace {
// Only its address matters: it is handed out as the kyr_softc pointer, and the fakes never look
// inside.
struct CoreRecord {
  ULONG magic;
};
}  // namespace

// ---- driver core ----
NTSTATUS kyr_hw_alloc(PVOID adapter_handle, kyr_softc** out_sc, MP_ADAPTER* mp, STA_CONTEXT* sta) {
  UNREFERENCED_PARAMETER(sta);
  // Kept even when the call is told to fail; kyr_hw_attach and kyr_rx_init later take the adapter
  // from here.
  S().adapter = mp;
  NTSTATUS st = Call("kyr_hw_alloc");
  if (st != 0) return st;
  void* p = MpAllocTracked(adapter_handle, sizeof(CoreRecord), MP_TAG_CORE, MP_PRIORITY_NORMAL, "kyr\\winvista\\kyr_hw",
                           1, 0);
  if (p == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  *out_sc = (kyr_softc*)p;
  return 0;
}
void kyr_hw_free(kyr_softc* sc) {
  Call("kyr_hw_free");
  MpFreeTracked(sc);
}
NTSTATUS kyr_hw_set_config(const kyr_config* config) {
  // Copied before the status is chosen, so the group can be inspected after a refused
  // configuration too.
  S().group3 = *config;
  return Call("kyr_hw_set_config");
}
NTSTATUS kyr_hw_preattach(kyr_softc*, ULONG* error_code, ULONG* error_value) {
  *error_code = S().preattachErrorCode;
  *error_value = S().preattachErrorValue;
  return Call("kyr_hw_preattach");
}
NTSTATUS kyr_hw_attach(kyr_softc*) {
  NTSTATUS st = Call("kyr_hw_attach");
  if (st != 0) {
    // The driver core logs its own attach failure.
    NdisWriteErrorLogEntry(S().adapter->AdapterHandle, 0xC000138B, 0);
    return st;
  }
  // Set only on success, so a detach after a failed attach counts as a violation.
  S().attached = true;
  return 0;
}
NTSTATUS kyr_hw_start(kyr_softc*, BOOLEAN resume) {
  S().startFlag = resume;
  NTSTATUS st = Call("kyr_hw_start");
  if (st == 0) S().started = true;
  return st;
}
void kyr_hw_stop(kyr_softc*, BOOLEAN wake) {
  S().stopFlag = wake;
  Call("kyr_hw_stop");
  S().started = false;
}
void kyr_hw_shutdown(kyr_softc*) { Call("kyr_hw_shutdown"); }
// The checks read the flags before attached is cleared. Violations are collected rather than
// asserted, so the teardown runs on and the test inspects them afterwards.
void kyr_hw_detach(kyr_softc*) {
  Call("kyr_hw_detach");
  if (!S().attached) S().violations.push_back("detach without attach");
  if (S().started) S().violations.push_back("detach of a started core");
  S().attached = false;
}
void kyr_hw_set_invalid(kyr_softc*) { Call("kyr_hw_set_invalid"); }
BOOLEAN kyr_hw_take_device_failure(kyr_softc*) { return FALSE; }
// Reading clears the faults: a second call answers 0 until the test sets new ones.
ULONG kyr_hw_take_device_faults(kyr_softc*) {
  const ULONG faults = S().deviceFaults;
  S().deviceFaults = 0;
  return faults;
}
ULONG kyr_hw_device_progress(kyr_softc*, ULONG) { return S().deviceProgress; }
void kyr_hw_restart_transport(kyr_softc*) {}
void kyr_hw_set_io_deadline(kyr_softc*, ULONG) {}
ULONG kyr_hw_get_max_mpdu_len(kyr_softc*) { return 2346; }
void kyr_null_op(PVOID) { Call("kyr_null_op"); }
// The answer is restartAnswer; a status stored in fail for this name has no effect.
ULONG kyr_zero_op(PVOID, PVOID) {
  Call("kyr_zero_op");
  return (ULONG)S().restartAnswer;
}
ULONG kyr_hw_get_hw_radio(kyr_softc*) { return S().hwRadio; }
ULONG kyr_hw_get_sw_radio(kyr_softc*) { return S().swRadio; }
void kyr_hw_set_sw_radio(kyr_softc*, ULONG on) {
  Call("kyr_hw_set_sw_radio");
  // Only the lowest bit counts: 3 is stored as 1, 2 as 0.
  S().swRadio = on & 1;
}
NTSTATUS kyr_radio_disable(kyr_softc*) { return Call("kyr_radio_disable"); }
NTSTATUS kyr_radio_enable(kyr_softc*) {
  const NTSTATUS st = Call("kyr_radio_enable");
  // The hook runs after the status is fixed and also when the enable fails, so it cannot change
  // this call's answer.
  if (S().onRadioEnable) S().onRadioEnable();
  return st;
}
ULONG kyr_hw_get_retry_limit(kyr_softc*) { return 13; }
ULONG kyr_hw_get_diversity_support(kyr_softc*) { return 3; }
namespace {
// A template because the antenna and diversity lists are different types sharing the two count
// fields. With 2 antennas, a capacity of 1 gives total 2, entries 1 and a buffer overflow; a
// capacity of 2 gives success. The entries themselves are not written.
template <typename List>
NTSTATUS AntennaAnswer(ULONG capacity, List* list) {
  const ULONG total = S().antennas;
  const ULONG n = capacity < total ? capacity : total;
  list->uTotalNumOfEntries = total;
  list->uNumOfEntries = n;
  return n < total ? NDIS_STATUS_BUFFER_OVERFLOW : NDIS_STATUS_SUCCESS;
}
}  // namespace
NTSTATUS kyr_hw_get_tx_antennas(kyr_softc*, ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list) {
  return AntennaAnswer(capacity, list);
}
NTSTATUS kyr_hw_get_rx_antennas(kyr_softc*, ULONG capacity, DOT11_SUPPORTED_ANTENNA_LIST* list) {
  return AntennaAnswer(capacity, list);
}
NTSTATUS kyr_hw_get_diversity_selection(kyr_softc*, ULONG capacity, DOT11_DIVERSITY_SELECTION_RX_LIST* list) {
  return AntennaAnswer(capacity, list);
}
NTSTATUS kyr_tx_start_dma(wbuf* buf, SCATTER_GATHER_ELEMENT* frags, ULONG count) {
  Call("kyr_tx_start_dma");
  fake::State::Dma d{buf, {}};
  for (ULONG i = 0; i < count; i++) {
    // The fragment's address is used directly as a pointer, which relies on the simulated DMA
    // addresses being readable in this process. The bytes are copied at once, so later changes to
    // the frame don't alter the record.
    const UCHAR* p = (const UCHAR*)(ULONG_PTR)frags[i].Address.QuadPart;
    d.frags.emplace_back(p, p + frags[i].Length);
  }
  S().dma.push_back(std::move(d));
  // The answer comes from dmaStatus, not from a fail entry.
  return S().dmaStatus;
}
void kyr_hw_rx_return(kyr_softc*, wbuf* buf) {
  Call("kyr_hw_rx_return");
  buf->status = 0;
  S().rxReturned.push_back(buf);
  // Goes to the back while TakeRxBuffer takes from the front, so buffers are reused in the order
  // they came back.
  S().ringFree.push_back(buf);
}
void kyr_hw_drain_tx(kyr_softc*, PVOID) {
  Call("kyr_hw_drain_tx");
  // The count is taken before the first completion, so a frame queued by a completion stays
  // outstanding.
  fake::CompleteOutstanding(S().outstanding.size(), WBUF_STATUS_TX_FAILED);
}
void kyr_tx_drain_all(kyr_softc*) {
  Call("kyr_tx_drain_all");
  fake::CompleteOutstanding(S().outstanding.size(), WBUF_STATUS_TX_FAILED);
}
ULONG kyr_hw_get_rf_usage(kyr_softc*) { return 10; }
void kyr_debug_print(const char*, ...) {}

// ---- hardware layer and USB transport ----
void kyr_hal_set_params(const kyr_hal_params* params) {
  S().group4 = *params;
  Call("kyr_hal_set_params");
}
ULONG kyr_hal_stub_zero(PVOID) { return (ULONG)Call("kyr_hal_stub_zero"); }
void kyr_hal_stub_void_u32(PVOID, ULONG) { Call("kyr_hal_stub_void_u32"); }
ULONG kyrusb_return_zero(PVOID) { return (ULONG)Call("kyrusb_return_zero"); }

// ---- 802.11 layer ----
int ieee80211_set_config(ieee80211_config config) {
  S().group2 = config;
  Call("ieee80211_set_config");
  return 0;
}
void Hw11ResetConfiguration(ieee80211_ic*) { Call("Hw11ResetConfiguration"); }
ieee80211_ic* Hw11SetDefaultPhy(ieee80211_ic* ic) {
  Call("Hw11SetDefaultPhy");
  return ic;
}
NDIS_STATUS Hw11QueryPhyAttributes(ieee80211_ic*, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES* attr) {
  NTSTATUS st = Call("Hw11QueryPhyAttributes");
  // Zero PHYs means the caller has no PHY array to walk.
  attr->NumSupportedPhys = 0;
  return st;
}
void Hw11FreePhyAttributes(ieee80211_ic*, NDIS_MINIPORT_ADAPTER_NATIVE_802_11_ATTRIBUTES*) {
  Call("Hw11FreePhyAttributes");
}
NTSTATUS Hw11Reset(ieee80211_ic*, ULONG) {
  Call("Hw11Reset");
  // Runs before the status list is read, so the hook can still choose this call's answer. The list
  // is then used front to back: one entry fails the first reset and the next succeeds.
  if (S().onHw11Reset) S().onHw11Reset();
  if (S().resetStatuses.empty()) return 0;
  NTSTATUS st = S().resetStatuses.front();
  S().resetStatuses.erase(S().resetStatuses.begin());
  return st;
}
PUCHAR Hw11GetMacAddress(ieee80211_ic*) { return S().mac; }
void Hw11LeaveIbss(ieee80211_vap*) { Call("Hw11LeaveIbss"); }
void Hw11StopScan(ieee80211_ic*) {
  Call("Hw11StopScan");
  if (S().onStopScan) S().onStopScan();
}
NDIS_STATUS Hw11QueryPnpCapabilities(ieee80211_ic*, PNDIS_PNP_CAPABILITIES caps) {
  Call("Hw11QueryPnpCapabilities");
  // The structure is input and output at once, so the incoming flags are saved before they are
  // overwritten.
  S().pnpFlagsSeen = caps->Flags;
  caps->Flags = 0x5A;
  return 0;
}
void ieee80211_node_release(ieee80211_node* ni) {
  Call("ieee80211_node_release");
  S().nodesReleased.push_back(ni);
}
void ieee80211_complete_wbuf(wbuf_t wb) {
  Call("ieee80211_complete_wbuf");
  // The status is stored by value, since the buffer may be reused with another one.
  S().completed.emplace_back(wb, wb->status);
}

// ---- driver core: transmit and receive ----
UCHAR kyr_get_tx_coalescing(kyr_softc*) { return S().txCoalescing; }
ULONG kyr_get_tx_private_size(kyr_softc*) { return 64; }
NTSTATUS kyr_tx_setup(kyr_softc*, ULONG frames) {
  NTSTATUS st = Call("kyr_tx_setup");
  if (st == 0) {
    S().sendCreated = true;
    S().txFrames = frames;
  }
  return st;
}
void kyr_tx_cleanup(kyr_softc*) {
  Call("kyr_tx_cleanup");
  // The send side has to be torn down before kyr_hw_detach clears attached.
  if (!S().attached) S().violations.push_back("send teardown after the core was detached");
  S().sendCreated = false;
}
void kyr_hw_tx_complete(kyr_softc*) {
  Call("kyr_hw_tx_complete");
  if (S().onTxComplete) S().onTxComplete();
}
ULONG kyr_get_rx_private_size(kyr_softc*) { return 16; }
NTSTATUS kyr_rx_init(kyr_softc*, ULONG count) {
  NTSTATUS st = Call("kyr_rx_init");
  if (st != 0) return st;
  for (ULONG i = 0; i < count; i++) {
    wbuf* wb = MpWbufAlloc(S().adapter, WBUF_KIND_RECV, fake::kRxBufferSize);
    if (wb == nullptr) {
      for (wbuf* b : S().ring) MpWbufFreeRecv(nullptr, nullptr, b);
      S().ring.clear();
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    // ring lists each buffer for the final free; ringFree lists those ready to be filled.
    S().ring.push_back(wb);
    S().ringFree.push_back(wb);
  }
  S().recvCreated = true;
  return 0;
}
void kyr_rx_cleanup(kyr_softc*) {
  Call("kyr_rx_cleanup");
  if (!S().attached) S().violations.push_back("receive teardown after the core was detached");
  // Walks ring, not ringFree, so a buffer still held by the receive path is freed as well and must
  // not be touched afterwards.
  for (wbuf* b : S().ring) MpWbufFreeRecv(nullptr, nullptr, b);
  S().ring.clear();
  S().ringFree.clear();
  S().recvCreated = false;
}
NTSTATUS kyr_hw_rx_process(kyr_softc*) {
  Call("kyr_hw_rx_process");
  if (S().onRxProcess) S().onRxProcess();
  return 0;
}

// ---- 802.11 layer: data path ----
NTSTATUS ieee80211_vap_transmit(ieee80211_vap*, wbuf_t wb) {
  // Logged directly instead of through Call: the answer comes from onTransmit, and fail is not
  // consulted.
  S().calls.push_back("ieee80211_vap_transmit");
  S().transmitted.push_back(wb);
  S().transmittedBytes.emplace_back(wb->data, wb->data + wb->len);
  NTSTATUS st = S().onTransmit ? S().onTransmit(wb) : 0;
  // Queued only when taken. After a nonzero answer the frame is still the caller's, and
  // CompleteOutstanding will not complete it.
  if (st == 0) S().outstanding.push_back(wb);
  return st;
}
ULONG ieee80211_scan_tx_allowed(ieee80211_ic*) { return S().scanTxAllowed; }
void ieee80211_fill_recv_context(ieee80211_vap*, wbuf_t wb, DOT11_EXTSTA_RECV_CONTEXT* ctx) {
  ctx->Header = {NDIS_OBJECT_TYPE_DEFAULT, DOT11_EXTSTA_RECV_CONTEXT_REVISION_1, sizeof(*ctx)};
  ctx->uPhyId = 1;
  ctx->uChCenterFrequency = 2437;
  // The default rssi of 40 is reported as 40 - 95 = -55.
  ctx->lRSSI = wb->rssi - 95;
  ctx->ucDataRate = (UCHAR)wb->rate;
}
void ieee80211_defrag_age(ieee80211_vap*, ULONGLONG age) {
  Call("ieee80211_defrag_age");
  S().ageings.push_back(age);
}
void ieee80211_node_release_rxfrags(ieee80211_ic*) { Call("ieee80211_node_release_rxfrags"); }

// ---- 802.11 layer: scans and the operation mode ----
NDIS_STATUS Hw11StartScan(ieee80211_ic*, PDOT11_SCAN_REQUEST_V2 request, ULONG length) {
  // Copies the whole length, including what follows the fixed structure, and does so before the
  // status is chosen, so refused scans are recorded too.
  S().scanRequests.emplace_back(reinterpret_cast<const UCHAR*>(request), reinterpret_cast<const UCHAR*>(request) + length);
  NTSTATUS st = Call("Hw11StartScan");
  if (st == 0 && S().onStartScan) S().onStartScan();
  return st;
}
// The argument becomes part of the logged name, so tests look for "ieee80211_scan_set_forced:1".
void ieee80211_scan_set_forced(ieee80211_ic*, ULONG enable) { Call("ieee80211_scan_set_forced:" + std::to_string(enable)); }
NDIS_STATUS Hw11SetCurrentOperationMode(ieee80211_ic*, const DOT11_CURRENT_OPERATION_MODE* mode) {
  // A failure must be stored under the name with the mode number appended.
  return Call("Hw11SetCurrentOperationMode:" + std::to_string(mode->uCurrentOpMode));
}
NTSTATUS kyr_hw_reg_write(kyr_softc*, ULONG reg, ULONG value) {
  S().regWrites.emplace_back(reg, value);
  return Call("kyr_hw_reg_write");
}


