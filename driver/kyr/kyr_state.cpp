// State changes of the 802.11 interface, interface and peer records.
#include <platform/ke.h>

#include <cstring>

#include "extensible/sta_api.h"
#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_beacon.h"
#include "kyr/kyr_core.h"
#include "kyr/kyr_cwm.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_led.h"
#include "kyr/kyr_recv.h"
#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"
#include "rate_control/kyr_rate.h"

namespace {

// Carries an interface's state change into the chip and the adapter record, and builds and frees
// the driver's records for interfaces and peers. kyr_newstate combines address, receive filter,
// rate table, beacon and interrupt set-up, with kyr_softc's state bits and imask shared by all
// interfaces. An interface is made in three steps, prepare, attach, commit; prepare admits it by
// the counts that commit raises and detach lowers. A peer record is set up for transmit and
// receive at allocation, and must be cleaned up before the 802.11 node it points to is freed.
constexpr ULONG kBeaconIntrs = 0x50000;  // beacon alert and beacon miss
constexpr LONG kLedOfState[6] = {KYR_LED_INIT, KYR_LED_SEARCH, KYR_LED_SEARCH, KYR_LED_AUTH, KYR_LED_ASSOC, KYR_LED_RUN};
const char* const kStateNames[6] = {"INIT", "SCAN", "JOIN", "AUTH", "ASSOC", "RUN"};
const UCHAR kBroadcast[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};

const char* StateName(LONG s) { return (s >= 0 && s < 6) ? kStateNames[s] : "?"; }

// With ap_only the test is on the adapter's mode, so outside access point mode the answer is false
// whatever the other interfaces are doing.
bool OtherVapIn(ieee80211_ic* ic, ieee80211_vap* self, LONG state, bool ap_only) {
  for (ieee80211_vap* v = ic->ic_vaps; v != nullptr; v = v->iv_next) {
    if (v == self || v->iv_state != state) continue;
    if (ap_only && kyr_ic_get_opmode(ic) != IEEE80211_OPMODE_AP) continue;
    return true;
  }
  return false;
}

void SetBit(ULONG* word, ULONG bit, bool on) {
  if (on)
    *word |= bit;
  else
    *word &= ~bit;
}

}  // namespace

