// Receive path: the ring of receive buffers linked as descriptors for the hardware layer, the
// receive tasklet that consumes them, and the receive filter, BSSID mask, MAC address and
// multicast filter.
#include "kyr/kyr_recv.h"

#include <cstring>

#include "kyr/kyr_core.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_reorder.h"
#include "kyr/kyr_softc.h"
#include "kyr/kyr_tx.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr/winvista/kyr_osdep.h"
#include "kyr_hal/kyr_desc.h"
#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"

namespace {

constexpr ULONG kStopRecvStallUs = 3000;
constexpr USHORT kMinMonitorFrame = 14;
constexpr USHORT kMinFrame = 20;
constexpr USHORT kFcsLen = 4;
// Added to a dBm value to give the RSSI scale used here: RSSI 40 is reported as -55 dBm.
constexpr LONG kNoiseFloorDbm = 95;
constexpr UCHAR kDiversityFrames = 3;
constexpr LONG kRssiFloor = -20;
constexpr ULONG kMcastMax = 32;

// Receive filter bits.
constexpr ULONG kFilterKeep = 0x300;
constexpr ULONG kFilterUcastMcastBcast = 0x07;
constexpr ULONG kFilterControl = 0x80;
constexpr ULONG kFilterPromisc = 0x20;
constexpr ULONG kFilterUnicast = 0x01;
constexpr ULONG kFilterBeacon = 0x10;

// The frame's private area holds a back pointer to its kyr_buf, stored by kyr_rx_init.
kyr_buf* BufOf(wbuf* wb) { return *static_cast<kyr_buf**>(wbuf_get_private(wb)); }

ULONG ModeIndex(const kyr_softc* sc) { return sc->curmode < KYR_NUM_MODES ? sc->curmode : 0; }

// Rounds up to a multiple of m: 3852 with m 64 gives 3904. An m of 0 leaves v as it is, which also
// avoids a division by zero.
std::uint32_t RoundUp(std::uint32_t v, std::uint32_t m) { return m == 0 ? v : (v + m - 1) / m * m; }

void ListLock(kyr_softc* sc) {
  // The old IRQL goes through a local and is stored once the lock is owned; storing it earlier
  // could overwrite the value the current owner needs for its unlock.
  KIRQL irql;
  KeAcquireSpinLock(&sc->rxbuflock, &irql);
  sc->rxbuflock_irql = irql;
}
void ListUnlock(kyr_softc* sc) { KeReleaseSpinLock(&sc->rxbuflock, sc->rxbuflock_irql); }

// Takes a buffer that stopped being the held one off the list; a buffer free to relink goes back
// at the tail (list lock held).
void Unhold(kyr_softc* sc, kyr_buf* bf) {
  kyr_bufq_remove(&sc->rxbuf, bf);
  bf->bf_status &= ~KYR_RXBUF_HELD;
  // Without the FREE bit the frame is still with the upper layers, and kyr_rx_buf_return links the
  // buffer when it comes back.
  if (bf->bf_status & KYR_RXBUF_FREE) {
    kyr_bufq_insert_tail(&sc->rxbuf, bf);
    kyr_rx_buf_link(sc, bf);
  }
}

// The 6-bit hash of a multicast address: the XOR of the eight 6-bit groups of its two 24-bit
// little-endian halves.
ULONG McastHash(const UCHAR* a) {
  // For 01:00:5e:00:00:01, v0 is 0x5E0001 and v1 is 0x010000. The groups 0x01, 0x20, 0x17 and 0x10
  // XOR to 0x26, so the hash is 38. Higher bits left by the shifts are masked off at the end.
  const ULONG v0 = (ULONG)a[0] | (ULONG)a[1] << 8 | (ULONG)a[2] << 16;
  const ULONG v1 = (ULONG)a[3] | (ULONG)a[4] << 8 | (ULONG)a[5] << 16;
  ULONG h = 0;
  for (int s = 0; s < 24; s += 6) h ^= (v0 >> s) ^ (v1 >> s);
  return h & 0x3F;
}

// One sample into a x128 average; 295 means none yet.
void Average(std::uint32_t* avg, LONG rssi) {
  // Weighs the old value 9 to 1: an average of 30 (3840) and a sample of 40 (5120) give 3968,
  // which is 31. The sample must not be negative, since it is cast to unsigned.
  const std::uint32_t sample = (std::uint32_t)rssi * 128u;
  *avg = *avg == KYR_RSSI_NONE ? sample : (*avg * 9u + sample) / 10u;
}

}  // namespace

