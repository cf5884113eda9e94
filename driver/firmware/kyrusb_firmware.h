// The images the USB transport loads into the adapters (layout in kyrusb_fwimage.h).
#pragma once

#include "firmware/kyrusb_fwimage.h"

extern const unsigned char kyrusb_fw_kv3301[KYRUSB_FW_KV3301_LEN];
extern const unsigned char kyrusb_ucode_kv3302[KYRUSB_UCODE_LEN];
extern const unsigned char kyrusb_ucode_kv3303[KYRUSB_UCODE_LEN];
