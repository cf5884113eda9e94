/*
 * Connects the simulated radio medium to the station under test. A beacon or probe response enters
 * through OnFrame, which refreshes or adds BSS entries and logs the outcome; in IBSS mode it then
 * passes to OnIbssFrame, which maintains the node table and calls the station's ad hoc handlers.
 * SendOnAir works the other way, encoding frames the station sent through the test layer. The
 * station holds pointers into this object, and the destructor writes to the station, so the
 * station must outlive it.
 */
#include "fakes/test_air.h"

#include <platform/ndis_core.h>

#include <cstring>

#include "fakes/test_layer.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_channel.h"
#include "winvista/mp_ie.h"
#include "winvista/mp_wbuf.h"

namespace stafake {
namespace {

constexpr std::size_t kHeader = 24;
// The fixed fields of a beacon or probe response: timestamp (8 bytes), beacon interval (2) and
// capability (2).
constexpr std::size_t kFixed = 12;

// The frame's SSID as the scan-entry layer takes it: NULL when absent, empty or longer than an
// SSID may be. False when the elements are malformed.
bool FrameSsid(const UCHAR* ies, ULONG length, const UCHAR*& ssid, ULONG& ssidLength) {
  // Cleared before anything can fail, so a malformed list also leaves the caller with NULL and 0.
  ssid = nullptr;
  ssidLength = 0;
  ULONG good = 0;
  if (MpIeValidateList(ies, length, 0, &good) != STATUS_SUCCESS) return false;
  UCHAR len = 0;
  const UCHAR* body = nullptr;
  // The length is tested before the body is looked at, so an SSID element of 33 bytes counts as no
  // SSID instead of being cut short.
  if (MpIeFindElement(ies, good, 0, &len, &body) == STATUS_SUCCESS && len <= DOT11_SSID_MAX_LENGTH &&
      !StaIsSsidEmpty(body, len)) {
    ssid = body;
    ssidLength = len;
  }
  return true;
}

}  // namespace

// The station's current channel points at channel_ inside this object, and the receive handler
// captures this, so the object must stay where it was built.
Air::Air(sim::Medium& medium, PSTA_CONTEXT station, int channel, sim::MacAddr address)
    : station_(station), radio_(medium.Attach("station-air", address)) {
  radio_->OnReceive([this](const sim::Bytes& f, const sim::RxInfo& i) { OnFrame(f, i); });
  Tune(channel);
}

Air::~Air() {
  // Cleared only if it is still this object's channel; another owner may have set its own since.
  if (station_->Ic.ic_curchan == &channel_) station_->Ic.ic_curchan = nullptr;
  if (ibss_) {
    // The nodes go with this object: the table forgets them.
    ieee80211_node_table* nt = &station_->Ic.ic_sta;
    nt->nt_node = nullptr;
    // An empty list has its tail pointing at the head, so that the next insertion writes nt_node.
    nt->nt_tail = &nt->nt_node;
    L().on_join_ibss = nullptr;
    L().on_air = nullptr;
  }
}

void Air::EnableIbss() {
  ibss_ = true;
  // The request is only noted here; OnIbssFrame completes it when a beacon arrives.
  L().on_join_ibss = [this](ieee80211_node*) { join_pending_ = true; };
  L().on_air = [this](const Frame& f) { SendOnAir(f); };
}

ieee80211_node* Air::NodeOf(const sim::MacAddr& address) {
  for (IbssNode& n : nodes_)
    if (std::memcmp(n.ni.ni_macaddr, address.b.data(), 6) == 0) return &n.ni;
  return nullptr;
}

// The caller must pass at least the header, and for a beacon or probe response the 12 fixed bytes
// too, since only authentication and deauthentication lengths are checked here.
void Air::OnIbssFrame(const std::vector<UCHAR>& f, int signal_db) {
  const UCHAR subtype = f[0] >> 4;
  const sim::MacAddr ta = sim::MacAddr::From(f.data() + 10);
  const UCHAR* body = f.data() + kHeader;
  if (subtype == sim::wifi::kAuth || subtype == sim::wifi::kDeauth) {
    if (std::memcmp(f.data() + 4, radio_->address().b.data(), 6) != 0) return;
    ieee80211_node* ni = NodeOf(ta);
    // Nodes are created only by beacons and probe responses, so an authentication from a
    // transmitter not yet heard is dropped.
    if (ni == nullptr || f.size() < kHeader + (subtype == sim::wifi::kAuth ? 6u : 2u)) return;
    if (subtype == sim::wifi::kAuth)
      StaAdhocAuthReceived(ni, sim::Le16(body), sim::Le16(body + 2));
    else
      StaAdhocPeerLeft(ni, sim::Le16(body));
    return;
  }
  const USHORT capability = sim::Le16(body + 10);
  if ((capability & sim::wifi::kCapIbss) == 0) return;
  ieee80211_node* ni = NodeOf(ta);
  if (ni == nullptr) {
    // A deque keeps existing elements in place when it grows, which the table's links and the node
    // pointers given to the station depend on.
    IbssNode& n = nodes_.emplace_back();
    ni = &n.ni;
    std::memset(static_cast<void*>(ni), 0, sizeof(*ni));
    ni->ni_ic = &station_->Ic;
    ni->ni_vap = &station_->Vap;
    ni->ni_refcnt = 1;
    ni->ni_assoc_state = dot11_assoc_state_unauth_unassoc;
    std::memcpy(ni->ni_macaddr, ta.b.data(), 6);
  }
  // Valid because ni is the first member of IbssNode and each node here comes from nodes_.
  IbssNode* n = reinterpret_cast<IbssNode*>(ni);
  ieee80211_node_table* nt = &station_->Ic.ic_sta;
  LOCK_STATE state;
  // Held for writing over both the linking and the refresh, so a reader of the table does not meet
  // a half-updated node.
  NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, &state);
  if (ni->ni_table == nullptr) {  // new, or aged out of the table since
    ni->ni_table = nt;
    ni->ni_list_next = nullptr;
    *nt->nt_tail = ni;
    nt->nt_tail = &ni->ni_list_next;
  }
  std::memcpy(ni->ni_bssid, f.data() + 16, 6);
  ni->ni_tstamp = sim::Le64(body);
  ni->ni_intval = sim::Le16(body + 8);
  ni->ni_capinfo = capability;
  n->elements.assign(f.begin() + kHeader + kFixed, f.end());
  // Set again for each frame, because assign may have moved the vector's storage.
  ni->ni_elems = n->elements.data();
  ni->ni_elems_len = static_cast<USHORT>(n->elements.size());
  const UCHAR* ssid = nullptr;
  ULONG ssidLength = 0;
  FrameSsid(ni->ni_elems, ni->ni_elems_len, ssid, ssidLength);
  ni->ni_esslen = static_cast<UCHAR>(ssidLength);
  if (ssidLength != 0) std::memcpy(ni->ni_essid, ssid, ssidLength);
  ni->ni_chan = &channel_;
  ni->ni_last_seen = OS_GET_TIME();
  ni->ni_probe_count = 0;
  ni->ni_rssi = signal_db;
  // Released before the station is called: its handlers may drop a node reference, and
  // ieee80211_node_release takes this same lock.
  NdisReleaseReadWriteLock(&nt->nt_lock, &state);
  StaAdhocPeerBeacon(ni);
  // As the 802.11 layer: the pending join ends with the first beacon of that IBSS.
  if (join_pending_ && subtype == sim::wifi::kBeacon) {
    // Cleared before the call, so a join requested from inside the completion is not lost.
    join_pending_ = false;
    StaAdhocJoinComplete(ni, NDIS_STATUS_SUCCESS);
  }
}

