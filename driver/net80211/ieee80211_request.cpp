// Native 802.11 requests for scans, joins and ad hoc networks.
#include <platform/dot11.h>

#include <cstddef>
#include <cstring>

#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_scan_entry.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_radio.h"
#include "winvista/mp_scan.h"

namespace {

// Used when the request brings no channel times of its own. Both exceed the common beacon interval
// of 100 TU (102.4 ms), so one full interval fits into a stay on a channel.
constexpr ULONG kDwellPassive = 130;  // ms
constexpr ULONG kDwellActive = 105;   // ms
constexpr ULONG kChDescriptionLogical = 1;
// The request's offsets count from ucBuffer, not from the start of the structure, so all bounds
// checks work on the length left after this fixed part.
constexpr ULONG kScanRequestFixed = offsetof(DOT11_SCAN_REQUEST_V2, ucBuffer);
constexpr ULONG kPhyInfoFixed = offsetof(DOT11_PHY_TYPE_INFO, ucChannelListBuffer);

inline ieee80211_vap* vap_of(ieee80211_ic* ic) { return ieee80211_ic_embedded_vap(ic); }

// The forced bit is masked off first, so a forced passive scan still gets the passive dwell.
// Whatever else the type holds gets the active one.
bool is_passive_scan(ULONG type) { return (type & ~IEEE80211_SCAN_TYPE_FORCED) == IEEE80211_SCAN_TYPE_PASSIVE; }

// [offset, offset + size) lies inside the room behind the request's fixed part.
bool in_request(ULONG room, ULONGLONG offset, ULONGLONG size) { return offset <= room && size <= room - offset; }

// The request's SSID entries, extra elements and (when used) first PHY-type entry must lie
// inside its length, and every SSID must fit its element.
NDIS_STATUS validate_request(const DOT11_SCAN_REQUEST_V2* req, ULONG length, bool uses_phy_info) {
  // Must come first: sizeof is at least the fixed part, so the subtraction for room cannot wrap to
  // a huge value.
  if (length < sizeof(DOT11_SCAN_REQUEST_V2)) return NDIS_STATUS_INVALID_LENGTH;
  const ULONG room = length - kScanRequestFixed;
  // The product is formed in 64 bits. With 36-byte entries, a count of 119304648 would come out as
  // 32 in 32-bit arithmetic and pass for a tiny list.
  if (!in_request(room, req->udot11SSIDsOffset, static_cast<ULONGLONG>(req->uNumOfdot11SSIDs) * sizeof(DOT11_SSID)))
    return NDIS_STATUS_INVALID_DATA;
  for (ULONG i = 0; i < req->uNumOfdot11SSIDs; ++i) {
    ULONG len;
    // Copied rather than read through a cast pointer, because the offset comes from the request
    // and need not be aligned.
    std::memcpy(&len, req->ucBuffer + req->udot11SSIDsOffset + i * sizeof(DOT11_SSID), sizeof(len));
    if (len > DOT11_SSID_MAX_LENGTH) return NDIS_STATUS_INVALID_LENGTH;
  }
  if (!in_request(room, req->uIEsOffset, req->uIEsLength)) return NDIS_STATUS_INVALID_DATA;
  if (uses_phy_info) {
    // The fixed part is proven to be inside the request before uChannelListSize is read from it.
    // That size, in bytes, then bounds the list that follows.
    if (!in_request(room, req->uPhyTypeInfosOffset, kPhyInfoFixed)) return NDIS_STATUS_INVALID_DATA;
    ULONG list_size;
    std::memcpy(&list_size, req->ucBuffer + req->uPhyTypeInfosOffset + offsetof(DOT11_PHY_TYPE_INFO, uChannelListSize),
                sizeof(list_size));
    // The offset is widened before the addition, so an offset near the 32-bit limit cannot wrap
    // round to a small one.
    if (!in_request(room, static_cast<ULONGLONG>(req->uPhyTypeInfosOffset) + kPhyInfoFixed, list_size))
      return NDIS_STATUS_INVALID_DATA;
  }
  return NDIS_STATUS_SUCCESS;
}

// Needs a length of at least sizeof(DOT11_SCAN_REQUEST_V2), which Hw11StartScan tests first; a
// shorter one would make room wrap. A restricted scan ignores PHY entries even when it carries
// some.
bool request_uses_phy_info(const DOT11_SCAN_REQUEST_V2* req, ULONG length) {
  if (req->bRestrictedScan || req->uNumOfPhyTypeInfos == 0) return false;
  // The flag is read only when the entry's fixed part lies inside the request.
  const ULONG room = length - kScanRequestFixed;
  // Answering true makes validate_request repeat this same test and refuse the request, where
  // false would quietly fall back to the channel table.
  if (!in_request(room, req->uPhyTypeInfosOffset, kPhyInfoFixed)) return true;  // refused by the validation
  BOOLEAN use;
  std::memcpy(&use, req->ucBuffer + req->uPhyTypeInfosOffset + offsetof(DOT11_PHY_TYPE_INFO, bUseParameters),
              sizeof(use));
  return use != FALSE;
}

// Eight bytes per entry hold one pointer. A successful list passes to ss_chans and is freed by
// Hw11ScanComplete; until then Hw11StartScan has to free it on failure.
ieee80211_channel** alloc_channel_list(ieee80211_ic* ic, ULONG count) {
  return static_cast<ieee80211_channel**>(MpAllocTracked(ieee80211_ic_to_handle(ic), count * 8, MP_TAG_NET80211,
                                                         MP_PRIORITY_NORMAL, "net80211\\ieee80211_request", __LINE__, 0));
}

// The mode is a bit index into ic_modecaps, not a mask.
bool has_mode(const ieee80211_ic* ic, ULONG mode) { return (ic->ic_modecaps & (1u << mode)) != 0; }

// The best variant of a frequency: on 2 GHz 11ng HT20, 11g, dynamic CCK-OFDM, 11b; on 5 GHz
// 11na HT20, 11a, static turbo; each only when its mode has a channel.
ieee80211_channel* preferred_variant(ieee80211_ic* ic, const ieee80211_channel* c) {
  // Each lookup runs only while v is still null, so the first hit wins and a mode whose lookup
  // fails falls through to the next. Null means that no enabled mode has a channel on this
  // frequency.
  const int freq = c->chan_freq;
  ieee80211_channel* v = nullptr;
  if (c->chan_flags & IEEE80211_CHAN_2GHZ) {
    if (has_mode(ic, IEEE80211_MODE_11NG_HT20)) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_11NG_HT20);
    if (v == nullptr && has_mode(ic, IEEE80211_MODE_11G)) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_G);
    if (v == nullptr && has_mode(ic, IEEE80211_MODE_11G)) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_PUREG);
    if (v == nullptr && has_mode(ic, IEEE80211_MODE_11B)) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_B);
  } else if (c->chan_flags & IEEE80211_CHAN_5GHZ) {
    if (has_mode(ic, IEEE80211_MODE_11NA_HT20)) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_11NA_HT20);
    if (v == nullptr && has_mode(ic, IEEE80211_MODE_11A)) v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_A);
    if (v == nullptr && has_mode(ic, IEEE80211_MODE_TURBO_A))
      v = Hw11FindChannelByFlags(ic, freq, IEEE80211_CHAN_STURBO | IEEE80211_CHAN_T);
  }
  return v;
}

