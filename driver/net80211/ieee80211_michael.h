// Michael message integrity code of TKIP, computed incrementally so that a message may
// arrive in pieces of any length (buffer chains).
#pragma once

#include <platform/nt.h>

#define MICHAEL_KEY_LEN 8
#define MICHAEL_MIC_LEN 8
#define MICHAEL_HDR_LEN 16

typedef struct michael_ctx {
  ULONG l;
  ULONG r;
  UCHAR pend[4];  // bytes of a word not yet complete
  UINT npend;
} michael_ctx;

inline ULONG michael_rotl(ULONG v, int n) { return (v << n) | (v >> (32 - n)); }
inline ULONG michael_rotr(ULONG v, int n) { return (v >> n) | (v << (32 - n)); }
// The bytes of each half-word swapped (a byte swap rotated by 16 where the compiler has one).
inline ULONG michael_xswap(ULONG v) {
#if defined(__GNUC__)
  return michael_rotr(__builtin_bswap32(v), 16);
#else
  return ((v & 0xFF00FF00u) >> 8) | ((v & 0x00FF00FFu) << 8);
#endif
}

// The Michael block function on the state words l and r with one little-endian message word.
inline void michael_block_words(ULONG& l, ULONG& r, ULONG m) {
  l ^= m;
  r ^= michael_rotl(l, 17);
  l += r;
  r ^= michael_xswap(l);
  l += r;
  r ^= michael_rotl(l, 3);
  l += r;
  r ^= michael_rotr(l, 2);
  l += r;
}

void michael_init(michael_ctx* ctx, const UCHAR key[MICHAEL_KEY_LEN]);
void michael_update(michael_ctx* ctx, const UCHAR* data, SIZE_T len);
// Pads the message and writes the MIC; the context is spent afterwards.
void michael_final(michael_ctx* ctx, UCHAR mic[MICHAEL_MIC_LEN]);

// Michael of one flat message (no pseudo-header).
void michael_mic_raw(const UCHAR key[MICHAEL_KEY_LEN], const UCHAR* data, SIZE_T len, UCHAR mic[MICHAEL_MIC_LEN]);

// The 16-byte pseudo-header of an 802.11 data frame: destination address, source address
// (chosen by the ToDS/FromDS bits), the priority (TID of a QoS data frame, else 0), three
// zero bytes. wh must hold the complete 802.11 header.
void michael_mic_hdr(const UCHAR* wh, UCHAR hdr[MICHAEL_HDR_LEN]);