// ---- set-up and clean-up ----

NTSTATUS kyr_rx_init(kyr_softc* sc, ULONG buffer_count) {
  KeInitializeSpinLock(&sc->rxlock);
  KeInitializeSpinLock(&sc->rxbuflock);
  KeInitializeSpinLock(&sc->keynodes_lock);
  const std::uint32_t m = sc->cachelsz < 64 ? sc->cachelsz : 64;
  sc->rxbufsize = RoundUp(KYR_RXBUF_BASE, m);
  kyr_debug_print("%s: cachelsz %u rxbufsize %u\n", sc->name, (ULONG)sc->cachelsz, sc->rxbufsize);

  NTSTATUS st = kyr_descdma_setup(sc, &sc->rxdma, &sc->rxbuf, "rx", buffer_count, 1);
  if (st != STATUS_SUCCESS) {
    kyr_debug_print("failed to allocate rx descriptors: %d\n", st);
    kyr_rx_cleanup(sc);
    return st;
  }
  for (kyr_buf* bf = kyr_bufq_first(&sc->rxbuf); bf != nullptr; bf = kyr_bufq_next(bf)) {
    wbuf* wb = kyr_rxbuf_alloc(sc, sc->rxbufsize);
    if (wb == nullptr) {
      kyr_rx_cleanup(sc);
      return STATUS_INSUFFICIENT_RESOURCES;
    }
    bf->bf_mpdu = wb;
    // The bus address is kept here because kyr_rx_buf_link writes it into the descriptor at each
    // re-arm.
    bf->bf_buf_addr = wbuf_get_busaddr(wb);
    *static_cast<kyr_buf**>(wbuf_get_private(wb)) = bf;
  }
  // A null rxlink means there is no tail to append to, so the next linked buffer is handed to the
  // chip as the start of the list.
  sc->rxlink = nullptr;
  sc->rxswlink = nullptr;
  return STATUS_SUCCESS;
}

void kyr_rx_cleanup(kyr_softc* sc) {
  kyr_descdma* dd = &sc->rxdma;
  if (dd->dd_bufptr != nullptr) {
    // Every buffer of the block, also those off the list.
    const ULONG n = dd->dd_desc_len / (ULONG)sizeof(kyr_desc);
    for (ULONG i = 0; i < n; i++) {
      kyr_buf* bf = &dd->dd_bufptr[i];
      // Buffers without a frame are skipped, and the pointer is cleared so that the frame is not
      // freed twice.
      if (bf->bf_mpdu != nullptr) {
        kyr_rxbuf_free(sc, bf->bf_mpdu);
        bf->bf_mpdu = nullptr;
      }
    }
  }
  if (dd->dd_desc != nullptr || dd->dd_bufptr != nullptr) kyr_descdma_cleanup(sc, dd, &sc->rxbuf);
  kyr_bufq_init(&sc->rxbuf);
  sc->rxlink = nullptr;
  sc->rxswlink = nullptr;
}

// ---- the ring ----

void kyr_rx_buf_link(kyr_softc* sc, kyr_buf* bf) {
  kyr_hal* ah = sc->hal;
  wbuf* wb = bf->bf_mpdu;
  kyr_desc* ds = bf->bf_desc;
  // Clears PROCESSED, HELD and FREE together, so callers must test those bits before linking.
  bf->bf_status = 0;
  // The buffer becomes the new end of the list, so its link is ended before the old tail is
  // pointed at it.
  ds->ds_link = 0;
  ds->ds_next = nullptr;
  ds->ds_data = bf->bf_buf_addr;
  ds->ds_vdata = wbuf_get_begin(wb);
  ah->ops.SetupRxDesc(ah, ds, wbuf_get_size(wb), 0);
  // The tail is patched twice: ds_link gets the bus address for the chip, and ds_next the virtual
  // address for the driver.
  if (sc->rxlink != nullptr) {
    *sc->rxlink = bf->bf_daddr;
    *static_cast<kyr_desc**>(sc->rxswlink) = ds;
  } else {
    ah->ops.SetRxDP(ah, ds);
  }
  sc->rxlink = &ds->ds_link;
  sc->rxswlink = &ds->ds_next;
  ah->ops.EnableReceive(ah);
}

