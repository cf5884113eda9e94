// WEP: the 4-byte IV header on transmit (the hardware encrypts), the hardware verdict or a
// software RC4/CRC-32 check on receive.
#include "net80211/ieee80211_crypto_wep.h"

#include <cstring>

#include "net80211/ieee80211_crc32.h"
#include "net80211/ieee80211_crypto_tkip.h"
#include "net80211/ieee80211_crypto_util.h"
#include "net80211/ieee80211_rc4.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_var.h"
#include "winvista/mp_alloc.h"

// Builds and strips the WEP header and, for software keys, decrypts received frames. The
// template's functions reach their per-key state through wk_private, which attach creates and
// detach wipes and frees. Encap needs that context for its IV counter; decap takes the hardware
// verdict first, decrypts if the key is a software one, then removes header and ICV. The chain
// helpers underneath treat linked buffers as one byte range, so a frame's payload may be split
// anywhere after the security header. Template functions return 1 for success and 0 for failure.
const ieee80211_cipher ieee80211_cipher_wep = {
    "WEP",
    IEEE80211_CIPHER_WEP,
    IEEE80211_WEP_HDRLEN,
    IEEE80211_WEP_CRCLEN,
    0,
    ieee80211_wep_attach,
    ieee80211_wep_detach,
    ieee80211_wep_set_key,
    ieee80211_wep_encap,
    ieee80211_wep_decap,
    ieee80211_cipher_add_mic_nop,
    ieee80211_cipher_check_mic_nop,
};

// --- Shared helpers ------------------------------------------------------------------

void* ieee80211_cipher_ctx_alloc(ieee80211_vap* vap, ULONG size) {
  void* p = MpAllocTracked(ieee80211_ic_to_handle(vap->iv_ic), size, MP_TAG_NET80211, MP_PRIORITY_NORMAL, __FILE__,
                           __LINE__, 0);
  if (p == nullptr) {
    vap->iv_stats.is_crypto_ctx_nomem++;
    return nullptr;
  }
  std::memset(p, 0, size);
  return p;
}

void ieee80211_cipher_ctx_free(void* ctx, ULONG size) {
  if (ctx == nullptr) return;
  secure_zero(ctx, size);
  MpFreeTracked(ctx);
}

ieee80211_mac_stats* ieee80211_cipher_stats(ieee80211_vap* vap, wbuf* wb) {
  return &vap->iv_mac_stats[wbuf_is_mcast(wb) ? IEEE80211_MAC_STATS_MCAST : IEEE80211_MAC_STATS_UCAST];
}

ULONG ieee80211_crypto_chain_len(wbuf* wb) {
  ULONG total = 0;
  for (; wb != nullptr; wb = wbuf_next(wb)) total += wbuf_get_pktlen(wb);
  return total;
}

// Zero len succeeds even on a null chain. With buffers of 100 and 50 bytes, off 90 and len 30, fn
// gets 10 bytes at offset 90 and then 20 bytes at the start of the second buffer.
BOOLEAN ieee80211_crypto_chain_walk(wbuf* wb, ULONG off, ULONG len, ieee80211_crypto_span_fn fn, void* arg) {
  for (; wb != nullptr && len != 0; wb = wbuf_next(wb)) {
    const ULONG blen = wbuf_get_pktlen(wb);
    if (off >= blen) {
      off -= blen;
      continue;
    }
    ULONG n = blen - off;
    if (n > len) n = len;
    fn(arg, wb->data + off, n);
    len -= n;
    off = 0;
  }
  return len == 0 ? TRUE : FALSE;
}

namespace {

void span_copy(void* arg, PUCHAR p, ULONG n) {
  PUCHAR* dst = static_cast<PUCHAR*>(arg);
  std::memcpy(*dst, p, n);
  *dst += n;
}

struct rc4_crc_walk {
  ieee80211_rc4_state rc4;
  ULONG crc;
};

// The cipher state and running CRC live in the walk structure, so a split between buffers does not
// change the result.
void span_rc4_crc(void* arg, PUCHAR p, ULONG n) {
  rc4_crc_walk* w = static_cast<rc4_crc_walk*>(arg);
  w->crc = ieee80211_rc4_crypt_crc32(&w->rc4, p, n, w->crc);
}

// Used for the ICV, which continues the same keystream but must stay out of the CRC.
void span_rc4(void* arg, PUCHAR p, ULONG n) { ieee80211_rc4_crypt(&static_cast<rc4_crc_walk*>(arg)->rc4, p, n); }

}  // namespace

// On FALSE, dst may already be partly written.
BOOLEAN ieee80211_crypto_chain_copy(wbuf* wb, ULONG off, ULONG len, PUCHAR dst) {
  PUCHAR cursor = dst;
  return ieee80211_crypto_chain_walk(wb, off, len, span_copy, &cursor);
}

