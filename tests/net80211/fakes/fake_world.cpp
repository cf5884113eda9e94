/*
 * Stands in for the driver core and the miniport beneath the 802.11 layer. The fakes share one
 * World: a test sets the answers and failures it wants there, runs the real code, then reads back
 * what was recorded. Some fakes also keep working state between calls: key allocation, writing and
 * deletion share the used indices and the key cache, and tracked allocation and free share a block
 * map. Node and interface wrappers are really created and deleted, so their alloc and free calls
 * must pair up. Reset starts a test from the defaults.
 */
#include "fakes/fake_world.h"

#include <platform/faults.h>
#include <platform/verifier.h>
#include "fakes/fake_data.h"

#include "fakes/fake_neighbours.h"
#include "bridge.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

#include <platform/machine.h>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_proto.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_indicate.h"
#include "winvista/mp_pnp.h"
#include "winvista/mp_wbuf.h"

namespace fake {

World& world() {
  static World w;
  return w;
}

void Reset() {
  // Assigning a new World forgets the tracked blocks without freeing them. Objects that still hold
  // such blocks must be torn down first, or their later MpFreeTracked fails its lookup.
  world() = World{};
  ResetData();
}

ieee80211_config DefaultConfig() {
  ieee80211_config c{};
  c.rateCtrlEnable = 1;
  c.TransmitRateSet = 0xFFFFFFFFu;
  c.TransmitRetrySet = 0x03030303u;
  c.FragThreshold = 2346;
  c.shortPreamble = 1;
  // The value is wider than the field, so the cast drops the top bit: 0x1FE6F is stored as 0xFE6F.
  c.adhocBand = static_cast<USHORT>(0x1FE6F);
  c.capLinkSp = 0;
  c.scanTimePreSleep = 300;
  c.sleepTimePostScan = 60;
  c.SleepTimePwrSave = 1000;
  c.SleepTimePerf = 100;
  c.AwakeTimePwrSave = 400;
  c.AwakeTimePerf = 400;
  c.defaultIbssChannel = 7;
  c.htVendorIeEnable = 1;
  c.cwmMode = 1;
  c.cwmExtOffset = 255;
  c.cwmEnable = 1;
  c.cwmExtBusyThreshold = 30;
  c.kfeat = 255;
  return c;
}

}  // namespace fake

using fake::world;

// ---- driver core ----
void kyr_debug_print(const char* format, ...) {
  // Messages are cut at 255 characters, which matters to a test that compares a whole line.
  char buf[256];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(buf, sizeof(buf), format, ap);
  va_end(ap);
  world().debug.emplace_back(buf);
}

void kyr_get_country_info(ieee80211_ic* ic, ieee80211_regdomain_info* info) {
  (void)ic;
  *info = world().reg;
}

ULONG kyr_mhz2ieee(ieee80211_ic* ic, ULONG mhz, ULONG flags) {
  (void)ic;
  (void)flags;
  // Channel 14 lies off the 5 MHz grid, and the formula below would give (2484 - 2407) / 5 = 15.
  // For the others, 2437 gives 6 and 5180 gives 36.
  if (mhz == 2484) return 14;
  if (mhz < 2484) return (mhz - 2407) / 5;
  return (mhz - 5000) / 5;
}

NTSTATUS kyr_set_country(ieee80211_ic* ic, const char* country) {
  // A configured failure returns before the region or a channel flag is touched, so callers see
  // the old country intact.
  if (!NT_SUCCESS(world().set_country_status)) return world().set_country_status;
  if (country != nullptr)
    std::memcpy(world().reg.country, country, 3);
  else
    std::memcpy(world().reg.country, "US ", 3);
  // The flag is cleared as well as set, so a channel barred under one country becomes usable again
  // after a change that no longer lists it.
  for (int i = 0; i < ic->ic_nchans; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (world().country_channels_disallowed.count(c->chan_ieee))
      c->chan_flagext |= IEEE80211_CHAN_DISALLOWED;
    else
      c->chan_flagext &= static_cast<UCHAR>(~IEEE80211_CHAN_DISALLOWED);
  }
  // This has to follow the loop so that it works from the new channel flags.
  ieee80211_update_mode_caps(ic);
  return STATUS_SUCCESS;
}