// Every channel of the table that is its frequency's best variant and usable under the
// current country, in table order.
ULONG build_table_list(ieee80211_ic* ic, ieee80211_channel** list) {
  // The count is clamped to the table's bounds, so a negative value gives an empty list and a too
  // large one cannot run past ic_channels.
  const int n = ic->ic_nchans < 0 ? 0 : (ic->ic_nchans > IEEE80211_CHAN_MAX ? IEEE80211_CHAN_MAX : ic->ic_nchans);
  ULONG count = 0;
  for (int i = 0; i < n; ++i) {
    ieee80211_channel* c = &ic->ic_channels[i];
    if (c->chan_flagext & IEEE80211_CHAN_DISALLOWED) continue;
    const ieee80211_channel* v = preferred_variant(ic, c);
    // A frequency can stand in the table once per variant. If 2412 MHz has 11b, 11g and HT20
    // entries and HT20 is enabled, all three lookups return the HT20 flags, so only that entry
    // matches and the frequency is scanned once.
    if (v == nullptr || v->chan_flags != c->chan_flags) continue;
    // A null list makes this a pure count. Hw11StartScan calls it once to size the array and again
    // to fill it, so both passes must apply the same filter.
    if (list != nullptr) list[count] = c;
    ++count;
  }
  return count;
}

