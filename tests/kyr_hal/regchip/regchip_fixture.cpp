/*
 * Brings a register chip's hardware layer up on a simulated device, takes it down again, and
 * builds the message bytes tests compare with those sent. PlugChip comes first, since AttachHal
 * and Bare use the chip id and transport it sets up. Both leave the layer in ah_, and DetachHal
 * picks the teardown by bare_.
 */
#include "regchip_fixture.h"

#include <cstdio>

#include <platform/verifier.h>

#include "chips/chip_ids.h"
#include "winvista/mp_alloc.h"

namespace regchiptest {

RegChipFixture::RegChipFixture() = default;

// The layer is detached before the count, so its own blocks are not taken for leaks.
RegChipFixture::~RegChipFixture() {
  if (ah_ != nullptr) DetachHal();
  EXPECT_EQ(HalBlocks(), 0u) << "hardware-layer blocks left";
  if (device_ != nullptr && chip_id_ != 0 && check_bracket_) {
    EXPECT_EQ(dev().bracket_violations(), 0) << "PHY writes outside the bracket";
  }
}

void RegChipFixture::PlugChip(std::uint16_t chip, const Product& product) {
  // A device plugged again: the one before goes first, in the halt order, so that its transport
  // (and the thread that ticks it) does not outlive it.
  if (usb() != nullptr) {
    if (ah_ != nullptr) DetachHal();
    Detach();
  }
  chip_id_ = chip;
  auto device = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(chip));
  static_cast<kvsim::chips::RegChipDevice&>(*device).SetProduct(product);
  Plug(std::move(device));
  ASSERT_EQ(Attach(), STATUS_SUCCESS);
}

kyr_hal* RegChipFixture::AttachHal(HAL_STATUS* status) {
  HAL_STATUS st = HAL_OK;
  const kyr_hal_attach_args args{0, usb(), adapter_->handle(), nullptr};
  Passive([&] { ah_ = kyr_hal_attach(chip_id_, sc_.get(), &args, &st); });
  if (ah_ != nullptr) sc_->hal = ah_;
  if (status != nullptr) *status = st;
  return ah_;
}

kyr_hal* RegChipFixture::Bare() {
  HAL_STATUS st = HAL_OK;
  const kyr_hal_attach_args args{0, usb(), adapter_->handle(), nullptr};
  // The module copy of the attach record carries the adapter for the allocation.
  Passive([&] { kyr_hal_attach(0, sc_.get(), &args, &st); });
  ah_ = chip_id_ == 0x3303 ? kv3303NewState(chip_id_, sc_.get(), 0, usb(), &st)
                           : kv3302NewState(chip_id_, sc_.get(), 0, usb(), &st);
  if (ah_ == nullptr) return nullptr;
  bare_ = true;
  // With attached at 0 register operations send nothing, so this precedes the base read below.
  if (kh_guard* g = kh_guard_of(ah_)) {
    g->attached = 1;
    g->refCount = 1;
  }
  // The hook goes in before message-in starts, because the read below gets its reply through it.
  usb()->HalHandle = ah_;
  usb()->RecvMsg = kh_recv_msg;
  Passive([&] {
    kyrusb_start_msgin(sc_.get());
    ULONG base = 0;
    kh_reg_read(ah_, KH_REG_FW_BASE, &base);
    rc()->fwWindowBase = static_cast<USHORT>(base);
  });
  // Moves the mark past the base read, so that Commands leaves it out.
  MarkCommands();
  return ah_;
}

void RegChipFixture::DetachHal() {
  if (ah_ == nullptr) return;
  kyr_hal* ah = ah_;
  // Cleared before the teardown, which uses the local copy; a second call then returns at once.
  ah_ = nullptr;
  sc_->hal = &chip_.hal;
  if (bare_) {
    // The handle Bare set points at this state, so the hooks are cleared before it is freed.
    ClearHooks();
    Passive([&] { kyr_hal_free(ah); });
    return;
  }
  Passive([&] {
    kyrusb_suspend(sc_.get());
    kyr_hal_detach(ah);
  });
}

std::vector<Bytes> RegChipFixture::Commands() const {
  const auto& all = const_cast<RegChipFixture*>(this)->dev().commands();
  return std::vector<Bytes>(all.begin() + static_cast<std::ptrdiff_t>(mark_), all.end());
}

std::size_t RegChipFixture::HalBlocks() const {
  std::size_t n = 0;
  for (const plat::mem::Block& b : plat::mem::LiveSinceBaseline()) n += b.tag == MP_TAG_HAL ? 1 : 0;
  return n;
}

Bytes Read(std::uint16_t lo, std::uint16_t hi) {
  return {0x22, 0x00, static_cast<std::uint8_t>(lo), static_cast<std::uint8_t>(lo >> 8), static_cast<std::uint8_t>(hi),
          static_cast<std::uint8_t>(hi >> 8)};
}

// Addresses and values go low byte first: {0x9710, 4} becomes 10 97 04 00 after the 21 00 head,
// and an empty list leaves just the head.
Bytes Write(std::vector<std::pair<std::uint16_t, std::uint16_t>> pairs) {
  Bytes b = {0x21, 0x00};
  for (auto [a, v] : pairs) {
    b.push_back(static_cast<std::uint8_t>(a));
    b.push_back(static_cast<std::uint8_t>(a >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    b.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return b;
}

std::string Hex(const Bytes& b) {
  std::string s;
  // Room for two hex digits, a space and the terminator.
  char t[4];
  for (std::uint8_t x : b) {
    std::snprintf(t, sizeof t, "%02x ", x);
    s += t;
  }
  return s;
}

}  // namespace regchiptest
