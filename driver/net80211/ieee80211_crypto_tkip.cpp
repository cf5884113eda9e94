/*
 * Builds the TKIP header for sending, and on receive checks the sequence counter, decrypts
 * software keys, verifies the ICV and later the Michael MIC. Receive takes two calls: decap
 * removes the header and ICV, then check_mic verifies and removes the MIC. The context carries the
 * sequence counter, and for software keys a MIC already computed, from the first call to the
 * second. The replay counter moves only in check_mic, so a frame's check must follow its decap
 * before another frame is unwrapped with the same key. Sending leaves encryption to the hardware.
 */
#include "net80211/ieee80211_crypto_tkip.h"

#include <cstring>

#include "net80211/ieee80211_crc32.h"
#include "net80211/ieee80211_crypto_dbg.h"
#include "net80211/ieee80211_crypto_util.h"
#include "net80211/ieee80211_crypto_wep.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_rc4.h"
#include "net80211/ieee80211_var.h"

const ieee80211_cipher ieee80211_cipher_tkip = {
    "TKIP",
    IEEE80211_CIPHER_TKIP,
    IEEE80211_TKIP_HDRLEN,
    IEEE80211_TKIP_ICVLEN,
    IEEE80211_TKIP_MICLEN,
    ieee80211_tkip_attach,
    ieee80211_wep_detach,
    ieee80211_tkip_set_key,
    ieee80211_tkip_encap,
    ieee80211_tkip_decap,
    ieee80211_cipher_add_mic_nop,
    ieee80211_tkip_check_mic,
};

namespace {

// While the interface has countermeasures on, both encap and decap refuse frames, and each refusal
// is counted.
bool tkip_countermeasures(ieee80211_vap* vap) {
  if (!(vap->iv_flags & IEEE80211_VAP_F_COUNTERM)) return false;
  vap->iv_stats.is_crypto_tkipcm++;
  return true;
}

void tkip_ttak_invalidate(ieee80211_tkip_ctx* ctx) {
  ctx->tc_rx_ttak_valid = 0;
  secure_zero(ctx->tc_rx_ttak, sizeof(ctx->tc_rx_ttak));
}

}  // namespace

// Assembles the 48-bit counter from a cipher header; i0 and i1 are the positions of its lowest and
// second byte. TKIP passes 2 and 0, CCMP 0 and 1. With ivp[2] 0x34, ivp[0] 0x12 and the last four
// bytes zero, TKIP gets 0x1234.
ULONGLONG ieee80211_tkip_get_tsc(const UCHAR* ivp, int i0, int i1) {
  return ULONGLONG(ivp[i0]) | (ULONGLONG(ivp[i1]) << 8) | (ULONGLONG(ivp[4]) << 16) | (ULONGLONG(ivp[5]) << 24) |
         (ULONGLONG(ivp[6]) << 32) | (ULONGLONG(ivp[7]) << 40);
}

namespace {

// Michael over the spans of a chain. A word begun at the end of one buffer is completed from
// the next; a next buffer too short to complete it is reported and its bytes still count.
void span_michael(void* arg, PUCHAR p, ULONG n) {
  michael_ctx* m = static_cast<michael_ctx*>(arg);
  if (m->npend != 0 && n < 4 - m->npend)
    ieee80211_crypto_dprintf("not enough data in following buffer, pktlen %u need %zu\n", static_cast<unsigned>(n),
                             static_cast<size_t>(4 - m->npend));
  michael_update(m, p, n);
}

}  // namespace

BOOLEAN michael_mic(ieee80211_tkip_ctx* ctx, const UCHAR key[MICHAEL_KEY_LEN], wbuf* wb, ULONG off, ULONG len,
                    UCHAR mic[MICHAEL_MIC_LEN]) {
  (void)ctx;  // the computation needs only the key
  UCHAR hdr[MICHAEL_HDR_LEN];
  michael_ctx m;
  // The pseudo-header comes from the frame's own 802.11 header, so that header must still be at
  // the start of the buffer.
  michael_mic_hdr(wb->data, hdr);
  michael_init(&m, key);
  michael_update(&m, hdr, sizeof(hdr));
  // When the chain ends early, mic is still written but does not cover the requested length, so
  // the caller must look at the result first.
  const BOOLEAN ok = ieee80211_crypto_chain_walk(wb, off, len, span_michael, &m);
  if (!ok) ieee80211_crypto_dprintf("out of data, data_len %zu\n", static_cast<size_t>(len));
  michael_final(&m, mic);
  return ok;
}

