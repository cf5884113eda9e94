// One-line accessors through which the driver core reads and writes the 802.11 records and the
// frame buffer.
#pragma once

#include <cstring>

#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

// ---- frame buffer ----
inline PUCHAR wbuf_get_data(wbuf_t wb) { return wb->data; }
inline ULONG wbuf_get_priority(wbuf_t wb) { return wb->priority; }
// Bits accumulate: status 0x1 followed by 0x4 leaves 0x5. Earlier marks stay until
// wbuf_clear_status wipes the word.
inline void wbuf_set_status(wbuf_t wb, ULONG bits) { wb->status |= bits; }
// Shares hw_stamp with wbuf_set_retries, so whichever of the two is called last decides what a
// reader of the field finds.
inline void wbuf_set_hwstamp(wbuf_t wb, ULONG v) { wb->hw_stamp = v; }
inline void wbuf_set_rssi(wbuf_t wb, LONG rssi) { wb->rssi = rssi; }
// Set by kyr_ff_check on the first frame of a joined pair, after the second has been linked behind
// it.
inline void wbuf_set_fastframe(wbuf_t wb) { wb->flags |= WBUF_FLAG_FASTFRAME; }
inline ULONG wbuf_get_stage_mark(wbuf_t wb) { return wb->stage_mark; }
// The mark is the queue's running total at staging. kyrff_ageflush subtracts it in unsigned
// arithmetic, so a wrapped counter still gives the right age: mark 0xFFFFFFFE and total 3 make 5.
inline void wbuf_set_stage_mark(wbuf_t wb, ULONG v) { wb->stage_mark = v; }
inline void wbuf_release(wbuf_t wb) { MpWbufRelease(wb); }
// Dispatches through the buffer's own operation table, so what completion does depends on the kind
// of buffer. The table and its entry must be set, as neither is tested here.
inline void wbuf_call_complete(wbuf_t wb) { wb->ops->complete(wb); }
inline void wbuf_call_init(wbuf_t wb, USHORT n) { wb->ops->reset(wb, n); }
inline void wbuf_call_trim(wbuf_t wb, USHORT n) { wb->ops->trim(wb, n); }
inline void wbuf_call_map(wbuf_t wb) { wb->ops->map(wb); }
inline void wbuf_call_unmap(wbuf_t wb) { wb->ops->unmap(wb); }
// Drops every status bit at once. kyr_tx_coalescing does this to the original before completing
// it, because the copy travels on in its place and no failure may be reported.
inline void wbuf_clear_status(wbuf_t wb) { wb->status = 0; }
// Overwrites whatever wbuf_set_hwstamp stored; read a time stamp before recording the retries.
inline void wbuf_set_retries(wbuf_t wb, ULONG retries) { wb->hw_stamp = retries; }
inline ULONG wbuf_get_busaddr(wbuf_t wb) { return wb->bus_addr; }
inline PUCHAR wbuf_get_begin(wbuf_t wb) { return wb->begin; }
inline USHORT wbuf_get_size(wbuf_t wb) { return wb->size; }
// The driver core's private area directly behind the frame buffer (kyr_tx_control on transmit
// buffers, the owning kyr_buf on receive buffers).
inline PVOID wbuf_get_private(wbuf_t wb) { return reinterpret_cast<PUCHAR>(wb) + sizeof(*wb); }
// Kept in a field of its own, so it does not disturb the value wbuf_set_rssi stored.
inline void wbuf_set_rssi_dbm(wbuf_t wb, LONG dbm) { wb->signal = dbm; }
// The Protected bit (0x40 of frame-control byte 1) of the 802.11 header at the data.
inline int wbuf_is_protected(wbuf_t wb) { return (wb->data[1] & 0x40) ? 1 : 0; }

