// One simulated adapter on an NDIS adapter of the platform, the framework driver, the driver
// core's records the transport reaches (kyr_softc, kyr_osdev, a HAL object) and a test chip
// layer whose hooks the tests steer.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <platform/machine.h>
#include <platform/verifier.h>
#include <platform/wdf.h>

#include "chips/chip_ids.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "fakes/fake_upper.h"
#include "kyr/kyr_softc.h"
#include "kyr_hal/kyr_hal.h"
#include "ndis/ndis_sim.h"
#include "usb/kyrusb.h"

namespace usbtest {

using Bytes = std::vector<UCHAR>;

// The chip layer as the tests play it: the HAL object first, then what the hooks use.
struct TestChip {
  kyr_hal hal{};
  std::deque<Bytes> tx_frames;      // GetTxFrame hands these out, one per call
  std::deque<Bytes> flush_frames;   // GetTxFlushFrame
  std::vector<Bytes> received;      // RecvData
  std::vector<Bytes> messages;      // RecvMsg
  std::function<UCHAR(const Bytes&)> on_msg;  // RecvMsg's answer (default 0)
  std::vector<std::string> events;  // Tick, Start, Stop, CheckBeaconMiss, PollRadioSwitch, with time
  int ticks = 0;
  UCHAR bmiss_answer = 0;
  UCHAR radio_answer = 0;
  HAL_STATUS capability_answer = HAL_OK;
  std::vector<int> tx_busy_seen;    // busy slots seen by GetTxFrame
  std::function<void()> on_tick;    // run by Tick after counting it
};

TestChip* Chip();

// Another adapter beside the fixture's own: its NDIS adapter, device, core records and test chip.
struct OtherAdapter {
  std::unique_ptr<plat::ndis::Adapter> adapter;
  std::unique_ptr<kvsim::usb::UsbDevice> device;
  kyr_osdev osdev{};
  std::unique_ptr<kyr_softc> sc;
  int mp_marker = 0;
  TestChip chip;
  kyrusb_softc* usb() const { return osdev.usb; }
};

class TransportTest : public ::testing::Test {
 protected:
  TransportTest();
  ~TransportTest() override;

  // Plugs in a device of `chip` (first identity of the table unless one is given).
  void Plug(std::uint16_t chip);
  void Plug(std::unique_ptr<kvsim::usb::UsbDevice> device);
  kvsim::chips::Kv3301Device& kv3301() { return static_cast<kvsim::chips::Kv3301Device&>(*device_); }
  kvsim::chips::RegChipDevice& regchip() { return static_cast<kvsim::chips::RegChipDevice&>(*device_); }

  NTSTATUS Attach();
  // Installs the test chip's hooks (as a chip attach does) and starts the message-in reader.
  void InstallHooks(bool start_msgin = true);
  void ClearHooks();
  void Detach();
  // Another adapter of `chip`, plugged and attached with the test chip's hooks installed (its
  // queries answered); torn down with the fixture unless detached first.
  OtherAdapter& PlugOther(std::uint16_t chip, const std::string& name = "wlan1");
  void DetachOther(OtherAdapter& other);

  void Passive(const std::function<void()>& body) { machine_.RunPassive("test", body); }
  void AtDispatch(const std::function<void()>& body) {
    Passive([&] {
      KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
      body();
      KeLowerIrql(old);
    });
  }
  kyrusb_softc* usb() const { return osdev_.usb; }
  plat::VTime Now() const { return machine_.Now(); }
  // Live pool blocks of the transport's tags.
  std::size_t TransportBlocks() const;
  std::size_t TransportBlocks(std::uint32_t tag) const;
  bool Logged(const std::string& text) const;

  plat::Machine machine_;
  plat::ndis::Driver ndis_driver_{};
  plat::ndis::Profile profile_;
  plat::ndis::Upper upper_;
  std::unique_ptr<plat::ndis::Adapter> adapter_;
  std::unique_ptr<kvsim::usb::UsbDevice> device_;
  WDFDRIVER driver_ = nullptr;
  kyr_osdev osdev_{};
  std::unique_ptr<kyr_softc> sc_;
  int mp_marker_ = 0;
  TestChip chip_;
  std::vector<std::unique_ptr<OtherAdapter>> others_;
};

// A KV3301 command message: 32-byte header {BE length, BE code, LE sequence, BE reply wanted}.
Bytes Kv3301Command(std::uint32_t code, std::uint32_t sequence);
// A query that the chip's device answers on message-in: KV3301 capability query `id`
// (GET_CAPABILITY, sequence `sequence`), or a register READ of device word `id`.
Bytes Query(std::uint16_t chip, std::uint16_t id, std::uint32_t sequence = 0);
// True when `message` is the device's answer to such a query, as the chip layer tells it.
bool IsReply(std::uint16_t chip, const Bytes& message);
// Copies bytes into a fresh message buffer of the transport.
PUCHAR Message(kyr_softc* sc, const Bytes& bytes);
// The chip's endpoint addresses: KV3301's, or the register chips'.
std::uint8_t MsgOutEndpoint(std::uint16_t chip);
std::uint8_t TxEndpoint(std::uint16_t chip);
std::uint8_t RxEndpoint(std::uint16_t chip);
std::uint8_t MsgInEndpoint(std::uint16_t chip);

// A test over each chip's adapter: plugged, attached, the test chip's hooks installed and the
// chip's queries answered as its chip layer tells them.
class ChipTransportTest : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    Plug(chip());
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    InstallHooks();
    chip_.on_msg = [c = chip()](const Bytes& m) -> UCHAR { return IsReply(c, m); };
  }
  std::uint16_t chip() const { return GetParam(); }
  std::uint8_t msgout_ep() const { return MsgOutEndpoint(chip()); }
  std::uint8_t tx_ep() const { return TxEndpoint(chip()); }
  std::uint8_t rx_ep() const { return RxEndpoint(chip()); }
  std::uint8_t msgin_ep() const { return MsgInEndpoint(chip()); }
  void SetReplies(bool on);
  // The OS's reset of the transport.
  void Restart();
  // One exchange of a query for `id`: its status and how long it took.
  std::pair<NTSTATUS, plat::VTime> Exchange(std::uint16_t id = 0x9004);
};

// "KV3301", "KV3302", "KV3303" for the tests' names.
std::string ChipName(const ::testing::TestParamInfo<std::uint16_t>& info);

}  // namespace usbtest