void Air::SendOnAir(const Frame& f) {
  if (f.to.size() != 6) return;
  const sim::MacAddr to = sim::MacAddr::From(f.to.data());
  const sim::MacAddr bssid = f.bssid.size() == 6 ? sim::MacAddr::From(f.bssid.data()) : sim::MacAddr{};
  sim::Bytes frame;
  if (f.kind == "deauth") {
    sim::Writer w(sim::MgmtHeader(sim::wifi::kDeauth, to, radio_->address(), bssid));
    frame = w.U16(f.reason).Take();
  } else if (f.kind == "auth") {
    sim::Writer w(sim::MgmtHeader(sim::wifi::kAuth, to, radio_->address(), bssid));
    frame = w.U16(0).U16(f.seq).U16(f.status).Take();
  } else if (f.kind == "probereq" && f.body.size() >= 6) {
    sim::Writer w(sim::MgmtHeader(sim::wifi::kProbeReq, to, radio_->address(), bssid));
    // The first 6 bytes of the body are skipped and the rest is the SSID: 11 bytes give a 5-byte
    // name, exactly 6 an empty one. The size test above keeps the subtraction from wrapping.
    w.Elem(sim::wifi::kEidSsid, std::span<const std::uint8_t>(f.body.data() + 6, f.body.size() - 6));
    const std::uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96};
    frame = w.Elem(sim::wifi::kEidRates, rates).Take();
  } else {
    return;
  }
  sim::TxParams p;
  p.rate = 2;
  radio_->Transmit(std::move(frame), p);
}

