#include "net80211/ieee80211_rc4.h"

#include <cstring>

#include "net80211/ieee80211_crc32.h"

namespace {

// Shift that places keystream byte b (0..7) at memory offset b of a native 64-bit word.
constexpr int rc4_lane_shift(int b) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  return 56 - 8 * b;
#else
  return 8 * b;
#endif
}

// One keystream byte. i is the index of this step (already advanced); j keeps only its low
// byte meaningful, so that its chain from byte to byte is a single add.
inline UINT rc4_step(UCHAR* S, UINT i, UINT& j) {
  const UINT si = S[i];
  j += si;
  const UINT sj = S[j & 0xFF];
  S[i] = static_cast<UCHAR>(sj);
  S[j & 0xFF] = static_cast<UCHAR>(si);
  return S[(si + sj) & 0xFF];
}

// Eight keystream bytes as a native word (byte b at offset b); i and j follow. Unless i is
// about to wrap, the eight state bytes at i lie in a row and are addressed without masking.
inline ULONGLONG rc4_keystream8(UCHAR* S, UINT& i, UINT& j) {
  const UINT i0 = i;
  ULONGLONG ks = 0;
  if (i0 < 256 - 8) {
    UCHAR* Si = S + i0 + 1;
#pragma GCC unroll 8
    for (int b = 0; b < 8; b++) {
      const UINT si = Si[b];
      j += si;
      const UINT sj = S[j & 0xFF];
      Si[b] = static_cast<UCHAR>(sj);
      S[j & 0xFF] = static_cast<UCHAR>(si);
      ks |= ULONGLONG(S[(si + sj) & 0xFF]) << rc4_lane_shift(b);
    }
  } else {
#pragma GCC unroll 8
    for (int b = 0; b < 8; b++) ks |= ULONGLONG(rc4_step(S, (i0 + 1 + b) & 0xFF, j)) << rc4_lane_shift(b);
  }
  i = (i0 + 8) & 0xFF;
  return ks;
}

inline void rc4_bytes(UCHAR* S, UINT& i, UINT& j, UCHAR* data, SIZE_T len) {
  for (SIZE_T n = 0; n < len; n++) {
    i = (i + 1) & 0xFF;
    data[n] ^= static_cast<UCHAR>(rc4_step(S, i, j));
  }
}

// The identity permutation the key schedule starts from.
struct rc4_identity {
  UCHAR v[256];
};

constexpr rc4_identity make_identity() {
  rc4_identity t{};
  for (int k = 0; k < 256; k++) t.v[k] = static_cast<UCHAR>(k);
  return t;
}

constexpr rc4_identity kIdentity = make_identity();

// The key schedule, with key byte kb(k) at step k.
template <typename KeyByte>
inline void rc4_schedule(UCHAR* S, UINT& j, KeyByte kb) {
#pragma GCC unroll 4
  for (UINT k = 0; k < 256; k++) {
    const UINT t = S[k];
    j += t + kb(k);
    S[k] = S[j & 0xFF];
    S[j & 0xFF] = static_cast<UCHAR>(t);
  }
}

}  // namespace

