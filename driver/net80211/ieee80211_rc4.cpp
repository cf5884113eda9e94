#include "net80211/ieee80211_rc4.h"

void ieee80211_rc4_init(ieee80211_rc4_state* st, const UCHAR* key, SIZE_T keylen) {
  for (int k = 0; k < 256; k++) st->S[k] = static_cast<UCHAR>(k);
  UCHAR j = 0;
  for (int k = 0; k < 256; k++) {
    j = static_cast<UCHAR>(j + st->S[k] + key[static_cast<SIZE_T>(k) % keylen]);
    const UCHAR t = st->S[k];
    st->S[k] = st->S[j];
    st->S[j] = t;
  }
  st->i = 0;
  st->j = 0;
}

void ieee80211_rc4_crypt(ieee80211_rc4_state* st, UCHAR* data, SIZE_T len) {
  UCHAR i = st->i;
  UCHAR j = st->j;
  UCHAR* S = st->S;
  for (SIZE_T n = 0; n < len; n++) {
    i = static_cast<UCHAR>(i + 1);
    const UCHAR si = S[i];
    j = static_cast<UCHAR>(j + si);
    const UCHAR sj = S[j];
    S[i] = sj;
    S[j] = si;
    data[n] ^= S[static_cast<UCHAR>(si + sj)];
  }
  st->i = i;
  st->j = j;
}
