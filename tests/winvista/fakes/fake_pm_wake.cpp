// The wake-up flags the 802.11 layer reports (binaries whose station is faked; the station tests'
// own 802.11 layer answers them otherwise).
#include "fake_pm.h"
#include "net80211/ieee80211_hw.h"

ULONG Hw11QueryWakeUpEnable(ieee80211_ic*) { return fake::P().wakeFlags; }