BOOLEAN tkip_rc4_decrypt(const UCHAR rc4key[TKIP_RC4KEY_LEN], wbuf* wb, ULONG off, ULONG len) {
  return ieee80211_crypto_rc4_decrypt(rc4key, TKIP_RC4KEY_LEN, wb, off, len);
}

namespace {

// tkip_rc4_decrypt with the Michael of the plaintext made in the same pass: the MIC covers the
// pseudo-header and the plaintext but its last 8 bytes (the received MIC).
struct tkip_rx_walk {
  ieee80211_rc4_state rc4;
  ULONG crc;
  michael_ctx mic;
  // Plaintext bytes that Michael has still to cover.
  ULONG mic_left;
};

void span_tkip_rx(void* arg, PUCHAR p, ULONG n) {
  tkip_rx_walk* w = static_cast<tkip_rx_walk*>(arg);
  // Michael stops before the received MIC, while RC4 and the CRC go on to the end. With mic_left
  // 12 and spans of 8 and 12 bytes, Michael takes 8 and then 4, and the last 8 bytes are left out.
  const ULONG m = n < w->mic_left ? n : w->mic_left;
  w->crc = ieee80211_rc4_crypt_crc32_michael(&w->rc4, p, n, w->crc, &w->mic, m);
  w->mic_left -= m;
}

// Decrypts the ICV without adding it to the CRC, which covers the plaintext only.
void span_tkip_rc4(void* arg, PUCHAR p, ULONG n) { ieee80211_rc4_crypt(&static_cast<tkip_rx_walk*>(arg)->rc4, p, n); }

BOOLEAN tkip_rc4_decrypt_michael(ieee80211_tkip_ctx* ctx, const UCHAR* mic_key, wbuf* wb, ULONG off, ULONG len) {
  tkip_rx_walk w;
  UCHAR hdr[MICHAEL_HDR_LEN];
  ieee80211_rc4_init(&w.rc4, ctx->tc_rx_rc4key, TKIP_RC4KEY_LEN);
  w.crc = IEEE80211_CRC32_INIT;
  michael_mic_hdr(wb->data, hdr);
  michael_init(&w.mic, mic_key);
  michael_update(&w.mic, hdr, sizeof(hdr));
  // A fragment may be shorter than a MIC; the length is then 0 instead of wrapping, and no MIC is
  // kept below.
  const ULONG mic_len = len >= IEEE80211_TKIP_MICLEN ? len - IEEE80211_TKIP_MICLEN : 0;
  w.mic_left = mic_len;
  BOOLEAN ok = ieee80211_crypto_chain_walk(wb, off, len, span_tkip_rx, &w);
  UCHAR icv[IEEE80211_TKIP_ICVLEN] = {};
  // The ICV uses the keystream right after the body, so this walk must follow the first with the
  // same RC4 state.
  if (ok) ok = ieee80211_crypto_chain_walk(wb, off + len, IEEE80211_TKIP_ICVLEN, span_tkip_rc4, &w);
  if (ok) ok = ieee80211_crypto_chain_copy(wb, off + len, IEEE80211_TKIP_ICVLEN, icv);
  if (ok) {
    // The ICV is stored low byte first and holds the complement of the CRC register: bytes 78 56
    // 34 12 read as 0x12345678.
    const ULONG got = ULONG(icv[0]) | (ULONG(icv[1]) << 8) | (ULONG(icv[2]) << 16) | (ULONG(icv[3]) << 24);
    ok = ~w.crc == got ? TRUE : FALSE;
  }
  michael_final(&w.mic, ctx->tc_rx_mic);
  if (ok && len >= IEEE80211_TKIP_MICLEN) {
    // The MIC is kept only when the ICV matched, together with the buffer and length it belongs
    // to, so check_mic can tell whether it fits its frame.
    ctx->tc_rx_mic_wb = wb;
    ctx->tc_rx_mic_len = mic_len;
    ctx->tc_rx_mic_valid = 1;
  } else {
    secure_zero(ctx->tc_rx_mic, sizeof(ctx->tc_rx_mic));
  }
  // The walk holds cipher and MIC state derived from the keys, so it is wiped before the stack is
  // reused.
  secure_zero(&w, sizeof(w));
  secure_zero(hdr, sizeof(hdr));
  return ok;
}

void tkip_rx_mic_forget(ieee80211_tkip_ctx* ctx) {
  ctx->tc_rx_mic_valid = 0;
  ctx->tc_rx_mic_wb = nullptr;
  secure_zero(ctx->tc_rx_mic, sizeof(ctx->tc_rx_mic));
}

}  // namespace

