/*
 * Packs transmit parameters into a descriptor's control words and, once a frame is over, its
 * outcome into the status words. The two setup handlers depend on call order: SetupTxDescShort
 * assigns words 0 to 3, and SetupTxRateSeries then replaces words 2 and 3 and ORs the RTS and CTS
 * bits into word 0. FinishFrame finds the frame's end through LastOfFrame and overwrites both
 * status words there.
 */
#include "fake_hal_tx.h"

#include <cstring>

namespace kyrfake {

namespace {
constexpr ULONG kFlagNoAck = 0x02, kFlagRts = 0x04, kFlagCts = 0x08, kFlagIntr = 0x10, kFlag01 = 0x01, kFlag20 = 0x20;
// Indexes 0 to 127 name a key; from 128 up, the valid bit and the index field both stay zero.
bool KeyGiven(ULONG keyix) { return keyix < 128; }
}  // namespace

void WriteDescriptorWords(FakeHal& hal) {
  hal.On(&kyr_hal_ops::SetupTxDescShort, [](kyr_hal*, kyr_desc* ds, ULONG pktlen, ULONG type, ULONG txpower,
                                            ULONG keyix, ULONG, ULONG flags, PVOID mic) -> HAL_BOOL {
    // A request of 70 is stored as 63.
    const ULONG power = txpower < 63 ? txpower : 63;
    ds->ds_ctl0 = KYR_MS(pktlen, KYR_TXC0_FRAME_LEN_M, KYR_TXC0_FRAME_LEN_S) |
                  KYR_MS(power, KYR_TXC0_TXPOWER_M, KYR_TXC0_TXPOWER_S) | ((flags & kFlag20) ? KYR_TXC0_SETUP_FLAG_20 : 0) |
                  ((flags & kFlag01) ? KYR_TXC0_SETUP_FLAG_01 : 0) | ((flags & kFlagIntr) ? KYR_TXC0_INTREQ : 0) |
                  (KeyGiven(keyix) ? KYR_TXC0_KEYIX_VALID : 0);
    // Plain assignment drops any segment length and more-segments bit already in word 1, so those
    // have to be set after this call.
    ds->ds_ctl1 = (KeyGiven(keyix) ? KYR_MS(keyix, KYR_TXC1_KEYIX_M, KYR_TXC1_KEYIX_S) : 0) |
                  KYR_MS(type, KYR_TXC1_FRAME_TYPE_M, KYR_TXC1_FRAME_TYPE_S) | ((flags & kFlagNoAck) ? KYR_TXC1_NOACK : 0);
    ds->ds_ctl2 = 0;
    ds->ds_ctl3 = 0;
    if (mic != nullptr) std::memcpy(ds->ds_mickey, mic, sizeof(ds->ds_mickey));
    return 1;
  });
  hal.On(&kyr_hal_ops::SetupTxRateSeries, [](kyr_hal*, kyr_desc* ds, kyr_desc* last, ULONG durflag, ULONG rtsrate,
                                             ULONG rtsdur, const kyr_hal_rate_series* series, ULONG n,
                                             ULONG flags) -> HAL_BOOL {
    std::uint32_t c2 = KYR_MS(rtsdur, KYR_TXC2_RTSCTS_DUR_M, KYR_TXC2_RTSCTS_DUR_S) | (durflag ? KYR_TXC2_DUR_UPDATE : 0);
    std::uint32_t c3 = KYR_MS(rtsrate, KYR_TXC3_RTSCTS_RATE_M, KYR_TXC3_RTSCTS_RATE_S);
    // With n below 4 the remaining tries and rate fields stay zero; entries past the fourth are
    // not read.
    for (ULONG i = 0; i < n && i < 4; i++) {
      c2 |= KYR_MS(series[i].Tries, KYR_TXC2_TRIES_M(i), KYR_TXC2_TRIES_S(i));
      c3 |= KYR_MS(series[i].Rate, KYR_TXC3_RATE_M(i), KYR_TXC3_RATE_S(i));
    }
    ds->ds_ctl2 = c2;
    ds->ds_ctl3 = c3;
    // ORed in because word 0 already holds the length, power and key bit; a repeated call can add
    // these bits but not clear them.
    ds->ds_ctl0 |= ((flags & kFlagRts) ? KYR_TXC0_RTS_ENABLE : 0) | ((flags & kFlagCts) ? KYR_TXC0_CTS_ENABLE : 0);
    if (last != nullptr && last != ds) {
      last->ds_ctl2 = c2;
      last->ds_ctl3 = c3;
    }
    return 1;
  });
}

// ds_next also links one frame to the next, so the more-segments bit decides where this frame
// ends.
kyr_desc* LastOfFrame(kyr_desc* ds) {
  while (ds->ds_next != nullptr && (ds->ds_ctl1 & KYR_TXC1_MORE)) ds = ds->ds_next;
  return ds;
}

void FinishFrame(kyr_desc* first, const TxDone& d) {
  kyr_desc* last = LastOfFrame(first);
  last->ds_txstatus0 = (d.ok ? KYR_TXS0_FRM_XMIT_OK : 0) | (d.xretry ? KYR_TXS0_EXCESSIVE_RETRIES : 0) |
                       (d.underrun ? KYR_TXS0_FIFO_UNDERRUN : 0) | (d.filtered ? KYR_TXS0_FILTERED : 0) |
                       KYR_MS(d.shortretries, KYR_TXS0_SHORT_RETRY_M, KYR_TXS0_SHORT_RETRY_S) |
                       KYR_MS(d.longretries, KYR_TXS0_LONG_RETRY_M, KYR_TXS0_LONG_RETRY_S);
  // The cast keeps a negative rssi from spreading sign bits into other fields: -1 enters the macro
  // as 0xFF.
  last->ds_txstatus1 = KYR_TXS1_DONE | KYR_MS(d.seq, KYR_TXS1_SEQNUM_M, KYR_TXS1_SEQNUM_S) |
                       KYR_MS((std::uint8_t)d.rssi, KYR_TXS1_ACK_RSSI_M, KYR_TXS1_ACK_RSSI_S) |
                       KYR_MS(d.series, KYR_TXS1_FINAL_SERIES_M, KYR_TXS1_FINAL_SERIES_S) |
                       (d.antenna2 ? KYR_TXS1_ANTENNA : 0);
}

}  // namespace kyrfake