// ---- radio record ----
inline int kyr_ic_test_flags(const ieee80211_ic* ic, ULONG m) { return (ic->ic_flags & m) ? 1 : 0; }
// A different word from the one kyr_ic_test_flags reads, so a mask for one must not be used with
// the other.
inline void kyr_ic_set_flags_ext(ieee80211_ic* ic, ULONG m) { ic->ic_flags_ext |= m; }
inline void kyr_ic_set_caps(ieee80211_ic* ic, ULONG m) { ic->ic_caps |= m; }
inline void kyr_ic_clear_caps(ieee80211_ic* ic, ULONG m) { ic->ic_caps &= ~m; }
// One matching bit is enough: caps 0x1 tested with mask 0x3 gives 1. To require several bits, test
// each separately. The other test accessors behave the same way.
inline int kyr_ic_test_caps(const ieee80211_ic* ic, ULONG m) { return (ic->ic_caps & m) ? 1 : 0; }
inline void kyr_ic_set_vendor_features(ieee80211_ic* ic, UCHAR m) { ic->ic_vendor_features |= m; }
// The complement is computed as an int and cast back to a byte: mask 0x04 becomes 0xFB, which
// keeps the seven other bits.
inline void kyr_ic_clear_vendor_features(ieee80211_ic* ic, UCHAR m) { ic->ic_vendor_features &= (UCHAR)~m; }
inline ULONG kyr_ic_get_opmode(const ieee80211_ic* ic) { return ic->ic_opmode; }
inline void kyr_ic_set_bcn_chan_check(ieee80211_ic* ic, ULONG v) { ic->ic_bcn_chan_check = v; }
inline void kyr_ic_set_macaddr(ieee80211_ic* ic, const UCHAR* mac) { std::memcpy(ic->ic_myaddr, mac, 6); }
// Points into the radio record itself, so writes take effect there directly. The mode is used as
// an index unchecked and must lie within the array.
inline ieee80211_rateset* kyr_ic_sup_rates(ieee80211_ic* ic, ULONG mode) { return &ic->ic_sup_rates[mode]; }
inline ieee80211_rateset* kyr_ic_ht_rates(ieee80211_ic* ic, ULONG mode) { return &ic->ic_ht_rates[mode]; }
inline LONG kyr_ic_get_nchans(const ieee80211_ic* ic) { return ic->ic_nchans; }
// The count is stored apart from the array kyr_ic_channels returns, so code that fills the array
// must set it as well.
inline void kyr_ic_set_nchans(ieee80211_ic* ic, LONG n) { ic->ic_nchans = n; }
inline ieee80211_channel* kyr_ic_channels(ieee80211_ic* ic) { return ic->ic_channels; }
inline ieee80211_channel* kyr_ic_curchan(const ieee80211_ic* ic) { return ic->ic_curchan; }
inline ieee80211_channel* kyr_ic_bsschan(const ieee80211_ic* ic) { return ic->ic_bsschan; }
// The first non-zero value wins, since 0 stands for not yet set: calls with 0, 10 and 20 leave 10.
inline void kyr_ic_set_power_ref(ieee80211_ic* ic, UCHAR v) { if (ic->ic_power_ref == 0) ic->ic_power_ref = v; }
inline void kyr_ic_set_htflags(ieee80211_ic* ic, USHORT m) { ic->ic_htflags |= m; }
inline void kyr_ic_clear_htflags(ieee80211_ic* ic, USHORT m) { ic->ic_htflags &= (USHORT)~m; }
inline int kyr_ic_test_htflags(const ieee80211_ic* ic, USHORT m) { return (ic->ic_htflags & m) ? 1 : 0; }
inline void kyr_ic_set_htcap(ieee80211_ic* ic, USHORT m) { ic->ic_htcap |= m; }
inline void kyr_ic_clear_htcap(ieee80211_ic* ic, USHORT m) { ic->ic_htcap &= (USHORT)~m; }
inline int kyr_ic_test_htcap(const ieee80211_ic* ic, USHORT m) { return (ic->ic_htcap & m) ? 1 : 0; }
inline void kyr_ic_set_htextcap(ieee80211_ic* ic, USHORT m) { ic->ic_htextcap |= m; }
inline void kyr_ic_set_maxampdu(ieee80211_ic* ic, UCHAR v) { ic->ic_maxampdu = v; }
inline void kyr_ic_set_mpdudensity(ieee80211_ic* ic, UCHAR v) { ic->ic_mpdudensity = v; }
inline void kyr_ic_set_aggr_limit(ieee80211_ic* ic, ULONG v) { ic->ic_aggr_limit = v; }
inline ULONG kyr_ic_get_aggr_limit(const ieee80211_ic* ic) { return ic->ic_aggr_limit; }
inline void kyr_ic_set_aggr_subframes(ieee80211_ic* ic, ULONG v) { ic->ic_aggr_subframes = v; }
inline ULONG kyr_ic_get_aggr_subframes(const ieee80211_ic* ic) { return ic->ic_aggr_subframes; }
inline UCHAR kyr_ic_get_tx_chainmask(const ieee80211_ic* ic) { return ic->ic_tx_chainmask; }
// Replaces the whole mask, unlike the OR-ing setters above; a caller adding a chain must pass the
// existing bits too.
inline void kyr_ic_set_tx_chainmask(ieee80211_ic* ic, UCHAR v) { ic->ic_tx_chainmask = v; }
inline UCHAR kyr_ic_get_rx_chainmask(const ieee80211_ic* ic) { return ic->ic_rx_chainmask; }
inline void kyr_ic_set_rx_chainmask(ieee80211_ic* ic, UCHAR v) { ic->ic_rx_chainmask = v; }
inline USHORT kyr_ic_get_txpowlimit(const ieee80211_ic* ic) { return ic->ic_txpowlimit; }
inline void kyr_ic_set_txpowlimit(ieee80211_ic* ic, USHORT v) { ic->ic_txpowlimit = v; }
// Indexed by access category, 0 to 3. kyrff_can_aggregate reads acp_txop here in units of 32
// microseconds, so a value of 94 means 3008.
inline ieee80211_wme_acparams* kyr_ic_wme_params(ieee80211_ic* ic) { return ic->ic_wme.wme_params; }
// The whole state, including the array kyr_ic_wme_params returns; a change made through either
// pointer is seen through the other.
inline ieee80211_wme_state* kyr_ic_wme_state(ieee80211_ic* ic) { return &ic->ic_wme; }
inline ULONG kyr_ic_protmode(const ieee80211_ic* ic) { return ic->ic_protmode; }
inline int kyr_ic_test_vendor_features(const ieee80211_ic* ic, UCHAR m) { return (ic->ic_vendor_features & m) ? 1 : 0; }
inline USHORT kyr_ic_get_intval(const ieee80211_ic* ic) { return ic->ic_intval; }
inline USHORT kyr_ic_get_bmisstimeout(const ieee80211_ic* ic) { return ic->ic_bmisstimeout; }
inline UCHAR* kyr_ic_regclassids(ieee80211_ic* ic) { return ic->ic_regclassids; }
// Returned by address so that the caller can update the count together with the list from
// kyr_ic_regclassids.
inline ULONG* kyr_ic_nregclass(ieee80211_ic* ic) { return &ic->ic_nregclass; }

