// Software descriptor shared by the driver core and the three chip layers: the control words the
// transmit set-up writes, the status words the chip layers write once a frame has gone to USB (or
// has been parsed from a USB transfer), the chip's own area and the decoded status.
//
// The adapter has no DMA engine the host can see; descriptors only ever live in host memory and
// the chip layers reach them through ds_next. ds_link (the "hardware" link) is written by the
// driver core and read by no chip layer.
#pragma once

#include <platform/nt.h>

#include <cstddef>
#include <cstdint>

#include "kyr_hal/kyr_hal.h"

// ---- field helpers: value of a field, and a value placed in its field ----
constexpr std::uint32_t KYR_MS(std::uint32_t value, std::uint32_t mask, std::uint32_t shift) {
  return (value << shift) & mask;
}
constexpr std::uint32_t KYR_MF(std::uint32_t word, std::uint32_t mask, std::uint32_t shift) {
  return (word & mask) >> shift;
}

// ---- transmit control word 0 ----
constexpr std::uint32_t KYR_TXC0_FRAME_LEN_M = 0x00000fffu;
constexpr std::uint32_t KYR_TXC0_FRAME_LEN_S = 0;
constexpr std::uint32_t KYR_TXC0_TXPOWER_M = 0x003f0000u;  // capped at 63
constexpr std::uint32_t KYR_TXC0_TXPOWER_S = 16;
constexpr std::uint32_t KYR_TXC0_RTS_ENABLE = 1u << 22;
constexpr std::uint32_t KYR_TXC0_SETUP_FLAG_20 = 1u << 23;  // set-up flag 0x20
constexpr std::uint32_t KYR_TXC0_SETUP_FLAG_01 = 1u << 24;  // set-up flag 0x01
constexpr std::uint32_t KYR_TXC0_ANT_MODE_M = 0x1e000000u;
constexpr std::uint32_t KYR_TXC0_ANT_MODE_S = 25;
constexpr std::uint32_t KYR_TXC0_INTREQ = 1u << 29;
constexpr std::uint32_t KYR_TXC0_KEYIX_VALID = 1u << 30;
constexpr std::uint32_t KYR_TXC0_CTS_ENABLE = 1u << 31;

// ---- transmit control word 1 ----
constexpr std::uint32_t KYR_TXC1_SEG_LEN_M = 0x00000fffu;
constexpr std::uint32_t KYR_TXC1_SEG_LEN_S = 0;
constexpr std::uint32_t KYR_TXC1_MORE = 1u << 12;  // more segments follow
constexpr std::uint32_t KYR_TXC1_KEYIX_M = 0x000fe000u;
constexpr std::uint32_t KYR_TXC1_KEYIX_S = 13;
constexpr std::uint32_t KYR_TXC1_FRAME_TYPE_M = 0x00f00000u;
constexpr std::uint32_t KYR_TXC1_FRAME_TYPE_S = 20;
constexpr std::uint32_t KYR_TXC1_NOACK = 1u << 24;
constexpr std::uint32_t KYR_TXC1_EXTRA_M = 0xfe000000u;  // further values of the full set-up
constexpr std::uint32_t KYR_TXC1_EXTRA_S = 25;

// ---- transmit control word 2 ----
constexpr std::uint32_t KYR_TXC2_RTSCTS_DUR_M = 0x00007fffu;
constexpr std::uint32_t KYR_TXC2_RTSCTS_DUR_S = 0;
constexpr std::uint32_t KYR_TXC2_DUR_UPDATE = 1u << 15;
constexpr std::uint32_t KYR_TXC2_TRIES0_M = 0x000f0000u;
constexpr std::uint32_t KYR_TXC2_TRIES0_S = 16;
constexpr std::uint32_t KYR_TXC2_TRIES1_M = 0x00f00000u;
constexpr std::uint32_t KYR_TXC2_TRIES1_S = 20;
constexpr std::uint32_t KYR_TXC2_TRIES2_M = 0x0f000000u;
constexpr std::uint32_t KYR_TXC2_TRIES2_S = 24;
constexpr std::uint32_t KYR_TXC2_TRIES3_M = 0xf0000000u;
constexpr std::uint32_t KYR_TXC2_TRIES3_S = 28;
// Tries of series n (0..3).
constexpr std::uint32_t KYR_TXC2_TRIES_S(std::uint32_t n) { return KYR_TXC2_TRIES0_S + 4 * n; }
constexpr std::uint32_t KYR_TXC2_TRIES_M(std::uint32_t n) { return 0xfu << KYR_TXC2_TRIES_S(n); }

