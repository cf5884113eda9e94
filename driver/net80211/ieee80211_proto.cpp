// Interface state machine, beacon miss and the protocol utilities of the 802.11 layer: header
// sizes, rate sets, ERP/slot/preamble, the inert WME entry points, the turbo switch and MAC text.
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_proto.h"

#include <platform/dot11.h>

#include "extensible/sta_context.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_scan.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "net80211/ieee80211_input.h"
#include "winvista/mp_wbuf.h"

// Moves an interface between its six states and supplies the channel, rate and header helpers
// around that. ieee80211_new_state runs the driver core first, then power save, and stores
// iv_state last. Lost beacons enter through ieee80211_beacon_miss, which may retune through
// ieee80211_turbo_switch and ends in a change to SCAN. The rate helpers share one convention: the
// bits under IEEE80211_RATE_VAL are the speed, IEEE80211_RATE_BASIC is a mark on it, and a set's
// count is bounded before its array is read.
const char* const ieee80211_state_name[6] = {"INIT", "SCAN", "JOIN", "AUTH", "ASSOC", "RUN"};

namespace {

constexpr ULONG kChanHtAny = IEEE80211_CHAN_HT20 | IEEE80211_CHAN_HT40PLUS | IEEE80211_CHAN_HT40MINUS;

// True only when every bit of the pattern is set; a plain & would already accept a channel that
// shares one bit with a combined pattern.
inline bool has_all(ULONG flags, ULONG pattern) { return (flags & pattern) == pattern; }

// No channel and the "any" channel both read as 0, so every band test on the result is false.
inline ULONG chan_flags(const ieee80211_channel* c) {
  return (c == nullptr || c == ieee80211_chan_any()) ? 0 : c->chan_flags;
}

bool is_11a(ULONG f) { return has_all(f, IEEE80211_CHAN_A); }
bool is_5ghz_ht(ULONG f) { return (f & IEEE80211_CHAN_5GHZ) && (f & kChanHtAny); }
bool is_2ghz_ht(ULONG f) { return (f & IEEE80211_CHAN_2GHZ) && (f & kChanHtAny); }
// The 11ng modes do not count here, only 11G and TURBO_G.
bool is_11g_like(ULONG mode) { return mode == IEEE80211_MODE_11G || mode == IEEE80211_MODE_TURBO_G; }

// One row of the table below, which is indexed by mode number, so the rows must stay in the order
// of IEEE80211_MODE_*. A count of 0 means the mode has no basic rates.
struct BasicRates {
  UCHAR count;
  UCHAR rates[4];
};

// Basic rates per mode, in 500 kb/s units.
constexpr BasicRates kBasicRates[IEEE80211_MODE_MAX] = {
    {0, {}},               // auto
    {3, {12, 24, 48}},     // 11a
    {2, {2, 4}},           // 11b
    {4, {2, 4, 11, 22}},   // 11g
    {0, {}},               // FH
    {3, {12, 24, 48}},     // turbo A
    {4, {2, 4, 11, 22}},   // turbo G
    {3, {12, 24, 48}},     // 11na HT20
    {4, {2, 4, 11, 22}},   // 11ng HT20
    {3, {12, 24, 48}},     // 11na HT40+
    {3, {12, 24, 48}},     // 11na HT40-
    {4, {2, 4, 11, 22}},   // 11ng HT40+
    {4, {2, 4, 11, 22}},   // 11ng HT40-
};

// Rates a set may be read for: its count bounded by the array.
inline int rate_count(const ieee80211_rateset* rs) {
  return rs->rs_nrates > IEEE80211_RATE_MAXSIZE ? IEEE80211_RATE_MAXSIZE : rs->rs_nrates;
}

// value must come without the basic bit: an entry 0x82 matches 2, but passing 0x82 would match
// nothing.
bool rate_in(const ieee80211_rateset* rs, UCHAR value) {
  const int n = rate_count(rs);
  for (int i = 0; i < n; ++i)
    if ((rs->rs_rates[i] & IEEE80211_RATE_VAL) == value) return true;
  return false;
}

// The node's highest legacy rate in bit/s, 0 when it has none.
ULONGLONG top_rate_bps(const ieee80211_node* ni) {
  const int n = rate_count(&ni->ni_rates);
  if (n == 0) return 0;
  // Takes the last entry, so ni_rates must be in ascending order, as ieee80211_sort_rates leaves
  // it.
  return ieee80211_rate_to_bps(static_cast<UCHAR>(ni->ni_rates.rs_rates[n - 1] & IEEE80211_RATE_VAL));
}

bool dynamic_turbo(const ieee80211_vap* vap, const ieee80211_node* ni) {
  return (ni->ni_vendor_cap & 0x01) && (vap->iv_features & 0x01);
}

}  // namespace

