/*
 * Puts an adapter into monitor mode or an ad hoc network and sets its power state by issuing OIDs
 * in a fixed order and stopping at the first one refused. Where a change is reported later, the
 * length of the adapter's indication list is noted first, the machine runs in virtual time until a
 * matching entry appears, and the payload is copied out. The connected_ flag ties the groups
 * together, since EnterMonitor has to disconnect what StartAdhoc connected before it resets and
 * changes the mode.
 */
#include "wlan_modes.h"

#include "testbed.h"

#include <cstdio>
#include <cstring>

namespace kvhost {

namespace {

// Reads six hex numbers and rejects one above 0xff, since %x would take "1ff" as well. On false,
// out may already be partly written: for "11:22:333:44:55:66" the first two bytes are set, so a
// caller has to fill all six itself.
bool ParseMac(const std::string& text, UCHAR out[6]) {
  unsigned v[6];
  if (std::sscanf(text.c_str(), "%x:%x:%x:%x:%x:%x", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5]) != 6) return false;
  for (int i = 0; i < 6; ++i) {
    if (v[i] > 0xff) return false;
    out[i] = (UCHAR)v[i];
  }
  return true;
}

// The structure declares one entry, so the buffer is at least its full size, which keeps the cast
// below inside the buffer for an empty list. With the entries at offset 12, three BSSIDs need 12 +
// 3 * 6 = 30 bytes.
std::vector<UCHAR> BssidList(const std::vector<std::string>& bssids) {
  const std::size_t entries = offsetof(DOT11_BSSID_LIST, BSSIDs);
  std::vector<UCHAR> b(std::max(sizeof(DOT11_BSSID_LIST), entries + bssids.size() * sizeof(DOT11_MAC_ADDRESS)));
  auto* l = reinterpret_cast<DOT11_BSSID_LIST*>(b.data());
  l->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  l->Header.Revision = DOT11_BSSID_LIST_REVISION_1;
  l->Header.Size = sizeof(DOT11_BSSID_LIST);
  l->uNumOfEntries = (ULONG)bssids.size();
  l->uTotalNumOfEntries = (ULONG)bssids.size();
  for (std::size_t i = 0; i < bssids.size(); ++i) {
    UCHAR mac[6];
    // An entry that does not parse goes in as ff:ff:ff:ff:ff:ff, so the count and the later
    // positions still match the caller's list.
    if (!ParseMac(bssids[i], mac)) std::memset(mac, 0xff, 6);
    std::memcpy(b.data() + entries + i * sizeof(DOT11_MAC_ADDRESS), mac, 6);
  }
  return b;
}

}  // namespace

bool Modes::WaitFor(const std::function<bool()>& pred, plat::VTime timeout) {
  if (pred()) return true;
  if (adapter_.run_ended()) return false;
  return machine_.RunUntil(pred, timeout);
}

NDIS_STATUS Modes::Reset() {
  const OidResult r = adapter_.ResetRequest(dot11_reset_type_phy_and_mac, true);
  if (r.status != NDIS_STATUS_SUCCESS) return r.status;
  connected_ = false;
  // Zeroed first: an answer shorter than the structure gives ndisStatus 0, which is
  // NDIS_STATUS_SUCCESS.
  DOT11_STATUS_INDICATION out{};
  if (r.data.size() >= sizeof out) std::memcpy(&out, r.data.data(), sizeof out);
  return out.ndisStatus;
}

std::optional<ULONG> Modes::OperationMode() {
  const OidResult r = adapter_.Query(OID_DOT11_CURRENT_OPERATION_MODE, sizeof(DOT11_CURRENT_OPERATION_MODE));
  if (r.status != NDIS_STATUS_SUCCESS || r.data.size() < sizeof(DOT11_CURRENT_OPERATION_MODE)) return std::nullopt;
  DOT11_CURRENT_OPERATION_MODE m;
  std::memcpy(&m, r.data.data(), sizeof m);
  return m.uCurrentOpMode;
}

// ---- network monitor --------------------------------------------------------------------------

NDIS_STATUS Modes::EnterMonitor(ULONG channel, ULONG packet_filter) {
  // A mode is changed in INIT only: what is connected is disconnected, then reset.
  if (connected_) {
    const OidResult d = adapter_.Disconnect();
    if (d.status != NDIS_STATUS_SUCCESS) return d.status;
    connected_ = false;
  }
  // The filter first: the driver programs the chip's receive filter when the mode changes.
  NDIS_STATUS st = adapter_.SetPacketFilter(packet_filter).status;
  if (st != NDIS_STATUS_SUCCESS) return st;
  st = Reset();
  if (st != NDIS_STATUS_SUCCESS) return st;
  st = adapter_.SetOperationMode(DOT11_OPERATION_MODE_NETWORK_MONITOR).status;
  if (st != NDIS_STATUS_SUCCESS) return st;
  return SetChannel(channel);
}

