// Radio record and virtual interface: attach, detach, operating-mode switch and reset.
#include <cstring>

#include <platform/dot11.h>

#include "extensible/sta_api.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_pnp.h"

namespace {

// Bit n sits in byte n / 8 at place n % 8: channel 37 sets bit 5 of byte 4. The map must reach
// that byte, as no bound is checked here.
inline void setbit(UCHAR* map, unsigned n) { map[n / 8] |= static_cast<UCHAR>(1u << (n % 8)); }

// The interface is embedded in the radio's owner record, so an operating-mode switch reuses the
// same storage instead of allocating another interface.
ieee80211_vap* embedded_vap(ieee80211_ic* ic) { return &ieee80211_ic_owner(ic)->Vap; }

// Links the interface at the tail of the radio's list with its driver-core record.
void link_vap(ieee80211_vap* vap, kyr_vap* kv) {
  // iv_prevp holds the address of the pointer that leads to this interface, either ic_vaps or the
  // iv_next of the one before. The tail works the same way, so an empty list needs no special
  // case. iv_ic must be set beforehand.
  ieee80211_ic* ic = vap->iv_ic;
  vap->iv_next = nullptr;
  vap->iv_prevp = ic->ic_vaps_tail;
  *ic->ic_vaps_tail = vap;
  ic->ic_vaps_tail = &vap->iv_next;
  vap->iv_kyr = kv;
}

// The attach of an interface whose BSS node was allocated ahead (no node of it is left from an
// interface before): as ieee80211_vap_attach, and nothing in it can fail. The node takes the
// radio's settings as they are now, after the interface it replaces went.
void attach_prepared(ieee80211_vap* vap, kyr_vap* kv, ieee80211_node* bss) {
  ieee80211_ic* ic = vap->iv_ic;
  link_vap(vap, kv);
  ieee80211_reset_erp(ic, ic->ic_curmode);
  ieee80211_node_take_radio_defaults(bss);
  vap->iv_bss = ieee80211_ref_node(bss);
}

}  // namespace

void ieee80211_null_callback(void) {}

// Builds the radio's state from the channel table and the configuration, then brings up the
// hardware layer and a first station interface. The channel table, its count, ic_modecaps and
// ic_sup_rates must be filled in before the call, apart from what kyr_get_country_info supplies.
NTSTATUS ieee80211_ic_attach(ieee80211_ic* ic) {
  const ieee80211_config* cfg = ieee80211_get_config();

  kyr_get_country_info(ic, &ic->ic_reg_info);

  if (ic->ic_nchans < 1 || ic->ic_nchans > 254)
    kyr_debug_print("invalid number of channels specified: %u\n", static_cast<unsigned>(ic->ic_nchans));
  // An odd channel count is reported but does not stop the attach: a negative one counts as 0 and
  // a large one is cut to the table's limit.
  int nchans = ic->ic_nchans < 0 ? 0 : ic->ic_nchans;
  if (nchans > IEEE80211_CHAN_MAX) nchans = IEEE80211_CHAN_MAX;

  std::memset(ic->ic_chan_avail, 0, sizeof(ic->ic_chan_avail));
  // Bit 0 is set whatever the channels offer; each channel then adds the modes its flags allow.
  ULONG modes = ic->ic_modecaps | 1u;
  for (int i = 0; i < nchans; ++i) {
    const ieee80211_channel* c = &ic->ic_channels[i];
    if (c->chan_flags == 0) kyr_debug_print("channel with no flags\n");
    if (c->chan_ieee == IEEE80211_CHAN_BOGUS_IEEE)
      kyr_debug_print("channel with bogus ieee number %u\n", static_cast<unsigned>(c->chan_ieee));
    setbit(ic->ic_chan_avail, c->chan_ieee);
    modes |= ieee80211_chan_modebits(c->chan_flags, true);
  }
  ic->ic_modecaps = static_cast<USHORT>(modes);
  std::memcpy(ic->ic_chan_active, ic->ic_chan_avail, sizeof(ic->ic_chan_active));
  // A current mode that no capability bit backs falls back to automatic.
  if (!(ic->ic_modecaps & (1u << ic->ic_curmode))) ic->ic_curmode = IEEE80211_MODE_AUTO;

  static const ULONG kBasicModes[] = {IEEE80211_MODE_11G, IEEE80211_MODE_TURBO_G, IEEE80211_MODE_11NG_HT20,
                                      IEEE80211_MODE_11NG_HT40PLUS, IEEE80211_MODE_11NG_HT40MINUS};
  for (ULONG m : kBasicModes) {
    if (ic->ic_modecaps & (1u << m)) ieee80211_set_basic_rates(&ic->ic_sup_rates[m], m);
  }
  // Copied after the loop above, so the operational rates include the basic-rate settings just
  // made.
  std::memcpy(ic->ic_op_rates, ic->ic_sup_rates, sizeof(ic->ic_op_rates));

  ic->ic_curchan = ic->ic_bsschan = &ic->ic_channels[0];

  if (ic->ic_caps & IEEE80211_C_WME) ieee80211_ic_set_flags(ic, IEEE80211_F_WME);
  ieee80211_set_current_mode(ic, ic->ic_curmode);

  ic->ic_intval = 100;
  ic->ic_lintval = 1;
  ic->ic_bmisstimeout = 1000;
  ic->ic_txpowlimit = 100;
  // The tail must point at the empty head before ieee80211_switch_opmode runs below, because
  // link_vap writes through it.
  ic->ic_vaps = nullptr;
  ic->ic_vaps_tail = &ic->ic_vaps;

  ieee80211_crypto_attach(ic);
  ieee80211_node_attach(ic);
  ieee80211_wme_attach(ic);
  ieee80211_pwrsave_attach(ic, (ic->ic_caps & IEEE80211_C_HT) ? 0 : 1, cfg->SleepTimePwrSave,
                           cfg->SleepTimePerf, cfg->AwakeTimePwrSave, cfg->AwakeTimePerf);

  ic->ic_cwm_mode = cfg->cwmMode;
  ic->ic_cwm_extoffset = cfg->cwmExtOffset;
  ic->ic_cwm_extprotmode = cfg->cwmExtProtMode;
  ic->ic_cwm_extprotspacing = cfg->cwmExtProtSpacing;
  ic->ic_cwm_enable = cfg->cwmEnable;
  ic->ic_cwm_extbusythreshold = cfg->cwmExtBusyThreshold;
  ic->ic_wow_configured = (cfg->wowEnable && kyr_hw_wow_capable(ieee80211_ic_to_softc(ic))) ? 1 : 0;

  NTSTATUS st = Hw11Initialize(ic);
  if (NT_SUCCESS(st)) {
    // With the list still empty this takes the first-attach path, which returns before kyr_init
    // and without any state change.
    st = ieee80211_switch_opmode(ic, IEEE80211_OPMODE_STATION);
    if (!NT_SUCCESS(st)) Hw11Terminate(ic);
  }
  if (!NT_SUCCESS(st)) {
    // A failed attach leaves nothing attached: the driver core's attach fails with it.
    ieee80211_node_detach(ic);
    ieee80211_crypto_detach(ic);
    ieee80211_pwrsave_detach(ic);
  }
  return st;
}