NTSTATUS kyr_newstate(ieee80211_vap* vap, ULONG nstate_arg, ULONG) {
  const LONG nstate = (LONG)nstate_arg;
  ieee80211_ic* ic = kyr_vap_ic(vap);
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal* ah = sc->hal;
  kyr_vap* kv = kyr_vap_of(vap);
  const ULONG opmode = kyr_ic_get_opmode(ic);
  // A device that is gone is not programmed; the software state still follows.
  const bool chip = !(sc->state & KYR_ST_INVALID);
  NTSTATUS result = STATUS_SUCCESS;

  kyr_debug_print("%s: %s -> %s\n", sc->name, StateName(kyr_vap_get_state(vap)), StateName(nstate));
  kyr_pwrsave_awake(sc);
  // The hold is given back by one kyr_power_release on each way out: the INIT return, the beacon
  // failure and the end.
  kyr_power_hold(sc);
  // Every change stops calibration; the timer is set again only at the end, for RUN with a usable
  // chip.
  OS_CANCEL_NDIS_TIMER(&sc->caltimer);
  if (nstate >= 0 && nstate < 6) kyr_led_set_state(&sc->led, kLedOfState[nstate]);

  // The mask keeps the index inside the 256-entry map: 0x10C looks up entry 0x0C. An entry of 0xFF
  // means the rate has no index and becomes -1.
  const UCHAR fixed = sc->rixmap[vap->iv_fixed_rate & 0xFF];
  const LONG fixrix = fixed == 0xFF ? -1 : fixed;
  ieee80211_node* ni = kyr_vap_bss(vap);

  if (nstate == IEEE80211_STATE_INIT) {
    if (opmode == IEEE80211_OPMODE_IBSS || opmode == IEEE80211_OPMODE_AP) {
      // The beacon queue stops before its buffer is returned, so the chip is not still reading a
      // buffer that has been given back.
      if (chip) ah->ops.StopTxDma(ah, (ULONG)sc->bhalq);
      kyr_beacon_return(sc, kv);
    }
    // The interrupt mask and timers serve the whole adapter, so they stay while another interface
    // is in RUN.
    if (!OtherVapIn(ic, vap, IEEE80211_STATE_RUN, false)) {
      sc->imask &= ~kBeaconIntrs;
      if (chip) ah->ops.SetInterrupts(ah, (sc->state & KYR_ST_RFKILL) ? 0x81000000u : (sc->imask & 0x7FFFFFFFu));
      // With this bit clear, a later RUN can configure the timers again.
      sc->state &= ~KYR_ST_BEACON_TIMERS;
    }
    kyr_rate_select_table(kv->rate, (ULONG)nstate, ah, &sc->curchan, sc->curmode, fixrix);
    kyr_cwm_newstate(vap, nstate);
    kyr_power_release(sc);
    return STATUS_SUCCESS;
  }

  // Only RUN fills this in again, so every other state reaching WriteAssocId programs association
  // id 0.
  sc->curaid = 0;
  const bool stalike = opmode == IEEE80211_OPMODE_IBSS || opmode == IEEE80211_OPMODE_STATION || opmode == 3;
  if (stalike && ni != nullptr) {
    if (nstate == IEEE80211_STATE_JOIN) {
      std::memcpy(sc->curbssid, ni->ni_bssid, 6);
      sc->state2 |= KYR_ST2_RESET_ON_CHAN;
      if (StaNodeHasFlag(ni, 0x08)) {
        sc->txchainmask = kyr_ic_get_tx_chainmask(ic);
        sc->rxchainmask = kyr_ic_get_rx_chainmask(ic);
      } else {
        sc->txchainmask = kyr_cfg_derived.txChainMaskLegacy;
        sc->rxchainmask = kyr_cfg.rxChainMaskLegacy;
      }
      if (chip) ah->ops.ResetTsf(ah);
    } else if (nstate == IEEE80211_STATE_RUN) {
      std::memcpy(sc->curbssid, ni->ni_bssid, 6);
      sc->curaid = ni->ni_associd;
    }
  }
  // Scanning has no BSS of its own, so this needs no BSS node. AUTH and ASSOC leave curbssid
  // untouched and keep what JOIN stored.
  if (stalike && nstate == IEEE80211_STATE_SCAN) std::memcpy(sc->curbssid, kBroadcast, 6);

  const ULONG rfilt = kyr_calcrxfilter(sc);
  kyr_debug_print("%s: RX filter 0x%x bssid %s aid 0x%x\n", sc->name, rfilt, ieee80211_macaddr_string(sc->curbssid),
                  sc->curaid);
  if (chip) {
    ah->ops.SetRxFilter(ah, rfilt);
    if (stalike) ah->ops.WriteAssocId(ah, sc->curbssid, sc->curaid);
    if (opmode != IEEE80211_OPMODE_STATION && kyr_ic_test_flags(ic, IEEE80211_F_PRIVACY) && ni != nullptr) {
      // Only entries among the first four that already hold a key receive the BSS address.
      for (USHORT i = 0; i < 4; i++)
        if (ah->ops.IsKeyCacheEntryValid(ah, i)) ah->ops.SetKeyCacheEntryMac(ah, i, ni->ni_bssid);
    }
  }
  kyr_rate_select_table(kv->rate, (ULONG)nstate, ah, &sc->curchan, sc->curmode, fixrix);
  kyr_cwm_newstate(vap, nstate);

  if (opmode != IEEE80211_OPMODE_MONITOR) {
    if (nstate == IEEE80211_STATE_RUN) {
      if (opmode == IEEE80211_OPMODE_IBSS || opmode == IEEE80211_OPMODE_AP) {
        ieee80211_iterate_nodes(ic, kyr_node_rate_update, sc);
        if (chip) ah->ops.StopTxDma(ah, (ULONG)sc->bhalq);
        result = kyr_beacon_alloc(sc, ni);
        // A failed beacon allocation ends the change here, after the filter and rate table have
        // been set; the caller gets the status.
        if (result != STATUS_SUCCESS) {
          kyr_power_release(sc);  // the calibration timer stays off
          return result;
        }
        // Both sides are reduced to true or false first, because the bits differ in position:
        // 0x200 in state and 0x1 in iv_features agree, and the timers are kept.
        if (((sc->state & KYR_ST_BSS_FEAT1) != 0) != ((vap->iv_features & 0x1) != 0))
          sc->state &= ~KYR_ST_BEACON_TIMERS;
        // In IBSS mode this is always taken, since the ap_only search finds nothing there; in
        // access point mode only when no other interface is in RUN.
        if (!OtherVapIn(ic, vap, IEEE80211_STATE_RUN, true)) {
          sc->state &= ~KYR_ST_BEACON_TIMERS;
          // A nonzero timestamp sets the sync bit, which holds back the timer set-up below; zero
          // lets it happen in this call.
          SetBit(&sc->state, KYR_ST_SYNC_BEACON, ni != nullptr && *kyr_node_tstamp(ni) != 0);
        }
      } else if (ni != nullptr) {
        ni->ni_txrate = kyr_rate_node_assoc(sc, kyr_node_of(ni), 1, kyr_node_rates(ni), 0);
        SetBit(&sc->state, KYR_ST_BSS_FEAT1, (ni->ni_vendor_cap & 0x1) != 0);
        sc->state |= KYR_ST_SYNC_BEACON;
        if (kyr_cfg.rxChainDetect) sc->state2 |= KYR_ST2_RXCHAIN_DETECT;
        // The beacon-miss check runs from here, not only once the first beacon has programmed the
        // timers: an access point silent from the association on is still found lost.
        sc->imask |= KYR_INT_BMISS;
        if (chip) ah->ops.SetInterrupts(ah, sc->imask);
      }
      // A station has just set the sync bit, so it does not configure timers here. Marking them
      // configured keeps a second interface entering RUN from doing it again.
      if (!(sc->state & (KYR_ST_BEACON_TIMERS | KYR_ST_SYNC_BEACON))) {
        kyr_beacon_config(sc, vap);
        sc->state |= KYR_ST_BEACON_TIMERS;
      }
    } else {
      if (chip) ah->ops.SetInterrupts(ah, sc->imask & ~kBeaconIntrs);
      sc->imask &= ~kBeaconIntrs;
      sc->state &= ~KYR_ST_BEACON_TIMERS;
    }
  }

  // NdisMSetTimer takes milliseconds, so kyr_calinterval is in seconds: 30 would give 30000.
  if (nstate == IEEE80211_STATE_RUN && chip) NdisMSetTimer(&sc->caltimer, kyr_calinterval * 1000);
  kyr_power_release(sc);
  return result;
}

