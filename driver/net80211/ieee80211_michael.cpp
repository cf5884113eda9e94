/*
 * Computes the TKIP Michael code over a message that may arrive in pieces. Key bytes seed two
 * 32-bit state words, each full little-endian message word is mixed into them, and up to three
 * leftover bytes wait in the context for the next piece. The order is init, any number of updates,
 * then final, which wipes the context, so a new message needs a new init. The pseudo-header is
 * built separately and must be fed in before the payload.
 */
#include "net80211/ieee80211_michael.h"

#include <cstring>

#include "net80211/ieee80211_crypto_util.h"

namespace {

inline ULONG michael_get_le32(const UCHAR* p) {
  return ULONG(p[0]) | (ULONG(p[1]) << 8) | (ULONG(p[2]) << 16) | (ULONG(p[3]) << 24);
}

inline void michael_put_le32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v);
  p[1] = static_cast<UCHAR>(v >> 8);
  p[2] = static_cast<UCHAR>(v >> 16);
  p[3] = static_cast<UCHAR>(v >> 24);
}

inline void michael_block(michael_ctx* ctx, ULONG m) { michael_block_words(ctx->l, ctx->r, m); }

}  // namespace

void michael_init(michael_ctx* ctx, const UCHAR key[MICHAEL_KEY_LEN]) {
  ctx->l = michael_get_le32(key);
  ctx->r = michael_get_le32(key + 4);
  ctx->npend = 0;
}

void michael_update(michael_ctx* ctx, const UCHAR* data, SIZE_T len) {
  // Completes a pending word first. Pieces of 3 and 6 bytes: one byte fills the word, four form
  // the next, and one stays pending.
  while (len != 0 && ctx->npend != 0) {
    ctx->pend[ctx->npend++] = *data++;
    len--;
    if (ctx->npend == 4) {
      michael_block(ctx, michael_get_le32(ctx->pend));
      ctx->npend = 0;
    }
  }
  // Whole words with the state in locals (stores through ctx could alias the data).
  ULONG l = ctx->l;
  ULONG r = ctx->r;
  for (; len >= 4; data += 4, len -= 4) michael_block_words(l, r, michael_get_le32(data));
  ctx->l = l;
  ctx->r = r;
  while (len != 0) {
    ctx->pend[ctx->npend++] = *data++;
    len--;
  }
}

void michael_final(michael_ctx* ctx, UCHAR mic[MICHAEL_MIC_LEN]) {
  // 0x5A, zero bytes up to a word boundary, then one zero word.
  ctx->pend[ctx->npend++] = 0x5A;
  while (ctx->npend < 4) ctx->pend[ctx->npend++] = 0;
  // At most three bytes were pending, so the marker always fits; with exactly three it completes
  // the word and no zeros are added.
  michael_block(ctx, michael_get_le32(ctx->pend));
  michael_block(ctx, 0);
  michael_put_le32(mic, ctx->l);
  michael_put_le32(mic + 4, ctx->r);
  secure_zero(ctx, sizeof(*ctx));
}

void michael_mic_raw(const UCHAR key[MICHAEL_KEY_LEN], const UCHAR* data, SIZE_T len, UCHAR mic[MICHAEL_MIC_LEN]) {
  michael_ctx ctx;
  michael_init(&ctx, key);
  michael_update(&ctx, data, len);
  michael_final(&ctx, mic);
}

void michael_mic_hdr(const UCHAR* wh, UCHAR hdr[MICHAEL_HDR_LEN]) {
  const UCHAR* a1 = wh + CRYPTO_WH_ADDR1;
  const UCHAR* a2 = wh + CRYPTO_WH_ADDR2;
  const UCHAR* a3 = wh + CRYPTO_WH_ADDR3;
  const UCHAR* a4 = wh + CRYPTO_WH_ADDR4;
  const UCHAR* da;
  const UCHAR* sa;
  switch (wh[1] & CRYPTO_FC1_DIR_MASK) {
    case CRYPTO_FC1_DIR_NODS: da = a1; sa = a2; break;
    case CRYPTO_FC1_DIR_TODS: da = a3; sa = a2; break;
    case CRYPTO_FC1_DIR_FROMDS: da = a1; sa = a3; break;
    // Both DS bits set: the only case that reads the fourth address.
    default: da = a3; sa = a4; break;
  }
  std::memcpy(hdr, da, 6);
  std::memcpy(hdr + 6, sa, 6);
  hdr[12] = crypto_frame_is_qos_data(wh) ? crypto_frame_tid(wh) : 0;
  hdr[13] = 0;
  hdr[14] = 0;
  hdr[15] = 0;
}
