// Cost of a register-chip attach: real time per attach and, as counters, the register messages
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

// Sets up the machine, adapter, chip and transport once, outside the timed loop; each iteration
// then attaches and detaches the HAL on that same transport.
void BM_RegChipAttach(benchmark::State& state) {
  const auto chip = static_cast<std::uint16_t>(state.range(0));
  plat::Machine machine({.keep_trace = false});
  plat::ndis::Driver ndis_driver{};
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  plat::ndis::Adapter adapter(ndis_driver, profile, upper, "wlan0");
  auto device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(chip));
  // This unchecked downcast gives access to commands(), and holds only for ids whose device is a
  // RegChipDevice.
  auto& dev = static_cast<kvsim::chips::RegChipDevice&>(*device);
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
  // osdev starts zeroed and its usb value is copied here, so this must come after the transport
  // attach.
  const kyr_hal_attach_args args{0, osdev.usb, adapter.handle(), nullptr};
  double messages = 0, virtual_ms = 0;
  for (auto _ : state) {
    const std::size_t before = dev.commands().size();
    const plat::VTime t0 = machine.Now();
    kyr_hal* ah = nullptr;
    HAL_STATUS st = 0;
    machine.RunPassive("attach", [&] { ah = kyr_hal_attach(chip, sc.get(), &args, &st); });
    // The difference from the earlier size leaves out messages logged by set-up and previous
    // iterations. Each pass overwrites both figures, so the counters report the last one.
    messages = static_cast<double>(dev.commands().size() - before);
    virtual_ms = static_cast<double>(machine.Now() - t0) / plat::kMs;
    if (ah == nullptr) {
      state.SkipWithError("attach failed");
      // SkipWithError does not leave the function; the break skips the detach of a null handle and
      // still reaches the teardown below.
      break;
    }
    machine.RunPassive("detach", [&] { kyr_hal_detach(ah); });
  }
  state.counters["messages"] = messages;
  state.counters["virtual_ms"] = virtual_ms;
  machine.RunPassive("halt", [&] {
    kyrusb_suspend(sc.get());
    kyrusb_detach(sc.get());
    if (WdfGetDriver() != nullptr) WdfDriverMiniportUnload(WdfGetDriver());
  });
  machine.Run();
  // The adapter was given a raw pointer and outlives device, which is destroyed first as the later
  // local, so the binding is cleared here.
  plat::usb::Bind(adapter.physical(), nullptr);
  plat::usb::ResetFramework();
}
BENCHMARK(BM_RegChipAttach)->Arg(0x3302)->Arg(0x3303)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
