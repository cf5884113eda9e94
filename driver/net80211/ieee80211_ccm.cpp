#include "net80211/ieee80211_ccm.h"

#include <cstring>

#include "net80211/ieee80211_crypto_util.h"

namespace {

inline void ccm_next_keystream(ieee80211_ccm_state* st) {
  st->ctr = static_cast<USHORT>(st->ctr + 1);
  st->a[14] = static_cast<UCHAR>(st->ctr >> 8);
  st->a[15] = static_cast<UCHAR>(st->ctr);
  ieee80211_ccmp_aes_encrypt(st->aes, st->a, st->s);
}

// Runs the CBC-MAC and the counter stream over data; decrypt selects which side of the
// XOR is authenticated.
inline void ccm_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len, bool decrypt) {
  while (len != 0) {
    if (st->pos == 0) ccm_next_keystream(st);
    SIZE_T n = AES_BLOCK_LEN - st->pos;
    if (n > len) n = len;
    UCHAR* x = st->x + st->pos;
    const UCHAR* s = st->s + st->pos;
    if (decrypt) {
      for (SIZE_T k = 0; k < n; k++) {
        data[k] ^= s[k];
        x[k] ^= data[k];
      }
    } else {
      for (SIZE_T k = 0; k < n; k++) {
        x[k] ^= data[k];
        data[k] ^= s[k];
      }
    }
    st->pos += static_cast<UINT>(n);
    data += n;
    len -= n;
    if (st->pos == AES_BLOCK_LEN) {
      ieee80211_ccmp_aes_encrypt(st->aes, st->x, st->x);
      st->pos = 0;
    }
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
  ieee80211_ccmp_aes_encrypt(aes, b0, st->x);

  if (aadlen != 0) {
    // Two length bytes, the data, zero padding to a block boundary.
    UINT pos = 2;
    st->x[0] ^= static_cast<UCHAR>(aadlen >> 8);
    st->x[1] ^= static_cast<UCHAR>(aadlen);
    for (SIZE_T i = 0; i < aadlen; i++) {
      st->x[pos++] ^= aad[i];
      if (pos == AES_BLOCK_LEN) {
        ieee80211_ccmp_aes_encrypt(aes, st->x, st->x);
        pos = 0;
      }
    }
    if (pos != 0) ieee80211_ccmp_aes_encrypt(aes, st->x, st->x);
  }

  // A0: flags L - 1, nonce, counter 0.
  st->a[0] = 2 - 1;
  std::memcpy(st->a + 1, nonce, CCM_NONCE_LEN);
  st->a[14] = 0;
  st->a[15] = 0;
  ieee80211_ccmp_aes_encrypt(aes, st->a, st->s0);
  st->ctr = 0;
  st->pos = 0;
  secure_zero(b0, sizeof(b0));
}

void ieee80211_ccm_encrypt_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len) { ccm_update(st, data, len, false); }

void ieee80211_ccm_decrypt_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len) { ccm_update(st, data, len, true); }

void ieee80211_ccm_final(ieee80211_ccm_state* st, UCHAR mic[CCM_MIC_LEN]) {
  if (st->pos != 0) ieee80211_ccmp_aes_encrypt(st->aes, st->x, st->x);
  for (int i = 0; i < CCM_MIC_LEN; i++) mic[i] = static_cast<UCHAR>(st->x[i] ^ st->s0[i]);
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
