// The miniport and station entries under the real 802.11 layer (fake_layer_host.h).
#include "fake_layer_host.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "extensible/sta_api.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_recv.h"
#include "winvista/mp_send.h"
#include "winvista/mp_scan.h"
#include "winvista/mp_wbuf.h"

namespace kyrfake {
// One record serves the whole process, so entries carry over from test to test until Reset is
// called.
HostRecord& Host() {
  static HostRecord h;
  return h;
}
}  // namespace kyrfake

using kyrfake::Host;

namespace {
void Event(std::string e) { Host().events.push_back(std::move(e)); }
// Copies the bytes, rssi and status out of the buffer, so it has to run before the caller releases
// wb.
void Record(wbuf_t wb, bool raw, ULONGLONG tsf) {
  Host().frames.push_back({std::vector<UCHAR>(wb->data, wb->data + wb->len), raw, tsf, wb->rssi, wb->status});
}
}  // namespace

// ---- miniport: indications ----
NDIS_STATUS MpIndicateReceive(PMP_ADAPTER, wbuf_t chain) {
  // next is read and the link cut before the release, because wb may no longer be valid afterwards
  // and each buffer is to go back on its own.
  for (wbuf_t wb = chain, next; wb != nullptr; wb = next) {
    next = wb->next;
    wb->next = nullptr;
    Record(wb, false, 0);
    wb->ops->release(wb);
  }
  return NDIS_STATUS_SUCCESS;
}
// Takes a single frame: unlike MpIndicateReceive it does not follow wb->next.
void MpIndicateRawReceive(PMP_ADAPTER, wbuf_t wb, ULONGLONG timestamp) {
  Record(wb, true, timestamp);
  wb->ops->release(wb);
}
// Only the code reaches the journal; the two pointers and the length are dropped.
void MpIndicateStatus(PMP_ADAPTER, NDIS_STATUS code, PVOID, PVOID, ULONG) {
  Event("MpIndicateStatus:" + std::to_string(code));
}

// ---- miniport: services ----
void MpScanComplete(PMP_ADAPTER, NDIS_STATUS status) { Event("MpScanComplete:" + std::to_string(status)); }
void MpResumeSends(PMP_ADAPTER) { Event("MpResumeSends"); }
void MpFlushSends(PMP_ADAPTER) { Event("MpFlushSends"); }
void MpRadioStateChange(PMP_ADAPTER, ULONG on) { Event("MpRadioStateChange:" + std::to_string(on)); }
void MpQueueInternalReset(PMP_ADAPTER) { Event("MpQueueInternalReset"); }
void MpCompletePendingOid(PMP_ADAPTER, NDIS_STATUS status) { Event("MpCompletePendingOid:" + std::to_string(status)); }
BOOLEAN MpHasActiveUsers(PMP_ADAPTER) { return FALSE; }

// ---- miniport: frame-buffer accessors (the miniport's own bodies; send-side fields unused; the
// release is with the receive frame buffers in fake_rx_neighbours.cpp) ----
ULONG MpWbufGetStatus(wbuf_t wb) { return wb->status; }
ULONG MpWbufGetExemptionAction(wbuf_t wb) { return wb->exemption_action; }
void MpWbufSetExemptionAction(wbuf_t wb, ULONG action) { wb->exemption_action = action; }
ULONG MpWbufGetWmmInfo(wbuf_t) { return 0; }
void MpWbufCopySendContext(wbuf_t, wbuf_t) {}
// The node is read before wbuf_complete, since the buffer may be gone after it. The node is
// released last, and only if the buffer had one.
void ieee80211_release_wbuf(wbuf_t wb) {
  ieee80211_node* node = wb->node;
  wbuf_complete(wb);
  if (node != nullptr) ieee80211_node_release(node);
}
// The unit is the kernel's clock tick, not the millisecond, so callers have to convert before
// comparing with times.
ULONGLONG ieee80211_tick_count() {
  LARGE_INTEGER ticks;
  KeQueryTickCount(&ticks);
  return (ULONGLONG)ticks.QuadPart;
}

