// Registry parameters: six static tables of named values read once per adapter initialisation,
// and the write-back of radioEnable.
#pragma once

#include "winvista/mp_main.h"

// Entry types.
#define MP_REG_INT 0u
#define MP_REG_HEX 1u
#define MP_REG_ANSI 3u
#define MP_REG_MAC 4u
#define MP_REG_NETADDR 5u
#define MP_REG_CALLBACK 6u

#define MP_REG_TEXT_BUFFER 133u

// Type 6 conversion: read (text, field, width) and write (text buffer, field, width); non-zero on success.
typedef ULONG (*MP_REG_CALLBACK_FN)(PCHAR text, PVOID field, ULONG width);

typedef struct _MP_REG_ENTRY {
  USHORT KeyLength;  // bytes
  USHORT KeyMaximumLength;
  const char16_t* Key;
  ULONG Type;
  ULONG FieldOffset;
  ULONG Width;
  ULONG Default;
  ULONG Minimum;
  ULONG Maximum;
  PCSTR DefaultText;
  MP_REG_CALLBACK_FN Callback;
} MP_REG_ENTRY, *PMP_REG_ENTRY;

typedef struct _MP_REG_GROUP {
  PVOID Structure;
  const MP_REG_ENTRY* Entries;
  ULONG Count;
} MP_REG_GROUP, *PMP_REG_GROUP;

// Registry group 5: debug levels (read, no consumer).
typedef struct _MP_DEBUG_LEVELS {
  ULONG roamDebugLevel;
  ULONG powerDebugLevel;
  ULONG rxDebugLevel;
  ULONG oidDebugLevel;
  ULONG txDebugLevel;
  ULONG mlmeDebugLevel;
  ULONG cservDebugLevel;
  ULONG ccxDebugLevel;
} MP_DEBUG_LEVELS, *PMP_DEBUG_LEVELS;

#define MP_REG_GROUP_COUNT 6u
extern const MP_REG_GROUP MpRegistryGroups[MP_REG_GROUP_COUNT];
// The write-back table (radioEnable of MP_ADAPTER).
extern const MP_REG_ENTRY MpRadioEnableWriteTable[1];

PVOID MpGetRegistryGroupData(ULONG group);

void MpReadRegistryParameters(NDIS_HANDLE adapterHandle, PUCHAR currentAddress);
void MpReadRegistryGroup(NDIS_HANDLE config, PUCHAR currentAddress, PVOID structure, const MP_REG_ENTRY* entries,
                         ULONG count);
void MpWriteRegistryParameters(NDIS_HANDLE adapterHandle, PVOID structure, const MP_REG_ENTRY* entries, ULONG count);
NDIS_STATUS MpWriteRegistryGroup(NDIS_HANDLE config, PVOID structure, const MP_REG_ENTRY* entries, ULONG count);
void MpStoreRegistryValue(PVOID field, ULONG width, ULONG value);
BOOLEAN MpParseMacAddress(PCSTR text, ULONG length, PUCHAR out);
// Writes 17 characters and a NUL.
BOOLEAN MpFormatMacAddress(const UCHAR* mac, PCHAR text, PULONG length);