void ieee80211_rc4_init(ieee80211_rc4_state* st, const UCHAR* key, SIZE_T keylen) {
  UCHAR* S = st->S;
  std::memcpy(S, kIdentity.v, sizeof(kIdentity.v));
  UINT j = 0;
  if (keylen == 16) {
    // The TKIP per-frame key and a 104-bit WEP key with its IV.
    rc4_schedule(S, j, [key](UINT k) { return UINT(key[k & 15]); });
  } else if (keylen == 8) {
    rc4_schedule(S, j, [key](UINT k) { return UINT(key[k & 7]); });
  } else {
    SIZE_T kp = 0;
    rc4_schedule(S, j, [key, keylen, &kp](UINT) {
      const UINT b = key[kp];
      if (++kp == keylen) kp = 0;
      return b;
    });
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

namespace {

// Where the CRC folds by carry-less multiplication it runs after RC4 over spans of this size,
// still in the first-level cache; otherwise the table form runs word by word beside RC4.
constexpr SIZE_T kFoldSpan = 2048;

// The two little-endian Michael words of a plaintext word d as it lies in memory at p.
inline void michael_words8(ULONG& l, ULONG& r, ULONGLONG d, const UCHAR* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  (void)p;
  michael_block_words(l, r, static_cast<ULONG>(d));
  michael_block_words(l, r, static_cast<ULONG>(d >> 32));
#else
  (void)d;
  for (int w = 0; w < 2; w++, p += 4)
    michael_block_words(l, r, ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24));
#endif
}

// RC4 over eight bytes at p in place; returns the result as a native word.
inline ULONGLONG rc4_xor8(UCHAR* S, UINT& i, UINT& j, UCHAR* p) {
  ULONGLONG d;
  std::memcpy(&d, p, 8);
  d ^= rc4_keystream8(S, i, j);
  std::memcpy(p, &d, 8);
  return d;
}

// RC4 over whole words with the CRC (table form, when Tables) and Michael beside it. They take
// each word one step behind RC4, so that the keystream runs ahead while they wait on their
// registers and the passes overlap. Returns the bytes done (a multiple of 8, at most len).
template <bool Tables, bool Michael>
SIZE_T rc4_words(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG& crc, michael_ctx* m) {
  const SIZE_T words = len / 8;
  if (words == 0) return 0;
  UINT i = st->i;
  UINT j = st->j;
  UCHAR* S = st->S;
  ULONG c = crc;
  ULONG l = Michael ? m->l : 0;
  ULONG r = Michael ? m->r : 0;
  auto behind = [&](ULONGLONG d, const UCHAR* p) {
    if (Tables) c = ieee80211_crc32_update8(c, p);
    if (Michael) michael_words8(l, r, d, p);
  };
  ULONGLONG prev = rc4_xor8(S, i, j, data);
  for (SIZE_T w = 1; w < words; w++) {
    UCHAR* p = data + 8 * w;
    const ULONGLONG d = rc4_xor8(S, i, j, p);
    behind(prev, p - 8);
    prev = d;
  }
  behind(prev, data + 8 * (words - 1));
  crc = c;
  if (Michael) {
    m->l = l;
    m->r = r;
  }
  st->i = static_cast<UCHAR>(i);
  st->j = static_cast<UCHAR>(j);
  return 8 * words;
}

}  // namespace

ULONG ieee80211_rc4_crypt_crc32(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG crc) {
  if (ieee80211_crc32_cpu_form()) {
    while (len != 0) {
      const SIZE_T n = len < kFoldSpan ? len : kFoldSpan;
      ieee80211_rc4_crypt(st, data, n);
      crc = ieee80211_crc32_update(crc, data, n);
      data += n;
      len -= n;
    }
    return crc;
  }
  const SIZE_T done = rc4_words<true, false>(st, data, len, crc, nullptr);
  ieee80211_rc4_crypt(st, data + done, len - done);
  return ieee80211_crc32_update(crc, data + done, len - done);
}

ULONG ieee80211_rc4_crypt_crc32_michael(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG crc, michael_ctx* m,
                                        SIZE_T mlen) {
  if (m->npend == 0) {
    // Whole words of the Michael part in one pass; the rest as two.
    const bool fold = ieee80211_crc32_cpu_form() != FALSE;
    while (mlen >= 8) {
      SIZE_T n = mlen & ~SIZE_T(7);
      if (fold && n > kFoldSpan) n = kFoldSpan;
      if (fold) {
        rc4_words<false, true>(st, data, n, crc, m);
        crc = ieee80211_crc32_update(crc, data, n);
      } else {
        rc4_words<true, true>(st, data, n, crc, m);
      }
      data += n;
      len -= n;
      mlen -= n;
    }
  }
  crc = ieee80211_rc4_crypt_crc32(st, data, len, crc);
  michael_update(m, data, mlen);
  return crc;
}