// The interface goes before the node, crypto and power-save parts, since taking it down frees
// nodes and resets keys.
void ieee80211_ic_detach(ieee80211_ic* ic) {
  Hw11Terminate(ic);
  if (ic->ic_vaps != nullptr) kyr_vap_detach(embedded_vap(ic), 0);
  ieee80211_node_detach(ic);
  ieee80211_crypto_detach(ic);
  ieee80211_pwrsave_detach(ic);
}

// Replaces the interface in force, or creates the first one. The driver-core record and the BSS
// node are obtained first; if the node fails, the record is discarded. Asking for the mode already
// in force succeeds without touching anything.
NTSTATUS ieee80211_switch_opmode(ieee80211_ic* ic, ULONG opmode) {
  ieee80211_vap* const in_force = ic->ic_vaps;
  if (in_force != nullptr && opmode == ic->ic_opmode) return STATUS_SUCCESS;

  // Everything the new interface needs is had before the one in force goes: when it cannot be,
  // the change fails and that interface stays as it was.
  ieee80211_vap* vap = embedded_vap(ic);
  vap->iv_ic = ic;
  kyr_vap* kv = nullptr;
  NTSTATUS st = kyr_vap_prepare(vap, opmode, in_force != nullptr ? 1 : 0, &kv);
  ieee80211_node* bss = nullptr;
  if (NT_SUCCESS(st)) {
    bss = ieee80211_node_alloc_for(vap, ic->ic_myaddr, kv);
    if (bss == nullptr) {
      kyr_debug_print("Failed to create bss node\n");
      kyr_vap_discard(kv);
      st = NDIS_STATUS_RESOURCES;
    }
  }
  if (!NT_SUCCESS(st)) {
    kyr_debug_print("Can't attach vap to kyr layer\n");
    return st;
  }

  // The old and the new interface share the embedded storage, so the old one must be fully gone
  // before ieee80211_vap_setup writes the new settings.
  if (in_force != nullptr) {
    ieee80211_vap_stop(in_force);
    kyr_vap_detach(in_force, 1);
  }
  // Written after the old interface is removed, because ieee80211_vap_detach puts the mode back to
  // station once the list is empty.
  ic->ic_opmode = opmode;
  ieee80211_vap_setup(ic, vap, opmode);
  ieee80211_wme_join(vap);
  attach_prepared(vap, kv, bss);
  kyr_vap_commit(vap, opmode);
  if (in_force == nullptr) return STATUS_SUCCESS;

  st = kyr_init(ic, 0);
  // Monitor mode has no network to look for, so it goes straight to RUN; the other modes begin
  // with a scan.
  ieee80211_new_state(vap, opmode == IEEE80211_OPMODE_MONITOR ? IEEE80211_STATE_RUN : IEEE80211_STATE_SCAN, 0);
  return st;
}

