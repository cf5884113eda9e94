// AES-CCM (CCMP) cipher template: the CCMP header on transmit (the hardware encrypts and
// appends the MIC); replay checks and software decryption and verification on receive.
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_aes.h"
#include "net80211/ieee80211_crypto.h"
#include "winvista/mp_wbuf.h"

#define IEEE80211_CCMP_HDRLEN 8
#define IEEE80211_CCMP_MICLEN 8

extern const ieee80211_cipher ieee80211_cipher_ccmp;

// CCMP private context.
struct ieee80211_ccmp_ctx {
  ieee80211_vap* cc_vap;
  ieee80211_ic* cc_ic;
  ieee80211_aes_ctx cc_aes;
};

void* ieee80211_ccmp_attach(ieee80211_vap* vap, ieee80211_key* key);
void ieee80211_ccmp_detach(ieee80211_key* key);
int ieee80211_ccmp_set_key(ieee80211_key* key);
int ieee80211_ccmp_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid);
int ieee80211_ccmp_decap(ieee80211_key* key, wbuf* wb, int hdrlen);
// Software encryption on transmit does not exist: counts the attempt and answers FALSE.
BOOLEAN ieee80211_ccmp_encrypt(ieee80211_key* key, wbuf* wb, int hdrlen);
// Decrypts the frame in place across its chain and verifies the MIC.
BOOLEAN ieee80211_ccmp_decrypt(ieee80211_key* key, ULONGLONG pn, wbuf* wb, int hdrlen);

// Contexts alive (attach minus detach).
LONG ieee80211_ccmp_live_contexts();

void ieee80211_ccmp_register();
void ieee80211_ccmp_unregister();
