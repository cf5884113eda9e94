#include "net80211/ieee80211_ccm.h"

#include <cstring>

#include "net80211/ieee80211_aes_ni.h"
#include "net80211/ieee80211_crypto_util.h"

namespace {

inline ULONG be32(const UCHAR* p) {
  return (ULONG(p[0]) << 24) | (ULONG(p[1]) << 16) | (ULONG(p[2]) << 8) | ULONG(p[3]);
}

inline void put_be32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

// Byte k (0..15) of a block kept as big-endian words.
inline UCHAR block_byte(const ULONG* w, UINT k) { return static_cast<UCHAR>(w[k >> 2] >> (24 - 8 * (k & 3))); }
inline void block_xor_byte(ULONG* w, UINT k, UCHAR b) { w[k >> 2] ^= ULONG(b) << (24 - 8 * (k & 3)); }

inline void ccm_step_counter(ieee80211_ccm_state* st) {
  st->ctr = static_cast<USHORT>(st->ctr + 1);
  st->a[3] = (st->a[3] & 0xFFFF0000u) | st->ctr;
}

inline void aes1(ieee80211_ccm_state* st, const ULONG* in, ULONG* out) { ieee80211_aes_encrypt_words(st->aes, in, out); }

// The keystream of the block that starts now.
inline void ccm_block_keystream(ieee80211_ccm_state* st) {
  if (st->ahead) {
    st->ahead = 0;
    return;
  }
  ccm_step_counter(st);
  aes1(st, st->a, st->s);
}

// Bytes of a block begun in an earlier piece, or a last partial block.
inline SIZE_T ccm_bytes(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len, bool decrypt) {
  if (st->pos == 0) ccm_block_keystream(st);
  SIZE_T n = AES_BLOCK_LEN - st->pos;
  if (n > len) n = len;
  for (SIZE_T k = 0; k < n; k++) {
    const UINT at = st->pos + static_cast<UINT>(k);
    const UCHAR ks = block_byte(st->s, at);
    if (decrypt) {
      data[k] ^= ks;
      block_xor_byte(st->x, at, data[k]);
    } else {
      block_xor_byte(st->x, at, data[k]);
      data[k] ^= ks;
    }
  }
  st->pos += static_cast<UINT>(n);
  if (st->pos == AES_BLOCK_LEN) {
    aes1(st, st->x, st->x);
    st->pos = 0;
  }
  return n;
}

inline void xor_into(ULONG* dst, const ULONG* a, const ULONG* b) {
  dst[0] = a[0] ^ b[0];
  dst[1] = a[1] ^ b[1];
  dst[2] = a[2] ^ b[2];
  dst[3] = a[3] ^ b[3];
}

inline void load_block(ULONG* w, const UCHAR* p) {
  w[0] = be32(p);
  w[1] = be32(p + 4);
  w[2] = be32(p + 8);
  w[3] = be32(p + 12);
}

inline void store_block(UCHAR* p, const ULONG* w) {
  put_be32(p, w[0]);
  put_be32(p + 4, w[1]);
  put_be32(p + 8, w[2]);
  put_be32(p + 12, w[3]);
}

#if KV_AES_NI

// ccm_blocks on the AES instructions, the registers kept in byte order for the whole pass.
// Only the CBC-MAC chain is serial: each block's keystream is made beside a MAC step. Nothing
// is left ahead; the state is as the table form leaves it.
template <int Nr>
KV_AES_NI_TARGET SIZE_T ccm_blocks_ni(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len, bool decrypt) {
  __m128i k[Nr + 1];
  aesni_load_keys(st->aes->ek, Nr, k);
  __m128i x = aesni_from_words(st->x);
  __m128i a = aesni_from_words(st->a);
  __m128i s = _mm_setzero_si128();
  UINT ctr = st->ctr;
  // Counter bytes 14 and 15, big-endian.
  auto next_counter = [&] {
    ctr = (ctr + 1) & 0xFFFF;
    a = _mm_insert_epi16(a, static_cast<int>((ctr >> 8) | ((ctr & 0xFF) << 8)), 7);
  };
  const SIZE_T blocks = len / AES_BLOCK_LEN;
  if (!decrypt) {
    for (SIZE_T b = 0; b < blocks; b++) {
      UCHAR* p = data + AES_BLOCK_LEN * b;
      const __m128i d = aesni_load(p);
      next_counter();
      x = _mm_xor_si128(x, d);
      s = a;
      aesni_encrypt2<Nr>(k, x, s);
      aesni_store(p, _mm_xor_si128(d, s));
    }
  } else if (blocks != 0) {
    next_counter();
    s = aesni_encrypt<Nr>(k, a);
    for (SIZE_T b = 0; b < blocks; b++) {
      UCHAR* p = data + AES_BLOCK_LEN * b;
      const __m128i d = _mm_xor_si128(aesni_load(p), s);
      aesni_store(p, d);
      x = _mm_xor_si128(x, d);
      if (b + 1 < blocks) {
        next_counter();
        __m128i s_next = a;
        aesni_encrypt2<Nr>(k, x, s_next);
        s = s_next;
      } else {
        x = aesni_encrypt<Nr>(k, x);
      }
    }
  }
  aesni_to_words(st->x, x);
  aesni_to_words(st->a, a);
  if (blocks != 0) aesni_to_words(st->s, s);
  st->ctr = static_cast<USHORT>(ctr);
  secure_zero(k, sizeof(k));
  return blocks * AES_BLOCK_LEN;
}

#endif  // KV_AES_NI

// Whole blocks from a block boundary. Encrypting, the CBC-MAC of a block and its keystream are
// independent and run as one two-block AES. Decrypting, the MAC needs the plaintext, so each
// block's MAC step runs beside the next block's keystream, which is then kept for it (ahead).
SIZE_T ccm_blocks(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len, bool decrypt) {
#if KV_AES_NI
  if (!st->ahead && ieee80211_aes_cpu_form()) {
    switch (st->aes->Nr) {
      case 10: return ccm_blocks_ni<10>(st, data, len, decrypt);
      case 12: return ccm_blocks_ni<12>(st, data, len, decrypt);
      case 14: return ccm_blocks_ni<14>(st, data, len, decrypt);
      default: break;  // no schedule: the table form gives its zero blocks
    }
  }
#endif
  SIZE_T done = 0;
  ULONG m[4];
  ULONG d[4];
  if (!decrypt) {
    if (st->ahead) return 0;  // only a decryption leaves a keystream ahead
    for (; len - done >= AES_BLOCK_LEN; done += AES_BLOCK_LEN) {
      load_block(d, data + done);
      xor_into(m, st->x, d);
      ccm_step_counter(st);
      ieee80211_aes_encrypt_words2(st->aes, m, st->x, st->a, st->s);
      xor_into(d, d, st->s);
      store_block(data + done, d);
    }
    return done;
  }
  for (; len - done >= AES_BLOCK_LEN; done += AES_BLOCK_LEN) {
    ccm_block_keystream(st);
    load_block(d, data + done);
    xor_into(d, d, st->s);
    store_block(data + done, d);
    xor_into(m, st->x, d);
    // A following byte in this piece needs the next keystream block: make it beside the MAC.
    if (len - done > AES_BLOCK_LEN) {
      ccm_step_counter(st);
      ieee80211_aes_encrypt_words2(st->aes, m, st->x, st->a, st->s);
      st->ahead = 1;
    } else {
      aes1(st, m, st->x);
    }
  }
  return done;
}

// Runs the CBC-MAC and the counter stream over data; decrypt selects which side of the
// XOR is authenticated.
inline void ccm_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len, bool decrypt) {
  while (len != 0) {
    SIZE_T n = st->pos == 0 && len >= AES_BLOCK_LEN ? ccm_blocks(st, data, len, decrypt) : 0;
    if (n == 0) n = ccm_bytes(st, data, len, decrypt);
    data += n;
    len -= n;
  }
}

}  // namespace

