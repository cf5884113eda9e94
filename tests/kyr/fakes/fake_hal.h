// The one scripted device object of the driver-core tests.
//
// A FakeHal is a kyr_hal made from kyr_hal_common_template() with every slot replaced by a
// recording wrapper: each call is kept with its arguments (calls(), and "hal.<Slot>(args)" in the
// shared kyrfake::Calls() journal, so it orders with the other fakes), then answered by
//   1. a handler installed with On(&kyr_hal_ops::Slot, fn) (tests and behaviours),
//   2. else the common template's body (the chips' shared stubs and common bodies),
//   3. else the fake's own default for the slot the template leaves to the chip (set below).
//
// What a chip attach would fill is scripted: the ABI word (ah()->ah_abi), the device code and
// the chip profile it implies (capability bits and block, the chip's own capability answers,
// key-cache size, queue count), capability overrides (SetCap), the EEPROM regulatory value,
// rate tables per wireless-mode bit, the channel list and regulatory answers of the channel-list
// builder, and the results of Reset. The chips' observable state is kept too: interrupt mask,
// receive filter, BSSID and association id, power mode, LED state, GPIO pins.
//
// Getting it to the driver core: Install(&hal) before kyr_attach; the next kyr_hal_attach hands
// out this object (the test binary links with the wrap of kyr_hal_attach, see
// tests/kyr/CMakeLists.txt). Without an installed fake kyr_hal_attach runs the real chip attach.
// InstallFailure(status) makes the next attach return no object.
//
// Extending it: add a behaviour as a function that installs handlers, e.g.
//   void UseMedium(FakeHal& hal, sim::Radio& radio) {
//     hal.On(&kyr_hal_ops::StartTxDma, [&](kyr_hal* ah, ULONG q) { ...; return HAL_BOOL(1); });
//   }
// in its own file under tests/kyr/fakes/, and keep its state in that behaviour's own record.
// Handlers receive the object first; FakeHal::Of(ah) gets the fake back.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kyr_hal/kyr_hal.h"

#include "fake_regdomain.h"

namespace kyrfake {

// One recorded slot call. Arguments are recorded as numbers: integers as they are, a channel
// record as its MHz and flags (two entries), a const byte pointer as the 6 bytes it points at
// (an address: byte 0 in bits 40-47 ... byte 5 in bits 0-7; 0 for NULL), out pointers (status,
// results, non-const byte buffers) not at all, every other pointer as its address.
struct HalCall {
  int slot;
  const char* name;
  std::vector<std::uint64_t> args;
  std::string Text() const;  // "Reset(1,2412,0xa0,0,0,0,0,1)"
};

// A 6-byte address as recorded.
std::uint64_t MacWord(const UCHAR* mac);

// One row of a rate table (the fields of kyr_rate_table_entry that a test chooses).
struct RateRow {
  UCHAR phy;
  ULONG kbps;
  UCHAR code;
  UCHAR shortPreamble;
  UCHAR dot11Rate;
  UCHAR controlRate;
};
kyr_rate_table MakeRateTable(const std::vector<RateRow>& rows);
// The fake's default tables: 11b (4 CCK rates), 11g (4 CCK + 8 OFDM), 11a (8 OFDM).
kyr_rate_table RateTable11b();
kyr_rate_table RateTable11g();
kyr_rate_table RateTable11a();

// Answer of a scripted capability.
struct CapAnswer {
  HAL_STATUS status;
  ULONG value;
};

class FakeHal {
 public:
  // The device code chooses the chip profile (0x3301, 0x3302, 0x3303).
  explicit FakeHal(USHORT devid = KYR_HAL_DEVID_KV3302);
  ~FakeHal();
  FakeHal(const FakeHal&) = delete;
  FakeHal& operator=(const FakeHal&) = delete;

  kyr_hal* ah();
  kyr_hal_priv* priv();
  static FakeHal& Of(kyr_hal* ah);

  // ---- Handing the object to kyr_attach ----
  static void Install(FakeHal* hal);
  static void InstallFailure(HAL_STATUS status);
  static void Uninstall();
  // Arguments the last kyr_hal_attach through the fake was given.
  USHORT attach_devid = 0;
  kyr_softc* attach_sc = nullptr;
  kyr_hal_attach_args attach_args{};

  // ---- Script ----
  // Capability answers that override the chip profile; subtype kAnySubtype matches every subtype.
  static constexpr ULONG kAnySubtype = 0xFFFFFFFFu;
  void SetCap(ULONG type, HAL_STATUS status, ULONG value = 0) { SetCapSub(type, kAnySubtype, status, value); }
  void SetCapSub(ULONG type, ULONG subtype, HAL_STATUS status, ULONG value = 0);
  void ClearCaps() { caps_.clear(); }
  // The answer the chip would give without overrides.
  HAL_STATUS ChipCapability(ULONG type, ULONG subtype, ULONG* result);
  bool radio_switch_tunable = false;  // capability 25 subtype 3 (the chips' radioSwitch)