// A beacon may replace the entry's elements while the join reads them (the list code swaps them
// under the entry's lock), so the join works on a copy of what it reads, taken under that lock.
NTSTATUS join_from_copy(ieee80211_vap* vap, STA_BSS_ENTRY* entry) {
  const NDIS_HANDLE handle = ieee80211_ic_to_handle(vap->iv_ic);
  auto* copy = static_cast<STA_BSS_ENTRY*>(MpAllocTracked(handle, sizeof(STA_BSS_ENTRY), MP_TAG_NET80211,
                                                          MP_PRIORITY_NORMAL, "net80211\\ieee80211_request", __LINE__, 0));
  if (copy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
  // Fields that are not copied below read as zero in the join instead of holding stale pool
  // contents.
  std::memset(copy, 0, sizeof(*copy));
  NTSTATUS st = STATUS_SUCCESS;
  ieee80211_scan_entry_lock(entry);
  // Length and pointer are read under the same lock as the copy, so they belong together. This is
  // why the element buffer is allocated with the lock held.
  const ULONG len = entry->IesLength;
  UCHAR* ies = nullptr;
  if (len != 0 && entry->Ies != nullptr) {
    ies = static_cast<UCHAR*>(
        MpAllocTracked(handle, len, MP_TAG_NET80211, MP_PRIORITY_NORMAL, "net80211\\ieee80211_request", __LINE__, 0));
    // A failure here is only noted, so that control still reaches the unlock and the shared
    // cleanup; the join is then skipped.
    if (ies == nullptr)
      st = STATUS_INSUFFICIENT_RESOURCES;
    else
      std::memcpy(ies, entry->Ies, len);
  }
  copy->PhyType = entry->PhyType;
  std::memcpy(copy->Bssid, entry->Bssid, sizeof(copy->Bssid));
  std::memcpy(copy->TransmitterAddress, entry->TransmitterAddress, sizeof(copy->TransmitterAddress));
  copy->BeaconPeriod = entry->BeaconPeriod;
  copy->Timestamp = entry->Timestamp;
  copy->CapabilityInformation = entry->CapabilityInformation;
  copy->Channel = entry->Channel;
  copy->SsidLength = entry->SsidLength;
  std::memcpy(copy->Ssid, entry->Ssid, sizeof(copy->Ssid));
  ieee80211_scan_entry_unlock(entry);
  copy->Ies = ies;
  // The length follows the buffer: an entry with a length but no elements yields zero, never a
  // length beside a null pointer.
  copy->IesLength = ies != nullptr ? len : 0;
  // Runs after the unlock, on private data. Both buffers are freed right after it returns, so the
  // join must not keep pointers into them.
  if (st == STATUS_SUCCESS) st = ieee80211_sta_join(vap, copy);
  if (ies != nullptr) MpFreeTracked(ies);
  MpFreeTracked(copy);
  return st;
}

}  // namespace