void kyr_rx_buf_return(kyr_softc* sc, wbuf* wb) {
  kyr_buf* bf = BufOf(wb);
  wbuf_clear_status(wb);
  ListLock(sc);
  // The held descriptor is still the one the hardware list continues from, and relinking would
  // zero its link. It is just marked free; Unhold or kyr_startrecv relinks it later.
  if (bf->bf_status & KYR_RXBUF_HELD) {
    bf->bf_status |= KYR_RXBUF_FREE;
  } else {
    kyr_bufq_insert_tail(&sc->rxbuf, bf);
    kyr_rx_buf_link(sc, bf);
  }
  ListUnlock(sc);
}

NTSTATUS kyr_startrecv(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  ListLock(sc);
  // The hardware list is rebuilt from nothing: the first buffer linked sets the receive pointer
  // and the others are chained behind it.
  sc->rxlink = nullptr;
  sc->rxswlink = nullptr;
  kyr_buf* next;
  for (kyr_buf* bf = kyr_bufq_first(&sc->rxbuf); bf != nullptr; bf = next) {
    // Read before the body, which may take bf off the list.
    next = kyr_bufq_next(bf);
    if ((bf->bf_status & KYR_RXBUF_HELD) == 0) {
      kyr_rx_buf_link(sc, bf);
      continue;
    }
    bf->bf_status &= ~KYR_RXBUF_HELD;
    if (bf->bf_status & KYR_RXBUF_FREE)
      kyr_rx_buf_link(sc, bf);
    else
      kyr_bufq_remove(&sc->rxbuf, bf);  // its frame is still up; kyr_rx_buf_return brings it back
  }
  kyr_buf* first = kyr_bufq_first(&sc->rxbuf);
  if (first != nullptr) {
    ah->ops.SetRxDP(ah, first->bf_desc);
    ah->ops.EnableReceive(ah);
  }
  ListUnlock(sc);
  // The filters and address are programmed before StartReceive, so the first frames already meet
  // the right filter.
  kyr_opmode_init(sc);
  ah->ops.StartReceive(ah);
  return STATUS_SUCCESS;
}

void kyr_stoprecv(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  ah->ops.StopReceive(ah);
  ah->ops.SetRxFilter(ah, 0);
  ah->ops.StopDmaReceive(ah);
  // A busy wait of 3 ms after the DMA stop, before the list state is reset.
  KeStallExecutionProcessor(kStopRecvStallUs);
  (void)ah->ops.GetTsf64(ah);
  ListLock(sc);
  sc->rxlink = nullptr;
  sc->rxswlink = nullptr;
  ListUnlock(sc);
}

// Goes through the same loop as normal reception, so it takes rxlock itself and must not be called
// with it held.
void kyr_rx_flush(kyr_softc* sc) { kyr_rx_tasklet(sc, 1); }

// ---- filters ----

ULONG kyr_calcrxfilter(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  const ULONG opmode = kyr_ic_get_opmode(ic);
  ULONG rfilt = (ah->ops.GetRxFilter(ah) & kFilterKeep) | kFilterUcastMcastBcast;
  if (opmode != IEEE80211_OPMODE_STATION) rfilt |= kFilterControl;
  // Promiscuous mode replaces the unicast bit. Leaving out the kept bits, a station gets 0x17
  // normally and 0x36 when promiscuous; an access point that is not scanning gets 0x87.
  if (opmode != IEEE80211_OPMODE_AP && ieee80211_filter_promisc(ic)) {
    rfilt |= kFilterPromisc;
    rfilt &= ~kFilterUnicast;
  }
  if (opmode == IEEE80211_OPMODE_STATION || opmode == IEEE80211_OPMODE_IBSS || (sc->state & KYR_ST_SCANNING))
    rfilt |= kFilterBeacon;
  return rfilt;
}

