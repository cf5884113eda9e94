// CRC-32 of IEEE 802.3 (reflected, polynomial 0xEDB88320), as used by the WEP and TKIP ICV.
#pragma once

#include <platform/nt.h>

#define IEEE80211_CRC32_INIT 0xFFFFFFFFu

// Continues a running CRC register (start with IEEE80211_CRC32_INIT).
ULONG ieee80211_crc32_update(ULONG crc, const UCHAR* data, SIZE_T len);
// Continues the register over exactly 8 bytes.
ULONG ieee80211_crc32_update8(ULONG crc, const UCHAR* data);
// Complete CRC-32 of a buffer (initial value and final complement applied).
ULONG ieee80211_crc32(const UCHAR* data, SIZE_T len);

// Long spans fold by carry-less multiplication where the processor has it (chosen on first
// use); the table form runs everywhere else. Passing FALSE keeps the table form only, TRUE
// restores the choice; the answer says whether the multiplying form now runs. For tests and
// benchmarks: both forms give the same results.
BOOLEAN ieee80211_crc32_set_cpu_form(BOOLEAN enable);
BOOLEAN ieee80211_crc32_cpu_form(void);
