/*
 * Builds a simulated adapter, binds a device to it and supplies the chip-layer hooks through which
 * the USB transport reaches the tests. A hook gets only a kyr_hal pointer, so file-level pointers
 * lead it back to the TestChip that holds the queued frames, the canned answers and the record of
 * what arrived. A test plugs a device, attaches, then installs the hooks; teardown suspends,
 * clears the hooks and detaches. Message helpers build and recognise each chip's queries.
 */
#include "transport_fixture.h"

#include <cstring>

namespace usbtest {

namespace {

// Set by the fixture's constructor and nulled by its destructor, so only one TransportTest may be
// alive at a time.
TestChip* g_chip = nullptr;
// Borrowed pointers: the chips belong to the fixture's others_ and stay listed after DetachOther,
// until the fixture ends.
std::vector<TestChip*> g_other_chips;

// Matches by the address of the HAL object; a hal not found among the other adapters resolves to
// the fixture's own chip.
TestChip* Of(kyr_hal* hal) {
  for (TestChip* c : g_other_chips)
    if (hal == &c->hal) return c;
  return g_chip;
}

void Note(TestChip* c, const std::string& what) {
  c->events.push_back(what + "@" + std::to_string(plat::Machine::Current().Now() / plat::kMs));
}

UCHAR GetTxFrame(kyr_hal* hal, PUCHAR buffer, USHORT* length) {
  TestChip* c = Of(hal);
  int busy = 0;
  // Counted before the empty check, so tx_busy_seen gets an entry for each call, also when no
  // frame is handed out.
  for (const kyrusb_tx_slot& s : hal->ah_usb->tx_slots) busy += s.busy;
  c->tx_busy_seen.push_back(busy);
  if (c->tx_frames.empty()) return 0;
  Bytes f = std::move(c->tx_frames.front());
  c->tx_frames.pop_front();
  // The copy is capped at the slot's buffer while the reported length is not, which lets a test
  // queue a frame that claims more than KYRUSB_TX_BUF_LEN.
  std::size_t n = std::min<std::size_t>(f.size(), KYRUSB_TX_BUF_LEN);
  std::memcpy(buffer, f.data(), n);
  *length = static_cast<USHORT>(f.size());  // the length as the frame claims it
  return 1;
}
UCHAR GetTxFlushFrame(kyr_hal* hal, PUCHAR buffer, USHORT* length) {
  TestChip* c = Of(hal);
  if (c->flush_frames.empty()) return 0;
  Bytes f = std::move(c->flush_frames.front());
  c->flush_frames.pop_front();
  std::memcpy(buffer, f.data(), f.size());
  *length = static_cast<USHORT>(f.size());
  return 1;
}
void RecvData(kyr_hal* hal, PUCHAR bytes, USHORT count) { Of(hal)->received.emplace_back(bytes, bytes + count); }
UCHAR RecvMsg(kyr_hal* hal, PUCHAR bytes, USHORT count) {
  TestChip* c = Of(hal);
  c->messages.emplace_back(bytes, bytes + count);
  return c->on_msg ? c->on_msg(c->messages.back()) : 0;
}
void Tick(kyr_hal* hal) {
  TestChip* c = Of(hal);
  ++c->ticks;
  // Runs after the count, so the callback already sees this tick in ticks.
  if (c->on_tick) c->on_tick();
}
NTSTATUS Start(kyr_hal* hal) {
  Note(Of(hal), "Start");
  return STATUS_SUCCESS;
}
void Stop(kyr_hal* hal) {
  TestChip* c = Of(hal);
  Note(c, "Stop");
  kyr_softc* sc = hal->ah_sc;
  kyrusb_stop_msgin(sc);
  kyrusb_stop_rx(sc);
  kyrusb_stop_tx(sc);
  kyrusb_stop_msgout(sc);
}
UCHAR CheckBeaconMiss(kyr_hal* hal) { return Of(hal)->bmiss_answer; }
UCHAR PollRadioSwitch(kyr_hal* hal) {
  Note(Of(hal), "PollRadioSwitch");
  return Of(hal)->radio_answer;
}
// Only type 25 with subtype 3 gives the answer a test can set. The result pointer is left
// unwritten, so a caller learns nothing but the status.
HAL_STATUS GetCapability(kyr_hal* hal, ULONG type, ULONG subtype, ULONG*) {
  return type == 25 && subtype == 3 ? Of(hal)->capability_answer : 12;
}

constexpr std::uint32_t kTransportTags[] = {KYRUSB_POOL_TAG, KYRUSB_CFG_POOL_TAG, KYRUSB_TXP_POOL_TAG};

}  // namespace

TestChip* Chip() { return g_chip; }

namespace {

// Reads u->devid to decide on the radio switch hook, so it can only follow an attach that has
// filled the device id in.
void SetHooks(kyrusb_softc* u, TestChip* chip) {
  u->HalHandle = &chip->hal;
  u->GetTxFrame = GetTxFrame;
  u->GetTxFlushFrame = GetTxFlushFrame;
  u->RecvData = RecvData;
  u->RecvMsg = RecvMsg;
  u->Tick = Tick;
  u->Start = Start;
  u->Stop = Stop;
  u->CheckBeaconMiss = CheckBeaconMiss;
  u->PollRadioSwitch = u->devid == 0x3301 ? nullptr : PollRadioSwitch;  // KV3301 has no radio switch
}

void UnsetHooks(kyrusb_softc* u) {
  u->HalHandle = nullptr;
  u->GetTxFrame = u->GetTxFlushFrame = nullptr;
  u->RecvData = nullptr;
  u->RecvMsg = nullptr;
  u->Tick = u->Stop = nullptr;
  u->Start = nullptr;
  u->CheckBeaconMiss = u->PollRadioSwitch = nullptr;
}

}  // namespace

TransportTest::TransportTest() {
  // These globals outlive a test, so they are reset here to keep one test's calls and settings out
  // of the next.
  usbfake::Calls().clear();
  usbfake::rfkill_asserted = false;
  kyr_cfg_derived = kyr_config_derived{};
  g_chip = &chip_;
  adapter_ = std::make_unique<plat::ndis::Adapter>(ndis_driver_, profile_, upper_, "wlan0");
  sc_.reset(new kyr_softc());
  osdev_.adapter = adapter_->handle();
  // The address of an int, not of a real MP_ADAPTER: it may be passed around and compared but not
  // read through.
  osdev_.mp = reinterpret_cast<MP_ADAPTER*>(&mp_marker_);
  sc_->osdev = &osdev_;
  chip_.hal.ah_sc = sc_.get();
  chip_.hal.ops.GetCapability = GetCapability;
  sc_->hal = &chip_.hal;
  Passive([&] {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, nullptr);
    // Keeps the framework from taking over the driver object's dispatch table, as a miniport
    // needs; in return the destructor has to call WdfDriverMiniportUnload itself.
    config.DriverInitFlags = WdfDriverInitNoDispatchOverride;
    // ASSERT_EQ returns from the enclosing function, which a constructor does not permit; here it
    // ends only the lambda.
    ASSERT_EQ(WdfDriverCreate(nullptr, nullptr, WDF_NO_OBJECT_ATTRIBUTES, &config, &driver_), STATUS_SUCCESS);
  });
}