void kyr_opmode_init(kyr_softc* sc) {
  kyr_hal* ah = sc->hal;
  ieee80211_ic* ic = sc->ic;
  const ULONG rfilt = kyr_calcrxfilter(sc);
  ah->ops.SetRxFilter(ah, rfilt);
  if (sc->state & KYR_ST_BSSIDMASK) ah->ops.SetBssIdMask(ah, sc->bssidmask);
  ah->ops.SetOperatingMode(ah);
  ah->ops.SetMacAddress(ah, ic->ic_myaddr);

  ULONG mfilt[2];
  if (ieee80211_filter_allmulti(ic)) {
    mfilt[0] = mfilt[1] = 0xFFFFFFFFu;
  } else {
    mfilt[0] = mfilt[1] = 0;
    ULONG n = ieee80211_mcast_count(ic);
    const UCHAR* list = ieee80211_mcast_list(ic);
    if (n > kMcastMax) n = kMcastMax;
    for (ULONG i = 0; list != nullptr && i < n; i++) {
      const ULONG h = McastHash(list + 6 * i);
      // Hash 38 sets bit 6 of mfilt[1]. Several addresses can share a bit, so the chip may pass
      // groups that are not on the list.
      mfilt[h / 32] |= 1u << (h % 32);
    }
  }
  ah->ops.SetMulticastFilter(ah, mfilt[0], mfilt[1]);
  kyr_debug_print("%s: RX filter 0x%x, MC filter %08x:%08x\n", sc->name, rfilt, mfilt[0], mfilt[1]);
}

// ---- per-frame helpers ----

void kyr_rx_rssi_update(ieee80211_node* ni, const UCHAR* wh, LONG rssi) {
  // Samples below -20 are ignored altogether; those from -20 to -1 count as 0.
  if (rssi < kRssiFloor) return;
  // A weak frame reports a small negative RSSI; the averages are unsigned, so it counts as 0.
  if (rssi < 0) rssi = 0;
  kyr_node* an = kyr_node_of(ni);
  if (an == nullptr) return;
  Average(&an->avgrssi, rssi);
  // The first frame-control byte of a beacon is 0x80; its low two bits are the protocol version
  // and are not checked.
  if (wh[0] >= 0x80 && wh[0] <= 0x83) Average(&an->avgbrssi, rssi);
}

UCHAR kyr_rx_chain_detect(kyr_softc* sc, const kyr_desc* ds) {
  UCHAR m = sc->rxchainmask;
  const bool a = (sc->curchan.channelFlags & KYR_CHAN_5GHZ) != 0;
  const int thresh = a ? sc->rxchaindetect[1] : sc->rxchaindetect[2];
  const int delta = a ? sc->rxchaindetect[3] : sc->rxchaindetect[4];
  const int chain1 = ds->ds_txext.ts_rssi_ctl[1];
  const int chain2 = ds->ds_txext.ts_rssi_ctl[2];
  int r;
  // Entry 0 picks the reference: the combined RSSI, chain 1 or chain 2. A chain weaker than the
  // reference by more than delta loses its mask bit: with mask 7, combined 40, delta 10 and chains
  // 1 and 2 at 25 and 35, the result is 5. Chain 0's bit is not touched here.
  switch (sc->rxchaindetect[0]) {
    case 0:
      r = ds->ds_us.rs_rssi;
      // Too weak to judge: 0 makes Frame leave the detect flag set, so a later frame is tried.
      if (r < thresh) return 0;
      if (r - chain1 > delta) m &= (UCHAR)~0x2;
      if (r - chain2 > delta) m &= (UCHAR)~0x4;
      return m;
    case 1:
      r = chain1;
      if (r < thresh) return 0;
      if (r - chain2 > delta) m &= (UCHAR)~0x4;
      return m;
    case 2:
      r = chain2;
      if (r < thresh) return 0;
      if (r - chain1 > delta) m &= (UCHAR)~0x2;
      return m;
    default:
      return m;
  }
}

