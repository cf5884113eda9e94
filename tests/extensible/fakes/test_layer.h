// The test 802.11 layer below the station (with a node table the tests fill by hand) and fakes of
// the driver-core getters it calls (the 802.11 layer's header lengths and link-quality scale are the real ones). Each fake records its call ("Name" or "Name:argument") in order; the 802.11
// layer's answers are knobs.
//
// test_layer.cpp links wherever the real station is tested; test_alone.cpp adds the services the
// miniport's own fakes (tests/winvista/fakes) provide when the miniport is not linked:
// Hw11LeaveIbss, the node release, the node's receive average and a MpIndicateStatusRaw that
// records the indications here. The node release and the key deletion take the node table's lock
// for writing as the 802.11 layer does, so the verifier catches a caller that holds it.
#pragma once

#include <platform/dot11.h>
#include <platform/ndis.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "extensible/sta_api.h"
#include "extensible/sta_context.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_oids.h"

namespace stafake {

// One status indication as the station handed it to the miniport.
struct Indication {
  NDIS_STATUS code = 0;
  PVOID request_id = nullptr;
  NDIS_HANDLE source = nullptr;
  NDIS_PORT_NUMBER port = 0;
  NDIS_OBJECT_HEADER header{};  // of the NDIS_STATUS_INDICATION
  std::vector<UCHAR> bytes;     // the status buffer
  bool null_buffer = false;
};

// A frame the station sent through the test layer: "auth" (seq, status, challenge in body),
// "assocreq" (the request's bytes), "deauth" or "disassoc" (reason), "probereq" (destination in
// to, BSSID and SSID in body).
struct Frame {
  std::string kind;
  std::vector<UCHAR> to;     // the node's address, when the send had a node
  std::vector<UCHAR> bssid;  // the node's BSSID
  USHORT seq = 0;
  USHORT status = 0;
  USHORT reason = 0;
  std::vector<UCHAR> body;
  LONGLONG at = 0;  // virtual time sent
};

struct Layer {
  std::vector<std::string> calls;
  // Name of a faked call -> status it answers instead of success (allocations still happen).
  std::map<std::string, NTSTATUS> fail;

  // 802.11 layer.
  std::vector<ULONG> phy_types{HW11_PHY_TYPE_HRDSSS, HW11_PHY_TYPE_ERP};  // the PHY list, by PHY id
  ULONG wake_enable = 0;            // Hw11QueryWakeUpEnable
  ULONGLONG last_scan_start = 0;    // Hw11GetLastScanStartTime
  // Hw11ValidateOperationalRates; default: every rate in the PHY's set of the test radio.
  std::function<NDIS_STATUS(ULONG phy_id, const UCHAR* rates, ULONG count)> validate_rates;
  std::vector<std::vector<UCHAR>> validated;  // rate lists handed to the validation
  // Driver core: the BSS node's averaged receive link value (x 128).
  LONG bss_rssi_raw = STA_LINK_NONE;
  ULONG power_requests = 0;
  ULONG rx_freq = 2437;  // ieee80211_wbuf_chan_freq

  LONG bss_beacon_db = STA_LINK_NONE;  // kyr_get_bss_beacon_rssi
  LONG node_rssi = STA_LINK_NONE;      // kyr_node_get_rssi (test_alone.cpp)
  // The driver core's cipher probes.
  bool wep40 = true, wep104 = true, tkip = true, ccmp = true;

  // Send side: joins asked for (BSSIDs) and what happens when one starts; frames sent and the
  // answer of the world to each (run by the test, usually after a delay on the machine).
  std::vector<std::vector<UCHAR>> joins;
  std::function<void(STA_BSS_ENTRY*)> on_join;
  // Hw11ExpireJoinWait: what the layer does when the station expires the join's wait.
  std::function<void()> on_expire_join;
  std::vector<Frame> sent;
  std::function<void(const Frame&)> on_send;
  std::function<void(const Frame&)> on_air;  // an Air in IBSS mode puts the frame on the medium
  bool built_reassoc = false;

  // Ad hoc: the peer whose IBSS a join merges into (the test answers with StaAdhocJoinComplete),
  // the BSSID of every IBSS brought up. A start gives the interface's BSS node the BSSID (and the
  // desired SSID) as the 802.11 layer does.
  std::function<void(ieee80211_node*)> on_join_ibss;
  std::vector<std::vector<UCHAR>> ibss_started;

  // Scan gate (where the miniport is not linked): requests handed to it and its answer.
  std::vector<std::vector<UCHAR>> scans;
  NDIS_STATUS scan_answer = NDIS_STATUS_SUCCESS;
  std::function<void()> on_scan;
  ULONG scan_tx_allowed = 1;

  std::vector<Indication> indications;
};

Layer& L();
void Reset();
bool Called(const std::string& name);
int IndexOf(const std::string& name);
int Count(const std::string& name);
// Indications with that code.
std::vector<Indication> Of(NDIS_STATUS code);
// Frames sent of that kind.
std::vector<Frame> SentOf(const std::string& kind);
std::string Hex(ULONG v);

// The PHY-id-to-mode row of a PHY type, as the 802.11 layer keeps it.
ULONG ModeOfPhyType(ULONG phy_type);

}  // namespace stafake