TransportTest::~TransportTest() {
  for (auto& other : others_)
    if (other->usb() != nullptr) DetachOther(*other);
  if (osdev_.usb != nullptr) Detach();
  if (WdfGetDriver() != nullptr) Passive([] { WdfDriverMiniportUnload(WdfGetDriver()); });
  machine_.Run();
  // Bind was given a raw pointer, and device_ is destroyed before adapter_, so the binding is
  // dropped while both still exist.
  if (adapter_) plat::usb::Bind(adapter_->physical(), nullptr);
  for (auto& other : others_) plat::usb::Bind(other->adapter->physical(), nullptr);
  plat::usb::ResetFramework();
  // Cleared last because the detach above still runs the Stop hook, which looks its chip up here.
  g_chip = nullptr;
  g_other_chips.clear();
}

void TransportTest::Plug(std::uint16_t chip) { Plug(kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(chip))); }

void TransportTest::Plug(std::unique_ptr<kvsim::usb::UsbDevice> device) {
  device_ = std::move(device);
  plat::usb::Bind(adapter_->physical(), device_.get());
}

NTSTATUS TransportTest::Attach() {
  NTSTATUS status = STATUS_PENDING;
  Passive([&] { status = kyrusb_attach(sc_.get()); });
  // GetTxFrame reads the busy slots through ah_usb, so this has to be set before the hooks go in.
  if (osdev_.usb != nullptr) chip_.hal.ah_usb = osdev_.usb;
  return status;
}

