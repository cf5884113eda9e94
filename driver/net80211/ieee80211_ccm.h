// CCM mode over AES with the CCMP parameters (8-byte MIC, 2-byte length field, 13-byte
// nonce), processed incrementally so that the data may lie in several pieces, and the
// CCMP nonce and additional authentication data built from an 802.11 header.
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_aes.h"

#define CCM_NONCE_LEN 13
#define CCM_MIC_LEN 8
#define CCM_MAX_DATA_LEN 0xFFFF
#define CCMP_AAD_MAX_LEN 30

typedef struct ieee80211_ccm_state {
  const ieee80211_aes_ctx* aes;
  ULONG x[4];    // CBC-MAC register, big-endian words
  ULONG a[4];    // counter block A(i)
  ULONG s[4];    // keystream block S(i)
  ULONG s0[4];   // S(0), masks the MIC
  UINT pos;      // bytes of the current data block consumed, 0..15
  USHORT ctr;
  UCHAR ahead;   // s already holds the keystream of the next block (counter advanced)
} ieee80211_ccm_state;

// Starts a message: B0, the additional data (aadlen < 0xFF00) and S0. datalen <= 0xFFFF.
void ieee80211_ccm_begin(ieee80211_ccm_state* st, const ieee80211_aes_ctx* aes, const UCHAR nonce[CCM_NONCE_LEN],
                         const UCHAR* aad, SIZE_T aadlen, SIZE_T datalen);
// Encrypts plaintext in place (MAC over the plaintext).
void ieee80211_ccm_encrypt_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len);
// Decrypts ciphertext in place (MAC over the recovered plaintext).
void ieee80211_ccm_decrypt_update(ieee80211_ccm_state* st, UCHAR* data, SIZE_T len);
// The MIC of the message (CBC-MAC masked by S0); the state is zeroed afterwards.
void ieee80211_ccm_final(ieee80211_ccm_state* st, UCHAR mic[CCM_MIC_LEN]);

// CCMP nonce (priority, address 2, PN5..PN0) and AAD (masked frame control, addresses 1 to 3,
// masked sequence control, address 4 when present, QoS TID when present) of a frame whose
// complete 802.11 header is at wh. Returns the AAD length: 22, 24, 28 or 30.
UINT ieee80211_ccmp_nonce_aad(const UCHAR* wh, ULONGLONG pn, UCHAR nonce[CCM_NONCE_LEN], UCHAR aad[CCMP_AAD_MAX_LEN]);

// ieee80211_ccmp_nonce_aad followed by ieee80211_ccm_begin.
void ieee80211_ccmp_init_blocks(ieee80211_ccm_state* st, const ieee80211_aes_ctx* aes, const UCHAR* wh,
                                ULONGLONG pn, SIZE_T datalen);

// Exclusive-ors data into buf byte by byte.
void ieee80211_xor_block(UCHAR* buf, const UCHAR* data, SIZE_T len);
