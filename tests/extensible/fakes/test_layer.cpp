/*
 * Stands in for the 802.11 layer and the driver core below the station, so that tests can script
 * their answers. The functions share one state object: they read their answers from its knobs, and
 * the requests that pass through Call leave their name, often with an argument, in one ordered
 * log. Frame senders fill in a Frame and pass it to Sent, which stamps and stores it and runs the
 * hooks that let a test play the other end. The PHY list is copied when the context is allocated,
 * so a test sets it before that.
 */
#include "fakes/test_layer.h"

#include <platform/ke.h>
#include <platform/machine.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_hal_api.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_wbuf.h"

namespace stafake {

Layer& L() {
  // Being local to the function, the state is built on first use and does not depend on
  // initialization order between source files. It lives for the whole process, so one test's
  // settings reach the next unless Reset runs.
  static Layer l;
  return l;
}

// Assigning a fresh Layer restores the default knobs and drops the logs, hooks and injected
// failures together. Iterators and references into the old vectors do not survive it, while the
// reference from L() does.
void Reset() { L() = Layer{}; }

bool Called(const std::string& name) { return IndexOf(name) >= 0; }

// Finds the first entry that matches the whole string, or gives -1. Arguments are part of the
// name: after "Hw11JoinBss:3" is logged, asking for "Hw11JoinBss" gives -1. Comparing two indexes
// tells which call came first.
int IndexOf(const std::string& name) {
  auto& c = L().calls;
  auto it = std::find(c.begin(), c.end(), name);
  return it == c.end() ? -1 : static_cast<int>(it - c.begin());
}

int Count(const std::string& name) { return static_cast<int>(std::count(L().calls.begin(), L().calls.end(), name)); }

std::vector<Indication> Of(NDIS_STATUS code) {
  std::vector<Indication> v;
  for (const Indication& i : L().indications)
    if (i.code == code) v.push_back(i);
  return v;
}

std::string Hex(ULONG v) {
  // The longest text for a 32-bit value is "0x", eight digits and the terminator, 11 bytes. There
  // is no zero padding, so 0 gives "0x0"; log names built from a status or a cipher have to be
  // matched in this form.
  char b[16];
  std::snprintf(b, sizeof b, "0x%X", v);
  return b;
}

std::vector<Frame> SentOf(const std::string& kind) {
  std::vector<Frame> v;
  for (const Frame& f : L().sent)
    if (f.kind == kind) v.push_back(f);
  return v;
}

// Used both to fill the mode-to-id table at allocation and to answer Hw11PhyIdToMode, so the two
// directions agree. A PHY type without a row falls to IEEE80211_MODE_AUTO.
ULONG ModeOfPhyType(ULONG phy_type) {
  switch (phy_type) {
    case HW11_PHY_TYPE_OFDM: return IEEE80211_MODE_11A;
    case HW11_PHY_TYPE_HRDSSS: return IEEE80211_MODE_11B;
    case HW11_PHY_TYPE_ERP: return IEEE80211_MODE_11G;
    case HW11_PHY_TYPE_TURBO_A: return IEEE80211_MODE_TURBO_A;
    case HW11_PHY_TYPE_11NA_HT20: return IEEE80211_MODE_11NA_HT20;
    case HW11_PHY_TYPE_11NG_HT20: return IEEE80211_MODE_11NG_HT20;
    case HW11_PHY_TYPE_11NA_HT40PLUS: return IEEE80211_MODE_11NA_HT40PLUS;
    case HW11_PHY_TYPE_11NA_HT40MINUS: return IEEE80211_MODE_11NA_HT40MINUS;
    case HW11_PHY_TYPE_11NG_HT40PLUS: return IEEE80211_MODE_11NG_HT40PLUS;
    case HW11_PHY_TYPE_11NG_HT40MINUS: return IEEE80211_MODE_11NG_HT40MINUS;
    default: return IEEE80211_MODE_AUTO;
  }
}

namespace {

// Logs before looking up the failure, so a refused call still shows in the order. The key is the
// full logged string: an entry for "Hw11SetOperatingPhyId:1" fails PHY 1 and leaves PHY 0 working.
// The entry is not used up, so the failure repeats until the test removes it.
NTSTATUS Call(const std::string& name) {
  L().calls.push_back(name);
  auto it = L().fail.find(name);
  return it == L().fail.end() ? STATUS_SUCCESS : it->second;
}


}  // namespace

}  // namespace stafake

using stafake::Call;
using stafake::L;