// Asking for the current state does nothing, except RUN to RUN, which goes to the driver core
// again but skips the power-save entry because the interface never left RUN.
NTSTATUS ieee80211_new_state(ieee80211_vap* vap, LONG nstate, int arg) {
  const LONG ostate = vap->iv_state;
  if (nstate == ostate && nstate != IEEE80211_STATE_RUN) return STATUS_SUCCESS;

  const NTSTATUS st = kyr_newstate(vap, static_cast<ULONG>(nstate), static_cast<ULONG>(arg));
  if (st != STATUS_SUCCESS) return st;

  if (nstate == IEEE80211_STATE_RUN && ostate != IEEE80211_STATE_RUN)
    ieee80211_pwrsave_run_enter(vap);
  else if (ostate == IEEE80211_STATE_RUN && nstate != IEEE80211_STATE_RUN)
    ieee80211_pwrsave_run_leave(vap);
  // Coming from RUN, the leave step above has already set full sleep, and this call then finds the
  // state unchanged and returns early.
  if (nstate == IEEE80211_STATE_INIT) ieee80211_pwrsave_init_state(vap);

  vap->iv_state = nstate;
  return STATUS_SUCCESS;
}

void ieee80211_beacon_miss(ieee80211_ic* ic) {
  // While a channel switch announcement is pending, reports are dropped without being counted.
  if (ic->ic_flags_ext & IEEE80211_FEXT_CSA_PENDING) return;
  STA_CONTEXT* sta = ic->ic_owner;
  for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr; vap = vap->iv_next) {
    if (ic->ic_opmode != IEEE80211_OPMODE_STATION || vap->iv_state != IEEE80211_STATE_RUN) continue;
    ieee80211_node* ni = vap->iv_bss;
    if (vap->iv_bmiss_count < 1) {
      // First report: ask the access point, unless the radio is away scanning.
      if (!ieee80211_scan_tx_allowed(ic)) continue;
      vap->iv_bmiss_count++;
      if (dynamic_turbo(vap, ni)) {
        // The XOR flips to the other variant: from turbo to base or from base to turbo.
        ieee80211_turbo_switch(ic, ic->ic_curchan->chan_flags ^ IEEE80211_CHAN_TURBO);
        ULONGLONG bps = top_rate_bps(ni);
        // ic_curchan is read again because the switch may have replaced it, or left it when no
        // such channel exists. Turbo doubles the rate: a top rate of 54 Mb/s is reported as 108
        // Mb/s.
        if (ic->ic_curchan->chan_flags & IEEE80211_CHAN_TURBO) bps *= 2;
        if (bps != 0) Hw11IndicateLinkSpeed(ic, bps);
      }
      ieee80211_send_probereq(ni, ic->ic_myaddr, ni->ni_bssid, ni->ni_bssid, ni->ni_essid, ni->ni_esslen, nullptr, 0);
      continue;
    }
    // A further report with no frame from the access point in between: beacons are lost.
    vap->iv_bmiss_count = 0;
    // Leaves turbo before scanning; here the bit is cleared, not flipped, so the result is always
    // the base channel.
    if (dynamic_turbo(vap, ni) && (ic->ic_curchan->chan_flags & IEEE80211_CHAN_TURBO))
      ieee80211_turbo_switch(ic, ic->ic_curchan->chan_flags & ~IEEE80211_CHAN_TURBO);
    ieee80211_new_state(vap, IEEE80211_STATE_SCAN, 0);
    sta->BeaconLost = 1;
    STA_BSS_ENTRY* ap = sta->CurrentAp;
    if (ap != nullptr) {
      KeAcquireSpinLock(&ap->Lock, &ap->LockIrql);
      ap->HostTimestamp = 0;  // stale for the next candidate selection
      KeReleaseSpinLock(&ap->Lock, ap->LockIrql);
    }
  }
}

ULONG ieee80211_any_hdrsize(const UCHAR* wh) {
  // The first frame-control byte holds the type in bits 2-3 and the subtype in bits 4-7. An ACK,
  // 0xD4, gives type 0x04 and subtype 0xD0, hence 10 bytes; an RTS, 0xB4, gives 16.
  constexpr UCHAR kTypeMask = 0x0C, kTypeCtl = 0x04, kSubtypeMask = 0xF0;
  constexpr UCHAR kSubtypeCts = 0xC0, kSubtypeAck = 0xD0;
  if ((wh[0] & kTypeMask) == kTypeCtl) {
    const UCHAR sub = wh[0] & kSubtypeMask;
    return (sub == kSubtypeCts || sub == kSubtypeAck) ? 10 : 16;
  }
  return ieee80211_hdrsize(wh);
}