NDIS_STATUS Modes::SetChannel(ULONG channel) {
  // The channel belongs to the current PHY: the 2.4 GHz one (ERP, else HR/DSSS) is chosen first.
  const OidResult r = adapter_.Query(OID_DOT11_SUPPORTED_PHY_TYPES, 64);
  if (r.status != NDIS_STATUS_SUCCESS || r.data.size() < 8) return r.status;
  // The answer holds the count in bytes 0 to 3 and the types from byte 8; the 64 bytes asked for
  // have room for (64 - 8) / 4 = 14 types.
  ULONG count;
  std::memcpy(&count, r.data.data(), 4);
  std::optional<ULONG> phy;
  // ERP is looked for in the whole list before HR/DSSS, and the index found is the PHY id. With
  // the types HR/DSSS, OFDM, ERP the first pass stops at 2, and !phy keeps the second from
  // replacing it with 0. The size test bounds the reads when count claims more types than the
  // answer holds.
  for (ULONG want : {(ULONG)dot11_phy_type_erp, (ULONG)dot11_phy_type_hrdsss}) {
    for (ULONG i = 0; i < count && 8 + 4 * (i + 1) <= r.data.size() && !phy; ++i) {
      ULONG type;
      std::memcpy(&type, r.data.data() + 8 + 4 * i, 4);
      if (type == want) phy = i;
    }
  }
  if (phy) {
    const NDIS_STATUS st = adapter_.SetValue(OID_DOT11_CURRENT_PHY_ID, *phy).status;
    if (st != NDIS_STATUS_SUCCESS) return st;
  }
  return adapter_.SetValue(OID_DOT11_CURRENT_CHANNEL, channel).status;
}

NDIS_STATUS Modes::LeaveMonitor() {
  NDIS_STATUS st = adapter_.SetPacketFilter(kStationPacketFilter).status;
  if (st != NDIS_STATUS_SUCCESS) return st;
  st = adapter_.SetOperationMode(DOT11_OPERATION_MODE_EXTENSIBLE_STATION).status;
  if (st != NDIS_STATUS_SUCCESS) return st;
  return Reset();
}

// ---- ad hoc -----------------------------------------------------------------------------------

AdhocResult Modes::StartAdhoc(const AdhocProfile& p) {
  AdhocResult out;
  // Taken before the first request, so that the searches below skip the indications of an earlier
  // connection.
  const std::size_t first = adapter_.indications.size();
  auto step = [&](const OidResult& r) {
    out.status = r.status;
    return r.status == NDIS_STATUS_SUCCESS;
  };
  if (!step(adapter_.SetDesiredBssType(dot11_BSS_type_independent))) return out;
  if (!step(adapter_.SetDesiredSsid(p.ssid))) return out;
  // The OS scans (in the new BSS type) before it connects: the station picks its candidates from
  // what the scan found.
  NDIS_STATUS scan = NDIS_STATUS_SUCCESS;
  ScanBssList(adapter_, machine_, {}, 5 * plat::kSec, &scan);
  if (scan != NDIS_STATUS_SUCCESS) {
    out.status = scan;
    return out;
  }
  if (!p.bssids.empty() && !step(adapter_.Set(OID_DOT11_DESIRED_BSSID_LIST, BssidList(p.bssids)))) return out;
  if (!step(adapter_.SetAuthAlgorithm(DOT11_AUTH_ALGO_80211_OPEN))) return out;
  if (!step(adapter_.SetUnicastCipher(DOT11_CIPHER_ALGO_NONE))) return out;
  if (!step(adapter_.SetMulticastCipher(DOT11_CIPHER_ALGO_NONE))) return out;
  if (!step(adapter_.SetPacketFilter(p.packet_filter))) return out;
  if (!step(adapter_.Connect())) return out;
  // Set as soon as the request is accepted, not on completion, because EnterMonitor has to
  // disconnect an attempt still under way too.
  connected_ = true;
  // Points into the indication list, so the result is used before the machine runs again and the
  // list can grow.
  auto find = [&](NDIS_STATUS code) -> const std::vector<UCHAR>* {
    for (std::size_t i = first; i < adapter_.indications.size(); ++i)
      if (adapter_.indications[i].first == code) return &adapter_.indications[i].second;
    return nullptr;
  };
  // A timeout is not turned into a failed status: status stays that of the connect request,
  // completed stays false and completion_status stays 0xFFFFFFFF, so a caller has to look at
  // completed.
  WaitFor([&] { return find(NDIS_STATUS_DOT11_CONNECTION_COMPLETION) != nullptr; }, p.timeout);
  if (const auto* s = find(NDIS_STATUS_DOT11_CONNECTION_START); s && s->size() >= sizeof(DOT11_CONNECTION_START_PARAMETERS)) {
    DOT11_CONNECTION_START_PARAMETERS cs;
    std::memcpy(&cs, s->data(), sizeof cs);
    out.bssid = MacText(cs.AdhocBSSID);
  }
  if (const auto* c = find(NDIS_STATUS_DOT11_CONNECTION_COMPLETION);
      c && c->size() >= sizeof(DOT11_CONNECTION_COMPLETION_PARAMETERS)) {
    DOT11_CONNECTION_COMPLETION_PARAMETERS cc;
    std::memcpy(&cc, c->data(), sizeof cc);
    out.completed = true;
    out.completion_status = cc.uStatus;
  }
  return out;
}

