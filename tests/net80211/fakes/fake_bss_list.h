// A fake of the station's BSS list services the scan entries call.
#pragma once

#include <platform/dot11.h>

#include <vector>

typedef struct _STA_CONTEXT STA_CONTEXT, *PSTA_CONTEXT;
typedef struct _STA_BSS_ENTRY STA_BSS_ENTRY, *PSTA_BSS_ENTRY;

namespace fake {

struct BssListFake {
  ULONG phy_type = 0;  // DOT11 PHY type given to every entry; 0: by the station's rule
  bool fail_updates = false;
  bool fail_adds = false;
  int updates = 0;
};

BssListFake& bss_list_fake();
void InitBssList(STA_CONTEXT* sta);
std::vector<STA_BSS_ENTRY*> BssEntries(STA_CONTEXT* sta);
void FreeBssList(STA_CONTEXT* sta);
// The first entry of a transmitter with an SSID (else its first entry), or NULL.
STA_BSS_ENTRY* BssEntryOf(STA_CONTEXT* sta, const UCHAR* transmitter);

}  // namespace fake
