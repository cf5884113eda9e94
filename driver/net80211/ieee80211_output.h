// Frame output of the 802.11 layer: the data transmit entry the miniport calls, the encapsulation
// the driver core calls back, transmit statistics, and the two steps management frames share.
// The transmit completion (ieee80211_complete_wbuf) is declared in ieee80211_hw.h.
#pragma once

#include <platform/nt.h>

struct wbuf;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;

// Access categories.
enum : ULONG {
  IEEE80211_AC_BE = 0,
  IEEE80211_AC_BK = 1,
  IEEE80211_AC_VI = 2,
  IEEE80211_AC_VO = 3,
};

// 0 or the driver core's result when handed on; STATUS_PENDING while a power-save sleep is
// pending (the buffer stays with the caller); STATUS_UNSUCCESSFUL after completing it as failed.
NTSTATUS ieee80211_vap_transmit(ieee80211_vap* vap, wbuf* wb);
// Stores the frame's access category in the buffer; 0.
int ieee80211_classify(ieee80211_node* ni, wbuf* wb);
// The frame to send, or NULL when it (or its pair) has been completed as failed.
wbuf* ieee80211_encap(ieee80211_node* ni, wbuf* wb);
wbuf* ieee80211_ff_encap(ieee80211_node* ni, wbuf* wb);
void ieee80211_tx_stats(ieee80211_vap* vap, wbuf* wb);
void ieee80211_pwrsave_txdrained(ieee80211_ic* ic, ULONG queued);

// Writes the 24-byte header of a frame the layer builds itself.
void ieee80211_send_setup(ieee80211_vap* vap, ieee80211_node* ni, UCHAR* frame, UCHAR fc0, const UCHAR* sa,
                          const UCHAR* da, const UCHAR* bssid);
NTSTATUS ieee80211_mgmt_output(ieee80211_vap* vap, wbuf* wb);
