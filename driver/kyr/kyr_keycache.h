// Hardware key cache and the TKIP Michael MIC: the pieces beside the 802.11 layer's key calls
// (kyr_key_alloc, kyr_key_set, kyr_key_delete and the key counts, in winvista/kyr_hw.h).
#pragma once

#include <platform/nt.h>

#include <cstdint>

struct kyr_softc;
struct kyr_hal_keyval;
struct ieee80211_key;

// HAL key types of kyr_hal_keyval::kv_type.
constexpr std::uint8_t KYR_KEYTYPE_WEP = 0;
constexpr std::uint8_t KYR_KEYTYPE_AES_OCB = 1;
constexpr std::uint8_t KYR_KEYTYPE_AES_CCM = 2;
constexpr std::uint8_t KYR_KEYTYPE_CKIP = 3;
constexpr std::uint8_t KYR_KEYTYPE_TKIP = 4;
constexpr std::uint8_t KYR_KEYTYPE_CLEAR = 5;

// The lowest free index, or 0xFFFF.
USHORT key_alloc_single(kyr_softc* sc);
// The lowest i in 0-31 with i, i + 32, i + 64 and i + 96 free (all four taken), or 0xFFFF.
USHORT key_alloc_2pair(kyr_softc* sc);
// The split-MIC entries of a TKIP key: transmit Michael key at i, receive Michael key at i + 32.
ULONG kyr_keyset_tkip(kyr_softc* sc, const ieee80211_key* key, kyr_hal_keyval* hk, const UCHAR* mac);
// Debug output of one entry (the key material itself is never printed).
void kyr_key_dump(const char* name, USHORT index, const kyr_hal_keyval* hk, const UCHAR* mac);
// Michael over da, sa, priority and len bytes of data with the key {L, R}; the MIC {L, R} to out.
ULONG kyr_michael_mic(const UCHAR* data, UCHAR priority, const UCHAR* da, const UCHAR* sa, const ULONG key[2],
                      ULONG len, ULONG out[2]);