// ---- 802.11 layer ----------------------------------------------------------------------------

NTSTATUS Hw11AllocateContext(STA_CONTEXT* sta) {
  // The back pointers are set before the allocation that can fail. Hw11StartIbss later follows
  // them from the interface to the station's configuration.
  sta->Ic.ic_owner = sta;
  sta->Vap.iv_ic = &sta->Ic;
  auto* hw = static_cast<hw11_context*>(MpAllocTracked(sta->AdapterHandle, sizeof(hw11_context), MP_TAG_NET80211,
                                                        MP_PRIORITY_NORMAL, "net80211\\ieee80211_hw", 1, 0));
  // A real allocation failure returns before Call, so it leaves no log entry, unlike a failure
  // injected through the map.
  if (hw == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memset(hw, 0, sizeof(*hw));
  // The memset leaves 0, which is a valid PHY id, so "none selected" needs its own value.
  hw->SelectedPhyId = -1;
  // The context has room for HW11_MAX_PHYS entries; a longer list from the test is cut to that.
  hw->PhyCount = static_cast<ULONG>(std::min<size_t>(L().phy_types.size(), HW11_MAX_PHYS));
  for (ULONG i = 0; i < hw->PhyCount; ++i) {
    hw->PhyTypes[i] = L().phy_types[i];
    // Reverse table for Hw11ModeToPhyId. With the default list, 11B maps to 0 and 11G to 1. Modes
    // that are not listed keep the 0 from the memset, and if two entries share a mode the later
    // one wins.
    hw->PhyIdOfMode[stafake::ModeOfPhyType(L().phy_types[i])] = i;
  }
  sta->Ic.ic_hw11 = hw;
  ieee80211_node_table* nt = &sta->Ic.ic_sta;
  std::memset(nt, 0, sizeof(*nt));
  nt->nt_ic = &sta->Ic;
  NdisInitializeReadWriteLock(&nt->nt_lock);
  // The tail is the address of the link that the next append writes, so for an empty list it is
  // the head itself. ieee80211_node_unlink keeps this rule when the last node leaves.
  nt->nt_tail = &nt->nt_node;
  // An injected failure is returned only after ic_hw11 has been set, so the caller still has a
  // context to release with Hw11FreeContext.
  return Call("Hw11AllocateContext");
}

void Hw11FreeContext(STA_CONTEXT* sta) {
  Call("Hw11FreeContext");
  if (sta->Ic.ic_hw11 != nullptr) MpFreeTracked(sta->Ic.ic_hw11);
  // With the pointer cleared, a second call only adds a log entry and frees nothing.
  sta->Ic.ic_hw11 = nullptr;
}

ULONG Hw11PhyIdToMode(ieee80211_ic* ic, ULONG phy_id) {
  const hw11_context* hw = ic->ic_hw11;
  return phy_id < hw->PhyCount ? stafake::ModeOfPhyType(hw->PhyTypes[phy_id]) : IEEE80211_MODE_AUTO;
}

ULONG Hw11ModeToPhyId(ieee80211_ic* ic, ULONG mode) {
  return mode < IEEE80211_MODE_MAX ? ic->ic_hw11->PhyIdOfMode[mode] : 0;
}

void Hw11CompleteAssociation(ieee80211_vap*, NTSTATUS status) { Call("Hw11CompleteAssociation:" + stafake::Hex(status)); }
void Hw11RestoreKeys(ieee80211_ic*) { Call("Hw11RestoreKeys"); }
ULONGLONG Hw11GetLastScanStartTime(ieee80211_ic*) { return L().last_scan_start; }
ULONG Hw11QueryWakeUpEnable(ieee80211_ic*) { return L().wake_enable; }

NDIS_STATUS Hw11ValidateOperationalRates(ieee80211_ic* ic, ULONG phy_id, const UCHAR* rates, ULONG count) {
  // Recorded before any verdict, so rejected lists are kept too.
  L().validated.emplace_back(rates, rates + count);
  if (L().validate_rates) return L().validate_rates(phy_id, rates, count);
  if (phy_id >= ic->ic_hw11->PhyCount) return NDIS_STATUS_INVALID_DATA;
  const ieee80211_rateset& rs = ic->ic_sup_rates[Hw11PhyIdToMode(ic, phy_id)];
  for (ULONG i = 0; i < count; ++i) {
    bool found = false;
    // Both sides are masked because the top bit of a rate byte marks a basic rate and is not part
    // of the speed: 0x82 in the set matches 0x02 in the request. An empty request passes.
    for (int j = 0; j < rs.rs_nrates && !found; ++j)
      found = (rs.rs_rates[j] & IEEE80211_RATE_VAL) == (rates[i] & IEEE80211_RATE_VAL);
    if (!found) return NDIS_STATUS_INVALID_DATA;
  }
  return NDIS_STATUS_SUCCESS;
}

USHORT ieee80211_chan2ieee(ieee80211_ic*, const ieee80211_channel* c) {
  if (c == nullptr) return 0;
  // The wildcard channel is recognized by its address, before any field is read through the
  // pointer.
  if (c == ieee80211_chan_any()) return IEEE80211_CHAN_ANY;
  return c->chan_ieee;
}

// The frequency the receive side of the test layer tuned the radio to.
ULONG ieee80211_wbuf_chan_freq(wbuf*) { return L().rx_freq; }

// ---- driver core ------------------------------------------------------------------------------

void kyr_get_bss_rssi_raw(ieee80211_vap*, LONG* value) { *value = L().bss_rssi_raw; }

// KeQuerySystemTime counts in units of 100 ns, so one second is 10,000,000 here.
ULONGLONG OS_GET_TIME() {
  LARGE_INTEGER t;
  KeQuerySystemTime(&t);
  return static_cast<ULONGLONG>(t.QuadPart);
}

USHORT kyr_hal_stub_zero16(kyr_hal*) { return 0; }

// The driver core's cipher probes and key-table sizes.
BOOLEAN kyr_wep40_supported(kyr_softc*) { return L().wep40 ? TRUE : FALSE; }
BOOLEAN kyr_wep104_supported(kyr_softc*) { return L().wep104 ? TRUE : FALSE; }
BOOLEAN kyr_tkip_supported(kyr_softc*) { return L().tkip ? TRUE : FALSE; }
BOOLEAN kyr_ccmp_supported(kyr_softc*) { return L().ccmp ? TRUE : FALSE; }
ULONG kyr_get_default_key_count(kyr_softc*) { return 4; }
ULONG kyr_get_keymapping_key_count(kyr_softc*) { return 60; }

// ---- 802.11 layer: join, exchange frames and keys (the send side of the test layer) --------

NDIS_STATUS Hw11JoinBss(ieee80211_vap*, STA_BSS_ENTRY* entry, ULONG beacons) {
  // The BSSID is stored before the status is known, so joins also lists attempts that the failure
  // map refuses.
  L().joins.emplace_back(entry->Bssid, entry->Bssid + 6);
  NTSTATUS st = Call("Hw11JoinBss:" + std::to_string(beacons));
  if (st != STATUS_SUCCESS) return st;
  // The hook runs inside this call, before the caller sees NDIS_STATUS_PENDING. A test that wants
  // the join to finish afterwards has to schedule that from the hook.
  if (L().on_join) L().on_join(entry);
  return NDIS_STATUS_PENDING;
}

BOOLEAN Hw11TakePendingJoin(ieee80211_ic*) { return FALSE; }
void Hw11ExpireJoinWait(ieee80211_ic*) {
  Call("Hw11ExpireJoinWait");
  // The hook is taken out of the state before it runs, so it fires once. It may install a
  // successor while running without destroying the function being executed.
  if (L().on_expire_join) std::exchange(L().on_expire_join, nullptr)();
}
void kyr_attempt_bound_io(ieee80211_ic*, ULONG ms) { Call("kyr_attempt_bound_io:" + std::to_string(ms)); }

void Hw11DeleteNonStaticKeys(ieee80211_vap*) { Call("Hw11DeleteNonStaticKeys"); }
void Hw11SetCipherAlgorithm(ieee80211_vap*, BOOLEAN unicast, ULONG cipher) {
  Call("Hw11SetCipherAlgorithm:" + std::to_string(unicast) + ":" + stafake::Hex(cipher));
}

namespace {
// Common end of the senders. The frame's kind is both its log name and its failure key, so an
// entry for "auth" makes such sends fail without storing a frame or running a hook. The frame is
// stored first, so a hook that calls SentOf already finds it.
NTSTATUS Sent(stafake::Frame f) {
  const NTSTATUS st = Call(f.kind);
  if (st == STATUS_SUCCESS) {
    f.at = plat::Machine::Current().Now();
    L().sent.push_back(f);
    if (L().on_send) L().on_send(L().sent.back());
    if (L().on_air) L().on_air(L().sent.back());
  }
  return st;
}
}  // namespace

NTSTATUS ieee80211_send_auth(ieee80211_node* ni, USHORT seq, USHORT status, const UCHAR* challenge, ULONG length) {
  stafake::Frame f;
  f.kind = "auth";
  if (ni != nullptr) {
    f.to.assign(ni->ni_macaddr, ni->ni_macaddr + 6);
    f.bssid.assign(ni->ni_bssid, ni->ni_bssid + 6);
  }
  f.seq = seq;
  f.status = status;
  // The challenge is copied, so the frame does not depend on the caller's buffer after the send.
  if (challenge != nullptr) f.body.assign(challenge, challenge + length);
  return Sent(f);
}

NTSTATUS ieee80211_send_deauth(ieee80211_node* ni, USHORT reason) {
  stafake::Frame f;
  f.kind = "deauth";
  if (ni != nullptr) {
    f.to.assign(ni->ni_macaddr, ni->ni_macaddr + 6);
    f.bssid.assign(ni->ni_bssid, ni->ni_bssid + 6);
  }
  f.reason = reason;
  return Sent(f);
}

NTSTATUS ieee80211_send_disassoc(ieee80211_node*, USHORT reason) {
  stafake::Frame f;
  f.kind = "disassoc";
  f.reason = reason;
  return Sent(f);
}

// An association request of the test layer: header, capability, listen interval, SSID.
ULONG ieee80211_build_assocreq(ieee80211_node*, UCHAR* buf, BOOLEAN reassoc) {
  L().built_reassoc = reassoc != FALSE;
  // The frame is 32 bytes: a 24-byte header, two bytes each of capability and listen interval,
  // then the SSID element at offset 28. No buffer size is passed in, so the caller must provide at
  // least that much. The bytes are the same for a reassociation; only the flag recorded above
  // differs.
  const UCHAR frame[] = {0x00, 0, 0, 0, 2, 0, 0, 1, 1, 1, 0, 0x0B, 0x6B, 0x11, 0x22, 0x33, 2, 0, 0, 1, 1, 1, 0, 0,
                         0x01, 0x00, 0x03, 0x00, 0, 2, 'k', 'v'};
  std::memcpy(buf, frame, sizeof(frame));
  return sizeof(frame);
}

// The reference is dropped before the outcome is known, so an injected failure consumes it as well
// and the caller must not release it again. Nothing is freed when the count reaches zero.
NTSTATUS ieee80211_send_rawframe(ieee80211_node* ni, const UCHAR* frame, ULONG len) {
  if (ni != nullptr) InterlockedDecrement(&ni->ni_refcnt);  // the send owns the reference it was given
  stafake::Frame f;
  f.kind = "assocreq";
  f.body.assign(frame, frame + len);
  return Sent(f);
}

ieee80211_node* ieee80211_ref_node(ieee80211_node* ni) {
  if (ni != nullptr) InterlockedIncrement(&ni->ni_refcnt);
  return ni;
}

NTSTATUS ieee80211_process_asresp_elements(ieee80211_node*, const UCHAR*, ULONG) {
  return Call("ieee80211_process_asresp_elements");
}

LONG kyr_get_bss_beacon_rssi(ieee80211_vap*) { return L().bss_beacon_db; }

// ---- 802.11 layer: ad hoc requests, nodes and the state machine ------------------------------

NDIS_STATUS Hw11JoinIbss(ieee80211_node* ni) {
  const NTSTATUS st = Call("Hw11JoinIbss");
  if (st == STATUS_SUCCESS && L().on_join_ibss) L().on_join_ibss(ni);
  return st;
}

NDIS_STATUS Hw11StartIbss(ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* bssid) {
  // The two names let a test tell taking over a peer's BSSID from starting with a BSSID of the
  // station's own.
  const NTSTATUS st = Call(ni != nullptr ? "Hw11StartIbss:peer" : "Hw11StartIbss:new");
  if (st != STATUS_SUCCESS) return st;
  ieee80211_node* bss = vap->iv_bss;
  // Without a peer node the bssid argument is read, so it must then be valid.
  const UCHAR* id = ni != nullptr ? ni->ni_bssid : bssid;
  L().ibss_started.emplace_back(id, id + 6);
  if (bss != nullptr) {
    std::memcpy(bss->ni_bssid, id, 6);
    const DOT11_SSID& ssid = vap->iv_ic->ic_owner->Config.DesiredSsid;
    // The length is limited before it is narrowed to a byte; a length of 300 would otherwise wrap
    // to 44. The copy below uses the limited length.
    bss->ni_esslen = static_cast<UCHAR>(std::min<ULONG>(ssid.uSSIDLength, IEEE80211_NWID_LEN));
    std::memcpy(bss->ni_essid, ssid.ucSSID, bss->ni_esslen);
  }
  return st;
}

NDIS_STATUS Hw11StopIbss(ieee80211_vap*) { return Call("Hw11StopIbss"); }

ULONG Hw11DeleteKeysForAddress(ieee80211_vap* vap, const UCHAR* mac) {
  // The 802.11 layer looks the node up and releases it under the table's lock.
  ieee80211_node_table* nt = &vap->iv_ic->ic_sta;
  LOCK_STATE state;
  NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, &state);
  NdisReleaseReadWriteLock(&nt->nt_lock, &state);
  // Addresses appear in the log by their last byte only, so nodes that a test wants to tell apart
  // need different last bytes. The entry is written after the lock is released.
  Call("Hw11DeleteKeysForAddress:" + std::to_string(mac[5]));
  return 0;
}

