/*
 * Builds a simulated machine, radio world, chip device and host around the driver, and takes the
 * driver from load through plug, initialise and restart and back down again. The steps down
 * tolerate a bring-up that stopped part way, so the destructor can run them from any point.
 * Contract violations, verifier findings and leaked blocks are gathered along the way for
 * findings(). The functions at the end run a scan through an adapter and parse the BSS list it
 * answers with.
 */
#include "testbed.h"

#include <platform/verifier.h>

#include <algorithm>
#include <cstring>

#include "chips/chip_ids.h"
#include "chips/kv3301_device.h"
#include "chips/regchip_device.h"
#include "usb/usb_device.h"
#include "wlan_modes.h"
#include "winvista/mp_alloc.h"
#include "winvista/mp_main.h"

namespace kvhost {

// Four lowercase hex digits, so 0x3301 becomes "kv3301". ChipFromName compares against this exact
// text, so changing the format changes the names it accepts.
std::string ChipName(std::uint16_t chip) {
  char b[16];
  std::snprintf(b, sizeof b, "kv%04x", chip);
  return b;
}

std::uint16_t ChipFromName(const std::string& name) {
  for (std::uint16_t c : kChips)
    if (ChipName(c) == name) return c;
  // 0 stands for an unknown name; callers must check for it before using the result as a chip.
  return 0;
}

namespace {

plat::MachineOptions MachineFor(const TestbedOptions& o) {
  plat::MachineOptions m;
  m.seed = o.seed;
  // The trace's hash is kept; its lines would grow with every step of a long run.
  m.keep_trace = o.keep_trace;
  return m;
}

}  // namespace

// Reports all blocks left at unload as a single verifier finding and returns how many there are.
// The constructor installs it as the host's unload check.
std::size_t CheckTrackedBlocks(Host& host) {
  struct Left {
    const void* header;
    ULONG size;
    std::string where;
  };
  std::vector<Left> left;
  host.RunPassive([&] {
    // The callback captures nothing and reaches `left` through the context pointer. It copies the
    // file and line into a string, so the report doesn't read the headers again.
    MpVisitTracked(
        [](const MP_ALLOC_HEADER* h, PVOID, PVOID context) {
          static_cast<std::vector<Left>*>(context)->push_back(
              {h, h->Size, std::string(h->File != nullptr ? h->File : "?") + ":" + std::to_string(h->Line)});
        },
        &left);
  });
  if (left.empty()) return 0;
  std::string detail = std::to_string(left.size()) + " tracked block(s) still allocated when unload began:";
  const std::vector<plat::mem::Block> live = plat::mem::LiveBlocks();
  for (const Left& l : left) {
    detail += "\n    " + std::to_string(l.size) + " bytes from " + l.where;
    // The address of the tracking header is matched with the start of a live block, which adds the
    // allocator's own description to the line.
    for (const plat::mem::Block& b : live)
      if (b.address == l.header) detail += " (" + plat::mem::Describe(b) + ")";
  }
  plat::verifier::Fail(plat::verifier::rule::kLeak, "DriverUnload", detail);
  return left.size();
}

Testbed::Testbed(TestbedOptions options) : options_(std::move(options)) {
  if (options_.record_verifier) {
    // Comes before anything else is built, so findings made during construction are recorded as
    // well, and those of an earlier run are dropped.
    verifier_mode_ = std::make_unique<plat::verifier::ScopedMode>(plat::verifier::Mode::Record);
    plat::verifier::ClearFindings();
  }
  machine_ = std::make_unique<plat::Machine>(MachineFor(options_));
  world_ = std::make_unique<sim::World>(*machine_, options_.world);
  device_ = kvsim::chips::MakeDevice(kvsim::chips::FirstIdentity(options_.chip));
  // The cast is unchecked and relies on 0x3301 being the only chip of its class. A chip with
  // another device class needs its own branch both here and in radio().
  if (options_.chip == 0x3301)
    static_cast<kvsim::chips::Kv3301Device&>(*device_).AttachRadio(world_->medium());
  else
    static_cast<kvsim::chips::RegChipDevice&>(*device_).AttachRadio(world_->medium());
  if (sim::Radio* r = radio()) world_->Place(*r);
  for (const auto& [name, value] : options_.registry) profile_.SetDword(name, value);
  host_ = std::make_unique<Host>(options_.log);
  host_->set_unload_check([this] { return CheckTrackedBlocks(*host_); });
}

// Unloads while everything still exists, then destroys in the reverse of the construction order,
// as the host uses the device and the world uses the machine. verifier_mode_ is a member and
// outlives this body, so findings during teardown still fall under its mode.
Testbed::~Testbed() {
  TearDown();
  host_.reset();
  device_.reset();
  world_.reset();
  machine_.reset();
}

sim::Radio* Testbed::radio() {
  if (options_.chip == 0x3301) return static_cast<kvsim::chips::Kv3301Device&>(*device_).radio();
  return static_cast<kvsim::chips::RegChipDevice&>(*device_).radio();
}

NTSTATUS Testbed::Load() {
  // Rules are added before the driver's entry runs, so they are in place for it. The test keeps a
  // second Load from adding them again.
  if (fault_rules_.empty())
    for (const plat::faults::Rule& r : options_.faults) fault_rules_.push_back(plat::faults::Add(r));
  return host_->LoadDriver(DriverEntry);
}

// Creates the adapter on the first call and returns the same one until Unplug, so Initialize and
// Restart can call it freely.
HostAdapter& Testbed::Plug() {
  if (adapter_ == nullptr) {
    adapter_ = &host_->AddAdapter(profile_, device_.get(), "wlan0");
    // The whole world runs on (beacons, ticks): the OS's periodic hang check runs with it.
    adapter_->set_periodic_hang_check(true);
    adapter_->SetAirTraffic([this]() -> std::uint64_t {
      const sim::Radio* r = radio();
      if (r == nullptr) return 0;
      const sim::Radio::Counters& c = r->counters();
      // Counts attempts, receptions and collisions alike: 5, 20 and 1 give 26.
      return c.tx_attempts + c.rx_frames + c.collisions;
    });
  }
  return *adapter_;
}

NDIS_STATUS Testbed::Initialize() {
  NDIS_STATUS s = Plug().Initialize();
  // Stays false after a failure, which makes Halt do nothing for an adapter that never came up.
  initialized_ = s == NDIS_STATUS_SUCCESS;
  return s;
}

NDIS_STATUS Testbed::Restart() { return Plug().Restart(); }

void Testbed::Halt() {
  if (adapter_ == nullptr || !initialized_) return;
  // The adapter may have been halted directly, not through this class; then only the flag is
  // cleared.
  if (adapter_->ndis().state() != plat::ndis::State::Halted) adapter_->Halt();
  initialized_ = false;
}

void Testbed::Unplug() {
  if (adapter_ == nullptr) return;
  Halt();
  // Copied after the halt, so its violations are included, and before RemoveAdapter, after which
  // the adapter is no longer used.
  for (const auto& v : adapter_->contract_violations()) removed_adapter_violations_.push_back(v);
  host_->RemoveAdapter(*adapter_);
  adapter_ = nullptr;
}

void Testbed::Unload() {
  Unplug();
  if (!host_->loaded()) return;
  host_->Unload();
  // A run that ended inside the miniport leaves its blocks; the finding that ended it says why.
  if (!host_->ended()) leaked_blocks_ = host_->left_at_unload() + plat::mem::LiveSinceBaseline().size();
}

// Stops at the first step that fails and returns its status. Nothing is undone here; TearDown
// copes with whatever was reached.
NDIS_STATUS Testbed::BringUp() {
  NTSTATUS st = Load();
  if (st != STATUS_SUCCESS) return st;
  Plug();
  NDIS_STATUS s = Initialize();
  if (s != NDIS_STATUS_SUCCESS) return s;
  return Restart();
}

void Testbed::TearDown() {
  if (host_ == nullptr) return;
  Unload();
}

void Testbed::RunFor(plat::VTime span) {
  if (!host_->ended()) machine_->RunFor(span);
}

TestbedFindings Testbed::findings() const {
  TestbedFindings f;
  // Violations of removed adapters come first, then those of the one still plugged in, so
  // unplugging loses none of them.
  f.contract_violations = removed_adapter_violations_;
  if (adapter_ != nullptr)
    for (const auto& v : adapter_->contract_violations()) f.contract_violations.push_back(v);
  for (const auto& v : plat::verifier::Findings()) f.verifier_findings.push_back(v.rule + " in " + v.call + ": " + v.detail);
  f.leaked_blocks = leaked_blocks_;
  return f;
}

// ---- the BSS list ----

std::vector<BssInfo> ParseBssList(const std::vector<UCHAR>& answer) {
  std::vector<BssInfo> out;
  const std::size_t head = offsetof(DOT11_BYTE_ARRAY, ucBuffer);
  if (answer.size() < head) return out;
  DOT11_BYTE_ARRAY a;
  std::memcpy(&a, answer.data(), head);
  // The smaller of what the header claims and what the answer holds, so a count that is too large
  // can't lead the parser past the data.
  const std::size_t end = std::min<std::size_t>(answer.size(), head + (std::size_t)a.uNumOfBytes);
  const std::size_t fixed = offsetof(DOT11_BSS_ENTRY, ucBuffer);
  std::size_t at = head;
  while (at + fixed <= end) {
    DOT11_BSS_ENTRY e;
    std::memcpy(&e, answer.data() + at, fixed);
    const std::size_t ies = at + fixed;
    // An entry whose element length runs past the end keeps the bytes that are there.
    const std::size_t ies_end = std::min(end, ies + (std::size_t)e.uBufferLength);
    BssInfo b;
    b.bssid = MacText(e.dot11BSSID);
    b.bss_type = (ULONG)e.dot11BSSType;
    b.rssi = e.lRSSI;
    b.link_quality = e.uLinkQuality;
    b.phy_id = e.uPhyId;
    b.capability = e.usCapabilityInformation;
    b.beacon_period = e.usBeaconPeriod;
    b.privacy = (e.usCapabilityInformation & 0x0010) != 0;
    b.ies.assign(answer.begin() + static_cast<std::ptrdiff_t>(ies), answer.begin() + static_cast<std::ptrdiff_t>(ies_end));
    // Each element is an id byte, a length byte and that many bytes of value, so one of length 4
    // moves `i` on by 6. An element cut short ends the walk, and what was read before it is kept.
    for (std::size_t i = ies; i + 2 <= ies_end;) {
      const UCHAR id = answer[i], len = answer[i + 1];
      if (i + 2 + len > ies_end) break;
      const UCHAR* v = answer.data() + i + 2;
      if (id == 0) b.ssid.assign(reinterpret_cast<const char*>(v), len);
      if (id == 3 && len >= 1) b.channel = v[0];
      if (id == 48) b.rsn = true;
      // WPA is a vendor element, recognised by the bytes 00 50 F2 and type 1; other vendor
      // elements are passed over.
      if (id == 221 && len >= 4 && v[0] == 0x00 && v[1] == 0x50 && v[2] == 0xF2 && v[3] == 1) b.wpa = true;
      i += 2 + len;
    }
    out.push_back(std::move(b));
    // Steps by the stated length, not the clamped one, so a cut-off entry puts `at` beyond `end`
    // and the loop stops.
    at = ies + e.uBufferLength;
  }
  return out;
}

std::vector<BssInfo> QueryBssList(HostAdapter& adapter, NDIS_STATUS* status) {
  ULONG size = 4096;
  OidResult r;
  for (int tries = 0; tries < 8; ++tries) {
    r = adapter.Method(OID_DOT11_ENUM_BSS_LIST, nullptr, 0, size);
    if (r.status != NDIS_STATUS_BUFFER_OVERFLOW && r.status != NDIS_STATUS_INVALID_LENGTH) break;
    // Grows to double the size or to what the adapter asked for, whichever is more: from 4096, a
    // need of 20000 gives 20000 and a need of 5000 gives 8192. After eight tries the last status
    // is returned with an empty list.
    size = std::max<ULONG>(size * 2, r.bytes_needed);
  }
  if (status != nullptr) *status = r.status;
  if (r.status != NDIS_STATUS_SUCCESS) return {};
  r.data.resize(std::min<std::size_t>(r.data.size(), r.bytes_written));
  return ParseBssList(r.data);
}

std::vector<BssInfo> ScanBssList(HostAdapter& adapter, plat::Machine& machine, const std::vector<std::string>& ssids,
                                 plat::VTime timeout, NDIS_STATUS* status) {
  // Counted before the scan is issued, because its confirmation may arrive before Scan returns.
  const std::size_t confirms = adapter.CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM);
  // The operating system names the wildcard SSID as one SSID of length 0.
  OidResult r = adapter.Scan(ssids.empty() ? std::vector<std::string>{""} : ssids);
  if (r.status != NDIS_STATUS_SUCCESS) {
    if (status != nullptr) *status = r.status;
    return {};
  }
  // An ended run and a timeout both report NDIS_STATUS_REQUEST_ABORTED, so the caller can't tell
  // them apart by status.
  if (adapter.run_ended() ||
      !machine.RunUntil([&] { return adapter.CountStatus(NDIS_STATUS_DOT11_SCAN_CONFIRM) > confirms; }, timeout)) {
    if (status != nullptr) *status = NDIS_STATUS_REQUEST_ABORTED;
    return {};
  }
  return QueryBssList(adapter, status);
}

}  // namespace kvhost
