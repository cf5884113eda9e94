#include "net80211/ieee80211_rc4.h"

#include <cstring>

#include "net80211/ieee80211_crc32.h"

namespace {

// Shift that places keystream byte b (0..7) at memory offset b of a native 64-bit word.
inline int rc4_lane_shift(int b) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return 56 - 8 * b;
#else
  return 8 * b;
#endif
}

// Eight keystream bytes as a native word (byte b at offset b); i and j follow.
inline ULONGLONG rc4_keystream8(UCHAR* S, UINT& i, UINT& j) {
  ULONGLONG ks = 0;
  for (int b = 0; b < 8; b++) {
    i = (i + 1) & 0xFF;
    const UINT si = S[i];
    j = (j + si) & 0xFF;
    const UINT sj = S[j];
    S[i] = static_cast<UCHAR>(sj);
    S[j] = static_cast<UCHAR>(si);
    ks |= ULONGLONG(S[(si + sj) & 0xFF]) << rc4_lane_shift(b);
  }
  return ks;
}

inline void rc4_bytes(UCHAR* S, UINT& i, UINT& j, UCHAR* data, SIZE_T len) {
  for (SIZE_T n = 0; n < len; n++) {
    i = (i + 1) & 0xFF;
    const UINT si = S[i];
    j = (j + si) & 0xFF;
    const UINT sj = S[j];
    S[i] = static_cast<UCHAR>(sj);
    S[j] = static_cast<UCHAR>(si);
    data[n] ^= S[(si + sj) & 0xFF];
  }
}

inline ULONG le32(const UCHAR* p) {
  return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24);
}

}  // namespace

void ieee80211_rc4_init(ieee80211_rc4_state* st, const UCHAR* key, SIZE_T keylen) {
  UCHAR* S = st->S;
  for (UINT k = 0; k < 256; k++) S[k] = static_cast<UCHAR>(k);
  UINT j = 0;
  SIZE_T kp = 0;
  for (UINT k = 0; k < 256; k++) {
    const UINT t = S[k];
    j = (j + t + key[kp]) & 0xFF;
    if (++kp == keylen) kp = 0;
    S[k] = S[j];
    S[j] = static_cast<UCHAR>(t);
  }
  st->i = 0;
  st->j = 0;
}

void ieee80211_rc4_crypt(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len) {
  UINT i = st->i;
  UINT j = st->j;
  UCHAR* S = st->S;
  for (; len >= 8; data += 8, len -= 8) {
    ULONGLONG d;
    std::memcpy(&d, data, 8);
    d ^= rc4_keystream8(S, i, j);
    std::memcpy(data, &d, 8);
  }
  rc4_bytes(S, i, j, data, len);
  st->i = static_cast<UCHAR>(i);
  st->j = static_cast<UCHAR>(j);
}

ULONG ieee80211_rc4_crypt_crc32(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG crc) {
  UINT i = st->i;
  UINT j = st->j;
  UCHAR* S = st->S;
  // The CRC of one word runs while the keystream of the next is made.
  for (; len >= 8; data += 8, len -= 8) {
    ULONGLONG d;
    std::memcpy(&d, data, 8);
    d ^= rc4_keystream8(S, i, j);
    std::memcpy(data, &d, 8);
    crc = ieee80211_crc32_update8(crc, data);
  }
  rc4_bytes(S, i, j, data, len);
  crc = ieee80211_crc32_update(crc, data, len);
  st->i = static_cast<UCHAR>(i);
  st->j = static_cast<UCHAR>(j);
  return crc;
}

ULONG ieee80211_rc4_crypt_crc32_michael(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG crc, michael_ctx* m,
                                        SIZE_T mlen) {
  if (m->npend == 0) {
    // RC4 waits on its state table, Michael on its two words: the passes overlap.
    UINT i = st->i;
    UINT j = st->j;
    UCHAR* S = st->S;
    ULONG l = m->l;
    ULONG r = m->r;
    for (; len >= 8 && mlen >= 8; data += 8, len -= 8, mlen -= 8) {
      ULONGLONG d;
      std::memcpy(&d, data, 8);
      d ^= rc4_keystream8(S, i, j);
      std::memcpy(data, &d, 8);
      crc = ieee80211_crc32_update8(crc, data);
      michael_block_words(l, r, le32(data));
      michael_block_words(l, r, le32(data + 4));
    }
    m->l = l;
    m->r = r;
    st->i = static_cast<UCHAR>(i);
    st->j = static_cast<UCHAR>(j);
  }
  crc = ieee80211_rc4_crypt_crc32(st, data, len, crc);
  michael_update(m, data, mlen);
  return crc;
}
