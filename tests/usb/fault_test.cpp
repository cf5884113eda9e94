// Transport faults against the simulated adapters: a device that is gone fails every access at
// once; a stalled message-out or transmit write is retried after a pipe reset; a pipe that keeps
// failing is reported once to the hang check.
#include "transport_fixture.h"

namespace usbtest {
namespace {

using kvsim::chips::Kv3301Device;
using kvsim::chips::RegChipDevice;
using kvsim::usb::Fault;
using kvsim::usb::FaultRule;

std::string ChipName(const ::testing::TestParamInfo<std::uint16_t>& info) {
  return "KV" + std::to_string(info.param - 0x3300 + 3300);
}

class FaultTest : public TransportTest, public ::testing::WithParamInterface<std::uint16_t> {
 protected:
  void SetUp() override {
    Plug(chip());
    ASSERT_EQ(Attach(), STATUS_SUCCESS);
    InstallHooks();
    chip_.on_msg = [c = chip()](const Bytes& m) -> UCHAR { return IsReply(c, m); };
  }
  std::uint16_t chip() const { return GetParam(); }
  std::uint8_t msgout_ep() const { return chip() == 0x3301 ? Kv3301Device::kMsgOut : RegChipDevice::kMsgOut; }
  std::uint8_t tx_ep() const { return chip() == 0x3301 ? Kv3301Device::kTx : RegChipDevice::kTx; }
  // One exchange: its status and how long it took.
  std::pair<NTSTATUS, plat::VTime> Exchange(std::uint16_t id = 0x9004) {
    NTSTATUS status = STATUS_PENDING;
    const plat::VTime start = Now();
    plat::VTime took = 0;
    Bytes query = Query(chip(), id);
    Passive([&] {
      status = kyrusb_send_msg_sync(sc_.get(), Message(sc_.get(), query), static_cast<ULONG>(query.size()));
      took = Now() - start;
    });
    return {status, took};
  }
};

// After the device left, the exchange fails at once (not after the 2 s wait), the gone flag is
// set, and later sends do not reach the bus; every message is freed.
TEST_P(FaultTest, GoneDeviceFailsEveryAccessAtOnce) {
  ASSERT_EQ(Exchange().first, STATUS_SUCCESS);
  device_->SurpriseRemove();
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_LT(took, 5 * plat::kMs);
  EXPECT_TRUE(kyrusb_device_gone(sc_.get()));
  const auto errors = device_->stats().errors;
  Bytes write = Query(chip(), 0x9008);
  NTSTATUS async = STATUS_PENDING;
  Passive([&] { async = kyrusb_send_msg_async(sc_.get(), Message(sc_.get(), write), static_cast<ULONG>(write.size())); });
  EXPECT_EQ(async, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(Exchange().first, STATUS_NO_SUCH_DEVICE);
  EXPECT_EQ(device_->stats().errors, errors) << "nothing more was sent to the gone device";
  EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "a removal is not a failure to reset for";
  EXPECT_EQ(TransportBlocks(KYRUSB_POOL_TAG), 1u) << "only the record is left";
}

// The OS's word (surprise removal) sets the flag without any transfer failing first.
TEST_P(FaultTest, SetGoneStopsDeviceIo) {
  const auto out = device_->stats().out;
  Passive([&] { kyrusb_set_gone(sc_.get()); });
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_NO_SUCH_DEVICE);
  EXPECT_LT(took, plat::kMs);
  EXPECT_EQ(device_->stats().out, out);
}

// One stall on the message-out pipe: the halt is cleared and the write goes again, so the
// exchange is answered and no register command is lost to a stall the pipe recovers from; a pipe
// that stalls every time fails after the bounded retries and is reported once to the hang check.
TEST_P(FaultTest, StalledMessageWriteIsRetriedAfterAPipeReset) {
  const auto resets = device_->stats().clear_halt;  // KV3301's start resets every pipe
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = msgout_ep(), .count = 1});
  auto [status, took] = Exchange();
  EXPECT_EQ(status, STATUS_SUCCESS);
  EXPECT_LT(took, 10 * plat::kMs);
  EXPECT_EQ(device_->stats().clear_halt - resets, 1u);
  EXPECT_FALSE(device_->halted(msgout_ep()));
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));

  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = msgout_ep(), .count = -1});
  const auto before = device_->stats().stalls;
  std::tie(status, took) = Exchange();
  EXPECT_FALSE(NT_SUCCESS(status));
  EXPECT_LT(took, 50 * plat::kMs) << "no wait for a reply to a write that failed";
  EXPECT_EQ(device_->stats().stalls - before, KYRUSB_XFER_RETRIES + 1u);
  EXPECT_TRUE(kyrusb_take_failure(sc_.get()));
  EXPECT_FALSE(kyrusb_take_failure(sc_.get())) << "taken once";
  EXPECT_FALSE(kyrusb_device_gone(sc_.get()));
}

// A stalled frame on the transmit pipe is sent again after the reset, in its slot; every slot
// ends idle.
TEST_P(FaultTest, StalledTransmitWriteIsSentAgain) {
  std::vector<Bytes> sent;
  auto sink = [&](const std::vector<std::uint8_t>& t) { sent.push_back(t); };
  if (chip() == 0x3301) {
    kv3301().on_transmit = sink;
  } else {
    regchip().on_transmit = sink;
  }
  const auto resets = device_->stats().clear_halt;
  device_->AddFault(FaultRule{.kind = Fault::Stall, .endpoint = tx_ep(), .count = 1});
  for (UCHAR i = 0; i < 3; ++i) {
    Bytes f(100, 0);
    f[0] = i;
    chip_.tx_frames.push_back(f);
  }
  AtDispatch([&] { kyrusb_tx_pump(sc_.get()); });
  machine_.RunFor(200 * plat::kMs);
  ASSERT_EQ(sent.size(), 3u) << "the stalled frame was lost";
  EXPECT_EQ(device_->stats().clear_halt - resets, 1u);
  int busy = 0;
  for (const kyrusb_tx_slot& s : usb()->tx_slots) busy += s.busy;
  EXPECT_EQ(busy, 0);
  EXPECT_FALSE(kyrusb_take_failure(sc_.get()));
}

INSTANTIATE_TEST_SUITE_P(Chips, FaultTest, ::testing::Values(0x3301, 0x3302, 0x3303), ChipName);

}  // namespace
}  // namespace usbtest
