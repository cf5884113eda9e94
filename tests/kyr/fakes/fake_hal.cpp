// The scripted device object: recording slot wrappers, chip profiles and the slot defaults.
#include "fake_hal.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <type_traits>

#include "kyr_hal/kyr_hal_template.h"
#include "fake_services.h"

namespace kyrfake {

// Builds a device object whose operation table holds recording wrappers, so driver code can run
// without a chip. A wrapper appends the call to the object's list and to the shared journal, then
// answers from an installed handler, else from the common template's body, else with zero. The
// constructor fills in a chip profile, rate tables and default handlers, which keep state such as
// the interrupt mask and queue table. An installed fake is given to the next attach only, through
// the linker-wrapped kyr_hal_attach at the end.
#define KYRFAKE_HAL_SLOTS(X)                                                                                       \
  X(GetRateTable) X(Detach) X(Reset) X(PhyDisable) X(Disable) X(SetChipActive) X(SetOperatingMode) X(Calibrate)    \
  X(SetTxPowerLimit) X(Reserved9) X(Reserved10) X(ResetStats) X(Reserved12) X(Reserved13) X(GetClearedChannels)    \
  X(GetCurrentChannel) X(Reserved16) X(Reserved17) X(Reserved18) X(GetRateCtrlValue) X(SetupTxQueue)               \
  X(SetTxQueueProps) X(GetTxQueueProps) X(ReleaseTxQueue) X(ResetTxQueue) X(GetTxDP) X(SetTxDP) X(NumTxPending)    \
  X(StartTxDma) X(StopTxDma) X(Reserved30) X(SetupTxDesc) X(SetupTxDescExt) X(FillTxDesc) X(ClearTxDescStatus)     \
  X(ProcTxDesc) X(GetTxIntrQueue) X(IntrReqTxDesc) X(GetRxDP) X(SetRxDP) X(EnableReceive) X(StopDmaReceive)        \
  X(StartReceive) X(StopReceive) X(SetMulticastFilter) X(Reserved45) X(Reserved46) X(GetRxFilter) X(SetRxFilter)   \
  X(SetupRxDesc) X(ProcRxDesc) X(MonitorChannel) X(Reserved52) X(GetCapability) X(SetCapability) X(Reserved55)     \
  X(GetMacAddress) X(SetMacAddress) X(GetBssIdMask) X(SetBssIdMask) X(SetTxPowerLevel) X(SetRegulatoryDomain)      \
  X(SetLedState) X(SetSoftLedA) X(SetSoftLedB) X(WriteAssocId) X(GpioCfgOutput) X(GpioCfgMode) X(GpioGet)         \
  X(GpioSet) X(Reserved70) X(Reserved71) X(GetTsf64) X(ResetTsf) X(Reserved74) X(Reserved75) X(GetRfGain)         \
  X(GetDefAntenna) X(SetDefAntenna) X(SetSlotTime) X(GetSlotTime) X(Reserved81) X(Reserved82) X(Reserved83)       \
  X(Reserved84) X(Reserved85) X(NotifyChannelSet) X(SetQuiet) X(SetRadioMode) X(WriteRegister) X(GetDescInfo)     \
  X(GetKeyCacheSize) X(ResetKeyCacheEntry) X(IsKeyCacheEntryValid) X(SetKeyCacheEntry) X(SetKeyCacheEntryMac)     \
  X(SetPowerMode) X(FlushTx) X(Reserved98) X(SetWowPattern) X(WowEnable) X(WowWakeUp) X(GetChanNoise)             \
  X(BeaconInit) X(SetStationBeaconTimers) X(Reserved105) X(Reserved106) X(Reserved107) X(Reserved108)             \
  X(GetInterrupts) X(SetInterrupts) X(SetupTxDescShort) X(SetupTxRateSeries) X(SetupFirstAggrDesc)                \
  X(SetupAggrSubframeDesc) X(SetupMidAggrDesc) X(ClearAggrDesc) X(SetTxDescOption) X(GetExtChanBusy)              \
  X(SetMacMode) X(Reserved120) X(Reserved121) X(Reserved122) X(Reserved123) X(Reserved124) X(Reserved125)         \
  X(GetChannelEdges) X(GetWirelessModes) X(EepromRead) X(EepromWrite) X(GpioCfgOutputPriv) X(GpioCfgModePriv)     \
  X(GpioGetPriv) X(GpioSetPriv) X(Reserved134) X(GetChipPowerLimits) X(DfsAttach) X(DfsDetach)

namespace {

// Names are found by position in the list, while a wrapper's index comes from the member's offset
// in kyr_hal_ops. The list must therefore keep the structure's order: Reset is third in both, slot
// 2. A misplaced entry would record calls under another slot's name.
const char* const kSlotNames[KYR_HAL_NUM_SLOTS] = {
#define KYRFAKE_NAME(n) #n,
    KYRFAKE_HAL_SLOTS(KYRFAKE_NAME)
#undef KYRFAKE_NAME
};

// An unwrapped copy of the common object. Fallback bodies are read from here because the fake's
// own table holds the wrappers, and calling those again would recurse without end.
const kyr_hal kTemplate = kyr_hal_common_template();

// Waits for the next attach, which clears it.
FakeHal* g_installed = nullptr;
// The fake constructed, installed or attached last; it outlives the hand-off so that CurrentHal
// still finds it.
FakeHal* g_current = nullptr;
std::vector<FakeHal*> g_live;  // every FakeHal alive
bool g_fail = false;
HAL_STATUS g_fail_status = 0;

// ---- Argument recording ----
template <class T>
void Put(HalCall& c, T v) {
  using U = std::remove_cv_t<T>;
  if constexpr (std::is_integral_v<U> || std::is_enum_v<U>) {
    // Negative values are sign-extended, so -1 is recorded as sixty-four one bits.
    c.args.push_back((std::uint64_t)v);
  } else if constexpr (std::is_same_v<U, kyr_hal_channel*> || std::is_same_v<U, const kyr_hal_channel*>) {
    // A null channel still adds two zeros, which keeps later arguments at the same positions.
    c.args.push_back(v ? v->channel : 0);
    c.args.push_back(v ? v->channelFlags : 0);
  } else if constexpr (std::is_same_v<U, const UCHAR*>) {
    // Such a pointer is taken as a MAC address, so it must be null or have six readable bytes
    // behind it.
    c.args.push_back(MacWord(v));
  } else if constexpr (std::is_same_v<U, UCHAR*> || std::is_same_v<U, ULONG*> || std::is_same_v<U, USHORT*>) {
    // out arguments
  } else if constexpr (std::is_pointer_v<U>) {
    // Other pointers are recorded by address, which can differ between runs; compare them with the
    // pointer passed, not with a literal.
    c.args.push_back((std::uint64_t)(std::uintptr_t)v);
  }
}

template <class R>
R Zero() {
  if constexpr (std::is_void_v<R>)
    return;
  else
    return R{};
}

// Left undefined on purpose of matching: a slot that is not a function pointer taking kyr_hal*
// first does not compile.
template <size_t I, class F>
struct Slot;
template <size_t I, class R, class... A>
struct Slot<I, R (*)(kyr_hal*, A...)> {
  static R Call(kyr_hal* ah, A... a) {
    FakeHal& f = FakeHal::Of(ah);
    // The call is recorded and journalled in full before it is answered. A handler may call other
    // slots and so grow the list, which is why c is not used after that point.
    HalCall& c = f.Begin((int)I);
    (Put(c, a), ...);
    f.Journal(c);
    using Fn = std::function<R(kyr_hal*, A...)>;
    // A handler wins over the template's body, so a test can replace behaviour that the common
    // code already supplies.
    if (Fn* h = f.Handler<Fn>((int)I)) return (*h)(ah, a...);
    if (void* body = f.TemplateBody((int)I)) return reinterpret_cast<R (*)(kyr_hal*, A...)>(body)(ah, a...);
    return Zero<R>();
  }
};

kyr_hal_ops WrappedOps() {
  kyr_hal_ops o{};
// The index is the member's offset in pointers: with 8-byte pointers Reset lies at offset 16,
// which gives 2. The member's own type selects the matching Slot specialisation.
#define KYRFAKE_WRAP(n) o.n = &Slot<offsetof(kyr_hal_ops, n) / sizeof(void*), decltype(o.n)>::Call;
  KYRFAKE_HAL_SLOTS(KYRFAKE_WRAP)
#undef KYRFAKE_WRAP
  o.Reserved125 = nullptr;  // never set on any chip
  return o;
}

SHORT NoNoiseAdjust(kyr_hal*, kyr_hal_channel*) { return 0; }

}  // namespace

// The object: the common private area first, so the common helpers read it as a chip's.
struct FakeHal::Object {
  // This must stay first, with the kyr_hal at its start, because Of() casts the kyr_hal pointer
  // straight back to the Object.
  kyr_hal_priv priv;
  FakeHal* owner;
};

std::uint64_t MacWord(const UCHAR* mac) {
  if (mac == nullptr) return 0;
  std::uint64_t w = 0;
  // The first byte ends up highest: 00:11:22:33:44:55 gives 0x001122334455.
  for (int i = 0; i < 6; i++) w = (w << 8) | mac[i];
  return w;
}

std::string HalCall::Text() const {
  std::string s = name;
  s += '(';
  for (size_t i = 0; i < args.size(); i++) {
    char b[24];
    // Values 0 to 9 print in decimal and larger ones in hex, so 9 stays "9" and 10 becomes "0xa".
    // Expected strings in tests have to follow this.
    if (args[i] < 10)
      std::snprintf(b, sizeof b, "%llu", (unsigned long long)args[i]);
    else
      std::snprintf(b, sizeof b, "0x%llx", (unsigned long long)args[i]);
    if (i) s += ',';
    s += b;
  }
  s += ')';
  return s;
}

kyr_rate_table MakeRateTable(const std::vector<RateRow>& rows) {
  kyr_rate_table t{};
  // The count covers every row passed in, while the loop stops at the table's capacity, so callers
  // must not pass more than KYR_RATE_TABLE_MAX rows.
  t.rateCount = (ULONG)rows.size();
  for (size_t i = 0; i < rows.size() && i < KYR_RATE_TABLE_MAX; i++) {
    const RateRow& r = rows[i];
    t.info[i] = {1, r.phy, r.kbps, r.code, r.shortPreamble, r.dot11Rate, r.controlRate, 0, 0};
  }
  return t;
}

namespace {
// The last column is the index of the control rate's row, and the one before it is the rate in 500
// kb/s units with 0x80 added: 5500 / 500 is 0x0b, stored as 0x8b.
const std::vector<RateRow> kCck = {
    {KYR_PHY_CCK, 1000, 0x1b, 0x00, 0x82, 0},
    {KYR_PHY_CCK, 2000, 0x1a, 0x04, 0x84, 1},
    {KYR_PHY_CCK, 5500, 0x19, 0x04, 0x8b, 1},
    {KYR_PHY_CCK, 11000, 0x18, 0x04, 0x96, 1},
};
// basic_mask is or-ed into the rates flagged in basic, and first_ctl is the index where the OFDM
// rows start in the finished table. For 11g that is 4, so 54 Mb/s gets control index 4 + 4 = 8,
// the 24 Mb/s row.
std::vector<RateRow> Ofdm(UCHAR basic_mask, UCHAR first_ctl) {
  const ULONG kbps[8] = {6000, 9000, 12000, 18000, 24000, 36000, 48000, 54000};
  const UCHAR codes[8] = {0x0b, 0x0f, 0x0a, 0x0e, 0x09, 0x0d, 0x08, 0x0c};
  const UCHAR basic[8] = {1, 0, 1, 0, 1, 0, 0, 0};
  const UCHAR ctl[8] = {0, 0, 2, 2, 4, 4, 4, 4};
  std::vector<RateRow> v;
  for (int i = 0; i < 8; i++)
    v.push_back({KYR_PHY_OFDM, kbps[i], codes[i], 0, (UCHAR)(kbps[i] / 500 | (basic[i] ? basic_mask : 0)),
                 (UCHAR)(first_ctl + ctl[i])});
  return v;
}
}  // namespace

kyr_rate_table RateTable11b() { return MakeRateTable(kCck); }
kyr_rate_table RateTable11a() { return MakeRateTable(Ofdm(0x80, 0)); }
kyr_rate_table RateTable11g() {
  std::vector<RateRow> rows = kCck;
  // The OFDM rows must follow the four CCK rows, since their control indexes are offset by 4. The
  // zero mask leaves them without the 0x80 mark.
  for (const RateRow& r : Ofdm(0, 4)) rows.push_back(r);
  return MakeRateTable(rows);
}

// ---- FakeHal ----

FakeHal::FakeHal(USHORT devid) : obj_(std::make_unique<Object>()) {
  std::memset(&obj_->priv, 0, sizeof obj_->priv);
  obj_->owner = this;
  kyr_hal& h = obj_->priv.ah;
  h = kTemplate;
  // Has to follow the template copy, which would otherwise put the plain bodies back and bypass
  // the recording.
  h.ops = WrappedOps();
  h.GetNoiseAdjust = NoNoiseAdjust;
  // Also after the copy, because the profile writes identification fields inside the kyr_hal
  // itself.
  ApplyChipProfile(devid);
  // Makes the address differ by chip: 0x3302 gives a last byte of 0x02.
  mac[5] = (UCHAR)devid;
  tables_[0x1] = RateTable11a();
  tables_[0x4] = RateTable11b();
  tables_[0x8] = RateTable11g();
  for (kyr_hal_txq& q : txq_) q = {};
  txdp_.fill(nullptr);
  InstallDefaults();
  g_current = this;
  g_live.push_back(this);
}

FakeHal::~FakeHal() {
  // Every file-level pointer to this object is dropped, so a later attach or lookup cannot reach a
  // destroyed fake.
  g_live.erase(std::remove(g_live.begin(), g_live.end(), this), g_live.end());
  if (g_installed == this) g_installed = nullptr;
  if (g_current == this) g_current = nullptr;
}

kyr_hal* FakeHal::ah() { return &obj_->priv.ah; }
kyr_hal_priv* FakeHal::priv() { return &obj_->priv; }
FakeHal& FakeHal::Of(kyr_hal* ah) { return *reinterpret_cast<Object*>(ah)->owner; }

RegulatoryScript& RegulatoryOf(kyr_hal* ah) {
  // Compares addresses instead of going through Of(), since ah may be a real chip object with no
  // owner field behind it. Those get the shared ChipRegulatory() script.
  for (FakeHal* f : g_live)
    if (f->ah() == ah) return f->reg;
  return ChipRegulatory();
}

void FakeHal::Install(FakeHal* hal) {
  // Installing replaces any pending failure. A null argument clears the installed object but
  // leaves the current one.
  g_installed = hal;
  g_fail = false;
  if (hal) g_current = hal;
}
void FakeHal::InstallFailure(HAL_STATUS status) {
  g_installed = nullptr;
  g_fail = true;
  g_fail_status = status;
}
void FakeHal::Uninstall() {
  g_installed = nullptr;
  g_fail = false;
}
FakeHal* CurrentHal() { return g_installed ? g_installed : g_current; }

void FakeHal::SetCapSub(ULONG type, ULONG subtype, HAL_STATUS status, ULONG value) {
  // Overrides the chip's answer. An entry stored under kAnySubtype serves the subtypes that have
  // no entry of their own.
  caps_[{type, subtype}] = {status, value};
}

void FakeHal::SetRateTable(ULONG modebit, const kyr_rate_table& t) { tables_[modebit] = t; }
// GetRateTable returns a pointer to the stored entry, so a table obtained earlier must not be used
// after this.
void FakeHal::RemoveRateTable(ULONG modebit) { tables_.erase(modebit); }

HalCall& FakeHal::Begin(int slot) {
  calls_.push_back({slot, kSlotNames[slot], {}});
  return calls_.back();
}
void FakeHal::Journal(const HalCall& c) { Calls().push_back("hal." + c.Text()); }
void* FakeHal::TemplateBody(int slot) const {
  // Treats the operation table as a flat array of pointers, which holds only while each member is
  // one pointer wide.
  return reinterpret_cast<void* const*>(&kTemplate.ops)[slot];
}

std::vector<std::string> FakeHal::Names(const std::vector<std::string>& skip) const {
  std::vector<std::string> v;
  for (const HalCall& c : calls_) {
    bool skipped = false;
    for (const std::string& s : skip) skipped = skipped || s == c.name;
    if (!skipped) v.push_back(c.name);
  }
  return v;
}
int FakeHal::Count(const std::string& name) const {
  int n = 0;
  for (const HalCall& c : calls_) n += name == c.name;
  return n;
}
const HalCall* FakeHal::Last(const std::string& name) const {
  // Searches from the newest call back and gives null when there was none. The pointer refers into
  // the call list, so read it before making further calls.
  for (auto it = calls_.rbegin(); it != calls_.rend(); ++it)
    if (name == it->name) return &*it;
  return nullptr;
}
std::vector<const HalCall*> FakeHal::All(const std::string& name) const {
  std::vector<const HalCall*> v;
  for (const HalCall& c : calls_)
    if (name == c.name) v.push_back(&c);
  return v;
}

// What the chip attaches put into the common private area.
void FakeHal::ApplyChipProfile(USHORT devid) {
  kyr_hal_priv& p = obj_->priv;
  p.ah_devid = devid;
  // The identification fields exist in both the private area and the public object, and both
  // copies must agree.
  p.ah.ah_devid = devid;
  p.ah_macFamily = p.ah.ah_macFamily = 5;
  p.ah_macVersion = p.ah.ah_macVersion = 9;
  p.ah_macRev = p.ah.ah_macRev = 67;
  p.ah_phyRev = p.ah.ah_phyRev = 0x46;
  kyr_hal_caps& c = p.ah_caps;
  c.capBits = (1u << 0) | (1u << 1) | (1u << 9) | (1u << 12) | (1u << 14) | (1u << 15) | (1u << 16) | (1u << 17) |
              (1u << 20);
  if (devid == KYR_HAL_DEVID_KV3301) c.capBits |= (1u << 3) | (1u << 4);
  c.wirelessModes = 0x0C;
  // This limit bounds queue setup: on the KV3303 a fifth SetupTxQueue without a release gets -1.
  c.totalQueues = devid == KYR_HAL_DEVID_KV3303 ? 4 : 6;
  c.keyCacheSize = devid == KYR_HAL_DEVID_KV3301 ? 128 : 40;
  c.low5GhzChan = 4915;
  c.high5GhzChan = 6100;
  c.low2GhzChan = 2312;
  c.high2GhzChan = 2500;
  c.word4 = 4;
  c.cap36 = 6;
  c.txPowerS16 = 63;
  c.eepromRegDomain = 0x10;
}

// The chips' own capability answers, then the common routine.
HAL_STATUS FakeHal::ChipCapability(ULONG type, ULONG subtype, ULONG* result) {
  const bool kv3301 = obj_->priv.ah_devid == KYR_HAL_DEVID_KV3301;
  switch (type) {
    case 1:
      if (subtype == 0 || subtype == 2 || subtype == 4 || subtype == 5) return HAL_OK;
      // Subtype 127 is the one answer of this type that depends on the chip.
      return kv3301 && subtype == 127 ? HAL_OK : HAL_ENOTSUPP;
    case 2: case 3: case 13: case 14: case 22:
      return kv3301 ? HAL_OK : HAL_ENOTSUPP;
    case 4:
      return 1;
    case 5: case 16: case 17: case 20: case 26: case 27:
      return HAL_ENOTSUPP;
    case 25:
      // Other subtypes leave the switch and go to the common routine, as unlisted types do.
      // Answers given inside the switch never write the result.
      if (subtype == 3) return radio_switch_tunable ? HAL_OK : HAL_ENOTSUPP;
      break;
    default:
      break;
  }
  return kyr_hal_get_capability(ah(), type, subtype, result);
}

// Many handlers capture this, so the fake must stay at one address for its whole life. Slots
// without a default here fall through to the template.
void FakeHal::InstallDefaults() {
  Default(&kyr_hal_ops::GetRateTable, [this](kyr_hal* h, ULONG mode) -> kyr_rate_table* {
    auto it = tables_.find(mode);
    if (it == tables_.end()) return nullptr;
    // Built on each lookup, so a table a test put in later with SetRateTable gets its
    // code-to-index map too.
    kyr_hal_build_rate_map(h, &it->second);
    return &it->second;
  });
  Default(&kyr_hal_ops::Detach, [this](kyr_hal*) { detached = true; });
  Default(&kyr_hal_ops::Reset, [this](kyr_hal*, ULONG mode, kyr_hal_channel* chan, ULONG, UCHAR, UCHAR, ULONG, ULONG,
                                      HAL_STATUS* status) -> HAL_BOOL {
    // The mode is stored even when the scripted result is a failure, whereas the channel changes
    // only on success.
    opmode = mode;
    obj_->priv.ah_opmode = mode;
    HAL_BOOL ok = 1;
    // Results are used in order, one per Reset. Once they run out Reset succeeds and leaves the
    // caller's status unwritten.
    if (!reset_results.empty()) {
      ok = reset_results.front().first;
      if (status) *status = reset_results.front().second;
      reset_results.pop_front();
    }
    if (ok && chan) channel = *chan;
    return ok;
  });
  // A generic lambda, so one object fits every slot that returns HAL_BOOL, whatever its arguments.
  auto yes = [](auto...) -> HAL_BOOL { return 1; };
  Default(&kyr_hal_ops::PhyDisable, yes);
  Default(&kyr_hal_ops::Disable, yes);
  Default(&kyr_hal_ops::ResetStats, [](kyr_hal*) {});
  Default(&kyr_hal_ops::SetupTxQueue, [this](kyr_hal* h, ULONG type, const kyr_hal_txq_info* info) -> LONG {
    const ULONG n = obj_->priv.ah_caps.totalQueues;
    for (ULONG q = 0; q < n && q < txq_.size(); q++) {
      // The lowest free queue is taken, so numbers are handed out in order from 0 on a new fake.
      if (txq_[q].type != KYR_TXQ_INACTIVE) continue;
      // Cleared before the type is set, so properties of an earlier use do not carry over.
      txq_[q] = {};
      txq_[q].type = type;
      if (info) kyr_hal_set_txq_props(h, &txq_[q], info);
      return (LONG)q;
    }
    return -1;
  });
  Default(&kyr_hal_ops::SetTxQueueProps, [this](kyr_hal* h, ULONG q, const kyr_hal_txq_info* info) -> HAL_BOOL {
    // The check comes before the index, and queues the chip profile does not have are refused.
    if (q >= obj_->priv.ah_caps.totalQueues) return 0;
    return kyr_hal_set_txq_props(h, &txq_[q], info);
  });
  Default(&kyr_hal_ops::GetTxQueueProps, [this](kyr_hal* h, ULONG q, kyr_hal_txq_info* info) -> HAL_BOOL {
    if (q >= obj_->priv.ah_caps.totalQueues) return 0;
    return kyr_hal_get_txq_props(h, info, &txq_[q]);
  });
  Default(&kyr_hal_ops::ResetTxQueue, yes);
  Default(&kyr_hal_ops::GetTxDP, [this](kyr_hal*, ULONG q) { return q < txdp_.size() ? txdp_[q] : nullptr; });
  Default(&kyr_hal_ops::SetTxDP, [this](kyr_hal*, ULONG q, kyr_desc* ds) -> HAL_BOOL {
    if (q >= txdp_.size()) return 0;
    txdp_[q] = ds;
    return 1;
  });
  Default(&kyr_hal_ops::NumTxPending, [](kyr_hal*, ULONG) -> ULONG { return 0; });
  Default(&kyr_hal_ops::StartTxDma, yes);
  Default(&kyr_hal_ops::StopTxDma, yes);
  Default(&kyr_hal_ops::SetupTxDesc, yes);
  Default(&kyr_hal_ops::FillTxDesc, yes);
  Default(&kyr_hal_ops::ClearTxDescStatus, [](kyr_hal*, kyr_desc*) {});
  // Descriptors look unfinished until a test installs its own handler, so completion code finds
  // nothing to reap.
  Default(&kyr_hal_ops::ProcTxDesc, [](kyr_hal*, kyr_desc*) -> HAL_STATUS { return HAL_EINPROGRESS; });
  Default(&kyr_hal_ops::GetTxIntrQueue, [](kyr_hal*, ULONG* mask) {
    if (mask) *mask = 0;
  });
  Default(&kyr_hal_ops::IntrReqTxDesc, [](kyr_hal*, kyr_desc*) -> ULONG { return 0; });
  Default(&kyr_hal_ops::GetRxDP, [this](kyr_hal*) { return rxdp_; });
  Default(&kyr_hal_ops::SetRxDP, [this](kyr_hal*, kyr_desc* ds) { rxdp_ = ds; });
  Default(&kyr_hal_ops::StartReceive, [](kyr_hal*) -> NTSTATUS { return STATUS_SUCCESS; });
  Default(&kyr_hal_ops::StopReceive, [](kyr_hal*) -> NTSTATUS { return STATUS_SUCCESS; });
  Default(&kyr_hal_ops::SetRxFilter, [this](kyr_hal*, ULONG bits) { rxfilter = bits; });
  Default(&kyr_hal_ops::SetupRxDesc, yes);
  Default(&kyr_hal_ops::ProcRxDesc, [](kyr_hal*, kyr_desc*, ULONG, kyr_desc*) -> HAL_STATUS { return HAL_EINPROGRESS; });
  Default(&kyr_hal_ops::GetCapability, [this](kyr_hal*, ULONG type, ULONG subtype, ULONG* result) -> HAL_STATUS {
    auto it = caps_.find({type, subtype});
    // An exact subtype entry is preferred, then the any-subtype entry, then the chip's own answer.
    if (it == caps_.end()) it = caps_.find({type, kAnySubtype});
    if (it == caps_.end()) return ChipCapability(type, subtype, result);
    // A failing override leaves the caller's value untouched, and a null result pointer is
    // allowed.
    if (it->second.status == HAL_OK && result) *result = it->second.value;
    return it->second.status;
  });
  Default(&kyr_hal_ops::GetMacAddress, [this](kyr_hal*, UCHAR* out) { std::memcpy(out, mac, 6); });
  Default(&kyr_hal_ops::SetMacAddress, [this](kyr_hal*, const UCHAR* in) -> HAL_BOOL {
    std::memcpy(mac, in, 6);
    return 1;
  });
  Default(&kyr_hal_ops::GetBssIdMask, [this](kyr_hal*, UCHAR* out) { std::memcpy(out, bssid_mask, 6); });
  Default(&kyr_hal_ops::SetBssIdMask, [this](kyr_hal*, const UCHAR* in) -> HAL_BOOL {
    std::memcpy(bssid_mask, in, 6);
    return 1;
  });
  Default(&kyr_hal_ops::SetTxPowerLevel, [](kyr_hal*, USHORT, HAL_STATUS*) -> HAL_BOOL { return 1; });
  Default(&kyr_hal_ops::SetLedState, [this](kyr_hal*, ULONG s) { led_state = s; });
  Default(&kyr_hal_ops::WriteAssocId, [this](kyr_hal*, const UCHAR* b, USHORT a) {
    // The address must not be null here, although the recording step accepts a null one.
    std::memcpy(bssid, b, 6);
    aid = a;
  });
  Default(&kyr_hal_ops::GpioCfgOutput, yes);
  // Pins beyond the array read as 0 instead of failing.
  Default(&kyr_hal_ops::GpioGet, [this](kyr_hal*, ULONG pin) -> ULONG { return pin < gpio.size() ? gpio[pin] : 0; });
  Default(&kyr_hal_ops::SetRadioMode, yes);
  Default(&kyr_hal_ops::ResetKeyCacheEntry, yes);
  Default(&kyr_hal_ops::SetKeyCacheEntry, yes);
  Default(&kyr_hal_ops::SetPowerMode, [this](kyr_hal*, ULONG mode, ULONG) -> HAL_BOOL {
    power_mode = mode;
    return 1;
  });
  Default(&kyr_hal_ops::BeaconInit, [](kyr_hal*, ULONG, ULONG) {});
  Default(&kyr_hal_ops::SetStationBeaconTimers, [](kyr_hal*, const kyr_beacon_state*) {});
  Default(&kyr_hal_ops::GetInterrupts, [this](kyr_hal*) { return imask; });
  Default(&kyr_hal_ops::SetInterrupts, [this](kyr_hal*, ULONG mask) {
    // The old mask is returned, as the slot's callers can use it to restore interrupts later.
    const ULONG old = imask;
    imask = mask;
    return old;
  });
  Default(&kyr_hal_ops::SetupTxDescShort, yes);
  Default(&kyr_hal_ops::SetupTxRateSeries, yes);
  Default(&kyr_hal_ops::GetChannelEdges, [this](kyr_hal*, USHORT flags, USHORT* low, USHORT* high) -> HAL_BOOL {
    const kyr_hal_caps& c = obj_->priv.ah_caps;
    // The 5 GHz flag is tested first and wins if both are set. With neither, the call returns 0
    // and writes no edges.
    if (flags & KYR_CHAN_5GHZ) {
      *low = c.low5GhzChan;
      *high = c.high5GhzChan;
      return 1;
    }
    if (flags & KYR_CHAN_2GHZ) {
      *low = c.low2GhzChan;
      *high = c.high2GhzChan;
      return 1;
    }
    return 0;
  });
  Default(&kyr_hal_ops::GetWirelessModes, [this](kyr_hal*) -> ULONG { return obj_->priv.ah_caps.wirelessModes; });
  Default(&kyr_hal_ops::EepromRead, [](kyr_hal*, ULONG, USHORT* v) -> HAL_BOOL {
    *v = 0;
    return 1;
  });
  Default(&kyr_hal_ops::GpioCfgOutputPriv, yes);
  Default(&kyr_hal_ops::GpioGetPriv, [this](kyr_hal*, ULONG pin) -> ULONG { return pin < gpio.size() ? gpio[pin] : 0; });
}

}  // namespace kyrfake