void* ieee80211_tkip_attach(ieee80211_vap* vap, ieee80211_key* key) {
  (void)key;
  ieee80211_tkip_ctx* ctx = static_cast<ieee80211_tkip_ctx*>(ieee80211_cipher_ctx_alloc(vap, sizeof(ieee80211_tkip_ctx)));
  if (ctx == nullptr) return nullptr;
  ctx->tc_vap = vap;
  ctx->tc_ic = vap->iv_ic;
  return ctx;
}

int ieee80211_tkip_set_key(ieee80211_key* key) {
  // A key of another length is refused, which ieee80211_crypto_key_install reports as -1.
  if (key->wk_keylen != TKIP_TK_LEN) return 0;
  // A new temporal key: nothing cached for the old one may be used again.
  ieee80211_tkip_ctx* ctx = static_cast<ieee80211_tkip_ctx*>(key->wk_private);
  if (ctx != nullptr) {
    tkip_ttak_invalidate(ctx);
    secure_zero(ctx->tc_rx_rc4key, sizeof(ctx->tc_rx_rc4key));
  }
  return 1;
}

int ieee80211_tkip_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid) {
  ieee80211_tkip_ctx* ctx = static_cast<ieee80211_tkip_ctx*>(key->wk_private);
  // All refusals come before the header is inserted, so a refused frame is unchanged and uses up
  // no sequence number.
  if (tkip_countermeasures(ctx->tc_vap)) return 0;
  // No software encryption on transmit: the clear key-cache entry of a software key would
  // send the body in plaintext under the Protected bit.
  if (key->wk_flags & IEEE80211_KEY_SWCRYPT) {
    ctx->tc_vap->iv_stats.is_tx_badcipher++;
    return 0;
  }
  const ULONG hdrlen = ieee80211_hdrspace(ctx->tc_ic, wb->data);
  PUCHAR wh = ieee80211_crypto_insert_header(wb, hdrlen, IEEE80211_TKIP_HDRLEN);
  if (wh == nullptr) return 0;
  const ULONGLONG tsc = key->wk_keytsc;
  PUCHAR ivp = wh + hdrlen;
  // The second byte is derived from the first as TKIP prescribes: bit 5 set, bit 7 cleared.
  // Counter 0x1234 gives ivp[0] 0x12, ivp[1] 0x32 and ivp[2] 0x34.
  ivp[0] = static_cast<UCHAR>(tsc >> 8);
  ivp[1] = static_cast<UCHAR>(((tsc >> 8) | 0x20) & 0x7F);
  ivp[2] = static_cast<UCHAR>(tsc);
  ivp[3] = static_cast<UCHAR>(keyid | IEEE80211_WEP_EXTIV);
  ivp[4] = static_cast<UCHAR>(tsc >> 16);
  ivp[5] = static_cast<UCHAR>(tsc >> 24);
  ivp[6] = static_cast<UCHAR>(tsc >> 32);
  ivp[7] = static_cast<UCHAR>(tsc >> 40);
  // The current value was sent and the next one is stored, unlike CCMP, which raises the counter
  // first.
  key->wk_keytsc = tsc + 1;
  return 1;
}