NTSTATUS kyr_vap_prepare(ieee80211_vap* vap, ULONG opmode, ULONG replacing, kyr_vap** out) {
  (void)replacing;
  world().vap_create_calls++;
  // The attempt is recorded before the status check, so failed creations count too. On failure the
  // caller gets a null wrapper.
  world().vap_create_modes.push_back(opmode);
  *out = nullptr;
  if (!NT_SUCCESS(world().vap_create_status)) return world().vap_create_status;
  *out = new kyr_vap{vap};
  return STATUS_SUCCESS;
}

void kyr_vap_discard(kyr_vap* kv) { delete kv; }

void kyr_vap_commit(ieee80211_vap*, ULONG) {}

void kyr_vap_detach(ieee80211_vap* vap, ULONG restart) {
  (void)restart;
  world().vap_detach_calls++;
  // The wrapper is fetched before the detach and deleted last, so its release does not depend on
  // what the detach leaves in the field.
  kyr_vap* kv = vap->iv_kyr;
  ieee80211_vap_detach(vap);
  vap->iv_kyr = nullptr;
  delete kv;
}

NTSTATUS kyr_init(ieee80211_ic* ic, ULONG activate) {
  (void)ic;
  (void)activate;
  world().init_calls++;
  return world().init_status;
}

NTSTATUS kyr_reset(ieee80211_ic* ic) {
  (void)ic;
  world().reset_calls++;
  return world().reset_status;
}

ULONG kyr_hw_wow_capable(kyr_softc* sc) {
  (void)sc;
  return world().wow_capable;
}
void kyr_wow_set_events(kyr_softc*, ULONG events) { world().wow_events = events; }
ULONG kyr_wow_get_events(kyr_softc*) { return world().wow_events; }
ULONG kyr_wow_get_wake_reason(kyr_softc*) { return world().wow_reason; }

void kyr_set_channel(ieee80211_ic* ic) {
  world().tuned.push_back(ic->ic_curchan->chan_ieee);
  // The world's list mixes the tunes of all radios in order; this one separates them by ic for
  // tests with more than one.
  fake::neighbours().tunes_by_ic[ic].push_back(ic->ic_curchan->chan_ieee);
  if (fake::neighbours().log_tunes) fake::Log("tune " + std::to_string(ic->ic_curchan->chan_ieee));
  // On the medium the bridge's radio follows the chip.
  n80test::BridgeState& b = n80test::bridge();
  if (b.radio && b.ic == ic) b.radio->Tune(ic->ic_curchan->chan_ieee);
}

ULONG kyr_hw_get_hw_radio(kyr_softc*) { return world().hw_radio; }
ULONG kyr_hw_get_sw_radio(kyr_softc*) { return world().sw_radio; }
ULONG kyr_hw_get_max_mpdu_len(kyr_softc*) { return world().max_mpdu; }
ULONG kyr_hw_get_diversity_support(kyr_softc*) { return world().diversity; }

kyr_node* kyr_node_alloc_for(ieee80211_node* ni, kyr_vap*) {
  // The counter runs down with each failure: set to 2, the next two calls return null and the
  // third succeeds.
  if (world().node_alloc_failures > 0) {
    world().node_alloc_failures--;
    return nullptr;
  }
  world().live_kyr_nodes++;
  return new kyr_node{ni};
}

void kyr_node_free(ieee80211_node* ni) {
  // A non-null Context is taken to mean that the node table is write-held. This and the wrapper
  // pointer are read before the node is freed, because ni is not to be used afterwards.
  if (ni->ni_ic->ic_sta.nt_lock.Context != nullptr) world().freed_under_table_lock++;
  kyr_node* kn = ni->ni_kyr;
  ieee80211_node_free(ni);
  world().live_kyr_nodes--;
  delete kn;
}

void kyr_node_cleanup(ieee80211_node* ni) { ieee80211_node_cleanup(ni); }