int ieee80211_vap_setup(ieee80211_ic* ic, ieee80211_vap* vap, ULONG opmode) {
  const ieee80211_config* cfg = ieee80211_get_config();

  vap->iv_ic = ic;
  vap->iv_caps = ic->ic_caps;

  if (opmode == IEEE80211_OPMODE_IBSS) ieee80211_vap_clear_features(vap, 0x8);
  if (opmode == IEEE80211_OPMODE_MONITOR) ieee80211_vap_clear_features(vap, 0x1 | 0x8);
  ic->ic_opmode = opmode;

  // A feature needs both the radio's offer and the configuration's bit, and the two use different
  // bit positions. Offer 0x25 with kfeat 0x9A gives 0x4, 0x1, 0x10 and 0x20, so 0x35. Feature 0x10
  // is granted only along with 0x1.
  const UCHAR offered = ic->ic_vendor_features;
  const UCHAR mask = cfg->kfeat;
  UCHAR features = 0;
  if ((offered & 0x4) && (mask & 0x8)) features |= 0x4;
  if ((offered & 0x1) && (mask & 0x2)) {
    features |= 0x1;
    if (mask & 0x80) features |= 0x10;
  }
  if ((offered & 0x20) && (mask & 0x10)) features |= 0x20;
  vap->iv_features = features;

  vap->iv_dtim_period = 1;
  vap->iv_des_mode = IEEE80211_MODE_AUTO;
  vap->iv_des_chan[IEEE80211_MODE_AUTO] = ieee80211_chan_any();
  // Two modes are left without a desired channel, so readers of iv_des_chan must expect null
  // there.
  for (ULONG m = 1; m < IEEE80211_MODE_MAX; ++m) {
    vap->iv_des_chan[m] = (m == IEEE80211_MODE_FH || m == IEEE80211_MODE_TURBO_G)
                              ? nullptr
                              : Hw11FindChannelByMode(ic, 0, m);
  }

  vap->iv_des_ibss_chan = cfg->defaultIbssChannel;
  vap->iv_rate_ctrl = cfg->rateCtrlEnable;
  vap->iv_tx_rateset = cfg->TransmitRateSet;
  vap->iv_tx_retryset = cfg->TransmitRetrySet;
  vap->iv_ht_dup_ie = cfg->htDupIeEnable;
  vap->iv_ht_vendor_ie = cfg->htVendorIeEnable;

  // Both thresholds start at the largest PDU size, so frame length alone does not call for RTS or
  // fragmentation by default.
  vap->iv_rtsthreshold = DOT11_MAX_PDU_SIZE;
  vap->iv_fragthreshold = DOT11_MAX_PDU_SIZE;
  vap->iv_mcast_rate = 1000;
  ieee80211_crypto_vap_init(vap);
  return 1;
}

// Unlike attach_prepared, this creates the BSS node after linking and can therefore fail. Nothing
// here unlinks the interface in that case. The two callbacks are not used.
NTSTATUS ieee80211_vap_attach(ieee80211_vap* vap, kyr_vap* kv, ieee80211_vap_callback cb1,
                              ieee80211_vap_callback cb2) {
  (void)cb1;
  (void)cb2;
  link_vap(vap, kv);
  return ieee80211_vap_create_bss(vap);
}

void ieee80211_vap_detach(ieee80211_vap* vap) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_vap_free_nodes(vap);
  // The group keys' cipher states go with the interface (the key cache is the hardware's).
  for (int i = 0; i < IEEE80211_WEP_NKID; ++i) {
    ieee80211_cipher_detach_key(&vap->iv_nw_keys[i]);
    ieee80211_key_reset(vap, &vap->iv_nw_keys[i], IEEE80211_KEYIX_NONE);
  }
  if (vap->iv_app_ie != nullptr) {
    MpFreeTracked(vap->iv_app_ie);
    vap->iv_app_ie = nullptr;
    vap->iv_app_ie_len = 0;
  }
  // Unlinking goes through iv_prevp, so the head needs no case of its own; removing the last entry
  // moves the tail back to the pointer before it. Clearing iv_prevp makes a second detach skip
  // this step.
  if (vap->iv_prevp != nullptr) {
    *vap->iv_prevp = vap->iv_next;
    if (vap->iv_next != nullptr)
      vap->iv_next->iv_prevp = vap->iv_prevp;
    else
      ic->ic_vaps_tail = vap->iv_prevp;
    vap->iv_next = nullptr;
    vap->iv_prevp = nullptr;
  }
  if (ic->ic_vaps == nullptr) ic->ic_opmode = IEEE80211_OPMODE_STATION;
}