// Keeps the radio, the station's current channel and the test layer's receive frequency in step.
void Air::Tune(int channel) {
  radio_->Tune(channel);
  channel_.chan_ieee = static_cast<UCHAR>(channel);
  channel_.chan_freq = static_cast<USHORT>(sim::ChannelFrequency(channel));
  channel_.chan_flags = sim::Is5GHzChannel(channel) ? IEEE80211_CHAN_A : IEEE80211_CHAN_G;
  station_->Ic.ic_curchan = &channel_;
  L().rx_freq = channel_.chan_freq;
}

void Air::Probe(const std::string& ssid, const sim::MacAddr& bssid) {
  sim::Bytes f = sim::MgmtHeader(sim::wifi::kProbeReq, sim::MacAddr::Broadcast(), radio_->address(), bssid);
  sim::Writer w(std::move(f));
  w.Elem(sim::wifi::kEidSsid, std::string_view{ssid});
  const std::uint8_t rates[] = {0x82, 0x84, 0x8b, 0x96, 12, 18, 24, 36};
  w.Elem(sim::wifi::kEidRates, rates);
  sim::TxParams p;
  p.rate = 2;
  radio_->Transmit(w.Take(), p);
}

// Every entry of the transmitter is refreshed; the one matching the frame's SSID is kept (for a
// hidden frame the first named one); a frame whose SSID no entry has adds one.
void Air::OnFrame(const sim::Bytes& frame, const sim::RxInfo& info) {
  if (frame.size() < kHeader) return;
  // For a beacon the first byte is 0x80: type (0x80 >> 2) & 3 = 0, management, and subtype 0x80 >>
  // 4 = 8.
  const std::uint8_t type = (frame[0] >> 2) & 0x3;
  const std::uint8_t subtype = frame[0] >> 4;
  if (ibss_ && type == sim::wifi::kTypeMgmt && (subtype == sim::wifi::kAuth || subtype == sim::wifi::kDeauth)) {
    OnIbssFrame(std::vector<UCHAR>(frame.begin(), frame.end()), 0);
    return;
  }
  if (type != sim::wifi::kTypeMgmt || (subtype != sim::wifi::kBeacon && subtype != sim::wifi::kProbeResp)) return;
  if (frame.size() < kHeader + kFixed) return;
  // The station keeps pointers into nothing of this; a copy of exact size lets AddressSanitizer
  // see any read past the frame.
  std::vector<UCHAR> copy(frame.begin(), frame.end());
  const UCHAR* ies = copy.data() + kHeader + kFixed;
  const ULONG iesLength = static_cast<ULONG>(copy.size() - kHeader - kFixed);
  // Signal is stored relative to noise: -60 dBm over a floor of -95 dBm gives 35.
  Heard h{STATUS_SUCCESS, nullptr, sim::MacAddr::From(copy.data() + 10), info.signal_dbm - info.noise_dbm};
  const UCHAR* ssid = nullptr;
  ULONG ssidLength = 0;
  ULONG good = 0;
  // Called for the usable length only; FrameSsid below decides whether the frame is malformed.
  MpIeValidateList(ies, iesLength, 0, &good);
  if (!FrameSsid(ies, iesLength, ssid, ssidLength)) {
    h.status = NDIS_STATUS_NOT_ACCEPTED;
    heard_.push_back(h);
    return;
  }
  const ULONG bodyLength = kFixed + good;

  wbuf wb;
  std::memset(&wb, 0, sizeof(wb));
  wb.begin = wb.data = copy.data();
  wb.size = wb.len = static_cast<USHORT>(copy.size());
  wb.rssi = h.signal_db;
  L().rx_freq = static_cast<ULONG>(info.freq_mhz);
  PSTA_BSS_LIST list = &station_->BssList;
  const UCHAR* body = copy.data() + kHeader;

  PSTA_BSS_ENTRY kept = nullptr;
  bool matched = false;
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    BOOLEAN match = FALSE;
    LOCK_STATE state;
    NdisAcquireReadWriteLock(&list->Lock, FALSE, &state);
    PSTA_BSS_ENTRY e = StaFindNextBssEntryByAddress(list, copy.data() + 10, &match, restart, ssid, ssidLength);
    // The reference is taken under the read lock and keeps the entry alive in the gap before the
    // write lock is acquired.
    if (e != nullptr) InterlockedIncrement(&e->RefCount);
    NdisReleaseReadWriteLock(&list->Lock, &state);
    if (e == nullptr) break;
    NdisAcquireReadWriteLock(&list->Lock, TRUE, &state);
    NTSTATUS st = StaUpdateBssEntry(station_, e, &wb, body, bodyLength, ssid, ssidLength);
    NdisReleaseReadWriteLock(&list->Lock, &state);
    // One failed update ends the frame, so both this entry's reference and the kept one must be
    // given back.
    if (st != STATUS_SUCCESS) {
      StaReleaseBssEntry(e);
      if (kept != nullptr) StaReleaseBssEntry(kept);
      h.status = st;
      heard_.push_back(h);
      return;
    }
    if (match) matched = true;
    // A frame that names its SSID keeps the entry that matched; a hidden one accepts the first
    // entry with a name.
    const bool suitable = ssid == nullptr ? e->SsidLength != 0 : match == TRUE;
    if (kept == nullptr && suitable)
      kept = e;
    else
      StaReleaseBssEntry(e);
  }
  // An entry can be kept without a match only for a hidden frame; it is let go, and the frame gets
  // an entry of its own.
  if (!matched) {
    if (kept != nullptr) StaReleaseBssEntry(kept);
    kept = nullptr;
    PSTA_BSS_ENTRY added = nullptr;
    LOCK_STATE state;
    NdisAcquireReadWriteLock(&list->Lock, TRUE, &state);
    NTSTATUS st = StaAddOrUpdateBssEntry(station_, &wb, body, bodyLength, &added, ssid, ssidLength);
    // Taken while the write lock is still held, before anyone else can remove the new entry.
    if (st == STATUS_SUCCESS) InterlockedIncrement(&added->RefCount);
    NdisReleaseReadWriteLock(&list->Lock, &state);
    if (st != STATUS_SUCCESS) {
      h.status = st;
      heard_.push_back(h);
      return;
    }
    if (ssid == nullptr)
      StaReleaseBssEntry(added);
    else
      kept = added;
  }
  // The test layer holds no entry past the frame.
  if (kept != nullptr) StaReleaseBssEntry(kept);
  // A bare pointer whose reference is already returned: it stays valid only while something else
  // holds the entry.
  h.entry = kept;
  heard_.push_back(h);
  // Runs last, so the BSS list already reflects this frame when the ad hoc handlers are called.
  if (ibss_) OnIbssFrame(copy, h.signal_db);
}

}  // namespace stafake
