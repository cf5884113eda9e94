// Module-wide copy of the 802.11 layer's registry block.
#include "net80211/ieee80211_config.h"

namespace {
ieee80211_config g_config;
}

int ieee80211_set_config(ieee80211_config config) {
  g_config = config;
  return 0;
}

const ieee80211_config* ieee80211_get_config() { return &g_config; }
