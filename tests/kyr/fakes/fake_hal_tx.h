// Transmit behaviours of the shared fake device object.
//
// WriteDescriptorWords(hal): SetupTxDescShort and SetupTxRateSeries write the control words of
// the software descriptor as the chips do (frame length, power, flags, key index and frame type;
// tries and rate codes of the four series, RTS/CTS rate and duration, copied to the frame's last
// descriptor), so that the common ProcTxDesc decodes a final rate and retry count from them.
//
// FinishFrame(first descriptor, TxDone): the status words the chip layer writes once the frame
// has left, on the frame's last descriptor.
//
// UseMedium(hal, radio, ...): see fake_medium.h.
#pragma once

#include <cstdint>

#include "fake_hal.h"
#include "kyr_hal/kyr_desc.h"

namespace kyrfake {

void WriteDescriptorWords(FakeHal& hal);

struct TxDone {
  bool ok = true;
  bool xretry = false;    // excessive retries
  bool filtered = false;
  bool underrun = false;
  std::uint32_t shortretries = 0;
  std::uint32_t longretries = 0;  // of the final series
  std::int8_t rssi = 0;
  std::uint32_t series = 0;       // index of the final series
  bool antenna2 = false;
  std::uint16_t seq = 0;
};

// The descriptor ending the chain that starts at ds (the first one whose ds_next is NULL or
// whose control word 1 has no more-segments bit).
kyr_desc* LastOfFrame(kyr_desc* ds);
void FinishFrame(kyr_desc* first, const TxDone& done);

}  // namespace kyrfake