void TransportTest::InstallHooks(bool start_msgin) {
  kyrusb_softc* u = usb();
  ASSERT_NE(u, nullptr);
  SetHooks(u, &chip_);
  // The reader starts only once the hooks are set, so the first message already finds RecvMsg.
  if (start_msgin) Passive([&] { kyrusb_start_msgin(sc_.get()); });
}

void TransportTest::ClearHooks() { UnsetHooks(usb()); }

void TransportTest::Detach() {
  // The halt order: suspend (Stop hook), chip detach (hooks cleared), transport detach.
  Passive([&] { kyrusb_suspend(sc_.get()); });
  // Comes after the suspend, since it is the Stop hook that stops the four pipes.
  ClearHooks();
  Passive([&] { kyrusb_detach(sc_.get()); });
  machine_.Run();
}

OtherAdapter& TransportTest::PlugOther(std::uint16_t chip, const std::string& name) {
  auto other = std::make_unique<OtherAdapter>();
  OtherAdapter& o = *other;
  // The vector holds pointers, so the returned reference survives later PlugOther calls that make
  // it grow.
  others_.push_back(std::move(other));
  o.adapter = std::make_unique<plat::ndis::Adapter>(ndis_driver_, profile_, upper_, name);
  o.device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(chip));
  plat::usb::Bind(o.adapter->physical(), o.device.get());
  o.sc.reset(new kyr_softc());
  o.osdev.adapter = o.adapter->handle();
  o.osdev.mp = reinterpret_cast<MP_ADAPTER*>(&o.mp_marker);
  o.sc->osdev = &o.osdev;
  o.chip.hal.ah_sc = o.sc.get();
  o.chip.hal.ops.GetCapability = GetCapability;
  o.sc->hal = &o.chip.hal;
  o.chip.on_msg = [chip](const Bytes& m) -> UCHAR { return IsReply(chip, m); };
  // Listed before the attach, so that a HAL call made during it resolves to this chip and not to
  // the fixture's own.
  g_other_chips.push_back(&o.chip);
  NTSTATUS status = STATUS_PENDING;
  Passive([&] { status = kyrusb_attach(o.sc.get()); });
  EXPECT_EQ(status, STATUS_SUCCESS) << name;
  if (o.usb() != nullptr) {
    o.chip.hal.ah_usb = o.usb();
    SetHooks(o.usb(), &o.chip);
    Passive([&] { kyrusb_start_msgin(o.sc.get()); });
  }
  return o;
}

void TransportTest::DetachOther(OtherAdapter& o) {
  Passive([&] { kyrusb_suspend(o.sc.get()); });
  UnsetHooks(o.usb());
  Passive([&] { kyrusb_detach(o.sc.get()); });
  // Not run to idle: another adapter's thread may still be running.
  machine_.RunFor(100 * plat::kMs);
}

std::size_t TransportTest::TransportBlocks() const {
  std::size_t n = 0;
  for (const plat::mem::Block& b : plat::mem::LiveSinceBaseline())
    for (std::uint32_t tag : kTransportTags) n += b.tag == tag ? 1 : 0;
  return n;
}

std::size_t TransportTest::TransportBlocks(std::uint32_t tag) const {
  std::size_t n = 0;
  for (const plat::mem::Block& b : plat::mem::LiveSinceBaseline()) n += b.tag == tag ? 1 : 0;
  return n;
}

bool TransportTest::Logged(const std::string& text) const {
  for (const std::string& line : machine_.DebugLog())
    if (line.find(text) != std::string::npos) return true;
  return false;
}