kyr_vap* kyr_vap_alloc(kyr_softc* sc) {
  auto* kv = static_cast<kyr_vap*>(kyr_os_malloc(sc->osdev, sizeof(kyr_vap), NormalPoolPriority));
  if (kv != nullptr) std::memset(kv, 0, sizeof *kv);
  return kv;
}

// Works on copies of the counts and changes none in the adapter record. On success the caller owns
// *out and must attach it or pass it to kyr_vap_discard; on failure *out is null.
NTSTATUS kyr_vap_prepare(ieee80211_vap* vap, ULONG opmode, ULONG replacing, kyr_vap** out) {
  ieee80211_ic* ic = kyr_vap_ic(vap);
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  *out = nullptr;
  // The interface being replaced is counted as its detach will uncount it.
  ULONG nvaps = sc->nvaps;
  ULONG nstavaps = sc->nstavaps;
  // Replacing the only station takes both counts from 1 to 0, so a new station is admitted;
  // without this it would be refused.
  if (replacing) {
    if (kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_STATION && nstavaps != 0) nstavaps--;
    if (nvaps != 0) nvaps--;
  }
  bool admit = false;
  switch (opmode) {
    case IEEE80211_OPMODE_STATION:
      admit = nstavaps == 0 && nvaps == 0;
      break;
    case IEEE80211_OPMODE_IBSS:
    case IEEE80211_OPMODE_MONITOR:
      admit = nvaps == 0;
      break;
    case 2:
    case IEEE80211_OPMODE_AP:
      // Several interfaces may coexist here, unless one already exists and the adapter is in
      // station mode.
      admit = !(nvaps != 0 && kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_STATION);
      if (opmode == IEEE80211_OPMODE_AP && sc->bhalq < 0) admit = false;  // no beacon queue
      break;
    default:
      break;
  }
  // A refused interface is reported: nothing is allocated for it.
  if (!admit) return STATUS_NOT_SUPPORTED;

  kyr_vap* kv = kyr_vap_alloc(sc);
  if (kv == nullptr) {
    kyr_debug_print("Can't allocate memory for kyr_vap.\n");
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  kv->vap = vap;
  kv->rate = kyr_rate_create_vap(sc->rate);
  if (kv->rate == nullptr) {
    kyr_os_free(kv);
    return STATUS_INSUFFICIENT_RESOURCES;
  }
  // The zeroed record would otherwise claim beacon slot 0, which is a real slot.
  kv->bslot = -1;
  kyr_txq_init(&kv->mcastq, (ULONG)-1);
  *out = kv;
  return STATUS_SUCCESS;
}

// Undoes kyr_vap_prepare for an interface that was never committed, so the counts stay as they
// are. The rate record goes first because its pointer lives in kv.
void kyr_vap_discard(kyr_vap* kv) {
  if (kv == nullptr) return;
  kyr_rate_free_vap(kv->rate);
  kyr_os_free(kv);
}

// Must run once per interface and only after a successful attach, as kyr_vap_detach takes the
// counts down again. The stagger bit is never cleared here, so a later station still writes 1 to
// the capability.
void kyr_vap_commit(ieee80211_vap* vap, ULONG opmode) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(vap));
  if (sc->state & KYR_ST_CAP20) {
    if (opmode == IEEE80211_OPMODE_IBSS || opmode == IEEE80211_OPMODE_AP) sc->state |= KYR_ST_STAGGER;
    sc->hal->ops.SetCapability(sc->hal, 20, 1, (sc->state & KYR_ST_STAGGER) ? 1 : 0, nullptr);
  }
  sc->nvaps++;
  if (opmode == IEEE80211_OPMODE_STATION) sc->nstavaps++;
}

