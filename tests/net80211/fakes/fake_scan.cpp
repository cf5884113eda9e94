// Fakes of the power-save services the management frames call (beacon traffic indication).
#include "fakes/fake_world.h"
#include "net80211/ieee80211_proto.h"

using fake::world;

[[gnu::weak]] void ieee80211_pwrsave_tim_unicast(ieee80211_ic*) { world().tim_unicast++; }
[[gnu::weak]] void ieee80211_pwrsave_tim_mcast(ieee80211_ic*) { world().tim_mcast++; }