// ---- transmit control word 3 ----
constexpr std::uint32_t KYR_TXC3_RATE0_M = 0x0000001fu;
constexpr std::uint32_t KYR_TXC3_RATE0_S = 0;
constexpr std::uint32_t KYR_TXC3_RATE1_M = 0x000003e0u;
constexpr std::uint32_t KYR_TXC3_RATE1_S = 5;
constexpr std::uint32_t KYR_TXC3_RATE2_M = 0x00007c00u;
constexpr std::uint32_t KYR_TXC3_RATE2_S = 10;
constexpr std::uint32_t KYR_TXC3_RATE3_M = 0x000f8000u;
constexpr std::uint32_t KYR_TXC3_RATE3_S = 15;
constexpr std::uint32_t KYR_TXC3_RTSCTS_RATE_M = 0x01f00000u;
constexpr std::uint32_t KYR_TXC3_RTSCTS_RATE_S = 20;
// Rate code of series n (0..3).
constexpr std::uint32_t KYR_TXC3_RATE_S(std::uint32_t n) { return KYR_TXC3_RATE0_S + 5 * n; }
constexpr std::uint32_t KYR_TXC3_RATE_M(std::uint32_t n) { return 0x1fu << KYR_TXC3_RATE_S(n); }

// ---- transmit status word 0 ----
constexpr std::uint32_t KYR_TXS0_FRM_XMIT_OK = 1u << 0;
constexpr std::uint32_t KYR_TXS0_EXCESSIVE_RETRIES = 1u << 1;
constexpr std::uint32_t KYR_TXS0_FIFO_UNDERRUN = 1u << 2;
constexpr std::uint32_t KYR_TXS0_FILTERED = 1u << 3;
constexpr std::uint32_t KYR_TXS0_SHORT_RETRY_M = 0x000000f0u;
constexpr std::uint32_t KYR_TXS0_SHORT_RETRY_S = 4;
constexpr std::uint32_t KYR_TXS0_LONG_RETRY_M = 0x00000f00u;
constexpr std::uint32_t KYR_TXS0_LONG_RETRY_S = 8;
constexpr std::uint32_t KYR_TXS0_VIRT_COLL_M = 0x0000f000u;
constexpr std::uint32_t KYR_TXS0_VIRT_COLL_S = 12;
constexpr std::uint32_t KYR_TXS0_TIMESTAMP_M = 0xffff0000u;
constexpr std::uint32_t KYR_TXS0_TIMESTAMP_S = 16;

// ---- transmit status word 1 ----
constexpr std::uint32_t KYR_TXS1_DONE = 1u << 0;
constexpr std::uint32_t KYR_TXS1_SEQNUM_M = 0x00001ffeu;
constexpr std::uint32_t KYR_TXS1_SEQNUM_S = 1;
constexpr std::uint32_t KYR_TXS1_ACK_RSSI_M = 0x001fe000u;
constexpr std::uint32_t KYR_TXS1_ACK_RSSI_S = 13;
constexpr std::uint32_t KYR_TXS1_FINAL_SERIES_M = 0x00600000u;
constexpr std::uint32_t KYR_TXS1_FINAL_SERIES_S = 21;
constexpr std::uint32_t KYR_TXS1_ANTENNA = 1u << 24;  // set: antenna 2, clear: antenna 1

// ---- receive control word 1 (control word 0 is zero) ----
constexpr std::uint32_t KYR_RXC1_BUF_LEN_M = 0x00000fffu;
constexpr std::uint32_t KYR_RXC1_BUF_LEN_S = 0;
constexpr std::uint32_t KYR_RXC1_INTREQ = 1u << 13;
constexpr std::uint32_t KYR_RXDESC_INTREQ_FLAG = 0x20;  // SetupRxDesc flag asking for KYR_RXC1_INTREQ

// ---- receive status word 0 ----
constexpr std::uint32_t KYR_RXS0_DATA_LEN_M = 0x00000fffu;
constexpr std::uint32_t KYR_RXS0_DATA_LEN_S = 0;
constexpr std::uint32_t KYR_RXS0_MORE = 1u << 12;  // frame continues in the next descriptor
constexpr std::uint32_t KYR_RXS0_RATE_M = 0x000f8000u;
constexpr std::uint32_t KYR_RXS0_RATE_S = 15;
constexpr std::uint32_t KYR_RXS0_RSSI_M = 0x0ff00000u;
constexpr std::uint32_t KYR_RXS0_RSSI_S = 20;
constexpr std::uint32_t KYR_RXS0_ANTENNA_M = 0xf0000000u;
constexpr std::uint32_t KYR_RXS0_ANTENNA_S = 28;

