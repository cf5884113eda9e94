// Beacon buffers and slots, the beacon descriptor, the ad hoc beacon start, the beacon timers and
// the beacon-driven resynchronisation.
#include "kyr/kyr_beacon.h"

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "net80211/ieee80211_beacon.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_var.h"

namespace {

// Gives a vap a beacon buffer, turns its current beacon frame into a transmit descriptor and
// programs the chip's beacon timers for the operating mode. kyr_beacon_alloc takes a buffer from
// sc->bbuf and kyr_beacon_return puts it back, while bslot and nbcnvaps in the softc record who
// holds a slot. kyr_beacon_config derives the next beacon time from the bss node's timestamp, then
// goes through station_timers for a station or BeaconInit for the other modes. kyr_beacon_sync
// repeats that work when KYR_ST_SYNC_BEACON is set.
constexpr ULONG kFrameStart = 12;      // where the frame begins in the internal buffer
constexpr ULONG kBeaconPktType = 3;    // descriptor packet type of a beacon
constexpr ULONG kDescNoAck = 0x02;
constexpr ULONG kDescSelfLinked = 0x20;  // the self-linked beacon of the hardware layer
constexpr ULONG kMinSleepTu = 97;      // 100 ms
constexpr ULONG kMaxBmissThreshold = 10;
constexpr ULONG kFlagShortPreamble = 0x00040000;
constexpr ULONG kFlagUseBarker = 0x00200000;

// Integer division does the rounding, so y must not be 0: roundup(97, 100) is 196 / 100 * 100 =
// 100.
inline ULONG roundup(ULONG x, ULONG y) { return ((x + y - 1) / y) * y; }

// Frees the frame a beacon buffer holds.
void release_frame(kyr_buf* bf) {
  // The pointer is cleared at the end so that a second call finds nothing to free.
  wbuf* wb = bf->bf_mpdu;
  if (wb == nullptr) return;
  wbuf_call_unmap(wb);
  ieee80211_release_wbuf(wb);
  bf->bf_mpdu = nullptr;
}

// Slots 0..3; a vap takes the higher of two free neighbours, so the order is 1, 3, 2, 0.
LONG pick_slot(const kyr_softc* sc) {
  // With 1 and 3 taken, slots 0 and 2 both lack a free upper neighbour and the last one seen, 2,
  // wins. With all four taken the result is 0, a taken slot, which is why the caller looks at it
  // again.
  LONG slot = 0;
  for (LONG i = 0; i < KYR_BEACON_BUFS; i++) {
    if (sc->bslot[i] != nullptr) continue;
    if (i + 1 < KYR_BEACON_BUFS && sc->bslot[i + 1] == nullptr) return i + 1;
    slot = i;
  }
  return slot;
}

// intval must not be 0: it is the step of the loop and a divisor further down. kyr_beacon_config
// returns before the call in that case.
void station_timers(kyr_softc* sc, ieee80211_node* ni, ULONG nexttbtt, ULONG intval) {
  kyr_hal* ah = sc->hal;
  LONG dtimperiod = ni->ni_dtim_period != 0 ? ni->ni_dtim_period : 1;
  LONG dtimcount = ni->ni_dtim_count < dtimperiod ? ni->ni_dtim_count : 0;
  const LONG cfpperiod = 1;
  LONG cfpcount = 0;

  // A listen interval of 0 falls back to one beacon interval, which also keeps the later roundup
  // from dividing by 0.
  LONG sleep = (LONG)(ni->ni_lintval * intval);
  if (sleep <= 0) sleep = (LONG)intval;

  const ULONGLONG tsf = ah->ops.GetTsf64(ah);
  // The TSF counts microseconds; the shift turns them into TU of 1024 us, and 2 TU are added as
  // lead over the running clock.
  const ULONG now = (ULONG)(tsf >> 10) + 2;
  // Moves to a beacon that is still ahead and counts DTIMs along with it, by one interval at
  // least. With intval 100, nexttbtt 1000, now 1150, period 3 and count 1, the passes give 1100
  // with count 0, then 1200 with count 2, so the next DTIM is at 1200 + 2 * 100 = 1400.
  do {
    nexttbtt += intval;
    if (--dtimcount < 0) {
      dtimcount = dtimperiod - 1;
      if (--cfpcount < 0) cfpcount = cfpperiod - 1;
    }
  } while (nexttbtt < now);

  kyr_beacon_state bs{};
  bs.bs_intval = intval;
  bs.bs_nexttbtt = nexttbtt;
  bs.bs_dtimperiod = (ULONG)dtimperiod * intval;
  bs.bs_nextdtim = nexttbtt + (ULONG)dtimcount * intval;
  bs.bs_cfpperiod = (std::uint16_t)(cfpperiod * bs.bs_dtimperiod);
  bs.bs_cfpnext = bs.bs_nextdtim + (ULONG)cfpcount * bs.bs_dtimperiod;
  bs.bs_cfpmaxduration = 0;
  bs.bs_timoffset = 0;

  if ((ULONG)sleep > intval) {
    bs.bs_bmissthreshold = (std::uint16_t)(ni->ni_lintval * 5);
  } else {
    // The 802.11 layer keeps the beacon-miss time in ms.
    const ULONG bmiss_tu = (ULONG)kyr_ic_get_bmisstimeout(sc->ic) * 1000 / 1024;
    // Rounds up to whole beacons: 500 ms are 488 TU, and at 100 TU a beacon (488 + 99) / 100 gives
    // 5.
    ULONG th = (bmiss_tu + intval - 1) / intval;
    if (th < 1) th = 1;
    if (th > kMaxBmissThreshold) th = kMaxBmissThreshold;
    bs.bs_bmissthreshold = (std::uint16_t)th;
  }

  // The sleep is a multiple of the listen time and, once longer than the DTIM period, is stretched
  // to a multiple of that: a listen time of 300 with a DTIM period of 200 gives 300, then 400.
  ULONG sd = roundup(kMinSleepTu, (ULONG)sleep);
  if (sd > bs.bs_dtimperiod) sd = roundup(sd, bs.bs_dtimperiod);
  bs.bs_sleepduration = sd;

  if (sc->state & KYR_ST_SYNC_BEACON)
    kyr_debug_print(
        "%s: tsf %llu tsf:tu %u intval %u nexttbtt %u dtim %u nextdtim %u bmiss %u sleep %u cfp:period %u "
        "maxdur %u next %u timoffset %u\n",
        "kyr_beacon_config", (unsigned long long)tsf, (unsigned)(tsf >> 10), bs.bs_intval, bs.bs_nexttbtt,
        bs.bs_dtimperiod, bs.bs_nextdtim, bs.bs_bmissthreshold, bs.bs_sleepduration, bs.bs_cfpperiod,
        bs.bs_cfpmaxduration, bs.bs_cfpnext, bs.bs_timoffset);

  ah->ops.SetInterrupts(ah, 0);
  ah->ops.SetStationBeaconTimers(ah, &bs);
  sc->imask |= KYR_INT_BMISS;
  ah->ops.SetInterrupts(ah, sc->imask);
}

}  // namespace