USHORT kyr_key_alloc(ieee80211_vap* vap, ieee80211_key* key) {
  const ULONG opmode = vap->iv_ic->ic_opmode;
  if (key->wk_flags & IEEE80211_KEY_GROUP) {
    // A default key of a station or ad hoc interface sits in its default-key slot; a per-peer
    // ad hoc group key needs the receive flag and is allocated like a pairwise key.
    if (opmode == IEEE80211_OPMODE_STATION ||
        (opmode == IEEE80211_OPMODE_IBSS && !(key->wk_flags & IEEE80211_KEY_PERSTA))) {
      // The slot is found by address, not by content: a key at &iv_nw_keys[2] gets index 2, and
      // one stored elsewhere gets none.
      for (int i = 0; i < IEEE80211_WEP_NKID; ++i)
        if (key == &vap->iv_nw_keys[i]) return static_cast<USHORT>(i);
      return IEEE80211_KEYIX_NONE;
    }
    if (opmode != IEEE80211_OPMODE_IBSS || !(key->wk_flags & IEEE80211_KEY_RECV)) return IEEE80211_KEYIX_NONE;
    // A per-peer group key that is already installed keeps its index, so setting it again does not
    // use up a second one.
    if (key->wk_installed) return key->wk_keyix;
  }
  // Hands out the lowest free index, leaving 0 to 3 to the default-key slots. With the limit at 64
  // that is 4 to 63; a limit of 4 makes this path fail at once.
  for (int i = 4; i < world().key_index_limit; ++i) {
    if (!world().used_index.count(i)) {
      world().used_index.insert(i);
      return static_cast<USHORT>(i);
    }
  }
  return IEEE80211_KEYIX_NONE;
}

ULONG kyr_key_delete(ieee80211_vap* vap, ieee80211_key* key, ieee80211_node* ni) {
  (void)vap;
  (void)ni;
  world().key_delete_calls++;
  world().deleted_index.push_back(key->wk_keyix);
  world().cache.erase(key->wk_keyix);
  // Indices 0 to 3 are not entered in used_index by kyr_key_alloc, so for them just the cache
  // entry goes.
  if (key->wk_keyix > 3) world().used_index.erase(key->wk_keyix);
  return 1;
}

ULONG kyr_key_set(ieee80211_vap* vap, ieee80211_key* key, const UCHAR* mac, ieee80211_node* ni) {
  (void)vap;
  (void)ni;
  world().key_set_calls++;
  // The hook runs before the entry is written, so it still sees the previous cache content, and it
  // runs even when the write then fails.
  if (world().on_key_set) world().on_key_set();
  if (world().key_set_fails || key->wk_keyix == IEEE80211_KEYIX_NONE) return 0;
  // Translates the cipher index to the cache type listed in KeyCacheEntry: index 1 gives 4 (TKIP)
  // and index 3 gives 2 (AES-CCM). A software-encrypted key skips the table and is stored as 5,
  // clear.
  static const int kHwType[] = {0, 4, 1, 2, -1, 3, -1};
  fake::KeyCacheEntry e;
  e.valid = true;
  e.type = (key->wk_flags & IEEE80211_KEY_SWCRYPT) ? 5 : kHwType[key->wk_cipher->cip_index];
  e.len = key->wk_keylen;
  // Sixteen bytes are copied whatever the key length, so compare no more than len of them.
  std::memcpy(e.key.data(), key->wk_key, 16);
  if (mac != nullptr) {
    std::memcpy(e.mac.data(), mac, 6);
    e.has_mac = true;
  }
  world().cache[key->wk_keyix] = e;
  return 1;
}

// ---- miniport ----
PVOID MpAllocTracked(PVOID handle, ULONG size, ULONG tag, ULONG priority, PCSTR file, ULONG line, ULONG flags) {
  (void)handle;
  (void)tag;
  (void)priority;
  (void)file;
  (void)line;
  (void)flags;
  // The old count is this allocation's ordinal, so setting fail_alloc_at to the current
  // alloc_calls makes the very next allocation fail. Failed attempts advance the count as well.
  const int n = world().alloc_calls++;
  if (n == world().fail_alloc_at) return nullptr;
  // The platform's allocation fault rules reach the 802.11 layer through this stand-in too.
  if (plat::faults::Hit("pool.alloc", plat::mem::TagString(tag))) return nullptr;
  void* p = std::malloc(size);
  // The non-zero fill exposes callers that rely on zeroed memory without clearing it themselves.
  std::memset(p, 0xCD, size);
  world().allocations[p] = size;
  return p;
}

void MpFreeTracked(PVOID p) {
  auto it = world().allocations.find(p);
  // A failed ASSERT_NE returns from this function, so an unknown pointer never reaches the erase
  // or std::free below.
  ASSERT_NE(it, world().allocations.end()) << "free of a block not allocated (or freed twice)";
  world().allocations.erase(it);
  std::free(p);
}

