// Node set-up from scan entries, the infrastructure join, ad hoc start and merge, neighbours, ad hoc
// peers, temporary nodes and the BSS node reset.
#include <cstring>

#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_ie.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan_entry.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"

namespace {

// Turns scan results into peer records and decides which record an interface treats as its BSS
// node (iv_bss). Joining and refreshing a neighbour both pass the scan entry through
// ieee80211_node_from_scan_entry; starting, merging and resetting a BSS instead create a node
// under the radio's own address. The table holds one reference on a member and iv_bss holds
// another, and ieee80211_set_bss_node swaps iv_bss by consuming the reference its caller took.
// Joins and merges also rewrite the radio's BSS channel, which their later steps read, so the
// order of those steps matters.
constexpr ULONG kHtFlags = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

inline bool has_all(ULONG flags, ULONG pattern) { return (flags & pattern) == pattern; }
inline bool valid_chan(const ieee80211_channel* c) { return c != nullptr && c != ieee80211_chan_any(); }

// A channel on which the short slot time is always in use: 11a or 5 GHz HT.
inline bool five_ghz_ofdm(const ieee80211_channel* c) {
  if (!valid_chan(c)) return false;
  return has_all(c->chan_flags, IEEE80211_CHAN_A) ||
         ((c->chan_flags & IEEE80211_CHAN_5GHZ) && (c->chan_flags & kHtFlags));
}

void write_lock(ieee80211_node_table* nt, LOCK_STATE* ls) { NdisAcquireReadWriteLock(&nt->nt_lock, TRUE, ls); }
void unlock(ieee80211_node_table* nt, LOCK_STATE* ls) { NdisReleaseReadWriteLock(&nt->nt_lock, ls); }

// Takes the node out of the table; it keeps the references others hold.
void unlink_from_table(ieee80211_node_table* nt, ieee80211_node* ni) {
  LOCK_STATE ls;
  write_lock(nt, &ls);
  // Unlinking needs the write lock, while reclaiming waits until it is released; dead is NULL as
  // long as someone else, such as iv_bss, still holds a reference.
  ieee80211_node* dead = ieee80211_node_unlink(nt, ni);
  unlock(nt, &ls);
  if (dead != nullptr) ieee80211_node_reclaim(dead);
}

void set_ssid(ieee80211_node* ni, const UCHAR* ssid, ULONG len) {
  // Cuts a longer name to the 32 bytes of ni_essid. With len 0 ssid is not read and may be NULL.
  if (len > IEEE80211_NWID_LEN) len = IEEE80211_NWID_LEN;
  ni->ni_esslen = static_cast<UCHAR>(len);
  std::memset(ni->ni_essid, 0, sizeof(ni->ni_essid));
  if (len != 0) std::memcpy(ni->ni_essid, ssid, len);
}

}  // namespace

// Gives the node the radio's BSS channel and the rate sets of that channel's mode. ic_bsschan must
// be set beforehand; otherwise the node keeps its channel and rates, and the caller gets no error.
void ieee80211_node_set_chan(ieee80211_ic* ic, ieee80211_node* ni) {
  ieee80211_channel* c = ic->ic_bsschan;
  if (!valid_chan(c)) {
    kyr_debug_print("bss channel not setup\n");
    return;
  }
  ni->ni_chan = c;
  const ULONG mode = ieee80211_chan2mode(c);
  ni->ni_rates = ic->ic_op_rates[mode];
  ni->ni_htrates = ic->ic_ht_rates[mode];
}

void ieee80211_copy_node_state(ieee80211_node* dst, const ieee80211_node* src) {
  dst->ni_vendor_cap = src->ni_vendor_cap;
  dst->ni_txpower = src->ni_txpower;
  dst->ni_last_seen = src->ni_last_seen;
}