  void SetKeyCacheSize(USHORT n) { priv()->ah_caps.keyCacheSize = n; }
  void SetEepromRegDomain(USHORT v) { priv()->ah_caps.eepromRegDomain = v; }
  void SetRateTable(ULONG modebit, const kyr_rate_table& t);
  void RemoveRateTable(ULONG modebit);
  // Reset answers in order; once used up every Reset succeeds.
  std::deque<std::pair<HAL_BOOL, HAL_STATUS>> reset_results;
  RegulatoryScript reg;
  UCHAR mac[6] = {0x02, 0x00, 0x4b, 0x56, 0x33, 0x02};
  UCHAR bssid_mask[6] = {0xff, 0xff, 0xff, 0xff, 0xff, 0xff};
  std::array<ULONG, 16> gpio{};  // GpioGet / GpioGetPriv answers by pin
  ULONGLONG tsf = 0;             // GetTsf64 when a handler asks for it (the stub answers 0)

  // ---- Observed chip state ----
  bool detached = false;
  ULONG imask = 0;           // last SetInterrupts
  ULONG rxfilter = 0;        // last SetRxFilter
  UCHAR bssid[6] = {};       // last WriteAssocId
  USHORT aid = 0;
  ULONG power_mode = 0;      // last SetPowerMode
  ULONG led_state = 0;       // last SetLedState
  ULONG opmode = 0;          // last Reset
  kyr_hal_channel channel{}; // last successful Reset

  // ---- Recorded calls ----
  const std::vector<HalCall>& calls() const { return calls_; }
  void ClearCalls() { calls_.clear(); }
  // Names of the calls in order, without the ones listed in `skip`.
  std::vector<std::string> Names(const std::vector<std::string>& skip = {}) const;
  int Count(const std::string& name) const;
  // The last call of that name, or nullptr.
  const HalCall* Last(const std::string& name) const;
  std::vector<const HalCall*> All(const std::string& name) const;

  // ---- Handlers ----
  template <class R, class... A, class F>
  void On(R (*kyr_hal_ops::*slot)(kyr_hal*, A...), F&& fn) {
    handlers_[SlotIndex(slot)] = std::make_shared<std::function<R(kyr_hal*, A...)>>(std::forward<F>(fn));
  }
  // Back to the template body (or the fake's default when the template has none).
  template <class R, class... A>
  void Off(R (*kyr_hal_ops::*slot)(kyr_hal*, A...)) {
    handlers_[SlotIndex(slot)] = defaults_[SlotIndex(slot)];
  }
  template <class M>
  static int SlotIndex(M kyr_hal_ops::*slot) {
    static const kyr_hal_ops probe{};
    return (int)((reinterpret_cast<const char*>(&(probe.*slot)) - reinterpret_cast<const char*>(&probe)) /
                 sizeof(void*));
  }

  // ---- Used by the slot wrappers ----
  HalCall& Begin(int slot);
  void Journal(const HalCall& c);
  template <class Fn>
  Fn* Handler(int slot) {
    return static_cast<Fn*>(handlers_[slot].get());
  }
  void* TemplateBody(int slot) const;

 private:
  struct Object;
  void ApplyChipProfile(USHORT devid);
  void InstallDefaults();
  template <class R, class... A, class F>
  void Default(R (*kyr_hal_ops::*slot)(kyr_hal*, A...), F&& fn) {
    if (TemplateBody(SlotIndex(slot)) != nullptr) return;  // the common body answers
    On(slot, std::forward<F>(fn));
    defaults_[SlotIndex(slot)] = handlers_[SlotIndex(slot)];
  }

  std::unique_ptr<Object> obj_;
  std::map<std::pair<ULONG, ULONG>, CapAnswer> caps_;
  std::map<ULONG, kyr_rate_table> tables_;
  std::array<std::shared_ptr<void>, KYR_HAL_NUM_SLOTS> handlers_{};
  std::array<std::shared_ptr<void>, KYR_HAL_NUM_SLOTS> defaults_{};
  std::array<kyr_hal_txq, 10> txq_{};
  std::array<kyr_desc*, 10> txdp_{};
  kyr_desc* rxdp_ = nullptr;
  std::vector<HalCall> calls_;
};

// The fake installed for the next attach, or the last one handed out (what the regulatory fakes
// without an object argument consult).
FakeHal* CurrentHal();

}  // namespace kyrfake
