// Cost of a channel change per RF type: a Reset with channel change between channels 1 and 6
// (type 5 also between 36 and 40): real time per change and, as counters, the register messages
// it sends and the virtual time it takes on the simulated bus.
#include <benchmark/benchmark.h>

#include <memory>

#include <platform/machine.h>
#include <platform/wdf.h>

#include "chips/chip_ids.h"
#include "chips/regchip_device.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "ndis/ndis_sim.h"
#include "usb/kyrusb.h"

namespace {

// Sets up a machine, an adapter and one simulated chip outside the timed loop, then times Resets
// that alternate between two channels. Every exit from the loop falls through to the teardown
// below it.
void BM_RegChipChannelChange(benchmark::State& state) {
  const auto chip = static_cast<std::uint16_t>(state.range(0));
  const auto type = static_cast<std::uint8_t>(state.range(1));
  const bool five = state.range(2) != 0;
  plat::Machine machine({.keep_trace = false});
  plat::ndis::Driver ndis_driver{};
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  plat::ndis::Adapter adapter(ndis_driver, profile, upper, "wlan0");
  auto device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(chip));
  // The cast is unchecked, so the chip arguments must be ones for which MakeDevice returns a
  // RegChipDevice.
  auto& dev = static_cast<kvsim::chips::RegChipDevice&>(*device);
  // The product is set before the device is bound and attached, so that attach already finds the
  // wanted RF type.
  dev.SetProduct(kvsim::chips::RegChipDevice::Preset(chip, type));
  plat::usb::Bind(adapter.physical(), device.get());
  kyr_osdev osdev{};
  osdev.adapter = adapter.handle();
  auto sc = std::make_unique<kyr_softc>();
  sc->osdev = &osdev;
  machine.RunPassive("attach", [&] {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    WDFDRIVER driver = nullptr;
    WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    kyrusb_attach(sc.get());
  });
  // Built after kyrusb_attach has run, because osdev.usb is still the null from osdev{} before
  // that.
  const kyr_hal_attach_args args{0, osdev.usb, adapter.handle(), nullptr};
  kyr_hal* ah = nullptr;
  HAL_STATUS st = 0;
  machine.RunPassive("attach", [&] { ah = kyr_hal_attach(chip, sc.get(), &args, &st); });
  const ULONG g = KYR_CHAN_2GHZ | KYR_CHAN_CCK | KYR_CHAN_OFDM, a = KYR_CHAN_5GHZ | KYR_CHAN_OFDM;
  // chans and numbers run in parallel: entry 1 is 2437 MHz and channel 6, or 5200 MHz and channel
  // 40.
  const kyr_hal_channel chans[2] = {five ? kyr_hal_channel{5180, a, 0, 0, 0, 0} : kyr_hal_channel{2412, g, 0, 0, 0, 0},
                                    five ? kyr_hal_channel{5200, a, 0, 0, 0, 0} : kyr_hal_channel{2437, g, 0, 0, 0, 0}};
  const int numbers[2] = {five ? 36 : 1, five ? 40 : 6};
  // Overwritten on each pass, so the reported counters are those of the last change and not an
  // average.
  double messages = 0, virtual_ms = 0;
  int i = 0;
  for (auto _ : state) {
    if (ah == nullptr) {
      state.SkipWithError("attach failed");
      break;
    }
    kyr_hal_channel ch = chans[i % 2];
    const std::size_t before = dev.commands().size();
    const plat::VTime t0 = machine.Now();
    HAL_BOOL ok = FALSE;
    machine.RunPassive("reset", [&] { ok = ah->ops.Reset(ah, 1, &ch, 0, 0, 0, 0, 1, nullptr); });
    // Gives the bus 1 ms of virtual time to deliver what Reset sent before the chip is asked for
    // its channel. This millisecond is part of virtual_ms.
    machine.RunFor(plat::kMs);
    messages = static_cast<double>(dev.commands().size() - before);
    virtual_ms = static_cast<double>(machine.Now() - t0) / plat::kMs;
    // A change counts only if the simulated front end ended on the expected channel; a true return
    // from Reset is not enough.
    if (!ok || dev.rf().channel() != numbers[i % 2]) {
      state.SkipWithError("the chip did not tune to the channel");
      break;
    }
    i++;
  }
  state.counters["messages"] = messages;
  state.counters["virtual_ms"] = virtual_ms;
  // The order is fixed: suspend the transport, detach the chip object while the transport still
  // exists, detach the transport, then unload the driver. ah is null here after a failed attach.
  machine.RunPassive("halt", [&] {
    kyrusb_suspend(sc.get());
    if (ah != nullptr) kyr_hal_detach(ah);
    kyrusb_detach(sc.get());
    if (WdfGetDriver() != nullptr) WdfDriverMiniportUnload(WdfGetDriver());
  });
  // Lets the remaining scheduled work finish before the device is unbound and destroyed.
  machine.Run();
  plat::usb::Bind(adapter.physical(), nullptr);
  plat::usb::ResetFramework();
}
// The third argument selects the 5 GHz pair and is 1 only for type 5, the dual-band front end.
BENCHMARK(BM_RegChipChannelChange)
    ->ArgNames({"chip", "type", "5ghz"})
    ->Args({0x3302, 4, 0})
    ->Args({0x3302, 5, 0})
    ->Args({0x3302, 5, 1})
    ->Args({0x3302, 8, 0})
    ->Args({0x3302, 9, 0})
    ->Args({0x3302, 10, 0})
    ->Args({0x3303, 4, 0})
    ->Args({0x3303, 5, 0})
    ->Args({0x3303, 5, 1})
    ->Args({0x3303, 10, 0})
    ->Args({0x3303, 13, 0})
    ->Unit(benchmark::kMillisecond);

}  // namespace
