// AES block cipher in T-table form; the tables are built at compile time.
#include "net80211/ieee80211_aes.h"

#include <cstring>

#include "net80211/ieee80211_aes_sbox.h"
#include "net80211/ieee80211_crypto_dbg.h"

namespace {

constexpr ULONG ror32(ULONG v, int n) { return (v >> n) | (v << (32 - n)); }

constexpr ULONG word4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return (ULONG(a) << 24) | (ULONG(b) << 16) | (ULONG(c) << 8) | ULONG(d);
}

struct aes_tables {
  ULONG Te[4][256];
  ULONG Te4[256];  // S-box, replicated into every byte
  ULONG Td[4][256];
  ULONG Td4[256];  // inverse S-box, replicated into every byte
};

constexpr aes_tables make_tables() {
  aes_tables t{};
  UCHAR inv[256] = {};
  for (int i = 0; i < 256; i++) inv[aes_sbox_value(i)] = static_cast<UCHAR>(i);
  for (int i = 0; i < 256; i++) {
    UCHAR s = aes_sbox_value(i);
    ULONG e = word4(gf_mul(s, 2), s, s, gf_mul(s, 3));
    UCHAR is = inv[i];
    ULONG d = word4(gf_mul(is, 0x0E), gf_mul(is, 0x09), gf_mul(is, 0x0D), gf_mul(is, 0x0B));
    for (int k = 0; k < 4; k++) {
      t.Te[k][i] = k == 0 ? e : ror32(e, 8 * k);
      t.Td[k][i] = k == 0 ? d : ror32(d, 8 * k);
    }
    t.Te4[i] = ULONG(s) * 0x01010101u;
    t.Td4[i] = ULONG(is) * 0x01010101u;
  }
  return t;
}

constexpr aes_tables kAes = make_tables();

constexpr ULONG rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                            0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline ULONG get_be32(const UCHAR* p) { return word4(p[0], p[1], p[2], p[3]); }

inline void put_be32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

inline ULONG sub_word(ULONG w) {
  return (kAes.Te4[w >> 24] & 0xFF000000) ^ (kAes.Te4[(w >> 16) & 0xFF] & 0x00FF0000) ^
         (kAes.Te4[(w >> 8) & 0xFF] & 0x0000FF00) ^ (kAes.Te4[w & 0xFF] & 0x000000FF);
}

inline bool valid_rounds(int Nr) { return Nr == 10 || Nr == 12 || Nr == 14; }

}  // namespace

int aes_set_key_enc(ULONG* rk, const UCHAR* key, int keybits) {
  int Nk;
  int Nr;
  switch (keybits) {
    case 128: Nk = 4; Nr = 10; break;
    case 192: Nk = 6; Nr = 12; break;
    case 256: Nk = 8; Nr = 14; break;
    default:
      ieee80211_crypto_dprintf("Invalid key size (%d).", keybits);
      std::memset(rk, 0, AES_SCHEDULE_WORDS * sizeof(ULONG));
      return 0;
  }
  const int words = 4 * (Nr + 1);
  for (int i = 0; i < Nk; i++) rk[i] = get_be32(key + 4 * i);
  for (int i = Nk; i < words; i++) {
    ULONG temp = rk[i - 1];
    if (i % Nk == 0) {
      temp = sub_word((temp << 8) | (temp >> 24)) ^ rcon[i / Nk - 1];
    } else if (Nk > 6 && i % Nk == 4) {
      temp = sub_word(temp);
    }
    rk[i] = rk[i - Nk] ^ temp;
  }
  for (int i = words; i < AES_SCHEDULE_WORDS; i++) rk[i] = 0;
  return Nr;
}

int aes_set_key_dec(ULONG* rk, const UCHAR* key, int keybits) {
  const int Nr = aes_set_key_enc(rk, key, keybits);
  if (Nr == 0) return 0;
  // Round keys in reverse order.
  for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4) {
    for (int k = 0; k < 4; k++) {
      ULONG t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  }
  // InvMixColumns on every round key but the first and the last.
  for (int i = 4; i < 4 * Nr; i++) {
    const ULONG w = rk[i];
    rk[i] = kAes.Td[0][kAes.Te4[w >> 24] & 0xFF] ^ kAes.Td[1][kAes.Te4[(w >> 16) & 0xFF] & 0xFF] ^
            kAes.Td[2][kAes.Te4[(w >> 8) & 0xFF] & 0xFF] ^ kAes.Td[3][kAes.Te4[w & 0xFF] & 0xFF];
  }
  return Nr;
}

