// Hardware-layer services that the upper layers call directly: the tunables block (registry
// group 4), its hand-off and the constant bodies.
#pragma once

#include <platform/nt.h>

#include <cstddef>
#include <cstdint>

struct kyr_hal;

// Registry group 4, filled field by field by the miniport's registry table (each key stored at
// its width). Note cckTrigHigh precedes cckTrigLow.
struct kyr_hal_params {
  std::uint8_t halPciePowerSaveEnable;
  std::uint8_t halPcieL1SKPEnable;
  std::uint8_t halPcieClockReq;
  std::uint8_t htEnable;
  std::uint32_t ofdmTrigLow;
  std::uint32_t ofdmTrigHigh;
  std::uint32_t cckTrigHigh;
  std::uint32_t cckTrigLow;
  std::uint32_t enableANI;
  std::uint8_t noiseImmunityLvl;
  std::uint32_t ofdmWeakSigDet;
  std::uint32_t cckWeakSigThr;
  std::uint8_t spurImmunityLvl;
  std::uint8_t firStepLvl;
  std::uint8_t rssiThrHigh;
  std::uint8_t rssiThrLow;
  std::uint16_t antennaSwitch;
  std::uint16_t antennaSwitchSwap;
  std::uint32_t forceBias;
  std::uint32_t forceBiasAuto;
  std::uint8_t disableTurboG;
  std::uint8_t radioSwitch;
  std::uint8_t antDiversityEnable;
  std::uint8_t antMonitorDur1;
  std::uint8_t antMonitorDur2;
  std::uint8_t antNiceSigThr;
  std::uint8_t defaultAntenna;
};
static_assert(offsetof(kyr_hal_params, cckTrigHigh) == 12);
static_assert(offsetof(kyr_hal_params, defaultAntenna) == 58);

// Copies the block into the hardware layer's tunables (once, before the driver core attaches).
void kyr_hal_set_params(const kyr_hal_params* params);

// Constant bodies shared with the upper layers.
ULONG kyr_hal_stub_zero(PVOID any);
void kyr_hal_stub_void_u32(PVOID any, ULONG value);
USHORT kyr_hal_stub_zero16(kyr_hal* ah);
