#include "fake_beacon_frame.h"

#include <cstring>

#include "net80211/ieee80211_beacon.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_wbuf.h"

namespace kyrfake {
BeaconFrameFake& BF() {
  static BeaconFrameFake f;
  return f;
}
}  // namespace kyrfake

using kyrfake::BF;

// A beacon of BF().length bytes: header (frame control 0x80), then a body of 0xB0.. bytes; the
// offsets record points at body byte 10 for the capability.
wbuf* ieee80211_beacon_alloc(ieee80211_node* ni, ieee80211_beacon_offsets* bo) {
  BF().allocs.push_back(ni);
  if (BF().no_buffer) return nullptr;
  wbuf* wb = MpWbufAlloc(ieee80211_ic_to_adapter(ni->ni_ic), WBUF_KIND_BEACON, BF().length);
  if (wb == nullptr) return nullptr;
  UCHAR* f = wb->data;
  for (ULONG i = 0; i < BF().length; i++) f[i] = (UCHAR)(0xB0 + i);
  f[0] = 0x80;
  f[1] = 0;
  std::memset(f + 24, 0, 8);  // time stamp
  std::memset(bo, 0, sizeof *bo);
  bo->bo_caps = f + 34;
  wbuf_set_pktlen(wb, (USHORT)BF().length);
  wbuf_set_node(wb, ieee80211_ref_node(ni));
  return wb;
}

int ieee80211_beacon_update(ieee80211_node* ni, ieee80211_beacon_offsets*, wbuf*, int) {
  BF().updates.push_back(ni);
  return BF().update_answer;
}

void ieee80211_beacon_miss(ieee80211_ic*) { BF().misses++; }