// ---- station ----
ieee80211_ic* StaGetIc(PSTA_CONTEXT sta) { return &ieee80211_sta_prefix_of(sta)->Ic; }
// Returns 1 or 0, not the masked bits; when mask has several bits, one of them set is enough.
ULONG StaNodeHasFlag(const ieee80211_node* node, USHORT mask) { return (node->ni_flags & mask) ? 1 : 0; }
// A length of 0 counts as empty, because all_of holds for an empty range. So does a name made only
// of zero bytes, as a hidden network may send.
BOOLEAN StaIsSsidEmpty(const UCHAR* ssid, ULONG length) {
  return std::all_of(ssid, ssid + length, [](UCHAR c) { return c == 0; }) ? TRUE : FALSE;
}
BOOLEAN StaIsScanInProgress(PSTA_CONTEXT) { return FALSE; }
// Every lookup misses, in keeping with StaAddOrUpdateBssEntry, which never creates an entry.
PSTA_BSS_ENTRY StaFindNextBssEntryByAddress(PSTA_BSS_LIST, const UCHAR*, BOOLEAN*, BOOLEAN, const UCHAR*, ULONG) {
  return nullptr;
}
// The offer is counted even though the call fails. entry is written unconditionally, so it must
// not be null, and the caller finds a null pointer there instead of a stale one.
NTSTATUS StaAddOrUpdateBssEntry(PSTA_CONTEXT, wbuf*, const UCHAR*, ULONG, PSTA_BSS_ENTRY* entry, const UCHAR*, ULONG) {
  Host().bss_entries++;
  *entry = nullptr;
  return STATUS_UNSUCCESSFUL;  // no list here: the frame makes no entry
}
// Shares the counter with StaAddOrUpdateBssEntry, so bss_entries is the sum of both kinds of call.
NTSTATUS StaUpdateBssEntry(PSTA_CONTEXT, PSTA_BSS_ENTRY, wbuf*, const UCHAR*, ULONG, const UCHAR*, ULONG) {
  Host().bss_entries++;
  return STATUS_SUCCESS;
}
// Reads 24 bytes, the length of a three-address 802.11 header, without a check, so wh must point
// to at least that many.
void StaIndicateTkipMicFailure(PSTA_CONTEXT, const UCHAR* wh, ULONG keyIndex, BOOLEAN defaultKey) {
  Host().mic_failures.push_back({std::vector<UCHAR>(wh, wh + 24), keyIndex, defaultKey});
}
void StaJoinComplete(PSTA_CONTEXT, NDIS_STATUS status) { Event("StaJoinComplete:" + std::to_string(status)); }
// Only the arrival is logged, so an accepted and a refused authentication look the same in events.
void StaAuthResponseReceived(ieee80211_node*, USHORT, USHORT, USHORT, const UCHAR*, ULONG) {
  Event("StaAuthResponseReceived");
}
void StaAssocResponseReceived(ieee80211_node*, USHORT, USHORT, USHORT, const UCHAR*, ULONG, wbuf*) {
  Event("StaAssocResponseReceived");
}
void StaDeauthReceived(PSTA_CONTEXT, USHORT reason) { Event("StaDeauthReceived:" + std::to_string(reason)); }
void StaDisassocReceived(ieee80211_node*, USHORT reason) { Event("StaDisassocReceived:" + std::to_string(reason)); }
// Reports success without touching the output pointers, so the caller's position and length stay
// as they were and no RSN element is added.
NDIS_STATUS StaAppendRsnElement(PSTA_CONTEXT, const UCHAR*, ULONG, UCHAR**, ULONG*) { return NDIS_STATUS_SUCCESS; }
NDIS_STATUS StaAppendConfiguredRsnElement(PSTA_CONTEXT, UCHAR**, ULONG*) { return NDIS_STATUS_SUCCESS; }
void StaAdhocPeerBeacon(ieee80211_node*) { Event("StaAdhocPeerBeacon"); }
void StaAdhocJoinComplete(ieee80211_node*, NDIS_STATUS status) { Event("StaAdhocJoinComplete:" + std::to_string(status)); }
void StaAdhocAuthReceived(ieee80211_node*, USHORT, USHORT) { Event("StaAdhocAuthReceived"); }
void StaAdhocPeerLeft(ieee80211_node*, USHORT reason) { Event("StaAdhocPeerLeft:" + std::to_string(reason)); }
