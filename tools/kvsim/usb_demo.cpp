// `kvsim usb`: plugs each simulated adapter in, lets the USB transport attach it (firmware
// download for KV3301, microcode upload for KV3302 and KV3303), attaches the chip layer where it
// is built (the register chips: EEPROM, PHY and MAC set-up, radio; KV3301: its commands by name,
// a Reset and the firmware's state after it), detaches both, and prints
// every transfer on its bus as a timeline.
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <platform/wdf.h>

#include "chips/chip_ids.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/kv3301/kv3301.h"
#include "kyr_hal/kyr_hal.h"
#include "kyr_hal/regchip/kh_regchip.h"
#include "ndis/ndis_sim.h"
#include "usb/kyrusb.h"

namespace kvsim::tools {

namespace {

// Sits between the framework and a device and notes every transfer when it ends.
class BusTap : public plat::usb::Device {
 public:
  explicit BusTap(plat::usb::Device& inner) : inner_(inner) {}

  VOID GetDeviceDescriptor(USB_DEVICE_DESCRIPTOR* d) override { inner_.GetDeviceDescriptor(d); }
  ULONG GetConfigDescriptor(PUCHAR buffer, ULONG room) override { return inner_.GetConfigDescriptor(buffer, room); }
  // The transfer's own callback and context are saved under its address and its callback is
  // swapped for Done. This happens before the transfer is passed on, so a device that completes it
  // inside Submit is noted as well.
  VOID Submit(plat::usb::Transfer* t) override {
    Pending()[t] = {this, t->done, t->context};
    t->done = Done;
    inner_.Submit(t);
  }
  // The saved entry stays in place here; it goes when the transfer ends and Done runs.
  VOID Cancel(plat::usb::Transfer* t) override { inner_.Cancel(t); }

  // Times are those of completion, not submission: first is set when the line is made, last moves
  // with each repeat folded into it.
  struct Line {
    plat::VTime first = 0, last = 0;
    std::string text;
    int count = 0;
  };
  const std::vector<Line>& lines() const { return lines_; }

 private:
  struct Saved {
    BusTap* tap;
    VOID (*done)(plat::usb::Transfer*);
    PVOID context;
  };
  // Done is a plain function pointer with no object of its own, so one map shared by all taps
  // leads from the transfer back to its tap.
  static std::map<plat::usb::Transfer*, Saved>& Pending() {
    static std::map<plat::usb::Transfer*, Saved> pending;
    return pending;
  }
  // The order matters: the entry is erased and the callback and context are put back before the
  // owner's callback runs, so that it may submit the same transfer again. The result is noted
  // first, and the transfer is not touched after the callback, which may have released it.
  static VOID Done(plat::usb::Transfer* t) {
    Saved s = Pending()[t];
    Pending().erase(t);
    s.tap->Note(*t);
    t->done = s.done;
    t->context = s.context;
    s.done(t);
  }
  void Note(const plat::usb::Transfer& t) {
    char text[160];
    const char* result = NT_SUCCESS(t.status) ? "ok" : (t.status == STATUS_CANCELLED ? "cancelled" : "failed");
    if (t.endpoint == 0) {
      // Setup packets hold value and index low byte first: bytes 2 and 3 of 34 12 print as value
      // 1234.
      std::snprintf(text, sizeof text, "control %02X %02X value %04X index %04X, %u bytes: %s", t.setup[0], t.setup[1],
                    t.setup[2] | t.setup[3] << 8, t.setup[4] | t.setup[5] << 8, static_cast<unsigned>(t.actual), result);
    } else {
      // Bit 7 of the endpoint address gives the direction, so 0x81 is shown as "ep81 in".
      std::snprintf(text, sizeof text, "ep%02X %s %u bytes: %s", t.endpoint, (t.endpoint & 0x80) ? "in " : "out",
                    static_cast<unsigned>(t.actual), result);
    }
    plat::VTime now = plat::Machine::Current().Now();
    // Repeats fold into one line; so do alternating pairs (a download's announcements and chunks).
    for (std::size_t back = 1; back <= 2 && back <= lines_.size(); ++back) {
      // Only the last two lines are candidates. The sequence A B A B becomes A x2 and B x2, while
      // A B C A starts a second line for A. Byte count and result are part of the text, so a
      // shorter final chunk or a failure gets a line of its own.
      Line& l = lines_[lines_.size() - back];
      if (l.text == text) {
        l.last = now;
        ++l.count;
        return;
      }
    }
    lines_.push_back({now, now, text, 1});
  }

