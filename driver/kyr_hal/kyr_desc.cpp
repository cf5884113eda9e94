// The descriptor operations all three chips share, and the PLCP length of the chips' transmit
// headers.
#include "kyr_hal/kyr_desc.h"

// Builds and decodes the descriptors that carry frames to and from the chip, and works out PLCP
// lengths. For transmit, the rate series goes into control words 2 and 3, the segments are then
// filled in, and the status words are decoded once their done bit is set. Decoding reads those
// rate words again, so a frame's last descriptor needs a copy of the first one's. Receive
// descriptors are set up with clear status and decoded the same way into the shared ds_us record.
HAL_BOOL kyr_hal_fill_tx_desc(kyr_hal* ah, kyr_desc* ds, ULONG seglen, ULONG first, ULONG last,
                              kyr_desc* first_ds) {
  (void)ah;
  const std::uint32_t len = KYR_MS(seglen, KYR_TXC1_SEG_LEN_M, KYR_TXC1_SEG_LEN_S);
  if (first) {
    // ORed in so that the fields already set in this word survive; the segment length bits must be
    // clear beforehand, or the two lengths would mix.
    ds->ds_ctl1 |= len | (last ? 0 : KYR_TXC1_MORE);
  } else {
    // Later segments carry only the interrupt request of the frame's first descriptor; the last
    // one repeats the first's rate words so that its status decodes against them.
    ds->ds_ctl0 = first_ds->ds_ctl0 & KYR_TXC0_INTREQ;
    if (last) {
      ds->ds_ctl1 = len;
      ds->ds_ctl2 = first_ds->ds_ctl2;
      ds->ds_ctl3 = first_ds->ds_ctl3;
    } else {
      ds->ds_ctl1 = len | KYR_TXC1_MORE;
      ds->ds_ctl2 = 0;
      ds->ds_ctl3 = 0;
    }
  }
  // With the done bit clear, kyr_hal_proc_tx_desc reports HAL_EINPROGRESS until a new status is
  // written.
  ds->ds_txstatus0 = 0;
  ds->ds_txstatus1 = 0;
  return 1;
}

void kyr_hal_clear_tx_desc_status(kyr_hal* ah, kyr_desc* ds) {
  (void)ah;
  ds->ds_txstatus0 = 0;
  ds->ds_txstatus1 = 0;
}

// Leaves ds_us untouched while the frame is pending. HAL_OK means only that a status was decoded;
// whether the frame went out is in ts_status.
HAL_STATUS kyr_hal_proc_tx_desc(kyr_hal* ah, kyr_desc* ds) {
  (void)ah;
  const std::uint32_t s0 = ds->ds_txstatus0;
  const std::uint32_t s1 = ds->ds_txstatus1;
  if ((s1 & KYR_TXS1_DONE) == 0) return HAL_EINPROGRESS;

  kyr_desc_status& ts = ds->ds_us;
  ts.ts_seqnum = (std::uint16_t)KYR_MF(s1, KYR_TXS1_SEQNUM_M, KYR_TXS1_SEQNUM_S);
  ts.ds_tstamp = KYR_MF(s0, KYR_TXS0_TIMESTAMP_M, KYR_TXS0_TIMESTAMP_S);
  std::uint8_t status = 0;
  if ((s0 & KYR_TXS0_FRM_XMIT_OK) == 0) {
    if (s0 & KYR_TXS0_EXCESSIVE_RETRIES) status |= KYR_TXERR_XRETRY;
    if (s0 & KYR_TXS0_FILTERED) status |= KYR_TXERR_FILT;
    if (s0 & KYR_TXS0_FIFO_UNDERRUN) status |= KYR_TXERR_FIFO;
  }
  ts.ts_status = status;

  // A two-bit field, so k is 0 to 3 and always picks a valid series in control words 2 and 3.
  const std::uint32_t k = KYR_MF(s1, KYR_TXS1_FINAL_SERIES_M, KYR_TXS1_FINAL_SERIES_S);
  std::uint8_t rate = (std::uint8_t)KYR_MF(ds->ds_ctl3, KYR_TXC3_RATE_M(k), KYR_TXC3_RATE_S(k));
  // Rate codes take five bits, so this top bit cannot collide with one.
  if (k > 0) rate |= KYR_TXRATE_LATER_SERIES;
  ts.ts_rate = rate;

  // The cast makes the eight-bit field signed: 0xf0 reads as -16.
  ts.ts_rssi = (std::int8_t)KYR_MF(s1, KYR_TXS1_ACK_RSSI_M, KYR_TXS1_ACK_RSSI_S);
  ts.ts_shortretry = (std::uint8_t)KYR_MF(s0, KYR_TXS0_SHORT_RETRY_M, KYR_TXS0_SHORT_RETRY_S);
  // The chip counts the retries of the final series; every earlier series used all its tries.
  std::uint32_t longretry = KYR_MF(s0, KYR_TXS0_LONG_RETRY_M, KYR_TXS0_LONG_RETRY_S);
  // With k = 2, tries of 4 and 3 in series 0 and 1 and a chip count of 1, the total is 8. The
  // largest possible sum, 60, fits the byte.
  for (std::uint32_t n = 0; n < k; n++) longretry += KYR_MF(ds->ds_ctl2, KYR_TXC2_TRIES_M(n), KYR_TXC2_TRIES_S(n));
  ts.ts_longretry = (std::uint8_t)longretry;
  ts.ts_virtcol = (std::uint8_t)KYR_MF(s0, KYR_TXS0_VIRT_COLL_M, KYR_TXS0_VIRT_COLL_S);
  ts.ts_antenna = (s1 & KYR_TXS1_ANTENNA) ? 2 : 1;
  return HAL_OK;
}