// Validates the request, builds the channel list and hands both to the scan engine. Success means
// only that the scan has started; its result comes through Hw11ScanComplete. The request is kept
// by pointer, so it must stay valid until then.
NDIS_STATUS Hw11StartScan(ieee80211_ic* ic, PDOT11_SCAN_REQUEST_V2 req, ULONG length) {
  hw11_context* hw = ic->ic_hw11;
  ieee80211_scan_state* ss = &hw->Scan;
  ieee80211_pwrsave_wakeup(vap_of(ic), IEEE80211_PWRSAVE_WAKEUP_SCAN_REQUEST);

  // The length test short-circuits the call, which reads fields of the request. A request that is
  // too short goes on to validate_request and is refused there.
  const bool phy_info = length >= sizeof(DOT11_SCAN_REQUEST_V2) && request_uses_phy_info(req, length);
  NDIS_STATUS st = validate_request(req, length, phy_info);
  if (st != NDIS_STATUS_SUCCESS) return st;

  const ULONG dwell = is_passive_scan(req->dot11ScanType) ? kDwellPassive : kDwellActive;
  ULONG probe_delay = 0;
  ULONG count = 0;
  ieee80211_channel** list = nullptr;

  // A restricted scan stays on the current channel, with a list of one entry.
  if (req->bRestrictedScan) {
    ss->ss_dwell = dwell;
    count = 1;
    list = alloc_channel_list(ic, count);
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    list[0] = ic->ic_curchan;
  } else if (phy_info) {
    DOT11_PHY_TYPE_INFO info;
    // Only the fixed part is copied, as the channel list behind it has variable length. For the
    // dwell below, times of 20 and 101 give 20 + 81 / 2 = 60; halving the difference avoids the
    // overflow that adding both could cause.
    std::memcpy(&info, req->ucBuffer + req->uPhyTypeInfosOffset, kPhyInfoFixed);
    probe_delay = info.uProbeDelay;
    // Midway between the two times; a maximum below the minimum leaves the minimum.
    ss->ss_dwell = info.uMaxChannelTime > info.uMinChannelTime
                       ? info.uMinChannelTime + (info.uMaxChannelTime - info.uMinChannelTime) / 2
                       : info.uMinChannelTime;
    // The size is in bytes with four per entry, so 10 bytes give two channels and the odd tail is
    // ignored.
    count = info.uChannelListSize / 4;
    if (count == 0) return NDIS_STATUS_INVALID_DATA;  // the engine needs a channel to go to
    list = alloc_channel_list(ic, count);
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    const UCHAR* entries = req->ucBuffer + req->uPhyTypeInfosOffset + kPhyInfoFixed;
    for (ULONG i = 0; i < count; ++i) {
      ULONG value;
      std::memcpy(&value, entries + i * 4, sizeof(value));
      // Logical entries already are channel numbers; the others are taken as frequencies in MHz
      // and converted before the lookup.
      const int number = static_cast<ULONG>(info.ChDescriptionType) == kChDescriptionLogical
                             ? static_cast<int>(value)
                             : ieee80211_mhz2ieee(ic, value, 0);
      list[i] = Hw11FindChannelByMode(ic, number, IEEE80211_MODE_AUTO);
      // One unknown channel refuses the whole request. The rest of the list stays unset, which is
      // harmless because the failure path frees it without reading it.
      if (list[i] == nullptr) {
        st = NDIS_STATUS_INVALID_DATA;
        break;
      }
    }
  } else {
    ss->ss_dwell = dwell;
    count = build_table_list(ic, nullptr);
    if (count == 0) return NDIS_STATUS_INVALID_DATA;  // no channel of the enabled modes
    list = alloc_channel_list(ic, count);
    if (list == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
    build_table_list(ic, list);
  }

  // Only the PHY list branch gets here with a failure. Its list has not been handed to the scan
  // state yet, so it is freed here.
  if (st != NDIS_STATUS_SUCCESS) {
    MpFreeTracked(list);
    ss->ss_chans = nullptr;
    ss->ss_request = nullptr;
    return st;
  }

  // No step outlasts the whole scan: a stop waits for the armed step, so the request's times
  // are bounded by the scan's maximum time.
  if (probe_delay > IEEE80211_SCAN_MAX_TIME) probe_delay = IEEE80211_SCAN_MAX_TIME;
  if (ss->ss_dwell > IEEE80211_SCAN_MAX_TIME) ss->ss_dwell = IEEE80211_SCAN_MAX_TIME;
  ss->ss_probe_delay = probe_delay;
  ss->ss_nchans = count;
  ss->ss_chans = list;
  ss->ss_request = req;
  // The scan state is filled in and the scan marked outstanding before it starts. Marking it
  // afterwards could overwrite the completion of a scan that ended at once, and Hw11StopScan would
  // then wait for good.
  ieee80211_scan_mark_outstanding(ic);
  ieee80211_scan_start(ic);
  return NDIS_STATUS_SUCCESS;
}

// Returns only once the scan is done, polling every 20 ms. NdisMSleep requires PASSIVE_LEVEL, so
// callers must not hold a spin lock.
void Hw11StopScan(ieee80211_ic* ic) {
  if (ieee80211_scan_done(ic)) return;
  ieee80211_scan_abort(ic);
  while (!ieee80211_scan_done(ic)) NdisMSleep(20000);
}

void Hw11ScanComplete(ieee80211_ic* ic, BOOLEAN aborted) {
  ieee80211_scan_state* ss = &ic->ic_hw11->Scan;
  ieee80211_pwrsave_scan(vap_of(ic), 0);
  // The list is freed and the fields cleared before the report, since a scan started from within
  // the report stores its own list in them.
  if (ss->ss_chans != nullptr) MpFreeTracked(ss->ss_chans);
  ss->ss_chans = nullptr;
  ss->ss_nchans = 0;
  ss->ss_request = nullptr;
  // The report may start the next scan; this one is marked done only if none did.
  const ULONG generation = ieee80211_scan_generation(ic);
  MpScanComplete(ieee80211_ic_to_adapter(ic), aborted ? NDIS_STATUS_REQUEST_ABORTED : NDIS_STATUS_SUCCESS);
  ieee80211_scan_mark_done(ic, generation);
}

ULONGLONG Hw11GetLastScanStartTime(ieee80211_ic* ic) { return ieee80211_scan_start_time(ic); }

// NDIS_STATUS_PENDING means the join is under way: the channel is set, Hw11JoinChannelReady arms
// the timer and sends a probe, and an answer or the timeout ends it. Any other status means that
// no join is pending from this call.
NDIS_STATUS Hw11JoinBss(ieee80211_vap* vap, STA_BSS_ENTRY* entry, ULONG beacon_count) {
  ieee80211_ic* ic = vap->iv_ic;
  hw11_context* hw = ic->ic_hw11;
  ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_JOIN);
  const NTSTATUS st = join_from_copy(vap, entry);
  if (st != STATUS_SUCCESS) return st;
  hw->JoinBeaconCount = beacon_count;
  // Set before the channel change is queued, because Hw11JoinChannelReady arms the join only if it
  // finds this state.
  InterlockedExchange(&hw->JoinPending, HW11_JOIN_WAITING_CHANNEL);
  ieee80211_new_state(vap, IEEE80211_STATE_JOIN, 0);
  Hw11QueueChannelChange(ic, ic->ic_bsschan, Hw11JoinChannelReady);
  return NDIS_STATUS_PENDING;
}