ULONG ieee80211_any_hdrspace(ieee80211_ic* ic, const UCHAR* wh) {
  ULONG size = ieee80211_any_hdrsize(wh);
  // Rounds up to 4: 26 becomes 28 and 10 becomes 12, while 24 stays 24.
  if (ic->ic_flags & IEEE80211_F_DATAPAD) size = (size + 3) & ~3u;
  return size;
}

void ieee80211_set_default_thresholds(ieee80211_vap* vap) {
  vap->iv_rtsthreshold = DOT11_MAX_PDU_SIZE;
  vap->iv_fragthreshold = DOT11_MAX_PDU_SIZE;
}

// Can be called repeatedly: the pointer and length are cleared together, so a second call finds
// nothing to free.
void ieee80211_free_appie(ieee80211_vap* vap) {
  if (vap->iv_app_ie != nullptr) {
    MpFreeTracked(vap->iv_app_ie);
    vap->iv_app_ie = nullptr;
  }
  vap->iv_app_ie_len = 0;
}

// Insertion sort on the speed alone; the basic bit travels with its entry. Compared as raw bytes,
// 0x82 (1 Mb/s, basic) would land after 0x0C (6 Mb/s).
void ieee80211_sort_rates(ieee80211_rateset* rs) {
  const int n = rate_count(rs);
  for (int i = 1; i < n; ++i) {
    const UCHAR r = rs->rs_rates[i];
    int j = i - 1;
    while (j >= 0 && (rs->rs_rates[j] & IEEE80211_RATE_VAL) > (r & IEEE80211_RATE_VAL)) {
      rs->rs_rates[j + 1] = rs->rs_rates[j];
      --j;
    }
    rs->rs_rates[j + 1] = r;
  }
}

// Order and basic bits come from a; b only decides membership. With a = {0x82, 0x0B, 0x16} and b =
// {0x02, 0x96} the result is {0x82, 0x16}. Nothing in common gives a count of 0.
void ieee80211_intersect_rates(const ieee80211_rateset* a, const ieee80211_rateset* b, ieee80211_rateset* out) {
  ieee80211_rateset r;
  r.rs_nrates = 0;
  const int n = rate_count(a);
  for (int i = 0; i < n; ++i) {
    if (rate_in(b, a->rs_rates[i] & IEEE80211_RATE_VAL)) r.rs_rates[r.rs_nrates++] = a->rs_rates[i];
  }
  *out = r;  // out may be a or b
}

// Returns 1 when peer supports every rate marked basic in rs; a set without basic rates passes
// too.
int ieee80211_check_basic_rates(const ieee80211_rateset* rs, const ieee80211_rateset* peer) {
  const int n = rate_count(rs);
  for (int i = 0; i < n; ++i) {
    if ((rs->rs_rates[i] & IEEE80211_RATE_BASIC) && !rate_in(peer, rs->rs_rates[i] & IEEE80211_RATE_VAL)) return 0;
  }
  return 1;
}

int ieee80211_rate_check_stub(ieee80211_node* ni, void* data) {
  (void)ni;
  (void)data;
  return 1;
}

// Rewrites the basic marks from the mode's table. For 11b, {0x82, 0x84, 0x8B, 0x16} becomes {0x82,
// 0x84, 0x0B, 0x16}. Modes with an empty row lose all marks.
void ieee80211_set_basic_rates(ieee80211_rateset* rs, ULONG mode) {
  if (mode >= IEEE80211_MODE_MAX) {
    kyr_debug_print("invalid mode %u", static_cast<unsigned>(mode));
    return;  // the set is left as it was
  }
  const BasicRates& basic = kBasicRates[mode];
  const int n = rate_count(rs);
  for (int i = 0; i < n; ++i) {
    UCHAR r = rs->rs_rates[i] & IEEE80211_RATE_VAL;
    for (int j = 0; j < basic.count; ++j) {
      if (basic.rates[j] == r) {
        r |= IEEE80211_RATE_BASIC;
        break;
      }
    }
    rs->rs_rates[i] = r;
  }
}

