// RC4 stream cipher (WEP and TKIP per-frame keys).
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_michael.h"

typedef struct ieee80211_rc4_state {
  UCHAR S[256];
  UCHAR i;
  UCHAR j;
} ieee80211_rc4_state;

// Key schedule; keylen is 1..256 bytes.
void ieee80211_rc4_init(ieee80211_rc4_state* st, const UCHAR* key, SIZE_T keylen);
// XORs the next len keystream bytes into data (in place).
void ieee80211_rc4_crypt(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len);
// ieee80211_rc4_crypt, then the CRC-32 register crc continued over the result (the
// plaintext when decrypting), in one pass; returns the register.
ULONG ieee80211_rc4_crypt_crc32(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG crc);

// ieee80211_rc4_crypt_crc32, and Michael continued over the first mlen bytes of the result
// (mlen <= len), in one pass; returns the CRC register.
ULONG ieee80211_rc4_crypt_crc32_michael(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len, ULONG crc, michael_ctx* m,
                                        SIZE_T mlen);
