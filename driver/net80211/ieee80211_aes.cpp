// AES block cipher in T-table form; the tables are built at compile time.
#include "net80211/ieee80211_aes.h"

#include <cstring>

#include "net80211/ieee80211_aes_ni.h"
#include "net80211/ieee80211_aes_sbox.h"
#include "net80211/ieee80211_crypto_dbg.h"

#if KV_AES_NI
#include <cpuid.h>
#endif

namespace {

// Encrypts and decrypts single 16-byte blocks with AES in two forms that give equal results:
// 32-bit table look-ups and, on x86-64, the processor's AES instructions. Key expansion fills a
// schedule of big-endian words that both forms read. The public block functions first turn away a
// bad round count with zero output, then ask aes_ni() which form to run. That choice sits in
// g_aes_form, shared by every context and settled on first use. A context must go through
// ieee80211_ccmp_expand_key before it encrypts, and the 0 stored there for an unsupported key size
// turns later blocks into zeros.
constexpr ULONG ror32(ULONG v, int n) { return (v >> n) | (v << (32 - n)); }

// The first byte lands in the top bits: word4(1, 2, 3, 4) is 0x01020304.
constexpr ULONG word4(UCHAR a, UCHAR b, UCHAR c, UCHAR d) {
  return (ULONG(a) << 24) | (ULONG(b) << 16) | (ULONG(c) << 8) | ULONG(d);
}

// Te[k] is Te[0] rotated right by 8 * k bits, so each byte position has its own table and a round
// needs no rotations. Te joins the S-box with MixColumns, Td the inverse S-box with InvMixColumns.
// Te4 and Td4 serve the last round, which has no column mixing.
struct aes_tables {
  ULONG Te[4][256];
  ULONG Te4[256];  // S-box, replicated into every byte
  ULONG Td[4][256];
  ULONG Td4[256];  // inverse S-box, replicated into every byte
};

constexpr aes_tables make_tables() {
  aes_tables t{};
  UCHAR inv[256] = {};
  // The S-box is a permutation, so this loop fills each entry of inv; it has to finish before the
  // next loop reads inv[i]. For example, S-box(0) is 0x63, so inv[0x63] is 0.
  for (int i = 0; i < 256; i++) inv[aes_sbox_value(i)] = static_cast<UCHAR>(i);
  for (int i = 0; i < 256; i++) {
    UCHAR s = aes_sbox_value(i);
    // One MixColumns column scaled by s. For i = 0, s is 0x63, giving 0xC66363A5 in Te[0] and
    // 0xA5C66363 in Te[1].
    ULONG e = word4(gf_mul(s, 2), s, s, gf_mul(s, 3));
    UCHAR is = inv[i];
    // The InvMixColumns column. For i = 0, is is 0x52 and the word is 0x51F4A750.
    ULONG d = word4(gf_mul(is, 0x0E), gf_mul(is, 0x09), gf_mul(is, 0x0D), gf_mul(is, 0x0B));
    for (int k = 0; k < 4; k++) {
      // k = 0 is kept away from ror32, which would then shift left by the full 32 bits; that is
      // undefined and not allowed in a constant expression.
      t.Te[k][i] = k == 0 ? e : ror32(e, 8 * k);
      t.Td[k][i] = k == 0 ? d : ror32(d, 8 * k);
    }
    // The multiplication copies the byte into all four positions (0x63 becomes 0x63636363), so
    // users select a position with a mask instead of a shift.
    t.Te4[i] = ULONG(s) * 0x01010101u;
    t.Td4[i] = ULONG(is) * 0x01010101u;
  }
  return t;
}

constexpr aes_tables kAes = make_tables();

// Successive doublings in GF(2^8), held in the top byte: after 0x80 the value wraps to 0x1B, then
// 0x36. A 128-bit key uses all ten entries, a 192-bit key eight and a 256-bit key seven.
constexpr ULONG rcon[10] = {0x01000000, 0x02000000, 0x04000000, 0x08000000, 0x10000000,
                            0x20000000, 0x40000000, 0x80000000, 0x1B000000, 0x36000000};

inline ULONG get_be32(const UCHAR* p) { return word4(p[0], p[1], p[2], p[3]); }

inline void put_be32(UCHAR* p, ULONG v) {
  p[0] = static_cast<UCHAR>(v >> 24);
  p[1] = static_cast<UCHAR>(v >> 16);
  p[2] = static_cast<UCHAR>(v >> 8);
  p[3] = static_cast<UCHAR>(v);
}

// Substitutes each byte in its own position, without the row shift that AES_SE adds; key expansion
// needs it this way.
inline ULONG sub_word(ULONG w) {
  return (kAes.Te4[w >> 24] & 0xFF000000) ^ (kAes.Te4[(w >> 16) & 0xFF] & 0x00FF0000) ^
         (kAes.Te4[(w >> 8) & 0xFF] & 0x0000FF00) ^ (kAes.Te4[w & 0xFF] & 0x000000FF);
}

// The unrolled rounds handle just these counts, and a schedule has room for no more than 14
// rounds. The 0 of a failed key expansion is turned away here too.
inline bool valid_rounds(int Nr) { return Nr == 10 || Nr == 12 || Nr == 14; }

}  // namespace