LONG Hw11GetOperatingPhyId(ieee80211_ic* ic) { return ic->ic_hw11->SelectedPhyId; }

NDIS_STATUS Hw11SetOperatingPhyId(ieee80211_ic* ic, ULONG phy_id) {
  const NTSTATUS st = Call("Hw11SetOperatingPhyId:" + std::to_string(phy_id));
  // The selection moves only on success. The id is not checked against the PHY count;
  // Hw11GetOperatingPhyType answers 0 for one that is out of range.
  if (st == STATUS_SUCCESS) ic->ic_hw11->SelectedPhyId = static_cast<LONG>(phy_id);
  return st;
}

ULONG Hw11GetOperatingPhyType(ieee80211_ic* ic) {
  const hw11_context* hw = ic->ic_hw11;
  if (hw->SelectedPhyId < 0 || static_cast<ULONG>(hw->SelectedPhyId) >= hw->PhyCount) return 0;
  return hw->PhyTypes[hw->SelectedPhyId];
}

// Write lock held: the node leaves the list; its memory belongs to the test.
ieee80211_node* ieee80211_node_unlink(ieee80211_node_table* nt, ieee80211_node* ni) {
  // Walking the links rather than the nodes lets the head and later nodes be removed by the same
  // assignment.
  for (ieee80211_node** p = &nt->nt_node; *p != nullptr; p = &(*p)->ni_list_next) {
    if (*p != ni) continue;
    *p = ni->ni_list_next;
    // Removing the last node moves the tail back to the link that pointed at it. With A then B,
    // unlinking B leaves the tail at A's link; otherwise the next append would write into a node
    // that has left the list.
    if (nt->nt_tail == &ni->ni_list_next) nt->nt_tail = p;
    break;
  }
  ni->ni_list_next = nullptr;
  ni->ni_table = nullptr;
  Call("ieee80211_node_unlink:" + std::to_string(ni->ni_macaddr[5]));
  return nullptr;
}