// Fills the node from one scan entry. Only the channel check comes before the first write; a
// failed element allocation returns with other fields already replaced, so a failure status does
// not mean that the node is unchanged.
NTSTATUS ieee80211_node_from_scan_entry(ieee80211_node* ni, STA_BSS_ENTRY* se) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = ni->ni_ic;

  ieee80211_channel* chan = ieee80211_scan_entry_channel(ic, se);
  if (!valid_chan(chan)) return STATUS_UNSUCCESSFUL;
  ni->ni_chan = chan;

  std::memcpy(ni->ni_bssid, ieee80211_scan_entry_bssid(se), IEEE80211_ADDR_LEN);
  ieee80211_scan_entry_ssid(se, ni->ni_essid, &ni->ni_esslen);
  ni->ni_capinfo = ieee80211_scan_entry_capinfo(se);
  ni->ni_erp = ieee80211_scan_entry_erp(se);

  const UCHAR* country = ieee80211_scan_entry_country(se);
  // The element starts with an id byte and a length byte, so the country string begins at offset 2
  // and needs a length of at least 3; a shorter element counts as none.
  if (country != nullptr && country[1] >= 3)
    std::memcpy(ni->ni_cc, country + 2, 3);
  else
    std::memset(ni->ni_cc, 0, sizeof(ni->ni_cc));

  USHORT intval = ieee80211_scan_entry_intval(se);
  // Keeps the beacon interval within 25 to 500: a reported 10 is stored as 25 and 1000 as 500.
  if (intval < IEEE80211_BINTVAL_MIN) intval = IEEE80211_BINTVAL_MIN;
  if (intval > IEEE80211_BINTVAL_MAX) intval = IEEE80211_BINTVAL_MAX;
  ni->ni_intval = intval;
  ni->ni_lintval = ic->ic_lintval;

  ni->ni_htcap = 0;
  ni->ni_vendor_cap = 0;
  ni->ni_flags = 0;
  ni->ni_elem_flags = 0;
  if (ieee80211_scan_entry_wme(se) != nullptr) ni->ni_elem_flags |= IEEE80211_NODE_ELEM_WME;

  if (vap->iv_features != 0) {
    const UCHAR* vc = ieee80211_scan_entry_vendor_caps(se);
    if (vc != nullptr && vc[1] >= IEEE80211_VENDOR_CAPS_MIN_LEN && vc[IEEE80211_VENDOR_CAPS_CAP_OFFSET] != 0)
      ni->ni_vendor_cap = vc[IEEE80211_VENDOR_CAPS_CAP_OFFSET];
  }

  const UCHAR* htcap = ieee80211_scan_entry_htcap_body(vap, se);
  const UCHAR* htinfo = ieee80211_scan_entry_htinfo_body(vap, se);
  if (chan->chan_flags & kHtFlags) {
    if (htcap != nullptr) ieee80211_parse_htcap(ni, htcap);
    if (htinfo != nullptr) ieee80211_parse_htinfo(ni, htinfo);
  }

  const UCHAR* rates = ieee80211_scan_entry_rates(se);
  if (rates != nullptr) ieee80211_setup_rates(ni, rates, ieee80211_scan_entry_xrates(se), IEEE80211_F_DONEGO);
  if (htcap != nullptr) ieee80211_setup_ht_rates(ni, htcap, IEEE80211_F_DONEGO);
  if (htinfo != nullptr) ieee80211_setup_basic_ht_rates(ni, htinfo);

  const USHORT ielen = ieee80211_scan_entry_ielen(se);
  // An existing buffer is reused when its recorded length suffices. ni_elems_len holds the length
  // in use: a buffer of 200 bytes refilled with 120 records 120, and a later entry of 150 gets a
  // new allocation.
  if (ni->ni_elems == nullptr || ni->ni_elems_len < ielen) {
    if (ni->ni_elems != nullptr) MpFreeTracked(ni->ni_elems);
    ni->ni_elems = nullptr;
    ni->ni_elems_len = 0;
    if (ielen != 0) {
      ni->ni_elems = static_cast<UCHAR*>(MpAllocTracked(ieee80211_ic_to_handle(ic), ielen, MP_TAG_NET80211,
                                                        MP_PRIORITY_NORMAL, "net80211\\ieee80211_node", __LINE__, 0));
      if (ni->ni_elems == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    }
  }
  if (ielen != 0) std::memcpy(ni->ni_elems, ieee80211_scan_entry_ies(se), ielen);
  ni->ni_elems_len = ielen;

  const ieee80211_rateset* rs = &ni->ni_rates;
  int lowest = -1;
  for (int i = 0; i < rs->rs_nrates; ++i) {
    // Compares without the flag bits outside IEEE80211_RATE_VAL and keeps the first of equal
    // rates; the value stored in ni_minrate still has those bits. An empty rate set gives 0.
    if (lowest < 0 || (rs->rs_rates[i] & IEEE80211_RATE_VAL) < (rs->rs_rates[lowest] & IEEE80211_RATE_VAL)) lowest = i;
  }
  ni->ni_minrate = lowest < 0 ? 0 : rs->rs_rates[lowest];
  return STATUS_SUCCESS;
}

// Consumes the caller's reference, which becomes the one iv_bss holds. iv_bss is switched before
// the old node is released, so it is not left pointing at a node that may just have been freed.
NTSTATUS ieee80211_set_bss_node(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_node* old = vap->iv_bss;
  vap->iv_bss = ni;
  if (old != nullptr) ieee80211_node_release(old);
  return STATUS_SUCCESS;
}

