// TKIP temporal-key mixing: phase 1 (TK, transmitter address, IV32 -> TTAK) and
// phase 2 (TK, TTAK, IV16 -> 16-byte RC4 key of one frame).
#pragma once

#include <platform/nt.h>

#define TKIP_TK_LEN 16
#define TKIP_TTAK_WORDS 5
#define TKIP_RC4KEY_LEN 16

void tkip_mixing_phase1(USHORT ttak[TKIP_TTAK_WORDS], const UCHAR tk[TKIP_TK_LEN], const UCHAR ta[6], ULONG iv32);
void tkip_mixing_phase2(UCHAR rc4key[TKIP_RC4KEY_LEN], const UCHAR tk[TKIP_TK_LEN],
                        const USHORT ttak[TKIP_TTAK_WORDS], USHORT iv16);