void Hw11JoinChannelReady(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  ieee80211_node* ni = vap_of(ic)->iv_bss;
  hw->ChannelChangeComplete = nullptr;
  // Beacon intervals are in TU of 1024 microseconds: 10 beacons at 100 TU give 10 * 100 * 1024 /
  // 1000 = 1024 ms. The product fits 32 bits up to 4194303 TU.
  const ULONG ms = (hw->JoinBeaconCount * static_cast<ULONG>(ni->ni_intval) * 1024u) / 1000u;
  // A join that was taken while its channel was being set (a reset, a teardown) has been completed
  // already: it is not armed again. The pending flag and the timer are set before the probe goes
  // out, so that an answer (or a beacon) that arrives at once still completes the join; a timer
  // that outlives such an answer finds nothing pending.
  if (InterlockedCompareExchange(&hw->JoinPending, HW11_JOIN_WAITING_AP, HW11_JOIN_WAITING_CHANNEL) !=
      HW11_JOIN_WAITING_CHANNEL)
    return;
  NdisMSetTimer(&hw->JoinTimer, ms);
  ieee80211_send_probereq(ni, ic->ic_myaddr, ni->ni_bssid, ni->ni_bssid, ni->ni_essid, ni->ni_esslen, nullptr, 0);
}

void Hw11JoinTimeout(PVOID system1, PVOID context, PVOID system2, PVOID system3) {
  (void)system1;
  (void)system2;
  (void)system3;
  auto* ic = static_cast<ieee80211_ic*>(context);
  // Whoever swaps the state to HW11_JOIN_NONE owns the completion. If Hw11TakePendingJoin got
  // there first, the exchange fails and the timeout does nothing, so the join is not completed
  // twice.
  if (InterlockedCompareExchange(&ic->ic_hw11->JoinPending, HW11_JOIN_NONE, HW11_JOIN_WAITING_AP) ==
      HW11_JOIN_WAITING_AP)
    StaJoinComplete(ic->ic_owner, STATUS_UNSUCCESSFUL);
}