NTSTATUS kyr_vap_create(ieee80211_vap* vap, ULONG opmode, ULONG) {
  kyr_vap* kv = nullptr;
  const NTSTATUS st = kyr_vap_prepare(vap, opmode, 0, &kv);
  if (!NT_SUCCESS(st)) return st;
  // An interface the 802.11 layer could not complete (no BSS node) is undone and reported.
  const NTSTATUS attached = ieee80211_vap_attach(vap, kv, ieee80211_null_callback, ieee80211_null_callback);
  if (!NT_SUCCESS(attached)) {
    // The 802.11 layer lets go of the interface before the record it was given is freed.
    ieee80211_vap_detach(vap);
    kyr_vap_discard(kv);
    vap->iv_kyr = nullptr;
    return attached;
  }
  kyr_vap_commit(vap, opmode);
  return STATUS_SUCCESS;
}

void kyr_vap_detach(ieee80211_vap* vap, ULONG running) {
  ieee80211_ic* ic = kyr_vap_ic(vap);
  kyr_softc* sc = ieee80211_ic_to_softc(ic);
  kyr_hal* ah = sc->hal;
  kyr_vap* kv = kyr_vap_of(vap);
  kyr_power_hold(sc);
  if (running) {
    // Interrupts go off first, then transmit and receive are emptied, so no traffic is in progress
    // when the records are freed.
    ah->ops.SetInterrupts(ah, 0);
    kyr_draintxq(sc);
    kyr_stoprecv(sc);
    kyr_rx_flush(sc);
  }
  // This queue is embedded in kv, so it must be drained before kv is freed.
  if (kv != nullptr) kyr_tx_draintxq(sc, &kv->mcastq);
  // The zero check prevents a wrap to 0xFFFFFFFF, after which kyr_vap_prepare would refuse every
  // station.
  if (kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_STATION && sc->nstavaps != 0) sc->nstavaps--;
  ieee80211_vap_detach(vap);
  if (kv != nullptr) {
    kyr_rate_free_vap(kv->rate);
    kyr_os_free(kv);
  }
  vap->iv_kyr = nullptr;
  if (sc->nvaps != 0) sc->nvaps--;
  // After the last interface is gone, receive is not restarted and interrupts stay off.
  if (running && ic->ic_vaps != nullptr) {
    if (kyr_startrecv(sc) != STATUS_SUCCESS) kyr_debug_print("%s: unable to start recv logic\n", sc->name);
    if (sc->state & KYR_ST_BEACON_TIMERS) kyr_beacon_config(sc, nullptr);
    ah->ops.SetInterrupts(ah, sc->imask);
  }
  kyr_power_release(sc);
}