// Later segments copy this bit when they are filled, so a request made after that reaches only
// this descriptor.
ULONG kyr_hal_intr_req_tx_desc(kyr_hal* ah, kyr_desc* ds) {
  (void)ah;
  ds->ds_ctl0 |= KYR_TXC0_INTREQ;
  return ds->ds_ctl0;
}

HAL_BOOL kyr_hal_setup_rx_desc(kyr_hal* ah, kyr_desc* ds, ULONG size, ULONG flags) {
  (void)ah;
  ds->ds_ctl0 = 0;
  ds->ds_ctl1 = KYR_MS(size, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S);
  if (flags & KYR_RXDESC_INTREQ_FLAG) ds->ds_ctl1 |= KYR_RXC1_INTREQ;
  // The receive status words share storage with control words 2 and 3, so this also wipes any rate
  // series.
  ds->ds_rxstatus0 = 0;
  ds->ds_rxstatus1 = 0;
  return 1;
}

// Errors still return HAL_OK, so callers must check rs_status as well.
HAL_STATUS kyr_hal_proc_rx_desc(kyr_hal* ah, kyr_desc* ds, ULONG pa, kyr_desc* next) {
  (void)ah;
  (void)pa;
  (void)next;
  const std::uint32_t r0 = ds->ds_rxstatus0;
  const std::uint32_t r1 = ds->ds_rxstatus1;
  if ((r1 & KYR_RXS1_DONE) == 0) return HAL_EINPROGRESS;

  kyr_desc_status& rs = ds->ds_us;
  rs.rs_datalen = (std::uint16_t)KYR_MF(r0, KYR_RXS0_DATA_LEN_M, KYR_RXS0_DATA_LEN_S);
  rs.ds_tstamp = KYR_MF(r1, KYR_RXS1_TIMESTAMP_M, KYR_RXS1_TIMESTAMP_S);
  rs.rs_status = 0;
  rs.rs_rssi = (std::int8_t)KYR_MF(r0, KYR_RXS0_RSSI_M, KYR_RXS0_RSSI_S);
  rs.rs_keyix = (r1 & KYR_RXS1_KEYIX_VALID) ? (std::uint8_t)KYR_MF(r1, KYR_RXS1_KEYIX_M, KYR_RXS1_KEYIX_S)
                                             : KYR_RXKEYIX_INVALID;
  rs.rs_rate = (std::uint8_t)KYR_MF(r0, KYR_RXS0_RATE_M, KYR_RXS0_RATE_S);
  rs.rs_antenna = (std::uint8_t)KYR_MF(r0, KYR_RXS0_ANTENNA_M, KYR_RXS0_ANTENNA_S);
  rs.rs_more = (r0 & KYR_RXS0_MORE) ? 1 : 0;
  if (r1 & KYR_RXS1_FRAME_RX_OK) return HAL_OK;

  // Only the first error found is recorded.
  if (r1 & KYR_RXS1_CRC_ERR) {
    rs.rs_status = KYR_RXERR_CRC;
  } else if (r1 & KYR_RXS1_PHY_ERR) {
    rs.rs_status = KYR_RXERR_PHY;
    // rs_phyerr is written only here; after other outcomes it keeps its old content.
    rs.rs_phyerr = (std::uint8_t)KYR_MF(r1, KYR_RXS1_PHY_ERR_CODE_M, KYR_RXS1_PHY_ERR_CODE_S);
  } else if (r1 & KYR_RXS1_DECRYPT_ERR) {
    rs.rs_status = KYR_RXERR_DECRYPT;
  } else if (r1 & KYR_RXS1_MIC_ERR) {
    rs.rs_status = KYR_RXERR_MIC;
  }
  return HAL_OK;
}

