// Small helpers shared by the cipher code: 802.11 header offsets, the QoS/TID and
// header-length rules, and zeroing of key material that the compiler may not drop.
#pragma once

#include <platform/nt.h>

#include <cstring>

#define CRYPTO_WH_FC0 0
#define CRYPTO_WH_FC1 1
#define CRYPTO_WH_ADDR1 4
#define CRYPTO_WH_ADDR2 10
#define CRYPTO_WH_ADDR3 16
#define CRYPTO_WH_SEQ 22
#define CRYPTO_WH_ADDR4 24

#define CRYPTO_FC1_DIR_MASK 0x03
#define CRYPTO_FC1_DIR_NODS 0x00
#define CRYPTO_FC1_DIR_TODS 0x01
#define CRYPTO_FC1_DIR_FROMDS 0x02
#define CRYPTO_FC1_DIR_DSTODS 0x03

#define CRYPTO_MIN_HDRLEN 24
#define CRYPTO_NONQOS_TID 16  // receive counter of frames without a QoS field

// QoS data frame: type data with the QoS subtype bit.
inline bool crypto_frame_is_qos_data(const UCHAR* wh) { return (wh[CRYPTO_WH_FC0] & 0x8C) == 0x88; }

inline bool crypto_frame_has_addr4(const UCHAR* wh) {
  return (wh[CRYPTO_WH_FC1] & CRYPTO_FC1_DIR_MASK) == CRYPTO_FC1_DIR_DSTODS;
}

// TID of a QoS data frame from its QoS control field (which follows address 4 when the
// frame has one). Callers check crypto_frame_is_qos_data first.
inline UCHAR crypto_frame_tid(const UCHAR* wh) {
  return static_cast<UCHAR>(wh[crypto_frame_has_addr4(wh) ? 30 : 24] & 0x0F);
}

// Receive-counter index: the TID of a QoS data frame, else 16.
inline UINT crypto_frame_rsc_index(const UCHAR* wh) {
  return crypto_frame_is_qos_data(wh) ? crypto_frame_tid(wh) : CRYPTO_NONQOS_TID;
}

inline void secure_zero(void* p, SIZE_T len) {
  volatile UCHAR* v = static_cast<volatile UCHAR*>(p);
  while (len-- != 0) *v++ = 0;
}
