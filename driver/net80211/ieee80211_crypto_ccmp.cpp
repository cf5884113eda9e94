/*
 * Builds the CCMP header for sending and checks, decrypts and unwraps received CCMP frames. A
 * context is attached to each key; set_key must run after the key flags are settled, since it
 * expands the AES key only for software keys. On receive, decap checks length, header and packet
 * number, has software keys decrypt and verify the frame, then removes the header and MIC and
 * advances the replay counter last. Sending relies on the hardware for encryption, so a software
 * key cannot transmit.
 */
#include "net80211/ieee80211_crypto_ccmp.h"

#include <cstring>

#include "net80211/ieee80211_ccm.h"
#include "net80211/ieee80211_crypto_dbg.h"
#include "net80211/ieee80211_crypto_tkip.h"
#include "net80211/ieee80211_crypto_util.h"
#include "net80211/ieee80211_crypto_wep.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_var.h"

const ieee80211_cipher ieee80211_cipher_ccmp = {
    "AES-CCM",
    IEEE80211_CIPHER_AES_CCM,
    IEEE80211_CCMP_HDRLEN,
    IEEE80211_CCMP_MICLEN,
    0,  // the MIC is the trailer; the framework never calls check_mic
    ieee80211_ccmp_attach,
    ieee80211_ccmp_detach,
    ieee80211_ccmp_set_key,
    ieee80211_ccmp_encap,
    ieee80211_ccmp_decap,
    ieee80211_cipher_add_mic_nop,
    ieee80211_cipher_check_mic_nop,
};

namespace {

LONG g_ccmp_nrefs;

// The CCM state carries over from one buffer to the next, so a frame split across a chain is
// decrypted as one continuous body.
void span_ccm_decrypt(void* arg, PUCHAR p, ULONG n) {
  ieee80211_ccm_decrypt_update(static_cast<ieee80211_ccm_state*>(arg), p, n);
}

}  // namespace

LONG ieee80211_ccmp_live_contexts() { return g_ccmp_nrefs; }

void* ieee80211_ccmp_attach(ieee80211_vap* vap, ieee80211_key* key) {
  (void)key;
  ieee80211_ccmp_ctx* ctx = static_cast<ieee80211_ccmp_ctx*>(ieee80211_cipher_ctx_alloc(vap, sizeof(ieee80211_ccmp_ctx)));
  // Null makes ieee80211_crypto_key_alloc keep the key's former template; the context count rises
  // only after a successful allocation.
  if (ctx == nullptr) return nullptr;
  ctx->cc_vap = vap;
  ctx->cc_ic = vap->iv_ic;
  g_ccmp_nrefs++;
  return ctx;
}

void ieee80211_ccmp_detach(ieee80211_key* key) {
  if (g_ccmp_nrefs <= 0) ieee80211_crypto_dprintf("imbalanced attach/detach");
  g_ccmp_nrefs--;
  // The size must match the one used in attach.
  ieee80211_cipher_ctx_free(key->wk_private, sizeof(ieee80211_ccmp_ctx));
  key->wk_private = nullptr;
}

int ieee80211_ccmp_set_key(ieee80211_key* key) {
  // A 0 here becomes -1 in ieee80211_crypto_key_install, the answer for refused material.
  if (key->wk_keylen != 16) return 0;
  ieee80211_ccmp_ctx* ctx = static_cast<ieee80211_ccmp_ctx*>(key->wk_private);
  if (key->wk_flags & IEEE80211_KEY_SWCRYPT) {
    ieee80211_ccmp_expand_key(&ctx->cc_aes, key->wk_key, 128);
  } else {
    secure_zero(&ctx->cc_aes, sizeof(ctx->cc_aes));  // no schedule of an earlier key stays behind
  }
  return 1;
}

BOOLEAN ieee80211_ccmp_encrypt(ieee80211_key* key, wbuf* wb, int hdrlen) {
  (void)wb;
  (void)hdrlen;
  static_cast<ieee80211_ccmp_ctx*>(key->wk_private)->cc_vap->iv_stats.is_crypto_ccmp_sw++;
  return FALSE;
}

int ieee80211_ccmp_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid) {
  ieee80211_ccmp_ctx* ctx = static_cast<ieee80211_ccmp_ctx*>(key->wk_private);
  const ULONG hdrlen = ieee80211_hdrspace(ctx->cc_ic, wb->data);
  // A software key cannot send; refuse before the frame is touched.
  if (key->wk_flags & IEEE80211_KEY_SWCRYPT) return ieee80211_ccmp_encrypt(key, wb, static_cast<int>(hdrlen));
  PUCHAR wh = ieee80211_crypto_insert_header(wb, hdrlen, IEEE80211_CCMP_HDRLEN);
  if (wh == nullptr) return 0;
  // The counter is raised before use, so wk_keytsc holds the last number sent. From a zeroed
  // counter the first frame carries 1, which a receiver with a zeroed replay counter accepts,
  // while 0 would be dropped.
  const ULONGLONG pn = ++key->wk_keytsc;
  PUCHAR ivp = wh + hdrlen;
  // The low two bytes come first and the other four follow the key id byte: number 0x012345 gives
  // ivp[0] 0x45, ivp[1] 0x23 and ivp[4] 0x01.
  ivp[0] = static_cast<UCHAR>(pn);
  ivp[1] = static_cast<UCHAR>(pn >> 8);
  ivp[2] = 0;
  ivp[3] = static_cast<UCHAR>(keyid | IEEE80211_WEP_EXTIV);
  ivp[4] = static_cast<UCHAR>(pn >> 16);
  ivp[5] = static_cast<UCHAR>(pn >> 24);
  ivp[6] = static_cast<UCHAR>(pn >> 32);
  ivp[7] = static_cast<UCHAR>(pn >> 40);
  return 1;
}