void ieee80211_crypto_chain_trim(wbuf* wb, ULONG n) {
  while (n != 0 && wb != nullptr) {
    // The last buffer that still holds bytes.
    wbuf* last = nullptr;
    // Searched again on each pass, because a trimmed buffer may now be empty. Trimming 4 bytes
    // when the last buffer holds 2 takes 2 there and 2 from the buffer before.
    for (wbuf* b = wb; b != nullptr; b = wbuf_next(b))
      if (wbuf_get_pktlen(b) != 0) last = b;
    if (last == nullptr) return;
    const ULONG have = wbuf_get_pktlen(last);
    const ULONG cut = have < n ? have : n;
    wbuf_trim(last, static_cast<USHORT>(cut));
    n -= cut;
  }
}

void ieee80211_crypto_strip_header(wbuf* wb, ULONG hdrlen, ULONG n) {
  // Source and destination overlap, hence memmove. With hdrlen 24 and n 4, the header moves to
  // bytes 4..27, overwriting the IV, before the front 4 bytes are pulled.
  std::memmove(wb->data + n, wb->data, hdrlen);
  wbuf_call_pull(wb, static_cast<USHORT>(n));
}

PUCHAR ieee80211_crypto_insert_header(wbuf* wb, ULONG hdrlen, ULONG n) {
  PUCHAR p = wbuf_push(wb, static_cast<USHORT>(n));
  if (p == nullptr) return nullptr;
  // The header slides down to the new start; the n bytes behind it hold stale data until the
  // caller fills them.
  std::memmove(p, p + n, hdrlen);
  return p;
}

// Decrypts in place, so the data is changed even when the result is FALSE. The data must be walked
// before the ICV, since both share one RC4 stream.
BOOLEAN ieee80211_crypto_rc4_decrypt(const UCHAR* rc4key, ULONG keylen, wbuf* wb, ULONG off, ULONG len) {
  rc4_crc_walk w;
  ieee80211_rc4_init(&w.rc4, rc4key, keylen);
  w.crc = IEEE80211_CRC32_INIT;
  BOOLEAN ok = ieee80211_crypto_chain_walk(wb, off, len, span_rc4_crc, &w);
  UCHAR icv[IEEE80211_WEP_CRCLEN] = {};
  if (ok) ok = ieee80211_crypto_chain_walk(wb, off + len, IEEE80211_WEP_CRCLEN, span_rc4, &w);
  if (ok) ok = ieee80211_crypto_chain_copy(wb, off + len, IEEE80211_WEP_CRCLEN, icv);
  if (ok) {
    const ULONG crc = ~w.crc;
    // The ICV is little-endian: bytes 78 56 34 12 read as 0x12345678.
    const ULONG got = ULONG(icv[0]) | (ULONG(icv[1]) << 8) | (ULONG(icv[2]) << 16) | (ULONG(icv[3]) << 24);
    ok = crc == got ? TRUE : FALSE;
  }
  // The RC4 state derives from the key, so it is wiped on the failure paths too.
  secure_zero(&w, sizeof(w));
  return ok;
}

// --- Template ------------------------------------------------------------------------

void* ieee80211_wep_attach(ieee80211_vap* vap, ieee80211_key* key) {
  (void)key;
  ieee80211_wep_ctx* ctx = static_cast<ieee80211_wep_ctx*>(ieee80211_cipher_ctx_alloc(vap, sizeof(ieee80211_wep_ctx)));
  if (ctx == nullptr) return nullptr;
  ctx->wc_vap = vap;
  ctx->wc_ic = vap->iv_ic;
  ctx->wc_iv = 0;
  return ctx;
}

void ieee80211_wep_detach(ieee80211_key* key) {
  // Shared with TKIP, whose context holds key material: zero it over its own size.
  const ULONG size = key->wk_cipher == &ieee80211_cipher_tkip ? sizeof(ieee80211_tkip_ctx) : sizeof(ieee80211_wep_ctx);
  ieee80211_cipher_ctx_free(key->wk_private, size);
  // With the pointer cleared, a repeated detach reaches ieee80211_cipher_ctx_free with null and
  // does nothing.
  key->wk_private = nullptr;
}

int ieee80211_wep_set_key(ieee80211_key* key) { return key->wk_keylen == 5 || key->wk_keylen == 13; }

