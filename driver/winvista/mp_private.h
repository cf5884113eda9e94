// Private OIDs of the diagnostic tool and the NIC-specific extension tunnel.
#pragma once

#include "winvista/mp_main.h"

// OID_DOT11_NIC_SPECIFIC_EXTENSION: unwraps the inner request (short form: a 4-byte inner OID;
// long form, 32 bytes or more: kind, inner OID and 24 bytes) and runs the query, set or method
// dispatcher on it.
NDIS_STATUS MpNicSpecificExtension(PMP_ADAPTER adapter, PVOID buffer, ULONG inputLength, ULONG outputLength,
                                   PULONG written, PULONG read, PULONG needed);