void kyr_rx_monitor_input(kyr_softc* sc, kyr_desc* ds, wbuf* wb) {
  const ULONGLONG tsf = kyr_extend_tsf(sc->hal, ds->ds_us.ds_tstamp);
  ieee80211_input_monitor(sc->ic, wb, tsf);
}

// ---- the tasklet ----

namespace {

// What happened to one consumed frame.
enum class Fate { kDropped, kUp };

int Input(kyr_softc* sc, ieee80211_node* ni, wbuf* wb) {
  // Either path takes over the frame, so Frame does not touch wb after this call.
  if ((sc->state & KYR_ST_RX_AGGR) && kyr_node_test_flags(ni, IEEE80211_NODE_HT)) return kyr_rx_reorder(sc, ni, wb);
  return ieee80211_input(ni, wb);
}

// The frame of one consumed descriptor: checks, frame-buffer fields, node lookup and hand-off.
// Runs under the outer lock only.
Fate Frame(kyr_softc* sc, kyr_buf* bf, bool* chain_reset) {
  // kDropped makes the tasklet mark the buffer free; after kUp the buffer comes back through
  // kyr_rx_buf_return.
  ieee80211_ic* ic = sc->ic;
  kyr_desc* ds = bf->bf_desc;
  kyr_desc_status* rs = &ds->ds_us;
  wbuf* wb = bf->bf_mpdu;
  std::uint64_t* ms = sc->modestats[ModeIndex(sc)];
  const bool monitor = kyr_ic_get_opmode(ic) == IEEE80211_OPMODE_MONITOR;

  const kyr_log_rxinfo info = {ds, rs, nullptr};
  kyr_pktlog_rx(sc, &info, wbuf_get_begin(wb), 0);

  // The device's length can claim more than the buffer holds: such a frame is a bad one.
  if (rs->rs_datalen > wbuf_get_size(wb)) {
    sc->rxstats.rx_toolong++;
    ms[KYR_MODESTAT_RX_CRC]++;
    return Fate::kDropped;
  }
  ULONG wstatus = 0;
  // A frame spread over several descriptors is accepted in monitor mode only.
  if (rs->rs_more) {
    if (!monitor) {
      ms[KYR_MODESTAT_RX_MULTIDESC]++;
      return Fate::kDropped;
    }
  } else if (rs->rs_status != 0) {
    if (rs->rs_status & KYR_RXERR_CRC) {
      wstatus |= WBUF_STATUS_RX_CRC;
      ms[KYR_MODESTAT_RX_CRC]++;
    }
    if (rs->rs_status & 0x04) ms[KYR_MODESTAT_RX_ERR04]++;
    if (rs->rs_status & KYR_RXERR_PHY) {
      ms[KYR_MODESTAT_RX_PHY]++;
      // The mask keeps the code within the 32 histogram entries.
      ms[KYR_MODESTAT_RX_PHYHIST + (rs->rs_phyerr & 0x1F)]++;
      return Fate::kDropped;
    }
    if (rs->rs_status & KYR_RXERR_DECRYPT)
      wstatus |= WBUF_STATUS_RX_DECRYPT;
    else if (rs->rs_status & KYR_RXERR_MIC)
      wstatus |= WBUF_STATUS_RX_MIC;
    // Frames with decrypt or MIC errors go up carrying their status bit; CRC errors pass in
    // monitor mode only. Any other error bit drops the frame, after its counter was raised.
    const ULONG allowed = monitor ? (KYR_RXERR_CRC | KYR_RXERR_DECRYPT | KYR_RXERR_MIC)
                                  : (KYR_RXERR_DECRYPT | KYR_RXERR_MIC);
    if (rs->rs_status & ~allowed) return Fate::kDropped;
  }

  // The chip layers mask the key index to 7 bits and the rate code to 5.
  KYR_ASSERT(rs->rs_rate < 32);
  KYR_ASSERT(rs->rs_keyix == KYR_RXKEYIX_INVALID || rs->rs_keyix < KYR_KEYMAX);
  const USHORT len = rs->rs_datalen;
  wbuf_call_init(wb, len);
  wbuf_clear_status(wb);  // a dropped frame's bits stay behind otherwise
  wbuf_set_status(wb, wstatus);
  wbuf_set_hwstamp(wb, rs->ds_tstamp);
  wbuf_set_rssi(wb, rs->rs_rssi);
  wbuf_set_rate(wb, sc->hwmap[rs->rs_rate & 0x1F].ieeerate);
  wbuf_set_rssi_dbm(wb, (LONG)rs->rs_rssi - kNoiseFloorDbm);
  sc->rxstats.ant_rx[rs->rs_antenna % KYR_RX_ANTENNAS]++;
  sc->rxstats.rx_rssi = rs->rs_rssi;
  for (int i = 0; i < 3; i++) {
    sc->rxstats.rx_rssi_chain[i] = ds->ds_txext.ts_rssi_ctl[i];
    sc->rxstats.rx_rssi_chain[3 + i] = ds->ds_txext.ts_rssi_ext[i];
  }

  if (monitor) {
    if (len < kMinMonitorFrame) {
      kyr_debug_print("%s: runt packet %d\n", sc->name, (LONG)len);
      ms[KYR_MODESTAT_RX_RUNT]++;
      return Fate::kDropped;
    }
    // Raw frames go up as they were on the air, without the FCS the device appends.
    wbuf_call_trim(wb, kFcsLen);
    kyr_rx_monitor_input(sc, ds, wb);
    return Fate::kUp;
  }
  if (len < kMinFrame) {
    kyr_debug_print("%s: short packet %d\n", sc->name, (LONG)len);
    ms[KYR_MODESTAT_RX_SHORT]++;
    return Fate::kDropped;
  }
  wbuf_call_trim(wb, kFcsLen);
  const UCHAR* wh = wbuf_get_data(wb);
  // Copied out before the hand-off, for the antenna check and key lookup below.
  const LONG rssi = rs->rs_rssi;
  const UCHAR antenna = rs->rs_antenna;
  const UCHAR keyix = rs->rs_keyix;

  ieee80211_node* ni = nullptr;
  if (keyix != KYR_RXKEYIX_INVALID && keyix < sc->keymax && keyix < KYR_KEYMAX) {
    // Key deletion clears entries under the same lock.
    KIRQL kirql;
    KeAcquireSpinLock(&sc->keynodes_lock, &kirql);
    ni = sc->keynodes[keyix];
    // Referenced under the lock, so the node stays valid if the key is deleted once the lock is
    // dropped.
    if (ni != nullptr) ieee80211_ref_node(ni);
    KeReleaseSpinLock(&sc->keynodes_lock, kirql);
  }
  if (ni != nullptr) {
    kyr_rx_rssi_update(ni, wh, rssi);
    Input(sc, ni, wb);
    ieee80211_node_release(ni);
  } else {
    // No node is cached for this key index, so the node is looked up from the frame header. If it
    // has a unicast key, it is then cached in keynodes with a reference of its own, and later
    // frames with that index skip the lookup.
    ni = ieee80211_find_rxnode(ic, wh);
    if (ni != nullptr) {
      kyr_rx_rssi_update(ni, wh, rssi);
      Input(sc, ni, wb);
      const USHORT kix = ni->ni_ucastkey.wk_keyix;
      if (kix != IEEE80211_KEYIX_NONE && kix < sc->keymax && kix < KYR_KEYMAX) {
        KIRQL kirql;
        KeAcquireSpinLock(&sc->keynodes_lock, &kirql);
        // A key deleted meanwhile has given up its index (kyr_key_delete, under this lock).
        if (sc->keynodes[kix] == nullptr && ni->ni_ucastkey.wk_keyix == kix) sc->keynodes[kix] = ieee80211_ref_node(ni);
        KeReleaseSpinLock(&sc->keynodes_lock, kirql);
      }
      ieee80211_node_release(ni);
    } else {
      ieee80211_input_bss(ic, wb);
    }
  }

  // Counts consecutive frames received on another antenna. With default 1, frames on 2, 2, 2
  // switch at the third, while a frame on 1 in between starts the count again.
  if (sc->state & KYR_ST_DIVERSITY) {
    if (sc->defant == antenna) {
      sc->rxotherant = 0;
    } else if (++sc->rxotherant >= kDiversityFrames) {
      if (sc->setdefantenna != nullptr) sc->setdefantenna(sc, antenna);
    }
  }
  // len was read before the trim, so the 4 FCS bytes are counted.
  sc->rxstats.rx_bytes += len;
  if (sc->state2 & KYR_ST2_RXCHAIN_DETECT) {
    const UCHAR m = kyr_rx_chain_detect(sc, ds);
    if (m != 0) {
      sc->state2 &= ~KYR_ST2_RXCHAIN_DETECT;
      if (m != sc->rxchainmask) {
        sc->rxchainmask = m;
        *chain_reset = true;
      }
    }
  }
  return Fate::kUp;
}

}  // namespace