  // Not owned; the device must outlive the tap.
  plat::usb::Device& inner_;
  std::vector<Line> lines_;
};

// The firmware's command journal by name, repeats folded ("READ_EEPROM x2").
void PrintCommands(std::FILE* out, const char* title, const std::vector<kvsim::chips::Kv3301Device::Command>& journal,
                   std::size_t from) {
  std::string line;
  // Only neighbours with the same code are folded: A A B A prints as "A x2, B, A". When from
  // equals the journal's size, nothing follows the title.
  for (std::size_t i = from; i < journal.size();) {
    std::size_t n = 1;
    while (i + n < journal.size() && journal[i + n].code == journal[i].code) ++n;
    if (!line.empty()) line += ", ";
    line += kvsim::chips::Kv3301Device::CommandName(journal[i].code);
    if (n > 1) line += " x" + std::to_string(n);
    i += n;
  }
  std::fprintf(out, "  %s: %s\n", title, line.c_str());
}

// The KV3301 firmware's state as the model keeps it.
void PrintFirmware(std::FILE* out, const kvsim::chips::Kv3301Device& d) {
  const auto& s = d.state();
  std::fprintf(out, "  firmware state: %s, channel %d (%u MHz, device flags 0x%X), max power %d, CTL 0x%02X, "
               "%zu rates, receive filter 0x%X, %d flush(es), %zu queue(s)\n",
               s.running ? "running" : "stopped", s.channel, s.mhz, s.dev_flags, s.max_power, s.ctl, s.rates.size(),
               s.rx_filter, s.flushes, s.queues.size());
}

// Lines stand in the order of their first completion, so the time range of a folded line can
// overlap the lines after it.
void Print(std::FILE* out, const std::vector<BusTap::Line>& lines) {
  for (const BusTap::Line& l : lines) {
    if (l.count == 1) {
      std::fprintf(out, "  %9.3f ms  %s\n", static_cast<double>(l.first) / plat::kMs, l.text.c_str());
    } else {
      std::fprintf(out, "  %9.3f ms  %s  (x%d, until %.3f ms)\n", static_cast<double>(l.first) / plat::kMs,
                   l.text.c_str(), l.count, static_cast<double>(l.last) / plat::kMs);
    }
  }
}

// One adapter's whole life on a machine of its own. The result depends on the USB attach alone; a
// chip layer that fails to attach or a reset that fails is only printed.
int RunChip(std::FILE* out, std::uint16_t chip) {
  plat::Machine machine;
  plat::ndis::Driver ndis_driver{};
  plat::ndis::Profile profile;
  plat::ndis::Upper upper;
  plat::ndis::Adapter adapter(ndis_driver, profile, upper, "wlan0");
  kvsim::chips::UsbIdentity id = kvsim::chips::FirstIdentity(chip);
  std::unique_ptr<kvsim::usb::UsbDevice> device = kvsim::chips::MakeDevice(id);
  BusTap tap(*device);
  // The tap is bound in place of the device, and before the attach, so that the timeline starts
  // with the first transfer.
  plat::usb::Bind(adapter.physical(), &tap);

  kyr_osdev osdev{};
  osdev.adapter = adapter.handle();
  auto sc = std::make_unique<kyr_softc>();
  sc->osdev = &osdev;

  std::fprintf(out, "KV%04X  adapter %04X:%04X\n", chip, id.vendor, id.product);
  NTSTATUS attach = STATUS_PENDING;
  machine.RunPassive("demo", [&] {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    // The setting for a miniport, whose dispatch routines stay with NDIS; it is also why the
    // driver is unloaded by hand with WdfDriverMiniportUnload below.
    config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    WDFDRIVER driver = nullptr;
    WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver);
    attach = kyrusb_attach(sc.get());
  });
  std::fprintf(out, "  attach: 0x%08X at %.3f ms\n", static_cast<unsigned>(attach),
               static_cast<double>(machine.Now()) / plat::kMs);
  if (chip == 0x3301) {
    // The cast is unchecked and relies on the chip number alone; a new chip of another device type
    // needs its own branch here and in the reset part below.
    auto& d = static_cast<kvsim::chips::Kv3301Device&>(*device);
    std::fprintf(out, "  firmware: %zu announcements, %zu chunks, %u bytes, device in %s mode\n", d.announcements(),
                 d.chunks(), d.received_bytes(), d.mode() == kvsim::chips::Kv3301Device::Mode::Firmware ? "firmware"
                                                                                                   : "boot-loader");
  } else {
    auto& d = static_cast<kvsim::chips::RegChipDevice&>(*device);
    std::fprintf(out, "  microcode: %d writes, %s\n", d.microcode_writes(),
                 d.microcode_running() ? "running" : "not running");
  }
  kyr_hal* ah = nullptr;
  if (NT_SUCCESS(attach)) {
    HAL_STATUS st = HAL_OK;
    // Built only after kyrusb_attach, because nothing in this function fills in osdev.usb.
    const kyr_hal_attach_args args{0, osdev.usb, adapter.handle(), nullptr};
    const plat::VTime begun = machine.Now();
    machine.RunPassive("demo", [&] { ah = kyr_hal_attach(chip, sc.get(), &args, &st); });
    if (ah != nullptr) {
      UCHAR mac[6];
      ah->ops.GetMacAddress(ah, mac);
      const bool regchip = chip != 0x3301;
      std::fprintf(out, "  chip layer: attached in %.3f ms, MAC %02x:%02x:%02x:%02x:%02x:%02x", 
                   static_cast<double>(machine.Now() - begun) / plat::kMs, mac[0], mac[1], mac[2], mac[3], mac[4],
                   mac[5]);
      if (regchip) std::fprintf(out, ", RF type %u", kh_rc(ah)->rfType);
      std::fprintf(out, ", EEPROM regulatory value 0x%04X\n", KYR_HAL_PRIV(ah)->ah_caps.eepromRegDomain);
      if (!regchip) {
        auto& d = static_cast<kvsim::chips::Kv3301Device&>(*device);
        PrintCommands(out, "commands", d.journal(), 0);
        // A Reset onto channel 6 (the channel list is given here as the regulatory code would
        // build it) and a data queue, as the driver core's start does.
        const std::size_t mark = d.journal().size();
        kyr_hal_priv* p = KYR_HAL_PRIV(ah);
        // The list's single entry and ch below describe the same channel: 2407 + 5 * 6 = 2437 MHz,
        // channel 6.
        p->ah_channels[0] = kyr_hal_channel_int{2437, 0xC0, 0, 20, 30, 0, 0, 0, 0x12};
        p->ah_nchan = 1;
        kyr_hal_channel ch{2437, 0xC0, 0, 20, 30, 0};
        const UCHAR bssid[6] = {0x02, 0x00, 0x00, 0x00, 0x01, 0x01};
        HAL_BOOL ok = 0;
        machine.RunPassive("demo", [&] {
          ah->ops.WriteAssocId(ah, bssid, 1);
          ok = ah->ops.Reset(ah, 1, &ch, 0, 0, 0, 0, 1, nullptr);
          ah->ops.SetupTxQueue(ah, KYR_TXQ_DATA, nullptr);
          ah->ops.SetRxFilter(ah, 0x17);
        });
        // Gives work started by the calls above 10 ms of simulated time before the journal and the
        // state are printed.
        machine.RunFor(10 * plat::kMs);
        std::fprintf(out, "  reset to 2437 MHz: %s\n", ok ? "ok" : "failed");
        // Starts at mark, leaving out the commands already printed for the attach.
        PrintCommands(out, "commands", d.journal(), mark);
        PrintFirmware(out, d);
      } else {
        auto& d = static_cast<kvsim::chips::RegChipDevice&>(*device);
        auto radio = [&](const char* when) {
          const auto& rf = d.rf();
          std::fprintf(out, "  radio %s: ", when);
          // The model's channel 0 stands for a radio not yet tuned, so no band is printed for it.
          if (rf.channel() == 0)
            std::fprintf(out, "untuned");
          else
            std::fprintf(out, "channel %d (%s)", rf.channel(), rf.band() == 0 ? "2.4 GHz" : "5 GHz");
          std::fprintf(out, ", front end %s, %d dBm, receive antenna %d, %zu RF words (%zu unknown)\n",
                       rf.front_end_on() ? "on" : "off", rf.tx_power_dbm(), rf.rx_antenna(), rf.words().size(),
                       rf.unknown_words());
        };
        radio("after attach");
        // A Reset onto channel 6 with channel change, as the driver core's channel set does.
        kyr_hal_priv* p = KYR_HAL_PRIV(ah);
        // Two entries, 2412 MHz (channel 1) and 2437 MHz (channel 6); the reset asks for the
        // second.
        p->ah_channels[0] = kyr_hal_channel_int{2412, 0xA0, 0, 20, 30, 0, 0, 0, 0x12};
        p->ah_channels[1] = kyr_hal_channel_int{2437, 0xA0, 0, 20, 30, 0, 0, 0, 0x12};
        p->ah_nchan = 2;
        kyr_hal_channel ch{2437, 0xA0, 0, 20, 30, 0};
        HAL_BOOL ok = 0;
        machine.RunPassive("demo", [&] { ok = ah->ops.Reset(ah, 1, &ch, 0, 0, 0, 0, 1, nullptr); });
        machine.RunFor(10 * plat::kMs);
        std::fprintf(out, "  reset to 2437 MHz: %s\n", ok ? "ok" : "failed");
        radio("after the reset");
      }
    } else if (st == HAL_ENOTSUPP) {
      std::fprintf(out, "  chip layer: not built\n");
    } else {
      std::fprintf(out, "  chip layer: attach failed, HAL status %u\n", st);
    }
    machine.RunFor(30 * plat::kMs);
    machine.RunPassive("demo", [&] {
      kyrusb_suspend(sc.get());
      // The chip layer was given the USB handle at its attach, so it is detached while the USB
      // side is still attached.
      if (ah != nullptr) kyr_hal_detach(ah);
      kyrusb_detach(sc.get());
    });
  }
  // Outside the block above, so the driver is unloaded after a failed attach too.
  machine.RunPassive("demo", [] {
    if (WdfGetDriver() != nullptr) WdfDriverMiniportUnload(WdfGetDriver());
  });
  // Runs the machine on before the timeline is printed, so that transfers ending during the
  // teardown are still noted while the tap exists.
  machine.Run();
  std::fprintf(out, "  bus timeline:\n");
  Print(out, tap.lines());
  // The tap and the device end with this function, so the adapter must not keep pointing at them;
  // the framework is then reset before the next chip's run.
  plat::usb::Bind(adapter.physical(), nullptr);
  plat::usb::ResetFramework();
  return NT_SUCCESS(attach) ? 0 : 1;
}

}  // namespace

int UsbDemo(std::FILE* out) {
  int failures = 0;
  // A failed chip does not stop the ones after it; one failure or three give the same exit code 1.
  for (std::uint16_t chip : {0x3301, 0x3302, 0x3303}) failures += RunChip(out, chip);
  return failures == 0 ? 0 : 1;
}

}  // namespace kvsim::tools
