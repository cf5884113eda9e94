// WEP cipher template, and the frame-buffer helpers the cipher templates share.
#pragma once

#include <platform/nt.h>

#include "net80211/ieee80211_crypto.h"
#include "winvista/mp_wbuf.h"

struct ieee80211_mac_stats;

#define IEEE80211_WEP_IVLEN 3
#define IEEE80211_WEP_KIDLEN 1
#define IEEE80211_WEP_HDRLEN (IEEE80211_WEP_IVLEN + IEEE80211_WEP_KIDLEN)
#define IEEE80211_WEP_CRCLEN 4
#define IEEE80211_WEP_EXTIV 0x20  // extended-IV bit of the key id byte (TKIP, CCMP)

extern const ieee80211_cipher ieee80211_cipher_wep;

// WEP private context.
struct ieee80211_wep_ctx {
  ieee80211_vap* wc_vap;
  ieee80211_ic* wc_ic;
  ULONG wc_iv;  // bits 0..23: next IV
};

void* ieee80211_wep_attach(ieee80211_vap* vap, ieee80211_key* key);
// Zeroes and frees the private context; shared by the TKIP template.
void ieee80211_wep_detach(ieee80211_key* key);
int ieee80211_wep_set_key(ieee80211_key* key);
int ieee80211_wep_encap(ieee80211_key* key, wbuf* wb, UCHAR keyid);
int ieee80211_wep_decap(ieee80211_key* key, wbuf* wb, int hdrlen);
// add_mic of the WEP, TKIP and AES-CCM templates: appends nothing.
int ieee80211_cipher_add_mic_nop(ieee80211_key* key, wbuf* wb, int force);
// check_mic of templates without a MIC.
int ieee80211_cipher_check_mic_nop(ieee80211_key* key, wbuf* wb, int hdrlen, int force);

// --- Shared by the cipher templates -------------------------------------------------

// Allocates a zeroed cipher context charged to the radio's adapter; counts a failure.
void* ieee80211_cipher_ctx_alloc(ieee80211_vap* vap, ULONG size);
// Zeroes a cipher context and frees it.
void ieee80211_cipher_ctx_free(void* ctx, ULONG size);

// Unicast or multicast MAC counters, by the frame buffer's group-address flag.
ieee80211_mac_stats* ieee80211_cipher_stats(ieee80211_vap* vap, wbuf* wb);

// Total frame length of a chain of buffers.
ULONG ieee80211_crypto_chain_len(wbuf* wb);
// Calls fn over the bytes [off, off + len) of the chain, one contiguous piece at a time.
// FALSE when the chain ends first (fn has then seen only what there was).
typedef void (*ieee80211_crypto_span_fn)(void* arg, PUCHAR p, ULONG n);
BOOLEAN ieee80211_crypto_chain_walk(wbuf* wb, ULONG off, ULONG len, ieee80211_crypto_span_fn fn, void* arg);
// Copies [off, off + len) of the chain out; FALSE when the chain is too short.
BOOLEAN ieee80211_crypto_chain_copy(wbuf* wb, ULONG off, ULONG len, PUCHAR dst);
// Removes n bytes from the end of the chain (from the last buffer, then those before it).
void ieee80211_crypto_chain_trim(wbuf* wb, ULONG n);
// Removes a security header of n bytes that follows an hdrlen-byte 802.11 header in the
// first buffer: the header moves forward over it and n bytes are pulled from the front.
void ieee80211_crypto_strip_header(wbuf* wb, ULONG hdrlen, ULONG n);
// Makes room for a security header of n bytes behind an hdrlen-byte 802.11 header;
// returns the new frame start, or NULL.
PUCHAR ieee80211_crypto_insert_header(wbuf* wb, ULONG hdrlen, ULONG n);

// RC4 over [off, off + len) of the chain in place with the CRC-32 of the plaintext, then
// the ICV that follows is decrypted and compared. FALSE on a short chain or a bad ICV.
BOOLEAN ieee80211_crypto_rc4_decrypt(const UCHAR* rc4key, ULONG keylen, wbuf* wb, ULONG off, ULONG len);

void ieee80211_wep_register();
void ieee80211_wep_unregister();
