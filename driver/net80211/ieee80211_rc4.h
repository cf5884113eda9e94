// RC4 stream cipher (WEP and TKIP per-frame keys).
#pragma once

#include <platform/nt.h>

typedef struct ieee80211_rc4_state {
  UCHAR S[256];
  UCHAR i;
  UCHAR j;
} ieee80211_rc4_state;

// Key schedule; keylen is 1..256 bytes.
void ieee80211_rc4_init(ieee80211_rc4_state* st, const UCHAR* key, SIZE_T keylen);
// XORs the next len keystream bytes into data (in place).
void ieee80211_rc4_crypt(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len);