// ---- receive status word 1 ----
constexpr std::uint32_t KYR_RXS1_DONE = 1u << 0;
constexpr std::uint32_t KYR_RXS1_FRAME_RX_OK = 1u << 1;
constexpr std::uint32_t KYR_RXS1_CRC_ERR = 1u << 2;
constexpr std::uint32_t KYR_RXS1_DECRYPT_ERR = 1u << 3;
constexpr std::uint32_t KYR_RXS1_PHY_ERR = 1u << 4;
constexpr std::uint32_t KYR_RXS1_MIC_ERR = 1u << 5;
constexpr std::uint32_t KYR_RXS1_KEYIX_VALID = 1u << 8;
constexpr std::uint32_t KYR_RXS1_PHY_ERR_CODE_M = 0x0000ff00u;  // when KYR_RXS1_PHY_ERR is set
constexpr std::uint32_t KYR_RXS1_PHY_ERR_CODE_S = 8;
constexpr std::uint32_t KYR_RXS1_KEYIX_M = 0x0000fe00u;  // when KYR_RXS1_KEYIX_VALID is set
constexpr std::uint32_t KYR_RXS1_KEYIX_S = 9;
constexpr std::uint32_t KYR_RXS1_TIMESTAMP_M = 0x7fff0000u;
constexpr std::uint32_t KYR_RXS1_TIMESTAMP_S = 16;

// ---- decoded status flags ----
enum : std::uint8_t {
  KYR_TXERR_XRETRY = 0x01,  // excessive retries
  KYR_TXERR_FILT = 0x02,    // filtered
  KYR_TXERR_FIFO = 0x04,    // FIFO underrun
};
enum : std::uint8_t {
  KYR_RXERR_CRC = 0x01,
  KYR_RXERR_PHY = 0x02,
  KYR_RXERR_DECRYPT = 0x08,
  KYR_RXERR_MIC = 0x10,
};
constexpr std::uint8_t KYR_TXRATE_LATER_SERIES = 0x80;  // final rate came from series 1..3
constexpr std::uint8_t KYR_RXKEYIX_INVALID = 255;

// Decoded status, one record for transmit (ts_) and receive (rs_) meanings.
struct kyr_desc_status {
  std::uint32_t ds_tstamp;
  union {
    std::uint16_t ts_seqnum;
    std::uint16_t rs_datalen;
  };
  union {
    std::uint8_t ts_status;  // KYR_TXERR_*
    std::uint8_t rs_status;  // KYR_RXERR_*
  };
  union {
    std::uint8_t ts_rate;  // rate code, KYR_TXRATE_LATER_SERIES
    std::uint8_t rs_phyerr;
  };
  union {
    std::int8_t ts_rssi;
    std::int8_t rs_rssi;
  };
  union {
    std::uint8_t ts_shortretry;
    std::uint8_t rs_keyix;
  };
  union {
    std::uint8_t ts_longretry;
    std::uint8_t rs_rate;
  };
  union {
    std::uint8_t ts_virtcol;
    std::uint8_t rs_antenna;
  };
  union {
    std::uint8_t ts_antenna;
    std::uint8_t rs_more;
  };
};

// Further transmit status that the aggregation code reads; the common decoding leaves it alone.
struct kyr_desc_txext {
  std::uint16_t ts_seqstart;    // block-ack start sequence
  std::uint64_t ts_ba_bitmap;   // block-ack bitmap
  std::uint8_t ts_flags;        // aggregate status: 0x04, 0x08, 0x10 counted, 0x40 flushed by a drain
  std::int8_t ts_rssi_ctl[3];   // per-chain RSSI
  std::int8_t ts_rssi_ext[3];
};

enum : std::uint8_t {
  KYR_TXAGGR_04 = 0x04,
  KYR_TXAGGR_08 = 0x08,
  KYR_TXAGGR_10 = 0x10,
  KYR_TXAGGR_FLUSHED = 0x40,
};

constexpr std::size_t KYR_DESC_CHIP_AREA = 12;  // the register chips' 11-byte header, then a pad byte