int ieee80211_ccmp_decap(ieee80211_key* key, wbuf* wb, int hdrlen) {
  ieee80211_ccmp_ctx* ctx = static_cast<ieee80211_ccmp_ctx*>(key->wk_private);
  ieee80211_mac_stats* stats = ieee80211_cipher_stats(ctx->cc_vap, wb);
  // The status bit marks a decryption error found on receive, so the frame is dropped before its
  // contents are looked at.
  if (wb->status & WBUF_STATUS_RX_DECRYPT) {
    stats->ms_ccmp_decrypt_errors++;
    return 0;
  }
  // The 802.11 and CCMP headers in the first buffer, the MIC somewhere behind them.
  const ULONG hlen = static_cast<ULONG>(hdrlen);
  if (hdrlen < CRYPTO_MIN_HDRLEN || wbuf_get_pktlen(wb) < hlen + IEEE80211_CCMP_HDRLEN ||
      ieee80211_crypto_chain_len(wb) < hlen + IEEE80211_CCMP_HDRLEN + IEEE80211_CCMP_MICLEN) {
    stats->ms_rx_failures++;
    return 0;
  }
  const UCHAR* wh = wb->data;
  const UCHAR* ivp = wh + hlen;
  if (!(ivp[3] & IEEE80211_WEP_EXTIV)) {
    stats->ms_ccmp_noextiv++;
    return 0;
  }
  // Each TID has its own replay counter, and the index is read now because the header is moved
  // later.
  const UINT tid = crypto_frame_rsc_index(wh);
  const ULONGLONG pn = ieee80211_tkip_get_tsc(ivp, 0, 1);
  // The number must be strictly higher than the last accepted one, so a repeat of that frame is
  // dropped as well.
  if (pn <= key->wk_keyrsc[tid]) {
    stats->ms_ccmp_replays++;
    return 0;
  }
  if ((key->wk_flags & IEEE80211_KEY_SWCRYPT) && !ieee80211_ccmp_decrypt(key, pn, wb, hdrlen)) return 0;

  ieee80211_crypto_strip_header(wb, hlen, IEEE80211_CCMP_HDRLEN);
  ieee80211_crypto_chain_trim(wb, IEEE80211_CCMP_MICLEN);
  // Stored only after decryption succeeded; a frame that fails the MIC leaves the counter alone
  // and cannot cause later good frames to be dropped.
  key->wk_keyrsc[tid] = pn;
  return 1;
}

// The body is decrypted in place before the MIC is known, so after FALSE the buffer no longer
// holds the received bytes and the frame must be dropped. The 802.11 header must still be in
// front, as the first CCM blocks are built from it.
BOOLEAN ieee80211_ccmp_decrypt(ieee80211_key* key, ULONGLONG pn, wbuf* wb, int hdrlen) {
  ieee80211_ccmp_ctx* ctx = static_cast<ieee80211_ccmp_ctx*>(key->wk_private);
  ctx->cc_vap->iv_stats.is_crypto_ccmp_sw++;
  const ULONG hlen = static_cast<ULONG>(hdrlen);
  const ULONG total = ieee80211_crypto_chain_len(wb);
  ieee80211_mac_stats* stats = ieee80211_cipher_stats(ctx->cc_vap, wb);
  // Keeps the unsigned subtraction below from wrapping.
  if (total < hlen + IEEE80211_CCMP_HDRLEN + IEEE80211_CCMP_MICLEN) {
    stats->ms_ccmp_decrypt_errors++;
    return FALSE;
  }
  const ULONG off = hlen + IEEE80211_CCMP_HDRLEN;
  // For 100 bytes with a 24-byte header, off is 32 and dlen is 60, and the MIC is read from offset
  // 92.
  const ULONG dlen = total - off - IEEE80211_CCMP_MICLEN;
  if (dlen > CCM_MAX_DATA_LEN) {
    stats->ms_ccmp_decrypt_errors++;
    return FALSE;
  }
  ieee80211_ccm_state st;
  UCHAR mic[CCM_MIC_LEN];
  UCHAR rx_mic[CCM_MIC_LEN];
  ieee80211_ccmp_init_blocks(&st, &ctx->cc_aes, wb->data, pn, dlen);
  BOOLEAN ok = ieee80211_crypto_chain_walk(wb, off, dlen, span_ccm_decrypt, &st);
  ieee80211_ccm_final(&st, mic);
  if (ok) ok = ieee80211_crypto_chain_copy(wb, off + dlen, CCM_MIC_LEN, rx_mic);
  if (ok && std::memcmp(mic, rx_mic, CCM_MIC_LEN) == 0) return TRUE;
  stats->ms_ccmp_decrypt_errors++;
  return FALSE;
}

void ieee80211_ccmp_register() { ieee80211_crypto_register(&ieee80211_cipher_ccmp); }
void ieee80211_ccmp_unregister() { ieee80211_crypto_unregister(&ieee80211_cipher_ccmp); }