// Only adds marks, for rates that ref has as basic; unlike ieee80211_set_basic_rates it leaves
// existing marks in rs alone.
void ieee80211_mark_basic_rates(ieee80211_rateset* rs, const ieee80211_rateset* ref) {
  const int n = rate_count(rs);
  const int m = rate_count(ref);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < m; ++j) {
      if ((ref->rs_rates[j] & IEEE80211_RATE_BASIC) &&
          (ref->rs_rates[j] & IEEE80211_RATE_VAL) == (rs->rs_rates[i] & IEEE80211_RATE_VAL)) {
        rs->rs_rates[i] |= IEEE80211_RATE_BASIC;
        break;
      }
    }
  }
}

void ieee80211_set_shortslot(ieee80211_ic* ic, int on) {
  if (on)
    ic->ic_flags |= IEEE80211_F_SHSLOT;
  else
    ic->ic_flags &= ~IEEE80211_F_SHSLOT;
  kyr_updateslot(ic, 1);
}

void ieee80211_reset_erp(ieee80211_ic* ic, ULONG mode) {
  ic->ic_flags &= ~IEEE80211_F_USEPROT;
  // Compares with the mode still in ic_curmode, so this must run before mode is stored there, or
  // the station counts are not cleared.
  if (is_11g_like(mode) != is_11g_like(ic->ic_curmode)) {
    ic->ic_nonerpsta = 0;
    ic->ic_longslotsta = 0;
  }

  const ULONG f = chan_flags(ic->ic_curchan);
  const bool g_like_chan =
      has_all(f, IEEE80211_CHAN_G) || has_all(f, IEEE80211_CHAN_PUREG) || is_2ghz_ht(f);
  // 5 GHz channels use short slots whatever the role. On 2.4 GHz only an access point with the
  // capability starts with them; a station starts with long slots.
  const bool short_slot = is_11a(f) || is_5ghz_ht(f) ||
                          (ic->ic_opmode == IEEE80211_OPMODE_AP && (ic->ic_caps & IEEE80211_C_SHSLOT) && g_like_chan);
  ieee80211_set_shortslot(ic, short_slot ? 1 : 0);

  if (is_11a(f) || is_5ghz_ht(f) || (ic->ic_caps & IEEE80211_C_SHPREAMBLE)) {
    // The short-preamble and Barker flags are kept opposite: setting one clears the other.
    ic->ic_flags |= IEEE80211_F_SHPREAMBLE;
    ic->ic_flags &= ~IEEE80211_F_USEBARKER;
  } else {
    ic->ic_flags &= ~IEEE80211_F_SHPREAMBLE;
    ic->ic_flags |= IEEE80211_F_USEBARKER;
  }
}

void ieee80211_wme_attach(ieee80211_ic* ic) {
  ic->ic_wme.wme_enabled = 1;
  ic->ic_wme.wme_update_count = 3;
}

// The radio never carries the WME capability in this system, so there is nothing to set up.
void ieee80211_wme_join(ieee80211_vap* vap) {
  if (!(vap->iv_ic->ic_caps & IEEE80211_C_WME)) return;
}

void ieee80211_wme_defaults(ieee80211_vap* vap) {
  if (!(vap->iv_ic->ic_caps & IEEE80211_C_WME)) return;
}

void ieee80211_wme_update_if_enabled(ieee80211_vap* vap) {
  if (!(vap->iv_ic->ic_caps & IEEE80211_C_WME)) return;
}

// Looks up the BSS channel's frequency with other flags. Without a match nothing changes, so
// callers must read ic_curchan afterwards instead of assuming the switch happened.
void ieee80211_turbo_switch(ieee80211_ic* ic, ULONG flags) {
  if (ic->ic_bsschan == nullptr || ic->ic_bsschan == ieee80211_chan_any()) return;
  ieee80211_channel* c = ieee80211_find_channel(ic, ic->ic_bsschan->chan_freq, flags);
  if (c == nullptr) return;
  ic->ic_bsschan = c;
  ic->ic_prevchan = ic->ic_curchan;
  // Must be stored before kyr_set_channel, which gets only ic and so no channel argument.
  ic->ic_curchan = c;
  kyr_set_channel(ic);
  ic->ic_curmode = static_cast<USHORT>(ieee80211_chan2mode(c));
}

const char* ieee80211_macaddr_string(const UCHAR* mac) {
  // Six groups of three characters, the last ending in the terminator instead of a colon: 6 * 3 =
  // 18. Two calls in one print statement would show the same address twice.
  static char text[18];
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < IEEE80211_ADDR_LEN; ++i) {
    text[i * 3] = kHex[mac[i] >> 4];
    text[i * 3 + 1] = kHex[mac[i] & 0xF];
    text[i * 3 + 2] = i < IEEE80211_ADDR_LEN - 1 ? ':' : '\0';
  }
  return text;
}