// ---- interface ----
inline kyr_vap* kyr_vap_of(const ieee80211_vap* vap) { return vap->iv_kyr; }
inline ieee80211_ic* kyr_vap_ic(const ieee80211_vap* vap) { return vap->iv_ic; }
inline LONG kyr_vap_get_state(const ieee80211_vap* vap) { return vap->iv_state; }
// The mode is held by the radio record, so all interfaces on one radio report the same one.
inline ULONG kyr_vap_get_opmode(const ieee80211_vap* vap) { return vap->iv_ic->ic_opmode; }
// Takes no reference; a caller that keeps the node needs its own through ieee80211_ref_node.
inline ieee80211_node* kyr_vap_bss(const ieee80211_vap* vap) { return vap->iv_bss; }
inline void kyr_vap_copy_macaddr(const ieee80211_vap* vap, UCHAR* out) { std::memcpy(out, vap->iv_ic->ic_myaddr, 6); }
// Writes the radio's address, so the change shows on every interface that shares this radio
// record.
inline void kyr_vap_set_macaddr(ieee80211_vap* vap, const UCHAR* mac) { std::memcpy(vap->iv_ic->ic_myaddr, mac, 6); }
inline USHORT kyr_vap_rtsthreshold(const ieee80211_vap* vap) { return vap->iv_rtsthreshold; }
// kyrff_can_aggregate refuses fast frames when this is below DOT11_MAX_PDU_SIZE, that is, when
// fragmentation is on.
inline USHORT kyr_vap_fragthreshold(const ieee80211_vap* vap) { return vap->iv_fragthreshold; }
inline ULONG kyr_vap_mcast_rate(const ieee80211_vap* vap) { return vap->iv_mcast_rate; }
inline int kyr_vap_test_features(const ieee80211_vap* vap, UCHAR m) { return (vap->iv_features & m) ? 1 : 0; }

// ---- node ----
inline kyr_node* kyr_node_of(const ieee80211_node* ni) { return ni->ni_kyr; }
inline ieee80211_vap* kyr_node_vap(const ieee80211_node* ni) { return ni->ni_vap; }
inline ieee80211_ic* kyr_node_ic(const ieee80211_node* ni) { return ni->ni_ic; }
inline USHORT kyr_node_capinfo(const ieee80211_node* ni) { return ni->ni_capinfo; }
inline UCHAR kyr_node_minrate(const ieee80211_node* ni) { return ni->ni_minrate; }
// The key is embedded in the node, so the pointer is good only as long as the node is held.
inline ieee80211_key* kyr_node_ucastkey(ieee80211_node* ni) { return &ni->ni_ucastkey; }
inline void kyr_node_set_txrate(ieee80211_node* ni, ULONG rix) { ni->ni_txrate = rix; }
// Separate from the index kyr_node_set_txrate stores; neither setter updates the other, so a rate
// change needs both calls.
inline void kyr_node_set_txratecode(ieee80211_node* ni, ULONG code) { ni->ni_txratecode = code; }
inline ieee80211_rateset* kyr_node_rates(ieee80211_node* ni) { return &ni->ni_rates; }
inline USHORT kyr_node_get_txpower(const ieee80211_node* ni) { return ni->ni_txpower; }
inline void kyr_node_set_txpower(ieee80211_node* ni, USHORT v) { ni->ni_txpower = v; }
inline USHORT kyr_node_intval(const ieee80211_node* ni) { return ni->ni_intval; }
inline int kyr_node_test_vendor_cap(const ieee80211_node* ni, UCHAR m) { return (ni->ni_vendor_cap & m) ? 1 : 0; }
// Clearing 0x04 makes kyrff_can_aggregate answer 0 for later frames to this peer, whatever the
// interface supports.
inline void kyr_node_clear_vendor_cap(ieee80211_node* ni, UCHAR m) { ni->ni_vendor_cap &= (UCHAR)~m; }
inline int kyr_node_test_flags(const ieee80211_node* ni, USHORT m) { return (ni->ni_flags & m) ? 1 : 0; }
inline USHORT kyr_node_htcap(const ieee80211_node* ni) { return ni->ni_htcap; }
inline ULONGLONG* kyr_node_tstamp(ieee80211_node* ni) { return &ni->ni_tstamp; }