NTSTATUS ieee80211_sta_join(ieee80211_vap* vap, STA_BSS_ENTRY* se) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node_table* nt = &ic->ic_sta;
  const UCHAR* mac = ieee80211_scan_entry_macaddr(se);
  ieee80211_node* ni = ieee80211_find_node(nt, mac);
  if (ni == nullptr) {
    ni = ieee80211_node_create(nt, vap, mac);
    if (ni == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    // A new node carries only the table's reference, so one is added here; a node found in the
    // table is taken to come with one. Either way one is held for iv_bss to take over.
    ieee80211_ref_node(ni);
  }
  const NTSTATUS st = ieee80211_node_from_scan_entry(ni, se);
  if (!NT_SUCCESS(st)) {
    ieee80211_node_release(ni);
    return st;
  }
  ni->ni_tstamp = ieee80211_scan_entry_tstamp(se);
  ieee80211_set_bss_node(ni);

  ic->ic_bsschan = ni->ni_chan;
  ieee80211_check_country(ic, vap);
  // The parameters of the access point joined before do not count for this one.
  ic->ic_wme.wme_param_count = IEEE80211_WME_COUNT_NONE;
  ieee80211_wme_join(vap);

  if (ni->ni_erp & 0x02)
    ieee80211_ic_set_flags(ic, IEEE80211_F_USEPROT);
  else
    ieee80211_ic_clear_flags(ic, IEEE80211_F_USEPROT);
  if (ni->ni_erp & 0x04)
    ieee80211_ic_set_flags(ic, IEEE80211_F_USEBARKER);
  else
    ieee80211_ic_clear_flags(ic, IEEE80211_F_USEBARKER);
  // At 5 GHz short slots are used whatever the capability field says; on other channels the access
  // point's capability bit decides.
  ieee80211_set_shortslot(ic, five_ghz_ofdm(ic->ic_bsschan) || (ni->ni_capinfo & IEEE80211_CAPINFO_SHORT_SLOTTIME));
  return STATUS_SUCCESS;
}

NTSTATUS ieee80211_create_ibss(ieee80211_vap* vap, const UCHAR* bssid, const UCHAR* ssid, ULONG ssid_len) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node* ni = ieee80211_node_create(&ic->ic_sta, vap, ic->ic_myaddr);
  if (ni == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  std::memcpy(ni->ni_bssid, bssid, IEEE80211_ADDR_LEN);
  set_ssid(ni, ssid, ssid_len);
  ieee80211_ref_node(ni);
  return ieee80211_set_bss_node(ni);
}

NTSTATUS ieee80211_ibss_merge_node(ieee80211_vap* vap, ieee80211_node* other) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node* ni = ieee80211_node_create(&ic->ic_sta, vap, ic->ic_myaddr);
  if (ni == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Set first because ieee80211_node_set_chan reads ic_bsschan. It comes after the allocation
  // check, so a merge that gets no node leaves the radio's channel as it was.
  ic->ic_bsschan = other->ni_chan;
  ieee80211_node_set_chan(ic, ni);
  std::memcpy(ni->ni_bssid, other->ni_bssid, IEEE80211_ADDR_LEN);
  ni->ni_intval = other->ni_intval;
  ni->ni_capinfo = other->ni_capinfo;
  ni->ni_erp = other->ni_erp;
  ni->ni_esslen = other->ni_esslen;
  std::memcpy(ni->ni_essid, other->ni_essid, sizeof(ni->ni_essid));
  ni->ni_tstamp = other->ni_tstamp;
  ieee80211_ref_node(ni);
  return ieee80211_set_bss_node(ni);
}

BOOLEAN ieee80211_match_ibss(ieee80211_vap* vap, const ieee80211_node* ni) {
  const ieee80211_ic* ic = vap->iv_ic;
  const ieee80211_channel* c = ni->ni_chan;
  // The active channels form a bit map indexed by channel number: channel 11 is byte 1, bit 3.
  if (!valid_chan(c) || !(ic->ic_chan_active[c->chan_ieee / 8] & (1u << (c->chan_ieee % 8)))) return FALSE;
  const USHORT need = ic->ic_opmode == IEEE80211_OPMODE_IBSS ? IEEE80211_CAPINFO_IBSS : IEEE80211_CAPINFO_ESS;
  if (!(ni->ni_capinfo & need)) return FALSE;
  const DOT11_SSID* want = &ic->ic_owner->Config.DesiredSsid;
  if (ni->ni_esslen != want->uSSIDLength) return FALSE;
  return std::memcmp(ni->ni_essid, want->ucSSID, ni->ni_esslen) == 0 ? TRUE : FALSE;
}

