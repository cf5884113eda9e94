// TKIP cipher template: the TKIP header on transmit (the hardware encrypts, the Michael MIC
// is added below this layer); replay checks, software decryption and the Michael check on
// receive.
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_crypto.h"
#include "net80211/ieee80211_michael.h"
#include "net80211/ieee80211_tkip_mix.h"
#include "winvista/mp_wbuf.h"

#define IEEE80211_TKIP_HDRLEN 8
#define IEEE80211_TKIP_ICVLEN 4
#define IEEE80211_TKIP_MICLEN 8

extern const ieee80211_cipher ieee80211_cipher_tkip;

// TKIP private context. The receive fields are used one frame at a time.
struct ieee80211_tkip_ctx {
  ieee80211_vap* tc_vap;
  ieee80211_ic* tc_ic;
  USHORT tc_rx_ttak[TKIP_TTAK_WORDS];  // phase-1 output, cached for one IV32 and transmitter
  ULONG tc_rx_ttak_valid;
  ULONG tc_rx_ttak_iv32;               // the IV32 and transmitter the cached TTAK is for
  UCHAR tc_rx_ttak_ta[6];
  UCHAR tc_rx_rc4key[TKIP_RC4KEY_LEN]; // phase-2 output of the frame being decrypted
  ULONGLONG tc_rx_tsc;                 // TSC of the frame received, from decap to check_mic
  // Michael of a frame decrypted in software, computed in the decryption pass and used by
  // check_mic for that same single-buffer frame.
  UCHAR tc_rx_mic[MICHAEL_MIC_LEN];
  const wbuf* tc_rx_mic_wb;
  ULONG tc_rx_mic_len;                 // the data length the MIC covers
  ULONG tc_rx_mic_valid;
};

void* ieee80211_tkip_attach(ieee80211_vap* vap, ieee80211_key* key);
int ieee80211_tkip_set_key(ieee80211_key* key);
int ieee80211_tkip_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid);
int ieee80211_tkip_decap(ieee80211_key* key, wbuf* wb, int hdrlen);
int ieee80211_tkip_check_mic(ieee80211_key* key, wbuf* wb, int hdrlen, int force);
BOOLEAN ieee80211_tkip_decrypt(ieee80211_tkip_ctx* ctx, ieee80211_key* key, wbuf* wb, int hdrlen);

// TSC (TKIP) or PN (CCMP) of a security header: bytes i0, i1 hold bits 0..15, bytes 4..7
// bits 16..47.
ULONGLONG ieee80211_tkip_get_tsc(const UCHAR* ivp, int i0, int i1);

// Michael over [off, off + len) of a frame-buffer chain, after the pseudo-header of the
// 802.11 header in the first buffer. FALSE when the chain is shorter than off + len.
BOOLEAN michael_mic(ieee80211_tkip_ctx* ctx, const UCHAR key[MICHAEL_KEY_LEN], wbuf* wb, ULONG off, ULONG len,
                    UCHAR mic[MICHAEL_MIC_LEN]);
// RC4 with a per-frame TKIP key over [off, off + len) of the chain in place, then the ICV
// check (CRC-32 of the plaintext). FALSE on a short chain or a bad ICV.
BOOLEAN tkip_rc4_decrypt(const UCHAR rc4key[TKIP_RC4KEY_LEN], wbuf* wb, ULONG off, ULONG len);

void ieee80211_tkip_register();
void ieee80211_tkip_unregister();