// Code 4 puts 00 00 00 04 in bytes 4 to 7, while sequence 0x01020304 puts 04 03 02 01 in bytes 8
// to 11.
Bytes Kv3301Command(std::uint32_t code, std::uint32_t sequence) {
  Bytes m(32, 0);
  auto be = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) m[at + i] = static_cast<UCHAR>(v >> (24 - 8 * i));
  };
  be(0, 32);
  be(4, code);
  for (int i = 0; i < 4; ++i) m[8 + i] = static_cast<UCHAR>(sequence >> (8 * i));
  return m;
}

Bytes Query(std::uint16_t chip, std::uint16_t id, std::uint32_t sequence) {
  // The register chips take the id low byte first and have no sequence: id 0x9004 gives 22 00 04
  // 90 00 00.
  if (chip != 0x3301) return {0x22, 0x00, static_cast<UCHAR>(id), static_cast<UCHAR>(id >> 8), 0x00, 0x00};
  Bytes m = Kv3301Command(4, sequence);
  // Low byte of the big-endian length: the 32-byte header plus the 4-byte id appended below.
  m[3] = 36;
  m[15] = 1;  // reply wanted
  m.insert(m.end(), {0x00, 0x00, static_cast<UCHAR>(id >> 8), static_cast<UCHAR>(id)});
  return m;
}

// Neither the id nor the sequence is compared, so the answer to an earlier query of the same kind
// also counts.
bool IsReply(std::uint16_t chip, const Bytes& message) {
  if (chip != 0x3301) return message.size() >= 2 && message[0] == 0x01 && message[1] == 0x90;
  return message.size() >= 32 && message[4] == 0 && message[5] == 0 && message[6] == 0 && message[7] == 4;
}

PUCHAR Message(kyr_softc* sc, const Bytes& bytes) {
  PUCHAR msg = kyrusb_alloc_msg(sc, static_cast<ULONG>(bytes.size()));
  if (msg != nullptr) std::memcpy(msg, bytes.data(), bytes.size());
  return msg;
}

std::uint8_t MsgOutEndpoint(std::uint16_t chip) {
  return chip == 0x3301 ? kvsim::chips::Kv3301Device::kMsgOut : kvsim::chips::RegChipDevice::kMsgOut;
}
std::uint8_t TxEndpoint(std::uint16_t chip) {
  return chip == 0x3301 ? kvsim::chips::Kv3301Device::kTx : kvsim::chips::RegChipDevice::kTx;
}
std::uint8_t RxEndpoint(std::uint16_t chip) {
  return chip == 0x3301 ? kvsim::chips::Kv3301Device::kRx : kvsim::chips::RegChipDevice::kRx;
}
std::uint8_t MsgInEndpoint(std::uint16_t chip) {
  return chip == 0x3301 ? kvsim::chips::Kv3301Device::kMsgIn : kvsim::chips::RegChipDevice::kMsgIn;
}
void ChipTransportTest::SetReplies(bool on) {
  if (chip() == 0x3301) kv3301().replies_enabled = on;
  else regchip().replies_enabled = on;
}
void ChipTransportTest::Restart() { Passive([&] { kyrusb_restart(sc_.get()); }); }
std::pair<NTSTATUS, plat::VTime> ChipTransportTest::Exchange(std::uint16_t id) {
  NTSTATUS status = STATUS_PENDING;
  const plat::VTime start = Now();
  plat::VTime took = 0;
  Bytes query = Query(chip(), id);
  Passive([&] {
    status = kyrusb_send_msg_sync(sc_.get(), Message(sc_.get(), query), static_cast<ULONG>(query.size()));
    // Read as soon as the send returns, so time that passes before Passive itself returns is not
    // counted.
    took = Now() - start;
  });
  return {status, took};
}

std::string ChipName(const ::testing::TestParamInfo<std::uint16_t>& info) {
  // Turns the hex id into the same decimal digits: 0x3303 - 0x3300 + 3300 = 3303. This holds while
  // the last hex digit is at most 9 and the one before it is 0.
  return "KV" + std::to_string(info.param - 0x3300 + 3300);
}

}  // namespace usbtest