kyr_node* kyr_node_alloc(ieee80211_node* ni) { return kyr_node_alloc_for(ni, kyr_vap_of(kyr_node_vap(ni))); }

kyr_node* kyr_node_alloc_for(ieee80211_node* ni, kyr_vap* kv) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(kyr_node_vap(ni)));
  auto* an = static_cast<kyr_node*>(kyr_os_malloc(sc->osdev, sizeof(kyr_node), NormalPoolPriority));
  if (an == nullptr) return nullptr;
  // Zeroing matters beyond the fields set below: without KYR_ST_RX_AGGR, kyr_rx_node_init returns
  // early and the receive identifiers stay as zeroed, with no agreement and an empty window.
  std::memset(an, 0, sizeof *an);
  // Must precede kyr_rx_node_init, which finds the adapter through this pointer.
  an->node = ni;
  an->avgbrssi = KYR_RSSI_NONE;
  an->avgrssi = KYR_RSSI_NONE;
  an->avgtxrssi = KYR_RSSI_NONE;
  an->avgtxrate = 0;
  an->ratenode = kyr_rate_create_node(kv != nullptr ? kv->rate : nullptr);
  if (an->ratenode == nullptr) {
    kyr_os_free(an);
    return nullptr;
  }
  kyr_rate_node_init(an->ratenode);
  kyr_tx_node_init(an);
  kyr_rx_node_init(an);
  for (kyr_wbuf_list& l : an->frames) {
    l.head = nullptr;
    // An empty list's tail points at its own head, so the record must not be moved or copied
    // bytewise.
    l.tail = &l.head;
    l.count = 0;
  }
  kyr_debug_print("%s: an %p\n", sc->name, an);
  return an;
}

// The order is fixed: kyr_rx_node_cleanup reaches the adapter through an->node, so it must run
// before the node is freed, and it cancels timers whose argument lies inside an, so an goes last.
void kyr_node_free(ieee80211_node* ni) {
  kyr_node* an = kyr_node_of(ni);
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(kyr_node_vap(ni)));
  (void)sc;
  if (an != nullptr) {
    kyr_tx_node_cleanup(an);
    // Like the init, this does nothing without KYR_ST_RX_AGGR, so that bit must not change during
    // a peer's life; otherwise timers and held frames would be left behind.
    kyr_rx_node_cleanup(an);
  }
  ieee80211_node_free(ni);
  if (an != nullptr) {
    kyr_rate_free_node(an->ratenode);
    kyr_os_free(an);
  }
}

// The driver's own peer record is kept until kyr_node_free.
void kyr_node_cleanup(ieee80211_node* ni) { ieee80211_node_cleanup(ni); }

void kyr_newassoc(ieee80211_node* ni, ULONG is_new) {
  ieee80211_vap* vap = kyr_node_vap(ni);
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_vap_ic(vap));
  kyr_rate_node_assoc(sc, kyr_node_of(ni), is_new, kyr_node_rates(ni), 0);
  // Both sides must have the feature.
  if (!(vap->iv_features & 0x2) || !kyr_node_test_vendor_cap(ni, 0x2)) kyr_node_clear_vendor_cap(ni, 0x2);
}

// Callback for ieee80211_iterate_nodes, whose arg is the adapter record; each peer is rated as a
// new association.
void kyr_node_rate_update(void* arg, ieee80211_node* ni) {
  kyr_softc* sc = static_cast<kyr_softc*>(arg);
  ni->ni_txrate = kyr_rate_node_assoc(sc, kyr_node_of(ni), 1, kyr_node_rates(ni), 0);
}