// rk must have room for AES_SCHEDULE_WORDS words whatever the key size, since each path writes all
// of them.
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
  // Four words for the initial XOR and four for each round: 44, 52 or 60.
  const int words = 4 * (Nr + 1);
  for (int i = 0; i < Nk; i++) rk[i] = get_be32(key + 4 * i);
  for (int i = Nk; i < words; i++) {
    ULONG temp = rk[i - 1];
    // At each multiple of Nk the previous word is rotated left by one byte, substituted and mixed
    // with a round constant. With a 192-bit key, i = 6 takes rcon[0] and i = 12 takes rcon[1].
    if (i % Nk == 0) {
      temp = sub_word((temp << 8) | (temp >> 24)) ^ rcon[i / Nk - 1];
    } else if (Nk > 6 && i % Nk == 4) {
      // Only 256-bit keys get here: an extra substitution, without rotation or constant, halfway
      // through each group of eight words (i = 12, 20 and so on).
      temp = sub_word(temp);
    }
    rk[i] = rk[i - Nk] ^ temp;
  }
  // Shorter schedules leave a tail, words 44 to 59 for a 128-bit key; clearing it keeps words of
  // an earlier key from staying behind.
  for (int i = words; i < AES_SCHEDULE_WORDS; i++) rk[i] = 0;
  return Nr;
}

// Expands the encryption schedule into rk and reworks it in place, so that decryption can walk the
// round keys forwards, as encryption does.
int aes_set_key_dec(ULONG* rk, const UCHAR* key, int keybits) {
  const int Nr = aes_set_key_enc(rk, key, keybits);
  if (Nr == 0) return 0;
  // Round keys in reverse order.
  for (int i = 0, j = 4 * Nr; i < j; i += 4, j -= 4) {
    // Whole round keys change places while the words inside each keep their order. With Nr = 10
    // the pairs run from 0 and 40 to 16 and 24; the middle key at 20 stays put.
    for (int k = 0; k < 4; k++) {
      ULONG t = rk[i + k];
      rk[i + k] = rk[j + k];
      rk[j + k] = t;
    }
  }
  // InvMixColumns on every round key but the first and the last.
  for (int i = 4; i < 4 * Nr; i++) {
    // Td contains the inverse S-box, so passing each byte through Te4 first cancels it and leaves
    // InvMixColumns alone. The round keys need this because decryption mixes the columns before it
    // XORs the key in.
    const ULONG w = rk[i];
    rk[i] = kAes.Td[0][kAes.Te4[w >> 24] & 0xFF] ^ kAes.Td[1][kAes.Te4[(w >> 16) & 0xFF] & 0xFF] ^
            kAes.Td[2][kAes.Te4[(w >> 8) & 0xFF] & 0xFF] ^ kAes.Td[3][kAes.Te4[w & 0xFF] & 0xFF];
  }
  return Nr;
}