struct kyr_desc {
  std::uint32_t ds_link;   // link address of the next descriptor of the chain, 0 at the end
  std::uint32_t ds_data;   // buffer bus address (low half of the piece's address)
  kyr_desc* ds_next;       // next descriptor: the link the chip layers follow
  void* ds_vdata;          // the frame piece
  std::uint32_t ds_ctl0;
  std::uint32_t ds_ctl1;
  union {
    std::uint32_t ds_ctl2;
    std::uint32_t ds_rxstatus0;
  };
  union {
    std::uint32_t ds_ctl3;
    std::uint32_t ds_rxstatus1;
  };
  std::uint32_t ds_txstatus0;
  std::uint32_t ds_txstatus1;
  std::uint8_t ds_chip[KYR_DESC_CHIP_AREA];  // the chip's transmit set-up area
  std::uint32_t ds_frameclass;                // set by the chip's transmit set-up
  std::uint8_t ds_mickey[8];                  // transmit Michael key from the set-up's last argument
  kyr_desc_status ds_us;
  kyr_desc_txext ds_txext;
};
static_assert(offsetof(kyr_desc, ds_ctl0) == 24);
static_assert(offsetof(kyr_desc, ds_txstatus1) == 44);
static_assert(offsetof(kyr_desc, ds_frameclass) == 60);

// One entry of the four-entry rate series handed to kyr_hal::SetupTxRateSeries.
struct kyr_hal_rate_series {
  std::uint32_t Tries;
  std::uint32_t Rate;            // hardware rate code
  std::uint32_t PktDuration;     // microseconds
  std::uint32_t ChSel;           // chain mask
  std::uint32_t RateFlags;       // KYR_RATESERIES_*
};
static_assert(sizeof(kyr_hal_rate_series) == 20);
constexpr ULONG KYR_HAL_NUM_RATE_SERIES = 4;
constexpr ULONG KYR_RATESERIES_RTS_CTS = 0x01;
constexpr ULONG KYR_RATESERIES_2040 = 0x02;
constexpr ULONG KYR_RATESERIES_HALFGI = 0x04;

// HAL packet-length rate types of kyr_hal_plcp_length.
enum : UCHAR {
  KYR_PLCP_CCK_1 = 0,
  KYR_PLCP_CCK_2 = 1,
  KYR_PLCP_CCK_5_5 = 2,
  KYR_PLCP_CCK_11 = 3,
  KYR_PLCP_OFDM_48 = 8,
  KYR_PLCP_OFDM_24 = 9,
  KYR_PLCP_OFDM_12 = 10,
  KYR_PLCP_OFDM_6 = 11,
  KYR_PLCP_OFDM_54 = 12,
  KYR_PLCP_OFDM_36 = 13,
  KYR_PLCP_OFDM_18 = 14,
  KYR_PLCP_OFDM_9 = 15,
};
constexpr UCHAR KYR_PLCP_SERVICE_LENEXT = 0x80;  // 11 Mb/s length extension

// ---- common descriptor slots (no chip overrides them) ----
HAL_BOOL kyr_hal_fill_tx_desc(kyr_hal* ah, kyr_desc* ds, ULONG seglen, ULONG first, ULONG last,
                              kyr_desc* first_ds);                                          // 33
void kyr_hal_clear_tx_desc_status(kyr_hal* ah, kyr_desc* ds);                               // 34
HAL_STATUS kyr_hal_proc_tx_desc(kyr_hal* ah, kyr_desc* ds);                                 // 35
ULONG kyr_hal_intr_req_tx_desc(kyr_hal* ah, kyr_desc* ds);                                  // 37
HAL_BOOL kyr_hal_setup_rx_desc(kyr_hal* ah, kyr_desc* ds, ULONG size, ULONG flags);         // 49
HAL_STATUS kyr_hal_proc_rx_desc(kyr_hal* ah, kyr_desc* ds, ULONG pa, kyr_desc* next);       // 50

// PLCP length in microseconds of a frame of len bytes at a rate type, and its service byte.
void kyr_hal_plcp_length(UCHAR rate_type, USHORT len, USHORT* plcp_len, UCHAR* service);
// The rate series into the control words: tries (and the duration-update bit) in ctl2, rates in
// ctl3; at most KYR_HAL_NUM_RATE_SERIES are taken.
void kyr_hal_set_rate_series(kyr_desc* ds, ULONG durflag, const kyr_hal_rate_series* series, ULONG nseries);
// A frame's last descriptor carries its first descriptor's series words.
void kyr_hal_copy_rate_series(const kyr_desc* ds, kyr_desc* last);
