// Chip selection table of the hardware layer.
#pragma once

#include <cstdarg>

#include "kyr_hal/kyr_hal.h"

typedef kyr_hal* (*kyr_hal_chip_attach_fn)(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb,
                                           HAL_STATUS* status);

struct kyr_hal_chip_row {
  USHORT devid;
  kyr_hal_chip_attach_fn attach;  // null while the chip layer is not built
};

// The three chips, in the order they are compared (kh_attach.cpp, apart from the rest of the
// glue so that a program using only the allocator does not link the chip layers).
extern const kyr_hal_chip_row kyr_hal_chip_table[3];
// The module copy of the last attach record.
extern kyr_hal_attach_args kyr_hal_attach_copy;

// Dispatch through a table: finds the row of devid, runs its attach and copies the identity into
// the header. A code without a row, or a row without an attach, gives no object and HAL_ENOTSUPP.
kyr_hal* kyr_hal_dispatch(const kyr_hal_chip_row* table, ULONG rows, USHORT devid, kyr_softc* sc, ULONG config,
                          kyrusb_softc* usb, HAL_STATUS* status);

// Bounded formatter used by kyr_hal_printf: writes at most size - 1 characters and a NUL; returns
// the characters written. Handles %d %i %u %x %X %c %s %p %% with flags, width, precision and the
// l, ll, h, hh and z length modifiers.
ULONG kyr_hal_vformat(char* buf, ULONG size, const char* format, va_list ap);
