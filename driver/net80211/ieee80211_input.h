// Frame input of the 802.11 layer: the receive entries the driver core calls, the steps of data
// frame input, and the receive-side helpers the miniport and the station use.
#pragma once

#include <platform/ndis_core.h>
#include <platform/nt.h>

struct wbuf;
struct ieee80211_ic;
struct ieee80211_vap;
struct ieee80211_node;
typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _DOT11_EXTSTA_RECV_CONTEXT DOT11_EXTSTA_RECV_CONTEXT, *PDOT11_EXTSTA_RECV_CONTEXT;

// Header length of an 802.11 frame: 24, 30 with four addresses, plus 2 for QoS data.
ULONG ieee80211_hdrsize(const UCHAR* wh);
// The header length as frame buffers lay it out: padded to a multiple of 4 when the radio pads.
ULONG ieee80211_hdrspace(const ieee80211_ic* ic, const UCHAR* wh);

// Receive entries. Each consumes the buffer. ieee80211_input returns the frame type (0, 4, 8),
// or -1 for a protocol version other than 0.
int ieee80211_input(ieee80211_node* ni, wbuf* wb);
int ieee80211_input_bss(ieee80211_ic* ic, wbuf* wb);
void ieee80211_input_monitor(ieee80211_ic* ic, wbuf* wb, ULONGLONG tstamp);

// Steps of data input.
BOOLEAN ieee80211_recv_filter(ieee80211_vap* vap, wbuf* wb);
// The completed frame, or NULL when the fragment is held in the node's chain or released.
wbuf* ieee80211_defrag(ieee80211_node* ni, wbuf* wb, ULONG hdrlen);
// Releases every pending fragment chain older than age system ticks.
void ieee80211_defrag_age(ieee80211_vap* vap, ULONGLONG age);
int ieee80211_decap_qos(ieee80211_vap* vap, wbuf* wb, ULONG hdrspace);
// 0 accept, NDIS_STATUS_NOT_ACCEPTED drop.
NDIS_STATUS ieee80211_check_privacy_exemption(STA_CONTEXT* sta, wbuf* wb, UCHAR* wh, USHORT len);
int ieee80211_amsdu_split(ieee80211_node* ni, wbuf* wb);
// 1 when the frame was a fast frame (consumed), 0 when not (untouched).
int ieee80211_ff_split(ieee80211_node* ni, wbuf* wb);

// Receive-side helpers.
void ieee80211_fill_recv_context(ieee80211_vap* vap, wbuf* wb, DOT11_EXTSTA_RECV_CONTEXT* ctx);
ULONG ieee80211_rssi_to_quality(LONG rssi);
ULONG ieee80211_wbuf_chan_freq(wbuf* wb);