void MpWbufRelease(wbuf_t wb) {
  world().wbuf_releases++;
  if (wb->ops != nullptr && wb->ops->release != nullptr) wb->ops->release(wb);
}

void MpFlushSends(PMP_ADAPTER adapter) { world().flushed.push_back(adapter); }

void MpIndicateStatus(PMP_ADAPTER adapter, NDIS_STATUS code, PVOID request_id, PVOID buffer, ULONG size) {
  (void)adapter;
  (void)request_id;
  const auto* b = static_cast<const UCHAR*>(buffer);
  // The bytes are copied because the caller's buffer may be a local that is gone when the test
  // looks.
  world().indications.emplace_back(code, std::vector<UCHAR>(b, b + size));
}

// ---- later 802.11 modules ----





[[gnu::weak]] void ieee80211_pwrsave_attach(ieee80211_ic* ic, ULONG full_sleep, ULONG a, ULONG b, ULONG c, ULONG d) {
  (void)ic;
  world().pwrsave_attach_calls++;
  world().pwrsave_args = {full_sleep, a, b, c, d};
}

// Weak, like the attach above, so a binary that links the real power save uses those definitions
// instead.
[[gnu::weak]] void ieee80211_pwrsave_detach(ieee80211_ic*) { world().pwrsave_detach_calls++; }


void StaIndicateTkipMicFailure(STA_CONTEXT*, const UCHAR*, ULONG key_index, BOOLEAN default_key) {
  world().mic_failures.push_back({key_index, default_key});
}

// ---- driver-core services of the management frames ----
ULONGLONG OS_GET_TIME() { return static_cast<ULONGLONG>(plat::Machine::Current().Now()); }

void kyr_beacon_sync(ieee80211_node*, LONG rssi) { world().beacon_syncs.push_back(rssi); }
void kyr_newchwidth(ieee80211_node*) { world().newchwidth_calls++; }
void kyr_set_quiet(ieee80211_ic*, ieee80211_node*, const UCHAR* quiet_ie) {
  // The element's second byte counts the body without the two header bytes, so a length of 6
  // stores 8 bytes.
  world().quiet_elements.emplace_back(quiet_ie, quiet_ie + 2 + quiet_ie[1]);
}
ULONGLONG kyr_extend_rx_tsf(ieee80211_ic*, ULONG) { return world().rx_tsf; }
UCHAR kyr_get_resync_flag(ieee80211_ic*) { return world().resync_flag; }

ULONG kyr_addba_request_process(kyr_softc*, ieee80211_node*, UCHAR dialog_token, USHORT* baparamset,
                                USHORT batimeout, USHORT basequencectrl) {
  // The parameter set is read through the pointer now, so the record keeps the value as it was
  // passed in.
  world().addba_requests.push_back({dialog_token, *baparamset, batimeout, basequencectrl});
  return world().addba_request_result;
}
void kyr_addba_response_setup(kyr_softc*, ieee80211_node*, UCHAR, UCHAR* dialog_token, USHORT* status,
                              USHORT* baparamset, USHORT* batimeout) {
  *dialog_token = world().addba_resp_token;
  *status = world().addba_resp_status;
  *baparamset = world().addba_setup_param;
  *batimeout = world().addba_setup_timeout;
}
void kyr_addba_request_setup(kyr_softc*, ieee80211_node*, UCHAR, USHORT* baparamset, USHORT* batimeout,
                             USHORT* basequencectrl) {
  *baparamset = world().addba_setup_param;
  *batimeout = world().addba_setup_timeout;
  *basequencectrl = world().addba_setup_seq;
}
void kyr_addba_response_process(kyr_softc*, ieee80211_node*, USHORT status, USHORT baparamset) {
  world().addba_responses.emplace_back(status, baparamset);
}
void kyr_delba_process(kyr_softc*, ieee80211_node*, USHORT delbaparamset, USHORT reason) {
  world().delbas.emplace_back(delbaparamset, reason);
}
void kyr_newassoc(ieee80211_node*, ULONG) { world().newassoc_calls++; }
void kyr_pwrsave_awake(kyr_softc*) { world().pwrsave_awake_calls++; }