namespace {

// Builds one output column from a byte of each of four state words. Taking the bytes from
// successive words performs ShiftRows, so the argument order matters.
#define AES_TE(s0, s1, s2, s3)                                                                  \
  (kAes.Te[0][(s0) >> 24] ^ kAes.Te[1][((s1) >> 16) & 0xFF] ^ kAes.Te[2][((s2) >> 8) & 0xFF] ^ \
   kAes.Te[3][(s3) & 0xFF])

// The last round's column: the same byte choice as AES_TE, but plain S-box bytes without
// MixColumns.
#define AES_SE(s0, s1, s2, s3)                                                      \
  ((kAes.Te4[(s0) >> 24] & 0xFF000000) ^ (kAes.Te4[((s1) >> 16) & 0xFF] & 0x00FF0000) ^ \
   (kAes.Te4[((s2) >> 8) & 0xFF] & 0x0000FF00) ^ (kAes.Te4[(s3) & 0xFF] & 0x000000FF))

// One round from the state words s into t with the round key at k.
#define AES_ROUND(t, s, k)                         \
  do {                                             \
    t##0 = AES_TE(s##0, s##1, s##2, s##3) ^ (k)[0]; \
    t##1 = AES_TE(s##1, s##2, s##3, s##0) ^ (k)[1]; \
    t##2 = AES_TE(s##2, s##3, s##0, s##1) ^ (k)[2]; \
    t##3 = AES_TE(s##3, s##0, s##1, s##2) ^ (k)[3]; \
  } while (0)

#define AES_LAST(out, s, k)                                   \
  do {                                                        \
    (out)[0] = AES_SE(s##0, s##1, s##2, s##3) ^ (k)[0]; \
    (out)[1] = AES_SE(s##1, s##2, s##3, s##0) ^ (k)[1]; \
    (out)[2] = AES_SE(s##2, s##3, s##0, s##1) ^ (k)[2]; \
    (out)[3] = AES_SE(s##3, s##0, s##1, s##2) ^ (k)[3]; \
  } while (0)

// Nr rounds over one block of big-endian words; in and out may alias.
void aes_encrypt_words(const ULONG* rk, int Nr, const ULONG in[4], ULONG out[4]) {
  // The whole input is copied into locals before anything is written, which is what lets in and
  // out be the same array.
  ULONG s0 = in[0] ^ rk[0], s1 = in[1] ^ rk[1], s2 = in[2] ^ rk[2], s3 = in[3] ^ rk[3];
  ULONG t0, t1, t2, t3;
  AES_ROUND(t, s, rk + 4);
  AES_ROUND(s, t, rk + 8);
  AES_ROUND(t, s, rk + 12);
  AES_ROUND(s, t, rk + 16);
  AES_ROUND(t, s, rk + 20);
  AES_ROUND(s, t, rk + 24);
  AES_ROUND(t, s, rk + 28);
  AES_ROUND(s, t, rk + 32);
  AES_ROUND(t, s, rk + 36);
  // The extra rounds come in pairs, so after 9, 11 or 13 full rounds the state is in t for each
  // key size, where AES_LAST expects it.
  if (Nr > 10) {
    AES_ROUND(s, t, rk + 40);
    AES_ROUND(t, s, rk + 44);
    if (Nr > 12) {
      AES_ROUND(s, t, rk + 48);
      AES_ROUND(t, s, rk + 52);
    }
  }
  AES_LAST(out, t, rk + 4 * Nr);
}

// Two independent blocks, their rounds interleaved so that the table look-ups of one block
// fill the latency of the other's. Any of the four buffers may alias.
void aes_encrypt_words2(const ULONG* rk, int Nr, const ULONG in0[4], ULONG out0[4], const ULONG in1[4], ULONG out1[4]) {
  // Both inputs are read before either output is written, so out0 may overlay in1.
  ULONG a0 = in0[0] ^ rk[0], a1 = in0[1] ^ rk[1], a2 = in0[2] ^ rk[2], a3 = in0[3] ^ rk[3];
  ULONG b0 = in1[0] ^ rk[0], b1 = in1[1] ^ rk[1], b2 = in1[2] ^ rk[2], b3 = in1[3] ^ rk[3];
  ULONG c0, c1, c2, c3, d0, d1, d2, d3;
// Two rounds for each block: a goes through c and back, b through d and back. Each use consumes
// eight schedule words, hence the steps of 8 below.
#define AES_ROUND2(k)    \
  AES_ROUND(c, a, k);    \
  AES_ROUND(d, b, k);    \
  AES_ROUND(a, c, k + 4); \
  AES_ROUND(b, d, k + 4)
  AES_ROUND2(rk + 4);
  AES_ROUND2(rk + 12);
  AES_ROUND2(rk + 20);
  AES_ROUND2(rk + 28);
  // The ninth round leaves the states in c and d; the later pairs of rounds bring them back there.
  AES_ROUND(c, a, rk + 36);
  AES_ROUND(d, b, rk + 36);
  if (Nr > 10) {
    AES_ROUND(a, c, rk + 40);
    AES_ROUND(b, d, rk + 40);
    AES_ROUND(c, a, rk + 44);
    AES_ROUND(d, b, rk + 44);
    if (Nr > 12) {
      AES_ROUND(a, c, rk + 48);
      AES_ROUND(b, d, rk + 48);
      AES_ROUND(c, a, rk + 52);
      AES_ROUND(d, b, rk + 52);
    }
  }
#undef AES_ROUND2
  AES_LAST(out0, c, rk + 4 * Nr);
  AES_LAST(out1, d, rk + 4 * Nr);
}

#undef AES_ROUND
#undef AES_LAST
#undef AES_TE
#undef AES_SE

inline void aes_zero_words(ULONG out[4]) { out[0] = out[1] = out[2] = out[3] = 0; }

#if KV_AES_NI

// One block with the round keys converted as they are used (they do not wait on the block).
KV_AES_NI_TARGET __m128i aesni_encrypt_rk(const ULONG* rk, int Nr, __m128i b) {
  b = _mm_xor_si128(b, aesni_from_words(rk));
  // Nr - 1 full rounds, then the closing instruction, which skips MixColumns. The schedule is
  // stored as words, so each key needs its bytes swapped first.
  for (int r = 1; r < Nr; r++) b = _mm_aesenc_si128(b, aesni_from_words(rk + 4 * r));
  return _mm_aesenclast_si128(b, aesni_from_words(rk + 4 * Nr));
}

// The equivalent inverse cipher: the decryption schedule is what the instructions take.
KV_AES_NI_TARGET __m128i aesni_decrypt_rk(const ULONG* rk, int Nr, __m128i b) {
  b = _mm_xor_si128(b, aesni_from_words(rk));
  // These middle keys must have been through InvMixColumns in aes_set_key_dec; an encryption
  // schedule would give wrong output.
  for (int r = 1; r < Nr; r++) b = _mm_aesdec_si128(b, aesni_from_words(rk + 4 * r));
  return _mm_aesdeclast_si128(b, aesni_from_words(rk + 4 * Nr));
}

// Data bytes are already in the order the instructions use, so they load unswapped, unlike the
// words in aesni_encrypt_words.
KV_AES_NI_TARGET void aesni_encrypt_block(const ULONG* rk, int Nr, const UCHAR* in, UCHAR* out) {
  aesni_store(out, aesni_encrypt_rk(rk, Nr, aesni_load(in)));
}

KV_AES_NI_TARGET void aesni_decrypt_block(const ULONG* rk, int Nr, const UCHAR* in, UCHAR* out) {
  aesni_store(out, aesni_decrypt_rk(rk, Nr, aesni_load(in)));
}

KV_AES_NI_TARGET void aesni_encrypt_words(const ULONG* rk, int Nr, const ULONG in[4], ULONG out[4]) {
  aesni_to_words(out, aesni_encrypt_rk(rk, Nr, aesni_from_words(in)));
}

KV_AES_NI_TARGET void aesni_encrypt_words2(const ULONG* rk, int Nr, const ULONG in0[4], ULONG out0[4],
                                           const ULONG in1[4], ULONG out1[4]) {
  __m128i a = _mm_xor_si128(aesni_from_words(in0), aesni_from_words(rk));
  __m128i b = _mm_xor_si128(aesni_from_words(in1), aesni_from_words(rk));
  for (int r = 1; r < Nr; r++) {
    // Each round key is converted once and serves both blocks.
    const __m128i k = aesni_from_words(rk + 4 * r);
    a = _mm_aesenc_si128(a, k);
    b = _mm_aesenc_si128(b, k);
  }
  const __m128i k = aesni_from_words(rk + 4 * Nr);
  aesni_to_words(out0, _mm_aesenclast_si128(a, k));
  aesni_to_words(out1, _mm_aesenclast_si128(b, k));
}

bool aes_cpu_has_ni() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  // Checks each extension named in KV_AES_NI_TARGET; the byte swap of the words, for instance,
  // needs SSSE3.
  return (c & bit_AES) != 0 && (c & bit_SSSE3) != 0 && (c & bit_SSE4_1) != 0;
}

#endif  // KV_AES_NI

// -1 until first use, then 0 (tables) or 1 (AES instructions).
int g_aes_form = -1;

int aes_choose(bool enable) {
#if KV_AES_NI
  const int form = enable && aes_cpu_has_ni() ? 1 : 0;
#else
  (void)enable;
  const int form = 0;
#endif
  // Relaxed order is enough because the value stands alone and publishes no other data.
  __atomic_store_n(&g_aes_form, form, __ATOMIC_RELAXED);
  return form;
}

inline bool aes_ni() {
  const int form = __atomic_load_n(&g_aes_form, __ATOMIC_RELAXED);
  // A negative value means no choice yet, so the first caller runs the detection; later calls cost
  // one load.
  return (form >= 0 ? form : aes_choose(true)) == 1;
}

}  // namespace

void aes_encrypt_block(const ULONG* rk, int Nr, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]) {
  if (!valid_rounds(Nr)) {
    std::memset(out, 0, AES_BLOCK_LEN);
    return;
  }
#if KV_AES_NI
  if (aes_ni()) {
    aesni_encrypt_block(rk, Nr, in, out);
    return;
  }
#endif
  ULONG w[4] = {get_be32(in), get_be32(in + 4), get_be32(in + 8), get_be32(in + 12)};
  // w serves as input and output, which aes_encrypt_words permits.
  aes_encrypt_words(rk, Nr, w, w);
  put_be32(out, w[0]);
  put_be32(out + 4, w[1]);
  put_be32(out + 8, w[2]);
  put_be32(out + 12, w[3]);
}

void ieee80211_aes_encrypt_words(const ieee80211_aes_ctx* ctx, const ULONG in[4], ULONG out[4]) {
  const int Nr = static_cast<int>(ctx->Nr);
  if (!valid_rounds(Nr)) {
    aes_zero_words(out);
    return;
  }
#if KV_AES_NI
  if (aes_ni()) {
    aesni_encrypt_words(ctx->ek, Nr, in, out);
    return;
  }
#endif
  aes_encrypt_words(ctx->ek, Nr, in, out);
}

void ieee80211_aes_encrypt_words2(const ieee80211_aes_ctx* ctx, const ULONG in0[4], ULONG out0[4], const ULONG in1[4],
                                  ULONG out1[4]) {
  const int Nr = static_cast<int>(ctx->Nr);
  if (!valid_rounds(Nr)) {
    aes_zero_words(out0);
    aes_zero_words(out1);
    return;
  }
#if KV_AES_NI
  if (aes_ni()) {
    aesni_encrypt_words2(ctx->ek, Nr, in0, out0, in1, out1);
    return;
  }
#endif
  aes_encrypt_words2(ctx->ek, Nr, in0, out0, in1, out1);
}

// rk must come from aes_set_key_dec, in both forms.
void aes_decrypt_block(const ULONG* rk, int Nr, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]) {
  if (!valid_rounds(Nr)) {
    std::memset(out, 0, AES_BLOCK_LEN);
    return;
  }
#if KV_AES_NI
  if (aes_ni()) {
    aesni_decrypt_block(rk, Nr, in, out);
    return;
  }
#endif
  const auto& Td = kAes.Td;
  ULONG s0 = get_be32(in) ^ rk[0];
  ULONG s1 = get_be32(in + 4) ^ rk[1];
  ULONG s2 = get_be32(in + 8) ^ rk[2];
  ULONG s3 = get_be32(in + 12) ^ rk[3];
  for (int r = 1; r < Nr; r++) {
    rk += 4;
    // The bytes come from s0, s3, s2, s1, the opposite direction to AES_TE, which performs
    // InvShiftRows.
    const ULONG t0 = Td[0][s0 >> 24] ^ Td[1][(s3 >> 16) & 0xFF] ^ Td[2][(s2 >> 8) & 0xFF] ^ Td[3][s1 & 0xFF] ^ rk[0];
    const ULONG t1 = Td[0][s1 >> 24] ^ Td[1][(s0 >> 16) & 0xFF] ^ Td[2][(s3 >> 8) & 0xFF] ^ Td[3][s2 & 0xFF] ^ rk[1];
    const ULONG t2 = Td[0][s2 >> 24] ^ Td[1][(s1 >> 16) & 0xFF] ^ Td[2][(s0 >> 8) & 0xFF] ^ Td[3][s3 & 0xFF] ^ rk[2];
    const ULONG t3 = Td[0][s3 >> 24] ^ Td[1][(s2 >> 16) & 0xFF] ^ Td[2][(s1 >> 8) & 0xFF] ^ Td[3][s0 & 0xFF] ^ rk[3];
    // Each new word depends on all four old ones, so the state is replaced only once t0 to t3 are
    // complete.
    s0 = t0;
    s1 = t1;
    s2 = t2;
    s3 = t3;
  }
  // The loop ends with rk at round key Nr - 1; this moves it to the last one.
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

// The key is expanded twice, once for each schedule. An unsupported size zeroes both and stores Nr
// = 0.
void ieee80211_ccmp_expand_key(ieee80211_aes_ctx* ctx, const UCHAR* key, int keybits) {
  const int Nr = aes_set_key_enc(ctx->ek, key, keybits);
  aes_set_key_dec(ctx->dk, key, keybits);
  ctx->Nr = static_cast<ULONG>(Nr);
}

void ieee80211_ccmp_aes_encrypt(const ieee80211_aes_ctx* ctx, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]) {
  aes_encrypt_block(ctx->ek, static_cast<int>(ctx->Nr), in, out);
}

BOOLEAN ieee80211_aes_set_cpu_form(BOOLEAN enable) { return aes_choose(enable != FALSE) == 1 ? TRUE : FALSE; }

// Asking may itself be the first use and so settle the choice.
BOOLEAN ieee80211_aes_cpu_form(void) { return aes_ni() ? TRUE : FALSE; }