// Consumes finished descriptors from the head of the list until the chip still owns one. rxlock
// covers the whole run, while the list lock is dropped around Frame, since upper layers may return
// buffers meanwhile.
int kyr_rx_tasklet(kyr_softc* sc, int flush) {
  kyr_hal* ah = sc->hal;
  bool chain_reset = false;
  KIRQL irql;
  KeAcquireSpinLock(&sc->rxlock, &irql);
  sc->rxlock_irql = irql;
  for (;;) {
    ListLock(sc);
    kyr_buf* bf = kyr_bufq_first(&sc->rxbuf);
    if (bf == nullptr) {
      sc->rxlink = nullptr;
      sc->rxswlink = nullptr;
      ListUnlock(sc);
      break;
    }
    kyr_buf* held = nullptr;
    // The held buffer sits at the head and was consumed in an earlier round, so the next one is
    // examined.
    if (bf->bf_status & KYR_RXBUF_HELD) {
      held = bf;
      bf = kyr_bufq_next(bf);
      if (bf == nullptr) {
        // Only the held buffer is left: it starts a fresh list when it may be relinked.
        sc->rxlink = nullptr;
        // The tail pointers are cleared first, so that Unhold's relink starts a new list through
        // SetRxDP instead of linking the buffer to itself.
        sc->rxswlink = nullptr;
        Unhold(sc, held);
        ListUnlock(sc);
        break;
      }
    }
    kyr_desc* ds = bf->bf_desc;
    // Turns the link's bus address into a virtual one by its offset in the descriptor block: a
    // link 0x100 past dd_desc_paddr is 0x100 bytes past dd_desc.
    kyr_desc* next = reinterpret_cast<kyr_desc*>(reinterpret_cast<PUCHAR>(sc->rxdma.dd_desc) +
                                                 (ds->ds_link - sc->rxdma.dd_desc_paddr));
    if (ah->ops.ProcRxDesc(ah, ds, bf->bf_daddr, next) == HAL_EINPROGRESS) {
      ListUnlock(sc);
      break;
    }
    bf->bf_status |= KYR_RXBUF_PROCESSED;
    // The old held buffer is let go once its successor is consumed, which then becomes the held
    // one; so one buffer at a time keeps the chain attached.
    if (held != nullptr) Unhold(sc, held);
    bf->bf_status |= KYR_RXBUF_HELD;
    ListUnlock(sc);

    if (flush || Frame(sc, bf, &chain_reset) == Fate::kDropped) {
      ListLock(sc);
      // Still held, so it is just marked; a later round's Unhold relinks it.
      bf->bf_status |= KYR_RXBUF_FREE;
      ListUnlock(sc);
    }
  }
  KeReleaseSpinLock(&sc->rxlock, sc->rxlock_irql);
  // Frame just asks for the reset; it runs here, after rxlock is released.
  if (chain_reset) kyr_hw_queue_reset(sc);
  return 0;
}