// ---- Handing the fake to kyr_attach (the test binaries link with --wrap of kyr_hal_attach) ----
extern "C" kyr_hal* __real__Z14kyr_hal_attachtP9kyr_softcPK19kyr_hal_attach_argsPj(USHORT, kyr_softc*,
                                                                                    const kyr_hal_attach_args*,
                                                                                    HAL_STATUS*);
// The linker's --wrap option sends calls of kyr_hal_attach here and binds the __real_ name to the
// real function. The mangled name encodes the parameter types, so a change of signature means
// changing both names and the link option together.
extern "C" kyr_hal* __wrap__Z14kyr_hal_attachtP9kyr_softcPK19kyr_hal_attach_argsPj(USHORT devid, kyr_softc* sc,
                                                                                    const kyr_hal_attach_args* args,
                                                                                    HAL_STATUS* status) {
  using kyrfake::g_fail;
  using kyrfake::g_installed;
  kyrfake::Calls().push_back("kyr_hal_attach");
  if (g_fail) {
    // Cleared at once, so only one attach fails and the next one proceeds normally.
    g_fail = false;
    if (status) *status = kyrfake::g_fail_status;
    return nullptr;
  }
  kyrfake::FakeHal* f = g_installed;
  // With nothing installed the real attach runs, which lets the same binary test real chip
  // objects.
  if (f == nullptr) return __real__Z14kyr_hal_attachtP9kyr_softcPK19kyr_hal_attach_argsPj(devid, sc, args, status);
  // The fake is handed out once; another attach needs another Install. On this path the caller's
  // status is not written.
  g_installed = nullptr;
  kyrfake::g_current = f;
  f->attach_devid = devid;
  f->attach_sc = sc;
  if (args) f->attach_args = *args;
  f->ah()->ah_sc = sc;
  f->ah()->ah_usb = args ? args->usb : nullptr;
  // Reset so that an object installed again after a detach starts out as attached.
  f->detached = false;
  return f->ah();
}
