// Wake on wireless in the 802.11 layer: security-header lengths of the keys in use and the
// rewriting of Ethernet wake-up patterns as the 802.11 data frames that carry them.
#pragma once

#include <platform/nt.h>

struct ieee80211_ic;
struct ieee80211_key;

constexpr ULONG IEEE80211_WOW_PATTERN_LEN = 256;

// Security header length of a key: 0 for NULL, 8 for TKIP, AES-OCB and AES-CCM, 4 otherwise.
ULONG ieee80211_key_hdrlen(const ieee80211_key* key);
// Header lengths of the first installed default key and of the BSS node's unicast key slot; both
// 0 without privacy.
void ieee80211_wow_crypto_hdrlen(ieee80211_ic* ic, ULONG* default_len, ULONG* unicast_len);
// The same, in the form the driver core calls.
void ieee80211_wow_get_crypto_hdrlen(ieee80211_ic* ic, ULONG* default_len, ULONG* unicast_len);
// Expands the NDIS bit mask over the first length bytes of the pattern (length at most 256; the
// mask must hold at least (length + 7) / 8 bytes). Without convert the expanded pattern and its
// byte mask are the result; with it the 802.11 frame pattern with a security header of hdrlen
// bytes and its packed ignore mask. 0, or -1 when the result does not fit 256 bytes.
LONG ieee80211_wow_convert_pattern(ieee80211_ic* ic, const UCHAR* pattern, ULONG length, const UCHAR* mask,
                                   UCHAR* out_pattern, UCHAR* out_mask, ULONG hdrlen, ULONG convert);