void kyr_hal_plcp_length(UCHAR rate_type, USHORT len, USHORT* plcp_len, UCHAR* service) {
  const std::uint32_t bits = 8u * len;
  std::uint32_t us = 0;
  *service = 0;
  switch (rate_type) {
    case KYR_PLCP_CCK_1:
      us = bits;
      break;
    case KYR_PLCP_CCK_2:
      us = bits / 2;
      break;
    case KYR_PLCP_CCK_5_5:
      // Twice the bits over 11 divides by 5.5 in integers, rounding up: 10 bytes give 160 / 11, so
      // 15.
      us = (2 * bits) / 11 + (((2 * bits) % 11) ? 1 : 0);
      break;
    case KYR_PLCP_CCK_11: {
      // 7 bytes are 56 bits, remainder 1, so 6 microseconds. That time could hold 66 bits, or 8
      // whole bytes, and the extension flag tells the receiver it is 7.
      const std::uint32_t r = bits % 11;
      us = bits / 11 + (r ? 1 : 0);
      // The rounded-up length over-counts by a byte when the remainder is small.
      if (r >= 1 && r <= 3) *service = KYR_PLCP_SERVICE_LENEXT;
      break;
    }
    case KYR_PLCP_OFDM_48:
      us = bits / 48;
      break;
    case KYR_PLCP_OFDM_24:
      us = bits / 24;
      break;
    case KYR_PLCP_OFDM_12:
      us = bits / 12;
      break;
    case KYR_PLCP_OFDM_6:
      us = bits / 6;
      break;
    case KYR_PLCP_OFDM_54:
      us = bits / 54;
      break;
    case KYR_PLCP_OFDM_36:
      us = bits / 36;
      break;
    case KYR_PLCP_OFDM_18:
      us = bits / 18;
      break;
    case KYR_PLCP_OFDM_9:
      us = bits / 9;
      break;
    default:
      us = 0;
      break;
  }
  *plcp_len = (USHORT)us;
}

// Both words are overwritten, so RTS/CTS duration and rate must be put in afterwards. A null
// series leaves no tries or rates.
void kyr_hal_set_rate_series(kyr_desc* ds, ULONG durflag, const kyr_hal_rate_series* series, ULONG nseries) {
  ds->ds_ctl2 = durflag ? KYR_TXC2_DUR_UPDATE : 0;
  ds->ds_ctl3 = 0;
  const ULONG n = nseries < KYR_HAL_NUM_RATE_SERIES ? nseries : KYR_HAL_NUM_RATE_SERIES;
  for (ULONG i = 0; series != nullptr && i < n; i++) {
    // Each series has four bits for tries, at most 15, and five for its rate. Series 1 with 3
    // tries adds 0x00300000.
    ds->ds_ctl2 |= KYR_MS(series[i].Tries, KYR_TXC2_TRIES_M(i), KYR_TXC2_TRIES_S(i));
    ds->ds_ctl3 |= KYR_MS(series[i].Rate, KYR_TXC3_RATE_M(i), KYR_TXC3_RATE_S(i));
  }
}

void kyr_hal_copy_rate_series(const kyr_desc* ds, kyr_desc* last) {
  // In a single-descriptor frame the first is also the last and already holds these words.
  if (last == nullptr || last == ds) return;
  last->ds_ctl2 = ds->ds_ctl2;
  last->ds_ctl3 = ds->ds_ctl3;
}
