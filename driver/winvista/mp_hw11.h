// 802.11-layer services the miniport calls that the 802.11 layer's headers do not declare yet.
// The signatures are the layer's; when its headers declare them, this header goes.
#pragma once

#include <platform/ndis.h>

struct ieee80211_ic;
struct ieee80211_vap;
struct wbuf;

// The radio record's 6-byte MAC address.
PUCHAR Hw11GetMacAddress(ieee80211_ic* ic);
// Leaves an ad hoc network (IBSS operating mode only).
void Hw11LeaveIbss(ieee80211_vap* vap);
// Aborts a running scan and returns when it has ended.
void Hw11StopScan(ieee80211_ic* ic);
// Fills the power-management capabilities of the general attributes.
NDIS_STATUS Hw11QueryPnpCapabilities(ieee80211_ic* ic, PNDIS_PNP_CAPABILITIES caps);
// The 802.11 transmit completion of a frame buffer (towards its owner).
void ieee80211_complete_wbuf(wbuf* wb);