// Moves the interfaces to INIT but leaves them linked and attached.
void ieee80211_stop_all_vaps(ieee80211_ic* ic) {
  for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr; vap = vap->iv_next)
    ieee80211_new_state(vap, IEEE80211_STATE_INIT, 0);
}

int ieee80211_vap_stop(ieee80211_vap* vap) {
  ieee80211_new_state(vap, IEEE80211_STATE_INIT, 0);
  return 0;
}

void ieee80211_flush_pending_sends(ieee80211_ic* ic) { MpFlushSends(ieee80211_ic_to_adapter(ic)); }

int ieee80211_set_current_mode(ieee80211_ic* ic, ULONG mode) {
  ieee80211_reset_erp(ic, mode);
  ic->ic_curmode = static_cast<USHORT>(mode);
  return 0;
}

// Maps the BSS type to an operating mode; an unknown type changes nothing. The result of the
// switch is not passed on, so callers learn of no failure here.
void Hw11SetBssType(ieee80211_ic* ic, ULONG bss_type) {
  ULONG opmode;
  switch (bss_type) {
    case 1:  // infrastructure
    case 3:  // any
      opmode = IEEE80211_OPMODE_STATION;
      break;
    case 2:  // independent
      opmode = IEEE80211_OPMODE_IBSS;
      break;
    default:
      return;
  }
  if (opmode != ic->ic_opmode) ieee80211_switch_opmode(ic, opmode);
}

// When kyr_reset fails, its status is returned at once and a pending join is left untouched.
// HW11_RESET_RADIO keeps the BSS, the desired SSIDs and the operating mode; other kinds clear them
// and return to station.
NTSTATUS Hw11Reset(ieee80211_ic* ic, ULONG kind) {
  const NTSTATUS st = kyr_reset(ic);
  if (!NT_SUCCESS(st)) return st;
  // A join under way does not outlive the reset: it fails now, so that its attempt goes on (or
  // ends) and the station's count of operations comes back. Taken before the BSS is reset.
  const BOOLEAN joinEnded = Hw11TakePendingJoin(ic);
  if (kind != HW11_RESET_RADIO) {
    for (ieee80211_vap* vap = ic->ic_vaps; vap != nullptr; vap = vap->iv_next) {
      ieee80211_reset_bss(vap);
      vap->iv_des_nssid = 0;
      std::memset(vap->iv_des_ssid, 0, sizeof(vap->iv_des_ssid));
    }
    // Done after the walk, not inside it, because a mode switch takes the interface out of the
    // list and links it again.
    Hw11SetBssType(ic, 1);
  }
  if (ic->ic_hw11 != nullptr) InterlockedExchange(&ic->ic_hw11->JoinPending, HW11_JOIN_NONE);
  // The owner is told last, when the interfaces are reset and JoinPending is already clear, so a
  // new join begun from the completion is not wiped out by this reset.
  if (joinEnded) StaJoinComplete(ic->ic_owner, STATUS_UNSUCCESSFUL);
  return STATUS_SUCCESS;
}

void Hw11ResetConfiguration(ieee80211_ic* ic) {
  static const char kNoCountry[3] = {0, 0, 0};
  Hw11SetCountryString(ic, kNoCountry);
  ic->ic_multi_domain_enabled = 0;
  Hw11SetBssType(ic, 1);
}

// Applies the first PHY type in the list; with PhyCount 0 the mode stays as it is. ic_hw11 must
// exist, since it is read without a test. If no interface is linked, the desired mode goes into
// the embedded one.
ieee80211_ic* Hw11SetDefaultPhy(ieee80211_ic* ic) {
  hw11_context* hw = ic->ic_hw11;
  ieee80211_vap* vap = ic->ic_vaps != nullptr ? ic->ic_vaps : embedded_vap(ic);
  if (hw->PhyCount > 0) {
    vap->iv_des_mode = Hw11PhyTypeToMode(ic, hw->PhyTypes[0]);
    Hw11SelectPhyType(ic, hw->PhyTypes[0]);
  }
  // Read after the PHY selection, so the BSS channel follows any change that selection makes to
  // the current channel.
  ic->ic_bsschan = ic->ic_curchan;
  return ic;
}
