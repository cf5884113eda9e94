// AES block cipher (table-driven), key schedules for 128-, 192- and 256-bit keys.
#pragma once

#include <platform/nt.h>

#define AES_BLOCK_LEN 16
#define AES_MAXNR 14
#define AES_SCHEDULE_WORDS (4 * (AES_MAXNR + 1))

// Cipher context of a CCMP key: round count and both key schedules.
typedef struct ieee80211_aes_ctx {
  ULONG Nr;                       // 10, 12 or 14; 0 after an unsupported key size
  ULONG ek[AES_SCHEDULE_WORDS];   // encryption round keys, big-endian words
  ULONG dk[AES_SCHEDULE_WORDS];   // equivalent-inverse-cipher round keys
} ieee80211_aes_ctx;

// Key expansion. Returns Nr (10, 12, 14), or 0 for an unsupported size (schedule zeroed).
int aes_set_key_enc(ULONG* rk, const UCHAR* key, int keybits);
// Key expansion followed by the equivalent-inverse transformation.
int aes_set_key_dec(ULONG* rk, const UCHAR* key, int keybits);

// One block; in and out may alias. An Nr other than 10, 12 or 14 yields a zero block.
void aes_encrypt_block(const ULONG* rk, int Nr, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]);
void aes_decrypt_block(const ULONG* rk, int Nr, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]);

// One block as four big-endian words with the context's encryption schedule; in and out may
// alias. The two-block form encrypts two independent blocks at once (for CCM's CTR and
// CBC-MAC passes), faster than two calls.
void ieee80211_aes_encrypt_words(const ieee80211_aes_ctx* ctx, const ULONG in[4], ULONG out[4]);
void ieee80211_aes_encrypt_words2(const ieee80211_aes_ctx* ctx, const ULONG in0[4], ULONG out0[4], const ULONG in1[4],
                                  ULONG out1[4]);

// Blocks run on the processor's AES instructions where it has them (chosen on first use); the
// table form runs everywhere else. Passing FALSE keeps the table form only, TRUE restores the
// choice; the answer says whether the instruction form now runs. Both give the same results.
BOOLEAN ieee80211_aes_set_cpu_form(BOOLEAN enable);
BOOLEAN ieee80211_aes_cpu_form(void);

void ieee80211_ccmp_expand_key(ieee80211_aes_ctx* ctx, const UCHAR* key, int keybits);
void ieee80211_ccmp_aes_encrypt(const ieee80211_aes_ctx* ctx, const UCHAR in[AES_BLOCK_LEN], UCHAR out[AES_BLOCK_LEN]);