void ieee80211_xor_block(UCHAR* buf, const UCHAR* data, SIZE_T len) {
  for (SIZE_T i = 0; i < len; i++) buf[i] ^= data[i];
}

void ieee80211_ccm_begin(ieee80211_ccm_state* st, const ieee80211_aes_ctx* aes, const UCHAR nonce[CCM_NONCE_LEN],
                         const UCHAR* aad, SIZE_T aadlen, SIZE_T datalen) {
  st->aes = aes;
  // B0: flags (Adata, M = 8, L = 2), nonce, message length.
  UCHAR b0[AES_BLOCK_LEN];
  b0[0] = static_cast<UCHAR>((aadlen != 0 ? 0x40 : 0x00) | (((CCM_MIC_LEN - 2) / 2) << 3) | (2 - 1));
  std::memcpy(b0 + 1, nonce, CCM_NONCE_LEN);
  b0[14] = static_cast<UCHAR>(datalen >> 8);
  b0[15] = static_cast<UCHAR>(datalen);
  load_block(st->x, b0);
  aes1(st, st->x, st->x);

  // A0: flags L - 1, nonce, counter 0; S0 is made beside the MAC of the first AAD block.
  UCHAR a0[AES_BLOCK_LEN];
  a0[0] = 2 - 1;
  std::memcpy(a0 + 1, nonce, CCM_NONCE_LEN);
  a0[14] = 0;
  a0[15] = 0;
  load_block(st->a, a0);
  bool s0_done = false;

  if (aadlen != 0) {
    // Two length bytes, the data, zero padding to a block boundary.
    UINT pos = 2;
    block_xor_byte(st->x, 0, static_cast<UCHAR>(aadlen >> 8));
    block_xor_byte(st->x, 1, static_cast<UCHAR>(aadlen));
    for (SIZE_T i = 0; i < aadlen; i++) {
      block_xor_byte(st->x, pos++, aad[i]);
      if (pos == AES_BLOCK_LEN) {
        if (!s0_done) {
          ieee80211_aes_encrypt_words2(aes, st->x, st->x, st->a, st->s0);
          s0_done = true;
        } else {
          aes1(st, st->x, st->x);
        }
        pos = 0;
      }
    }
    if (pos != 0) {
      if (!s0_done) {
        ieee80211_aes_encrypt_words2(aes, st->x, st->x, st->a, st->s0);
        s0_done = true;
      } else {
        aes1(st, st->x, st->x);
      }
    }
  }
  if (!s0_done) aes1(st, st->a, st->s0);
  st->ctr = 0;
  st->pos = 0;
  st->ahead = 0;
  secure_zero(b0, sizeof(b0));
  secure_zero(a0, sizeof(a0));
}