// TRUE gives the caller the sole right and duty to complete the join; FALSE means there was none
// to take.
BOOLEAN Hw11TakePendingJoin(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  if (hw == nullptr || ic->ic_opmode != IEEE80211_OPMODE_STATION) return FALSE;
  for (;;) {
    // The state can move from waiting for the channel to waiting for the AP between this read and
    // the exchange. The loop then retries with the new value instead of missing the join.
    const LONG state = hw->JoinPending;
    if (state != HW11_JOIN_WAITING_AP && state != HW11_JOIN_WAITING_CHANNEL) return FALSE;
    if (InterlockedCompareExchange(&hw->JoinPending, HW11_JOIN_NONE, state) == state) break;
  }
  BOOLEAN cancelled = FALSE;
  // The result is not needed: a timer that has already fired finds HW11_JOIN_NONE and leaves the
  // join alone.
  NdisMCancelTimer(&hw->JoinTimer, &cancelled);
  return TRUE;
}

void Hw11ExpireJoinWait(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  if (hw == nullptr) return;
  BOOLEAN cancelled = FALSE;
  NdisMCancelTimer(&hw->JoinTimer, &cancelled);
  // The timeout is run by hand only if the cancel removed an armed timer. Otherwise no timer was
  // set or its handler is already on its way and will do the work itself.
  if (cancelled) Hw11JoinTimeout(nullptr, ic, nullptr, nullptr);
}

void Hw11CompleteAssociation(ieee80211_vap* vap, NTSTATUS status) {
  STA_CONTEXT* sta = vap->iv_ic->ic_owner;
  if (status != STATUS_SUCCESS) {
    ieee80211_node_leave(vap->iv_bss);
    ieee80211_new_state(vap, IEEE80211_STATE_SCAN, 0);
    return;
  }
  // The association ID and the beacon counter are set before the change to RUN, so whatever that
  // transition starts already sees the new values.
  vap->iv_bss->ni_associd = sta->Config.AssociationId;
  sta->BeaconLost = 0;
  ieee80211_new_state(vap, IEEE80211_STATE_RUN, 0);
}