int ieee80211_tkip_decap(ieee80211_key* key, wbuf* wb, int hdrlen) {
  ieee80211_tkip_ctx* ctx = static_cast<ieee80211_tkip_ctx*>(key->wk_private);
  // Done before any early return: a buffer may come back at the same address, and a MIC left from
  // an earlier frame would then seem to match it.
  if (ctx->tc_rx_mic_valid) tkip_rx_mic_forget(ctx);
  if (tkip_countermeasures(ctx->tc_vap)) return 0;
  ieee80211_mac_stats* stats = ieee80211_cipher_stats(ctx->tc_vap, wb);
  if (wb->status & WBUF_STATUS_RX_DECRYPT) {
    stats->ms_tkip_icv_errors++;
    return 0;
  }
  const ULONG hlen = static_cast<ULONG>(hdrlen);
  if (hdrlen < CRYPTO_MIN_HDRLEN || wbuf_get_pktlen(wb) < hlen + IEEE80211_TKIP_HDRLEN ||
      ieee80211_crypto_chain_len(wb) < hlen + IEEE80211_TKIP_HDRLEN + IEEE80211_TKIP_ICVLEN) {
    stats->ms_rx_failures++;
    return 0;
  }
  const UCHAR* wh = wb->data;
  const UCHAR* ivp = wh + hlen;
  if (!(ivp[3] & IEEE80211_WEP_EXTIV)) {
    stats->ms_tkip_noextiv++;
    return 0;
  }
  const UINT tid = crypto_frame_rsc_index(wh);
  ctx->tc_rx_tsc = ieee80211_tkip_get_tsc(ivp, 2, 0);
  // Rejects old and repeated counters before the costly decryption. The new value stays in the
  // context until check_mic has accepted the frame.
  if (ctx->tc_rx_tsc <= key->wk_keyrsc[tid]) {
    stats->ms_tkip_replays++;
    return 0;
  }
  if ((key->wk_flags & IEEE80211_KEY_SWCRYPT) && !ieee80211_tkip_decrypt(ctx, key, wb, hdrlen)) return 0;

  ieee80211_crypto_strip_header(wb, hlen, IEEE80211_TKIP_HDRLEN);
  // Only the ICV is cut here; the MIC stays at the tail for check_mic.
  ieee80211_crypto_chain_trim(wb, IEEE80211_TKIP_ICVLEN);
  return 1;
}

BOOLEAN ieee80211_tkip_decrypt(ieee80211_tkip_ctx* ctx, ieee80211_key* key, wbuf* wb, int hdrlen) {
  const ULONG hlen = static_cast<ULONG>(hdrlen);
  const ULONG total = ieee80211_crypto_chain_len(wb);
  const UCHAR* wh = wb->data;
  const UCHAR* ta = wh + CRYPTO_WH_ADDR2;
  const UINT tid = crypto_frame_rsc_index(wh);
  // The counter splits into a low part mixed for each frame and a high part: 0x051234 gives iv16
  // 0x1234 and iv32 5.
  const USHORT iv16 = static_cast<USHORT>(ctx->tc_rx_tsc);
  const ULONG iv32 = static_cast<ULONG>(ctx->tc_rx_tsc >> 16);

  // The cached TTAK is valid only for the IV32 and transmitter it was computed for.
  if (!ctx->tc_rx_ttak_valid || ctx->tc_rx_ttak_iv32 != iv32 || std::memcmp(ctx->tc_rx_ttak_ta, ta, 6) != 0) {
    // Phase 1 depends on the key, the transmitter and iv32 only, so its result serves up to 65536
    // consecutive counters; phase 2 runs for each frame.
    tkip_mixing_phase1(ctx->tc_rx_ttak, key->wk_key, ta, iv32);
    ctx->tc_rx_ttak_iv32 = iv32;
    std::memcpy(ctx->tc_rx_ttak_ta, ta, 6);
    ctx->tc_rx_ttak_valid = 1;
  }
  tkip_mixing_phase2(ctx->tc_rx_rc4key, key->wk_key, ctx->tc_rx_ttak, iv16);
  // For 100 bytes with a 24-byte header, off is 32, the body is 64 bytes and the ICV starts at 96.
  // The length check in decap keeps the subtraction from wrapping.
  const ULONG off = hlen + IEEE80211_TKIP_HDRLEN;
  const BOOLEAN ok =
      tkip_rc4_decrypt_michael(ctx, key->wk_key + IEEE80211_KEY_RXMIC_OFFSET, wb, off, total - off - IEEE80211_TKIP_ICVLEN);
  secure_zero(ctx->tc_rx_rc4key, sizeof(ctx->tc_rx_rc4key));
  if (ok) return TRUE;
  // A TTAK computed only for this rejected frame is not kept.
  if (iv32 != static_cast<ULONG>(key->wk_keyrsc[tid] >> 16)) tkip_ttak_invalidate(ctx);
  ieee80211_cipher_stats(ctx->tc_vap, wb)->ms_tkip_icv_errors++;
  return FALSE;
}