int ieee80211_ibss_merge(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  const ieee80211_node* bss = vap->iv_bss;
  // Returns 1 only when the interface moved to the other BSS. A peer that already has the same
  // BSSID needs no merge and is not counted in is_ibss_nomerge.
  if (ni == bss || IEEE80211_ADDR_EQ(ni->ni_bssid, bss->ni_bssid)) return 0;
  if (!ieee80211_match_ibss(vap, ni)) {
    vap->iv_stats.is_ibss_nomerge++;
    return 0;
  }
  if (!NT_SUCCESS(ieee80211_ibss_merge_node(vap, ni))) {
    kyr_debug_print("%s: failed to merge with bssid: %s\n", "ieee80211_ibss_merge",
                    ieee80211_macaddr_string(ni->ni_bssid));
    return 0;
  }
  ieee80211_new_state(vap, IEEE80211_STATE_RUN, 0);
  return 1;
}

ieee80211_node* ieee80211_add_neighbor(ieee80211_node* ni, STA_BSS_ENTRY* se) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_node_table* nt = &vap->iv_ic->ic_sta;
  // The BSS node stands for the network, not for the sender, so an entry heard through it gets a
  // node of its own under the transmitter's address; any other node is refreshed in place.
  if (ni == vap->iv_bss) {
    ni = ieee80211_node_create(nt, vap, ieee80211_scan_entry_macaddr(se));
    if (ni == nullptr) return nullptr;
  }
  // Keeps the node alive across the locked section, also when unlinking drops the table's
  // reference. After the release below, the returned pointer rests on the table's reference alone.
  ieee80211_ref_node(ni);
  LOCK_STATE ls;
  write_lock(nt, &ls);
  if (!NT_SUCCESS(ieee80211_node_from_scan_entry(ni, se))) {
    // Out of the table while the lock is still held, then our reference goes.
    ieee80211_node* dead = ieee80211_node_unlink(nt, ni);
    unlock(nt, &ls);
    if (dead != nullptr) ieee80211_node_reclaim(dead);  // not while we hold a reference
    ieee80211_node_release(ni);
    return nullptr;
  }
  ni->ni_last_seen = OS_GET_TIME();
  ni->ni_probe_count = 0;
  unlock(nt, &ls);
  ieee80211_node_release(ni);
  return ni;
}

ieee80211_node* ieee80211_add_ibss_peer(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_node* ni = ieee80211_node_create(&vap->iv_ic->ic_sta, vap, mac);
  if (ni == nullptr) return nullptr;
  ni->ni_last_seen = OS_GET_TIME();
  ni->ni_probe_count = 0;
  const ieee80211_node* bss = vap->iv_bss;
  // An ad hoc peer starts with the BSSID and rates of the BSS node, so iv_bss must be set before
  // this is called.
  std::memcpy(ni->ni_bssid, bss->ni_bssid, IEEE80211_ADDR_LEN);
  ni->ni_rates = bss->ni_rates;
  kyr_newassoc(ni, 1);
  return ni;
}

ieee80211_node* ieee80211_tmp_node(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_node* ni = ieee80211_node_alloc(vap, mac);
  if (ni == nullptr) return nullptr;
  std::memcpy(ni->ni_bssid, vap->iv_bss->ni_bssid, IEEE80211_ADDR_LEN);
  return ieee80211_ref_node(ni);
}

NTSTATUS ieee80211_reset_bss(ieee80211_vap* vap) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node_table* nt = &ic->ic_sta;
  // The old BSS node has to outlive this sweep through the reference of iv_bss, which is given
  // back only at the end. If creating the new node fails, iv_bss still points at the old one.
  ieee80211_node_table_free_nodes(nt, vap);
  ieee80211_reset_erp(ic, ic->ic_curmode);
  ieee80211_node* ni = ieee80211_node_create(nt, vap, ic->ic_myaddr);
  if (ni == nullptr) {
    kyr_debug_print("Failed to create bss node\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  ieee80211_node* old = vap->iv_bss;
  // The reference for iv_bss is taken before the node leaves the table; the table's would
  // otherwise be the last one, and unlinking would lead to the node being freed.
  vap->iv_bss = ieee80211_ref_node(ni);
  unlink_from_table(nt, ni);
  if (old != nullptr) {
    ieee80211_copy_node_state(ni, old);
    ni->ni_intval = old->ni_intval;
    ieee80211_node_release(old);
  }
  return STATUS_SUCCESS;
}

NTSTATUS ieee80211_vap_create_bss(ieee80211_vap* vap) { return ieee80211_reset_bss(vap); }