NDIS_STATUS Hw11SetDesiredSsidList(ieee80211_vap* vap, const DOT11_SSID_LIST* list) {
  // At most one SSID is accepted. An empty list is valid and sets the count to zero, leaving the
  // old bytes in place but unused by count.
  if (list->uNumOfEntries > 1) return NDIS_STATUS_INVALID_LENGTH;
  for (ULONG i = 0; i < list->uNumOfEntries; ++i)
    if (list->SSIDs[i].uSSIDLength > IEEE80211_NWID_LEN) return NDIS_STATUS_INVALID_LENGTH;
  // Copying starts only after every length has passed, so a refused list leaves the previous SSID
  // untouched.
  for (ULONG i = 0; i < list->uNumOfEntries; ++i) {
    vap->iv_des_ssid[i].len = list->SSIDs[i].uSSIDLength;
    std::memcpy(vap->iv_des_ssid[i].ssid, list->SSIDs[i].ucSSID, list->SSIDs[i].uSSIDLength);
  }
  vap->iv_des_nssid = list->uNumOfEntries;
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11StartIbss(ieee80211_vap* vap, ieee80211_node* ni, const UCHAR* bssid) {
  ieee80211_ic* ic = vap->iv_ic;
  const STA_CONTEXT* sta = ic->ic_owner;
  ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_JOIN);
  // A null node asks for a new network. Otherwise ni itself is not used further: the steps below
  // work on vap->iv_bss, which must already be the network to run.
  if (ni == nullptr) {
    ieee80211_channel* chan = Hw11FindChannelByMode(ic, vap->iv_des_ibss_chan, IEEE80211_MODE_11B);
    if (chan == nullptr) return NDIS_STATUS_INVALID_DATA;
    ULONG ssid_len = sta->Config.DesiredSsid.uSSIDLength;
    // A too long SSID is cut to the limit rather than refused.
    if (ssid_len > IEEE80211_NWID_LEN) ssid_len = IEEE80211_NWID_LEN;
    const NTSTATUS st = ieee80211_create_ibss(vap, bssid, sta->Config.DesiredSsid.ucSSID, ssid_len);
    if (st != STATUS_SUCCESS) return st;
    // The channel is recorded only after the network was created, so a failed creation leaves
    // ic_bsschan as it was. The node and the hardware are then set to match it.
    ic->ic_bsschan = chan;
    ieee80211_wme_join(vap);
    ieee80211_node_set_chan(ic, vap->iv_bss);
    Hw11SetChannelNow(ic, chan);
  }
  ieee80211_check_country(ic, vap);
  ieee80211_new_state(vap, IEEE80211_STATE_RUN, 0);
  const ieee80211_rateset* rs = &vap->iv_bss->ni_rates;
  // The range check keeps the index inside rs_rates, and an empty set reports no speed. The last
  // rate is used without its basic-rate bit: 0x96 becomes 22, which is 11 Mb/s in units of 500
  // kb/s.
  if (rs->rs_nrates > 0 && rs->rs_nrates <= IEEE80211_RATE_MAXSIZE)
    Hw11IndicateLinkSpeed(ic, ieee80211_rate_to_bps(rs->rs_rates[rs->rs_nrates - 1] & IEEE80211_RATE_VAL));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS Hw11StopIbss(ieee80211_vap* vap) { return ieee80211_new_state(vap, IEEE80211_STATE_INIT, 0); }

void Hw11LeaveIbss(ieee80211_vap* vap) {
  if (vap->iv_ic->ic_opmode != IEEE80211_OPMODE_IBSS) return;
  // Relies on the numeric order of the states: the node is left only beyond SCAN, while the return
  // to INIT happens in either case.
  if (vap->iv_state > IEEE80211_STATE_SCAN) ieee80211_node_leave(vap->iv_bss);
  ieee80211_new_state(vap, IEEE80211_STATE_INIT, 0);
}

NDIS_STATUS Hw11JoinIbss(ieee80211_node* ni) {
  ieee80211_vap* vap = ni->ni_vap;
  ieee80211_ic* ic = vap->iv_ic;
  hw11_context* hw = ic->ic_hw11;
  ieee80211_pwrsave_wakeup(vap, IEEE80211_PWRSAVE_WAKEUP_JOIN);
  const NTSTATUS st = ieee80211_ibss_merge_node(vap, ni);
  // A failed merge returns before the pending flag, state or channel is touched.
  if (st != STATUS_SUCCESS) return st;
  // The flag is held at 0 while the state and the channel change, and raised to 1 only after both.
  // Unlike Hw11JoinBss, this path arms no join timer.
  InterlockedExchange(&hw->JoinPending, 0);
  ieee80211_wme_join(vap);
  ieee80211_new_state(vap, IEEE80211_STATE_JOIN, 0);
  Hw11SetChannelNow(ic, ni->ni_chan);
  InterlockedExchange(&hw->JoinPending, 1);
  return NDIS_STATUS_SUCCESS;
}

void Hw11CompleteChannelSetOid(ieee80211_ic* ic) {
  // Cleared before the request is completed, so a channel change that follows from the completion
  // does not have its own callback wiped.
  ic->ic_hw11->ChannelChangeComplete = nullptr;
  MpCompletePendingOid(ieee80211_ic_to_adapter(ic), NDIS_STATUS_SUCCESS);
}

void Hw11SetAuthAlgorithm(ieee80211_vap* vap, ULONG algorithm) { vap->iv_ic->ic_hw11->AuthAlgorithm = algorithm; }

void Hw11SetCipherAlgorithm(ieee80211_vap* vap, BOOLEAN unicast, ULONG cipher) {
  ieee80211_ic* ic = vap->iv_ic;
  // The multicast cipher is only recorded. Keys and the privacy flag follow the unicast cipher
  // alone.
  if (!unicast) {
    ic->ic_hw11->MulticastCipher = cipher;
    return;
  }
  // Setting a unicast cipher drops all keys, even if the cipher is the same as before, so keys
  // must be installed after this call.
  Hw11DeleteAllKeys(vap);
  if (cipher != HW11_CIPHER_NONE)
    ieee80211_ic_set_flags(ic, IEEE80211_F_PRIVACY);
  else
    ieee80211_ic_clear_flags(ic, IEEE80211_F_PRIVACY);
  ic->ic_hw11->UnicastCipher = cipher;
}