void ieee80211_ccm_encrypt_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len) { ccm_update(st, data, len, false); }

void ieee80211_ccm_decrypt_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len) { ccm_update(st, data, len, true); }

void ieee80211_ccm_final(ieee80211_ccm_state* st, UCHAR mic[CCM_MIC_LEN]) {
  if (st->pos != 0) aes1(st, st->x, st->x);
  UCHAR x[AES_BLOCK_LEN];
  UCHAR s0[AES_BLOCK_LEN];
  store_block(x, st->x);
  store_block(s0, st->s0);
  for (int i = 0; i < CCM_MIC_LEN; i++) mic[i] = static_cast<UCHAR>(x[i] ^ s0[i]);
  secure_zero(x, sizeof(x));
  secure_zero(s0, sizeof(s0));
  secure_zero(st, sizeof(*st));
}

UINT ieee80211_ccmp_nonce_aad(const UCHAR* wh, ULONGLONG pn, UCHAR nonce[CCM_NONCE_LEN], UCHAR aad[CCMP_AAD_MAX_LEN]) {
  const bool qos = crypto_frame_is_qos_data(wh);
  const bool addr4 = crypto_frame_has_addr4(wh);
  const UCHAR tid = qos ? crypto_frame_tid(wh) : 0;

  nonce[0] = tid;
  std::memcpy(nonce + 1, wh + CRYPTO_WH_ADDR2, 6);
  for (int i = 0; i < 6; i++) nonce[7 + i] = static_cast<UCHAR>(pn >> (8 * (5 - i)));

  std::memset(aad, 0, CCMP_AAD_MAX_LEN);
  aad[0] = static_cast<UCHAR>(wh[CRYPTO_WH_FC0] & 0x8F);  // subtype bits 4..6 masked
  aad[1] = static_cast<UCHAR>(wh[CRYPTO_WH_FC1] & 0xC7);  // retry, power management, more data masked
  std::memcpy(aad + 2, wh + CRYPTO_WH_ADDR1, 18);          // addresses 1, 2, 3
  aad[20] = static_cast<UCHAR>(wh[CRYPTO_WH_SEQ] & 0x0F);  // fragment number only
  aad[21] = 0;
  UINT len = 22;
  if (addr4) {
    std::memcpy(aad + len, wh + CRYPTO_WH_ADDR4, 6);
    len += 6;
  }
  if (qos) {
    aad[len] = tid;
    aad[len + 1] = 0;
    len += 2;
  }
  return len;
}

void ieee80211_ccmp_init_blocks(ieee80211_ccm_state* st, const ieee80211_aes_ctx* aes, const UCHAR* wh,
                                ULONGLONG pn, SIZE_T datalen) {
  UCHAR nonce[CCM_NONCE_LEN];
  UCHAR aad[CCMP_AAD_MAX_LEN];
  const UINT aadlen = ieee80211_ccmp_nonce_aad(wh, pn, nonce, aad);
  ieee80211_ccm_begin(st, aes, nonce, aad, aadlen, datalen);
}