int ieee80211_wep_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid) {
  ieee80211_wep_ctx* ctx = static_cast<ieee80211_wep_ctx*>(key->wk_private);
  // There is no software encryption on transmit: a software key's key-cache entry is
  // clear, so the frame would go out in plaintext under the Protected bit.
  if (key->wk_flags & IEEE80211_KEY_SWCRYPT) {
    ctx->wc_vap->iv_stats.is_tx_badcipher++;
    return 0;
  }
  // Measured before the insert, which moves the frame start.
  const ULONG hdrlen = ieee80211_hdrspace(ctx->wc_ic, wb->data);
  PUCHAR wh = ieee80211_crypto_insert_header(wb, hdrlen, IEEE80211_WEP_HDRLEN);
  if (wh == nullptr) return 0;

  ULONG iv = ctx->wc_iv;
  // Skip the weak IVs (B, 0xFF, x) with B from 3 to 15.
  if ((iv & 0xFF00) == 0xFF00) {
    const ULONG b = (iv >> 16) & 0xFF;
    // Adding 0x100 carries into B: 0x03FF00 becomes 0x040000, so the whole block of 256 IVs is
    // passed over at once.
    if (b >= 3 && b < 16) iv += 0x100;
  }
  // Advanced only after the header space was obtained, so a failed insert uses up no IV.
  ctx->wc_iv = iv + 1;

  PUCHAR ivp = wh + hdrlen;
  // Only the low 24 bits reach the frame, high byte first; a counter running past them wraps on
  // air.
  ivp[0] = static_cast<UCHAR>(iv >> 16);
  ivp[1] = static_cast<UCHAR>(iv >> 8);
  ivp[2] = static_cast<UCHAR>(iv);
  ivp[3] = keyid;
  return 1;
}

int ieee80211_wep_decap(ieee80211_key* key, wbuf* wb, int hdrlen) {
  ieee80211_wep_ctx* ctx = static_cast<ieee80211_wep_ctx*>(key->wk_private);
  ieee80211_mac_stats* stats = ieee80211_cipher_stats(ctx->wc_vap, wb);
  if (wb->status & WBUF_STATUS_RX_DECRYPT) {
    stats->ms_wep_icv_errors++;
    return 0;
  }
  const ULONG hlen = static_cast<ULONG>(hdrlen);
  // The 802.11 header and IV must be contiguous in the first buffer, because they are read and
  // moved through wb->data. The chain check also keeps the later length subtraction from wrapping:
  // with a 24-byte header the minimum is 32 bytes, which leaves a data length of 0.
  if (hdrlen < CRYPTO_MIN_HDRLEN || wbuf_get_pktlen(wb) < hlen + IEEE80211_WEP_HDRLEN ||
      ieee80211_crypto_chain_len(wb) < hlen + IEEE80211_WEP_HDRLEN + IEEE80211_WEP_CRCLEN) {
    stats->ms_rx_failures++;
    return 0;
  }
  if (key->wk_flags & IEEE80211_KEY_SWCRYPT) {
    // Bounds the copy into rc4key, which has room for 3 IV bytes and at most 13 key bytes.
    if (key->wk_keylen != 5 && key->wk_keylen != 13) {
      stats->ms_wep_icv_errors++;
      return 0;
    }
    // The clear key-cache entry passed the frame through: RC4 with IV || key, ICV check.
    UCHAR rc4key[IEEE80211_WEP_IVLEN + 13];
    std::memcpy(rc4key, wb->data + hlen, IEEE80211_WEP_IVLEN);
    std::memcpy(rc4key + IEEE80211_WEP_IVLEN, key->wk_key, key->wk_keylen);
    const ULONG total = ieee80211_crypto_chain_len(wb);
    const ULONG off = hlen + IEEE80211_WEP_HDRLEN;
    const BOOLEAN ok = ieee80211_crypto_rc4_decrypt(rc4key, IEEE80211_WEP_IVLEN + key->wk_keylen, wb, off,
                                                    total - off - IEEE80211_WEP_CRCLEN);
    secure_zero(rc4key, sizeof(rc4key));
    if (!ok) {
      stats->ms_wep_icv_errors++;
      return 0;
    }
  }
  // Reached for hardware-decrypted frames too: they still carry the IV and ICV here.
  ieee80211_crypto_strip_header(wb, hlen, IEEE80211_WEP_HDRLEN);
  ieee80211_crypto_chain_trim(wb, IEEE80211_WEP_CRCLEN);
  return 1;
}

int ieee80211_cipher_add_mic_nop(ieee80211_key* key, wbuf* wb, int force) {
  (void)key;
  (void)wb;
  (void)force;
  return 1;
}

// WEP has no MIC to check; its integrity value is the ICV, handled in decap.
int ieee80211_cipher_check_mic_nop(ieee80211_key* key, wbuf* wb, int hdrlen, int force) {
  (void)key;
  (void)wb;
  (void)hdrlen;
  (void)force;
  return 1;
}

void ieee80211_wep_register() { ieee80211_crypto_register(&ieee80211_cipher_wep); }
void ieee80211_wep_unregister() { ieee80211_crypto_unregister(&ieee80211_cipher_wep); }