int ieee80211_tkip_check_mic(ieee80211_key* key, wbuf* wb, int hdrlen, int force) {
  ieee80211_tkip_ctx* ctx = static_cast<ieee80211_tkip_ctx*>(key->wk_private);
  ieee80211_mac_stats* stats = ieee80211_cipher_stats(ctx->tc_vap, wb);
  // A reassembled frame, or one the hardware found a MIC error in, is checked here.
  if (wbuf_next(wb) != nullptr || (wb->status & WBUF_STATUS_RX_MIC)) force = 1;
  // The MIC made while this very frame was decrypted, if it was (a reassembled chain never).
  UCHAR pass_mic[MICHAEL_MIC_LEN] = {};
  const bool have_pass_mic = ctx->tc_rx_mic_valid && ctx->tc_rx_mic_wb == wb && wbuf_next(wb) == nullptr;
  const ULONG pass_mic_len = ctx->tc_rx_mic_len;
  // Copied out first, because the forget step wipes it; a kept MIC is thus used for one check at
  // most.
  if (have_pass_mic) std::memcpy(pass_mic, ctx->tc_rx_mic, sizeof(pass_mic));
  if (ctx->tc_rx_mic_valid) tkip_rx_mic_forget(ctx);
  const ULONG hlen = static_cast<ULONG>(hdrlen);
  const ULONG total = ieee80211_crypto_chain_len(wb);
  // Too short to carry a MIC: malformed, not a MIC failure.
  if (hdrlen < CRYPTO_MIN_HDRLEN || wbuf_get_pktlen(wb) < hlen || wbuf_get_pktlen(wb) < ieee80211_hdrsize(wb->data) ||
      total < hlen + IEEE80211_TKIP_MICLEN) {
    stats->ms_rx_failures++;
    return 0;
  }
  // Without SWMIC, force or a reported error, the MIC is not computed here: it is only cut off and
  // the counter advanced.
  if ((key->wk_flags & IEEE80211_KEY_SWMIC) || force) {
    UCHAR mic[MICHAEL_MIC_LEN];
    UCHAR rx_mic[MICHAEL_MIC_LEN];
    const ULONG dlen = total - hlen - IEEE80211_TKIP_MICLEN;
    BOOLEAN ok;
    // The length must agree too. The 100-byte frame above is 88 bytes after decap, so dlen is 88 -
    // 24 - 8 = 56, equal to the 64 - 8 bytes covered while decrypting.
    if (have_pass_mic && pass_mic_len == dlen) {
      std::memcpy(mic, pass_mic, sizeof(mic));
      ok = TRUE;
    } else {
      ok = michael_mic(ctx, key->wk_key + IEEE80211_KEY_RXMIC_OFFSET, wb, hlen, dlen, mic);
    }
    ok = ok && ieee80211_crypto_chain_copy(wb, hlen + dlen, IEEE80211_TKIP_MICLEN, rx_mic);
    if (!ok) {
      stats->ms_rx_failures++;
      return 0;
    }
    if (std::memcmp(mic, rx_mic, MICHAEL_MIC_LEN) != 0) {
      stats->ms_tkip_local_mic_failures++;
      // Only a real mismatch is reported; a frame that is too short or cannot be read counts as a
      // receive failure and raises no MIC failure event.
      Hw11IndicateMicFailure(ctx->tc_vap, wb->data, key->wk_keyix);
      return 0;
    }
  }
  ieee80211_crypto_chain_trim(wb, IEEE80211_TKIP_MICLEN);
  // Last step, so a frame that fails any check leaves the replay counter as it was. For a
  // reassembled frame this is the counter of the fragment unwrapped last.
  key->wk_keyrsc[crypto_frame_rsc_index(wb->data)] = ctx->tc_rx_tsc;
  return 1;
}

void ieee80211_tkip_register() { ieee80211_crypto_register(&ieee80211_cipher_tkip); }
void ieee80211_tkip_unregister() { ieee80211_crypto_unregister(&ieee80211_cipher_tkip); }
