// Services the miniport's fakes provide where the miniport is linked; here for the station alone.
#include <cstring>

#include "fakes/test_layer.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_scan.h"

void kyr_debug_print(const char*, ...) {}

void Hw11LeaveIbss(ieee80211_vap*) { stafake::L().calls.push_back("Hw11LeaveIbss"); }

// The 802.11 layer drops the reference under the node table's lock; the node's memory belongs
// to the test.
void ieee80211_node_release(ieee80211_node* ni) {
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&ni->ni_ic->ic_sta.nt_lock, TRUE, &state);
  InterlockedDecrement(&ni->ni_refcnt);
  NdisReleaseReadWriteLock(&ni->ni_ic->ic_sta.nt_lock, &state);
}
LONG kyr_node_get_rssi(ieee80211_node*) { return stafake::L().node_rssi; }
void Hw11StopScan(ieee80211_ic*) { stafake::L().calls.push_back("Hw11StopScan"); }
ULONG ieee80211_scan_tx_allowed(ieee80211_ic*) { return stafake::L().scan_tx_allowed; }
void ieee80211_scan_set_forced(ieee80211_ic*, ULONG enable) {
  stafake::L().calls.push_back("ieee80211_scan_set_forced:" + std::to_string(enable));
}

// The scan gate: records the request and answers; a started scan ends when the test calls
// StaScanComplete (on_scan may arrange it).
NDIS_STATUS MpStartScan(PMP_ADAPTER, PDOT11_SCAN_REQUEST_V2 request, ULONG length) {
  const auto* p = reinterpret_cast<const UCHAR*>(request);
  stafake::L().scans.emplace_back(p, p + length);
  stafake::L().calls.push_back("MpStartScan");
  if (stafake::L().scan_answer == NDIS_STATUS_SUCCESS && stafake::L().on_scan) stafake::L().on_scan();
  return stafake::L().scan_answer;
}

void MpIndicateStatusRaw(PMP_ADAPTER, PNDIS_STATUS_INDICATION indication) {
  stafake::Indication i;
  i.code = indication->StatusCode;
  i.request_id = indication->RequestId;
  i.source = indication->SourceHandle;
  i.port = indication->PortNumber;
  i.header = indication->Header;
  const auto* p = static_cast<const UCHAR*>(indication->StatusBuffer);
  i.null_buffer = p == nullptr;
  if (p != nullptr) i.bytes.assign(p, p + indication->StatusBufferSize);
  stafake::L().indications.push_back(std::move(i));
}