// A vap that already has a buffer keeps it and its slot, and just the frame is replaced. If no
// frame can be had, the vap still holds the buffer with a null bf_mpdu, which
// kyr_beacon_start_adhoc checks for.
NTSTATUS kyr_beacon_alloc(kyr_softc* sc, ieee80211_node* ni) {
  ieee80211_vap* vap = kyr_node_vap(ni);
  kyr_vap* kv = kyr_vap_of(vap);
  const ULONG opmode = kyr_ic_get_opmode(sc->ic);

  if (kv->bcbuf == nullptr) {
    kyr_buf* bf = kyr_bufq_remove_head(&sc->bbuf);
    if (bf == nullptr) return STATUS_INSUFFICIENT_RESOURCES;  // every buffer is held by a vap
    kv->bcbuf = bf;
    // Otherwise no slot is taken and bslot stays as it was; kyr_beacon_return reads -1 as no slot.
    if (opmode == IEEE80211_OPMODE_AP || !(sc->state & KYR_ST_CAP9)) {
      const LONG slot = pick_slot(sc);
      if (sc->bslot[slot] != nullptr) kyr_debug_print("beacon slot %u not empty?\n", (unsigned)slot);
      kv->bslot = slot;
      sc->bslot[slot] = vap;
      sc->nbcnvaps++;
    }
  }
  kyr_buf* bf = kv->bcbuf;
  release_frame(bf);

  wbuf* wb = ieee80211_beacon_alloc(ni, &kv->boff);
  if (wb == nullptr) {
    kyr_debug_print("%s: cannot get wbuf\n", "kyr_beacon_alloc");
    sc->txstats.tx_nobuf++;
    return STATUS_INSUFFICIENT_RESOURCES;
  }

  if ((sc->state & KYR_ST_STAGGER) && kv->bslot > 0) {
    const ieee80211_node* bss = kyr_vap_bss(vap);
    const ULONG intval = bss != nullptr ? kyr_node_intval(bss) : 0;
    // At an interval of 100 TU, slot 1 of 4 gets 100 * 3 / 4 = 75 TU, or 76800 us after the shift.
    const std::uint64_t tsfadjust = (std::uint64_t)(intval * (ULONG)(KYR_BEACON_BUFS - kv->bslot) / KYR_BEACON_BUFS)
                                    << 10;
    // The timestamp follows the 24-byte 802.11 management header and is stored low byte first.
    UCHAR* ts = wbuf_get_data(wb) + 24;
    for (int i = 0; i < 8; i++) ts[i] = (UCHAR)(tsfadjust >> (8 * i));
    kyr_debug_print("%s: %s beacons, bslot %d intval %u tsfadjust %llu\n", "kyr_beacon_alloc", "stagger",
                    (int)kv->bslot, (unsigned)intval, (unsigned long long)tsfadjust);
  }

  // Mapped once the frame's bytes are final; the bus address is read after the map.
  wbuf_call_map(wb);
  bf->bf_buf_addr = wb->bus_addr;
  bf->bf_mpdu = wb;
  return STATUS_SUCCESS;
}

