// Chip selection: the device code picks the chip layer's attach.
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "kyr_hal/winvista/kh_osdep.h"
#include "usb/kyrusb.h"

const kyr_hal_chip_row kyr_hal_chip_table[3] = {
    {KYR_HAL_DEVID_KV3303, kv3303Attach},
    {KYR_HAL_DEVID_KV3301, kv3301Attach},
    {KYR_HAL_DEVID_KV3302, kv3302Attach},
};

// The chip's attach asks some queries several times and carries on without their answer: its
// missed replies do not make the transport take the device as silent.
kyr_hal* kyr_hal_attach_chip(USHORT devid, kyr_softc* sc, ULONG config, kyrusb_softc* usb, HAL_STATUS* status) {
  kyrusb_chip_attach(sc, TRUE);
  kyr_hal* ah = kyr_hal_dispatch(kyr_hal_chip_table, 3, devid, sc, config, usb, status);
  kyrusb_chip_attach(sc, FALSE);
  return ah;
}

kyr_hal* kyr_hal_attach(USHORT devid, kyr_softc* sc, const kyr_hal_attach_args* args, HAL_STATUS* status) {
  if (args != nullptr) kyr_hal_attach_copy = *args;
  return kyr_hal_attach_chip(devid, sc, kyr_hal_attach_copy.config, kyr_hal_attach_copy.usb, status);
}