void aes_encrypt_block(const ULONG* rk, int Nr, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]) {
  if (!valid_rounds(Nr)) {
    std::memset(out, 0, AES_BLOCK_LEN);
    return;
  }
  const auto& Te = kAes.Te;
  ULONG s0 = get_be32(in) ^ rk[0];
  ULONG s1 = get_be32(in + 4) ^ rk[1];
  ULONG s2 = get_be32(in + 8) ^ rk[2];
  ULONG s3 = get_be32(in + 12) ^ rk[3];
  for (int r = 1; r < Nr; r++) {
    rk += 4;
    const ULONG t0 = Te[0][s0 >> 24] ^ Te[1][(s1 >> 16) & 0xFF] ^ Te[2][(s2 >> 8) & 0xFF] ^ Te[3][s3 & 0xFF] ^ rk[0];
    const ULONG t1 = Te[0][s1 >> 24] ^ Te[1][(s2 >> 16) & 0xFF] ^ Te[2][(s3 >> 8) & 0xFF] ^ Te[3][s0 & 0xFF] ^ rk[1];
    const ULONG t2 = Te[0][s2 >> 24] ^ Te[1][(s3 >> 16) & 0xFF] ^ Te[2][(s0 >> 8) & 0xFF] ^ Te[3][s1 & 0xFF] ^ rk[2];
    const ULONG t3 = Te[0][s3 >> 24] ^ Te[1][(s0 >> 16) & 0xFF] ^ Te[2][(s1 >> 8) & 0xFF] ^ Te[3][s2 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const auto& S = kAes.Te4;
  put_be32(out, (S[s0 >> 24] & 0xFF000000) ^ (S[(s1 >> 16) & 0xFF] & 0x00FF0000) ^
                    (S[(s2 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s3 & 0xFF] & 0x000000FF) ^ rk[0]);
  put_be32(out + 4, (S[s1 >> 24] & 0xFF000000) ^ (S[(s2 >> 16) & 0xFF] & 0x00FF0000) ^
                        (S[(s3 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s0 & 0xFF] & 0x000000FF) ^ rk[1]);
  put_be32(out + 8, (S[s2 >> 24] & 0xFF000000) ^ (S[(s3 >> 16) & 0xFF] & 0x00FF0000) ^
                        (S[(s0 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s1 & 0xFF] & 0x000000FF) ^ rk[2]);
  put_be32(out + 12, (S[s3 >> 24] & 0xFF000000) ^ (S[(s0 >> 16) & 0xFF] & 0x00FF0000) ^
                         (S[(s1 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s2 & 0xFF] & 0x000000FF) ^ rk[3]);
}

void aes_decrypt_block(const ULONG* rk, int Nr, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]) {
  if (!valid_rounds(Nr)) {
    std::memset(out, 0, AES_BLOCK_LEN);
    return;
  }
  const auto& Td = kAes.Td;
  ULONG s0 = get_be32(in) ^ rk[0];
  ULONG s1 = get_be32(in + 4) ^ rk[1];
  ULONG s2 = get_be32(in + 8) ^ rk[2];
  ULONG s3 = get_be32(in + 12) ^ rk[3];
  for (int r = 1; r < Nr; r++) {
    rk += 4;
    const ULONG t0 = Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 0xFF] ^ Td[2][(s2 >> 8) & 0xFF] ^ Td[3][s1 & 0xFF] ^ rk[0];
    const ULONG t1 = Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 0xFF] ^ Td[2][(s3 >> 8) & 0xFF] ^ Td[3][s2 & 0xFF] ^ rk[1];
    const ULONG t2 = Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 0xFF] ^ Td[2][(s0 >> 8) & 0xFF] ^ Td[3][s3 & 0xFF] ^ rk[2];
    const ULONG t3 = Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 0xFF] ^ Td[2][(s1 >> 8) & 0xFF] ^ Td[3][s0 & 0xFF] ^ rk[3];
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  rk += 4;
  const auto& S = kAes.Td4;
  put_be32(out, (S[s0 >> 24] & 0xFF000000) ^ (S[(s3 >> 16) & 0xFF] & 0x00FF0000) ^
                    (S[(s2 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s1 & 0xFF] & 0x000000FF) ^ rk[0]);
  put_be32(out + 4, (S[s1 >> 24] & 0xFF000000) ^ (S[(s0 >> 16) & 0xFF] & 0x00FF0000) ^
                        (S[(s3 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s2 & 0xFF] & 0x000000FF) ^ rk[1]);
  put_be32(out + 8, (S[s2 >> 24] & 0xFF000000) ^ (S[(s1 >> 16) & 0xFF] & 0x00FF0000) ^
                        (S[(s0 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s3 & 0xFF] & 0x000000FF) ^ rk[2]);
  put_be32(out + 12, (S[s3 >> 24] & 0xFF000000) ^ (S[(s2 >> 16) & 0xFF] & 0x00FF0000) ^
                         (S[(s1 >> 8) & 0xFF] & 0x0000FF00) ^ (S[s0 & 0xFF] & 0x000000FF) ^ rk[3]);
}

void ieee80211_ccmp_expand_key(ieee80211_aes_ctx* ctx, const UCHAR* key, int keybits) {
  const int Nr = aes_set_key_enc(ctx->ek, key, keybits);
  aes_set_key_dec(ctx->dk, key, keybits);
  ctx->Nr = static_cast<ULONG>(Nr);
}

void ieee80211_ccmp_aes_encrypt(const ieee80211_aes_ctx* ctx, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]) {
  aes_encrypt_block(ctx->ek, static_cast<int>(ctx->Nr), in, out);
}