// The fake unlink hands back no node, so nothing is reclaimed; recorded should that change.
void ieee80211_node_reclaim(ieee80211_node* ni) { Call("ieee80211_node_reclaim:" + std::to_string(ni->ni_macaddr[5])); }

// Records the requested state and answers; the interface's own state is not changed here.
NTSTATUS ieee80211_new_state(ieee80211_vap*, LONG nstate, int) {
  return Call("ieee80211_new_state:" + std::to_string(nstate));
}

NTSTATUS ieee80211_reset_bss(ieee80211_vap*) { return Call("ieee80211_reset_bss"); }

NTSTATUS ieee80211_send_probereq(ieee80211_node* ni, const UCHAR*, const UCHAR* da, const UCHAR* bssid,
                                 const UCHAR* ssid, ULONG ssid_len, const UCHAR*, ULONG) {
  stafake::Frame f;
  f.kind = "probereq";
  f.to.assign(da, da + 6);
  f.bssid.assign(bssid, bssid + 6);
  // The body holds the six BSSID bytes followed by the SSID, so the SSID starts at offset 6 and a
  // probe with an empty SSID has a body of exactly six bytes.
  f.body.assign(bssid, bssid + 6);
  f.body.insert(f.body.end(), ssid, ssid + ssid_len);
  (void)ni;
  return Sent(f);
}

void kyr_newassoc(ieee80211_node* ni, ULONG is_new) {
  Call("kyr_newassoc:" + std::to_string(ni->ni_macaddr[5]) + ":" + std::to_string(is_new));
}