void kyr_beacon_return(kyr_softc* sc, kyr_vap* kv) {
  kyr_buf* bf = kv->bcbuf;
  if (bf == nullptr) return;
  if (kv->bslot != -1) {
    sc->bslot[kv->bslot] = nullptr;
    sc->nbcnvaps--;
    kv->bslot = -1;
  }
  release_frame(bf);
  kyr_bufq_insert_tail(&sc->bbuf, bf);
  kv->bcbuf = nullptr;
  // Without slot holders the flag must go, or kyr_beacon_config would keep dividing the AP
  // interval.
  if (sc->nbcnvaps == 0) sc->state &= ~KYR_ST_STAGGER;
}

void kyr_beacon_setup(kyr_softc* sc, kyr_buf* bf) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  kyr_desc* ds = bf->bf_desc;
  wbuf* wb = bf->bf_mpdu;
  ULONG flags = kDescNoAck;

  if (kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_IBSS && (sc->state & KYR_ST_CAP9)) {
    // The link is the descriptor's own bus address, so the chip comes back to the same beacon
    // without software queueing it again.
    ds->ds_link = bf->bf_daddr;
    ds->ds_next = ds;
    flags |= kDescSelfLinked;
  } else {
    ds->ds_link = 0;
    ds->ds_next = nullptr;
  }
  ds->ds_data = bf->bf_buf_addr;
  ds->ds_vdata = wb->begin + kFrameStart;

  // Entry 13 is the current mode's table as set by kyr_setcurmode; it must not be null here.
  const kyr_rate_table* rt = sc->rates[13];
  UCHAR rate = rt->info[0].rateCode;
  if ((ic->ic_flags & kFlagShortPreamble) && !(ic->ic_flags & kFlagUseBarker)) rate |= rt->info[0].shortPreamble;

  const ieee80211_node* ni = wbuf_get_node(wb);
  const ULONG pktlen = wbuf_get_pktlen(wb);
  ah->ops.SetupTxDescShort(ah, ds, pktlen + 4, kBeaconPktType, ni != nullptr ? kyr_node_get_txpower(ni) : 0,
                           (ULONG)-1, 0, flags, nullptr);
  ah->ops.FillTxDesc(ah, ds, roundup(pktlen, 4), 1, 1, ds);

  kyr_hal_rate_series series[4]{};
  series[0].Tries = 1;
  series[0].Rate = rate;
  series[0].PktDuration = 0;
  series[0].ChSel = kyr_ic_get_tx_chainmask(ic);  // the radio record's, not the join's copy
  series[0].RateFlags = 0;
  ah->ops.SetupTxRateSeries(ah, ds, ds, 0, 0, 0, series, 4, 0);
}

void kyr_beacon_start_adhoc(kyr_softc* sc, ieee80211_vap* vap) {
  kyr_hal* ah = sc->hal;
  kyr_vap* kv = kyr_vap_of(vap);
  kyr_buf* bf = kv->bcbuf;
  if (bf == nullptr || bf->bf_mpdu == nullptr) {
    kyr_debug_print("%s: avp=%p av_bcbuf=%p\n", "kyr_beacon_start_adhoc", (void*)kv, (void*)bf);
    return;
  }
  wbuf* wb = bf->bf_mpdu;
  // After a remap the address has to be read afresh, because kyr_beacon_setup copies bf_buf_addr
  // into the descriptor.
  if (ieee80211_beacon_update(wbuf_get_node(wb), &kv->boff, wb, 0) != 0) {
    wbuf_call_unmap(wb);
    wbuf_call_map(wb);
    bf->bf_buf_addr = wb->bus_addr;
  }
  kyr_beacon_setup(sc, bf);
  ah->ops.SetTxDP(ah, (ULONG)sc->bhalq, bf->bf_desc);
  ah->ops.StartTxDma(ah, (ULONG)sc->bhalq);
  kyr_debug_print("%s: TXDP%u = %llx (%p)\n", "kyr_beacon_start_adhoc", (unsigned)sc->bhalq,
                  (unsigned long long)bf->bf_daddr, (void*)bf->bf_desc);
}

