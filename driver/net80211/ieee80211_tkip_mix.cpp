/*
 * Mixes a TKIP temporal key with the transmitter address and the frame's sequence counter, so that
 * the RC4 key changes from frame to frame. Phase 1 absorbs the slow upper 32 counter bits, and its
 * words can be kept while iv32, key and address stay the same; phase 2 adds the low 16 bits for
 * one frame. Phase 2 needs finished phase 1 words made with the same key. Both draw on one
 * constant S-box table and keep no other state between calls.
 */
#include "net80211/ieee80211_tkip_mix.h"

#include "net80211/ieee80211_aes_sbox.h"
#include "net80211/ieee80211_crypto_util.h"

namespace {

// The key-mixing S-box: for each AES S-box value s, (2s << 8) | 3s in GF(2^8).
struct tkip_sbox_table {
  USHORT v[256];
};

// Input 0 has the AES value 0x63, whose double is 0xC6 and triple 0xA5, so entry 0 is 0xC6A5.
constexpr tkip_sbox_table make_tkip_sbox() {
  tkip_sbox_table t{};
  for (int i = 0; i < 256; i++) {
    const UCHAR s = aes_sbox_value(i);
    t.v[i] = static_cast<USHORT>((gf_mul(s, 2) << 8) | gf_mul(s, 3));
  }
  return t;
}

constexpr tkip_sbox_table tkip_sbox = make_tkip_sbox();

inline USHORT tkip_lo8(USHORT v) { return v & 0xFF; }
inline USHORT tkip_hi8(USHORT v) { return (v >> 8) & 0xFF; }
inline USHORT tkip_lo16(ULONG v) { return static_cast<USHORT>(v & 0xFFFF); }
inline USHORT tkip_hi16(ULONG v) { return static_cast<USHORT>(v >> 16); }
inline USHORT tkip_mk16(UCHAR hi, UCHAR lo) { return static_cast<USHORT>((hi << 8) | lo); }
inline USHORT tkip_get_le16(const UCHAR* p) { return tkip_mk16(p[1], p[0]); }
inline USHORT tkip_rotr1(USHORT v) { return static_cast<USHORT>((v >> 1) | (v << 15)); }
inline USHORT tkip_swap16(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }

// One table serves both bytes because the high byte's entry is swapped before the XOR: v = 0 gives
// 0xC6A5 ^ 0xA5C6 = 0x6363.
inline USHORT tkip_S(USHORT v) {
  return tkip_sbox.v[tkip_lo8(v)] ^ tkip_swap16(tkip_sbox.v[tkip_hi8(v)]);
}

}  // namespace

void tkip_mixing_phase1(USHORT ttak[TKIP_TTAK_WORDS], const UCHAR tk[TKIP_TK_LEN], const UCHAR ta[6], ULONG iv32) {
  ttak[0] = tkip_lo16(iv32);
  ttak[1] = tkip_hi16(iv32);
  ttak[2] = tkip_mk16(ta[1], ta[0]);
  ttak[3] = tkip_mk16(ta[3], ta[2]);
  ttak[4] = tkip_mk16(ta[5], ta[4]);
  for (int i = 0; i < 8; i++) {
    // Even rounds use the key words at offsets 0, 4, 8 and 12, odd rounds those at 2, 6, 10 and
    // 14. Each step reads the word just updated, so the five lines cannot be reordered.
    const int j = 2 * (i & 1);
    ttak[0] = static_cast<USHORT>(ttak[0] + tkip_S(ttak[4] ^ tkip_get_le16(tk + 0 + j)));
    ttak[1] = static_cast<USHORT>(ttak[1] + tkip_S(ttak[0] ^ tkip_get_le16(tk + 4 + j)));
    ttak[2] = static_cast<USHORT>(ttak[2] + tkip_S(ttak[1] ^ tkip_get_le16(tk + 8 + j)));
    ttak[3] = static_cast<USHORT>(ttak[3] + tkip_S(ttak[2] ^ tkip_get_le16(tk + 12 + j)));
    ttak[4] = static_cast<USHORT>(ttak[4] + tkip_S(ttak[3] ^ tkip_get_le16(tk + 0 + j)) + i);
  }
}

void tkip_mixing_phase2(UCHAR rc4key[TKIP_RC4KEY_LEN], const UCHAR tk[TKIP_TK_LEN],
                        const USHORT ttak[TKIP_TTAK_WORDS], USHORT iv16) {
  // The working copy leaves ttak intact for further frames with the same iv32.
  USHORT ppk[6];
  for (int i = 0; i < 5; i++) ppk[i] = ttak[i];
  ppk[5] = static_cast<USHORT>(ttak[4] + iv16);

  ppk[0] = static_cast<USHORT>(ppk[0] + tkip_S(ppk[5] ^ tkip_get_le16(tk + 0)));
  ppk[1] = static_cast<USHORT>(ppk[1] + tkip_S(ppk[0] ^ tkip_get_le16(tk + 2)));
  ppk[2] = static_cast<USHORT>(ppk[2] + tkip_S(ppk[1] ^ tkip_get_le16(tk + 4)));
  ppk[3] = static_cast<USHORT>(ppk[3] + tkip_S(ppk[2] ^ tkip_get_le16(tk + 6)));
  ppk[4] = static_cast<USHORT>(ppk[4] + tkip_S(ppk[3] ^ tkip_get_le16(tk + 8)));
  ppk[5] = static_cast<USHORT>(ppk[5] + tkip_S(ppk[4] ^ tkip_get_le16(tk + 10)));

  ppk[0] = static_cast<USHORT>(ppk[0] + tkip_rotr1(ppk[5] ^ tkip_get_le16(tk + 12)));
  ppk[1] = static_cast<USHORT>(ppk[1] + tkip_rotr1(ppk[0] ^ tkip_get_le16(tk + 14)));
  ppk[2] = static_cast<USHORT>(ppk[2] + tkip_rotr1(ppk[1]));
  ppk[3] = static_cast<USHORT>(ppk[3] + tkip_rotr1(ppk[2]));
  ppk[4] = static_cast<USHORT>(ppk[4] + tkip_rotr1(ppk[3]));
  ppk[5] = static_cast<USHORT>(ppk[5] + tkip_rotr1(ppk[4]));

  // The first three bytes repeat the WEP IV form of the TSC (weak keys avoided by bit 5).
  rc4key[0] = static_cast<UCHAR>(tkip_hi8(iv16));
  // For iv16 = 0x1234 the first three bytes are 0x12, 0x32, 0x34.
  rc4key[1] = static_cast<UCHAR>((tkip_hi8(iv16) | 0x20) & 0x7F);
  rc4key[2] = static_cast<UCHAR>(tkip_lo8(iv16));
  rc4key[3] = static_cast<UCHAR>(tkip_lo8(static_cast<USHORT>((ppk[5] ^ tkip_get_le16(tk)) >> 1)));
  for (int i = 0; i < 6; i++) {
    rc4key[4 + 2 * i] = static_cast<UCHAR>(tkip_lo8(ppk[i]));
    rc4key[5 + 2 * i] = static_cast<UCHAR>(tkip_hi8(ppk[i]));
  }
  // ppk yields twelve of the key bytes, so it must not linger on the stack.
  secure_zero(ppk, sizeof(ppk));
}
