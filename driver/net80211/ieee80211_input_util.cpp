// Header lengths and the link-quality scale, shared by frame input, the ciphers and the station.
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_var.h"

ULONG ieee80211_hdrsize(const UCHAR* wh) {
  if ((wh[0] & 0x0C) == 0x04) kyr_debug_print("%s: control frame", "ieee80211_hdrsize");
  ULONG size = 24;
  if ((wh[1] & 3) == 3) size += 6;
  if ((wh[0] & 0x8C) == 0x88) size += 2;
  return size;
}

ULONG ieee80211_hdrspace(const ieee80211_ic* ic, const UCHAR* wh) {
  ULONG size = ieee80211_hdrsize(wh);
  if (ic->ic_flags & IEEE80211_F_DATAPAD) size = (size + 3) & ~3u;
  return size;
}

ULONG ieee80211_rssi_to_quality(LONG rssi) {
  if (rssi > 44) return 100;
  if (rssi < -4) return 0;
  return (ULONG)(2 * rssi + 10);
}