void kyr_beacon_config(kyr_softc* sc, ieee80211_vap* vap) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  if (vap == nullptr) vap = ic->ic_vaps;
  if (vap == nullptr) return;
  ieee80211_node* ni = kyr_vap_bss(vap);
  if (ni == nullptr) return;
  const ULONG opmode = kyr_ic_get_opmode(ic);

  ULONG nexttbtt = (ULONG)(*kyr_node_tstamp(ni) >> 10);
  ULONG intval;
  if (opmode == IEEE80211_OPMODE_AP) {
    intval = kyr_ic_get_intval(ic);
    // Staggered beacons need a timer event per slot: 100 TU become 25 with 4 buffers.
    if (sc->state & KYR_ST_STAGGER) intval /= KYR_BEACON_BUFS;
  } else {
    intval = kyr_node_intval(ni);
  }
  intval &= 0xFFFF;
  // An interval of 0 can't time anything: the timers keep waiting for a beacon that has one.
  if (intval == 0) {
    kyr_debug_print("%s: no beacon interval\n", "kyr_beacon_config");
    return;
  }

  // Beacon times are multiples of the interval: a timestamp of 1234 TU at interval 100 gives 1300.
  if (nexttbtt == 0)
    nexttbtt = intval;
  else
    nexttbtt = roundup(nexttbtt, intval);
  if (sc->state & KYR_ST_SYNC_BEACON)
    kyr_debug_print("%s: nexttbtt %u intval %u (%u)\n", "kyr_beacon_config", nexttbtt, intval, (unsigned)intval);

  if (opmode == IEEE80211_OPMODE_STATION) {
    station_timers(sc, ni, nexttbtt, intval);
  } else {
    ah->ops.SetInterrupts(ah, 0);
    ULONG word = intval;
    // Holds with no timestamp or one inside the first interval; the clock then restarts, so the
    // time needs no catching up below.
    if (nexttbtt == intval) word |= KYR_BEACON_RESET_TSF;
    if (opmode == IEEE80211_OPMODE_IBSS) {
      if (!(word & KYR_BEACON_RESET_TSF)) {
        const ULONG now = (ULONG)(ah->ops.GetTsf64(ah) >> 10) + 2;
        while (nexttbtt < now) nexttbtt += intval;
      }
      kyr_debug_print("%s: IBSS nexttbtt %u intval %u (%u)\n", "kyr_beacon_config", nexttbtt, intval,
                      (unsigned)intval);
      word |= KYR_BEACON_ENA;
      // Without the self-linked descriptor the host must supply the beacons and needs the alert.
      if (!(sc->state & KYR_ST_CAP9)) sc->imask |= KYR_INT_SWBA;
      kyr_beaconq_config(sc);
    } else if (opmode == IEEE80211_OPMODE_AP) {
      word |= KYR_BEACON_ENA;
      sc->imask |= KYR_INT_SWBA;
      kyr_beaconq_config(sc);
    }
    ah->ops.BeaconInit(ah, nexttbtt, word);
    ah->ops.SetInterrupts(ah, sc->imask);
    // Has to follow kyr_beaconq_config, which resets the queue this call starts.
    if (opmode == IEEE80211_OPMODE_IBSS && (sc->state & KYR_ST_CAP9)) kyr_beacon_start_adhoc(sc, vap);
  }
  // The early returns above skip this, so a sync still wanted stays pending.
  sc->state &= ~KYR_ST_SYNC_BEACON;
}

void kyr_beacon_sync(ieee80211_node* ni, LONG) {
  kyr_softc* sc = ieee80211_ic_to_softc(kyr_node_ic(ni));
  constexpr ULONG kRadioOn = KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
  if ((sc->state & kRadioOn) != kRadioOn) return;
  sc->resync = 0;
  if (!(sc->state & KYR_ST_SYNC_BEACON)) return;
  kyr_power_hold(sc);
  kyr_beacon_config(sc, kyr_node_vap(ni));
  kyr_power_release(sc);
  sc->state |= KYR_ST_BEACON_TIMERS;
}

void kyr_beacon_miss(kyr_softc* sc) { ieee80211_beacon_miss(sc->ic); }
