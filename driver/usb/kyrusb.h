// USB transport services the miniport calls directly.
#pragma once

#include <platform/nt.h>

// The transport's start hook as adapter initialisation calls it: does nothing, returns 0.
ULONG kyrusb_return_zero(PVOID any);