NDIS_STATUS Modes::LeaveAdhoc() {
  const OidResult d = adapter_.Disconnect();
  // A refused disconnect leaves connected_ as it was, so EnterMonitor will still try to
  // disconnect.
  if (d.status != NDIS_STATUS_SUCCESS) return d.status;
  connected_ = false;
  return adapter_.SetDesiredBssType(dot11_BSS_type_infrastructure).status;
}

// ---- power ------------------------------------------------------------------------------------

NDIS_STATUS Modes::SetPowerSaveLevel(ULONG level) {
  return adapter_.SetValue(OID_DOT11_POWER_MGMT_REQUEST, level).status;
}

std::optional<ULONG> Modes::PowerSaveLevel() {
  const OidResult r = adapter_.Query(OID_DOT11_POWER_MGMT_REQUEST, sizeof(ULONG));
  if (r.status != NDIS_STATUS_SUCCESS || r.data.size() < sizeof(ULONG)) return std::nullopt;
  ULONG v;
  std::memcpy(&v, r.data.data(), sizeof v);
  return v;
}

NDIS_STATUS Modes::SetRadio(bool on, plat::VTime timeout) {
  const OidResult now = adapter_.Query(OID_DOT11_NIC_POWER_STATE, sizeof(BOOLEAN));
  // Read before the change, because without an indication to come the wait would run its whole
  // timeout. A failed query counts as changed.
  const bool unchanged = now.status == NDIS_STATUS_SUCCESS && !now.data.empty() && (now.data[0] != 0) == on;
  const std::size_t first = adapter_.indications.size();
  const OidResult r = adapter_.SetNicPowerState(on);
  // An unchanged state is not reported.
  if (r.status != NDIS_STATUS_SUCCESS || unchanged) return r.status;
  // The state reported by the PHY state change (none when the value did not change).
  auto reported = [&] {
    for (std::size_t i = first; i < adapter_.indications.size(); ++i) {
      const auto& [code, payload] = adapter_.indications[i];
      if (code != NDIS_STATUS_DOT11_PHY_STATE_CHANGED || payload.size() < sizeof(DOT11_PHY_STATE_PARAMETERS)) continue;
      DOT11_PHY_STATE_PARAMETERS ps;
      std::memcpy(&ps, payload.data(), sizeof ps);
      if ((ps.bSoftwarePhyState != 0) == on) return true;
    }
    return false;
  };
  // Running out of time still returns success: the request was accepted and only the report is
  // missing.
  WaitFor(reported, timeout);
  return NDIS_STATUS_SUCCESS;
}

std::optional<bool> Modes::RadioOn() {
  const OidResult sw = adapter_.Query(OID_DOT11_NIC_POWER_STATE, sizeof(BOOLEAN));
  const OidResult hw = adapter_.Query(OID_DOT11_HARDWARE_PHY_STATE, sizeof(BOOLEAN));
  if (sw.status != NDIS_STATUS_SUCCESS || hw.status != NDIS_STATUS_SUCCESS || sw.data.empty() || hw.data.empty())
    return std::nullopt;
  return sw.data[0] != 0 && hw.data[0] != 0;
}

}  // namespace kvhost
