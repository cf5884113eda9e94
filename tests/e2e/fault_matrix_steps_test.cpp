// One fault inside each step whose failure the OS must hear of, on each chip: each key install
// (pairwise and group for CCMP and TKIP, the static WEP key), each EAPOL-Key reply of the
// handshakes, and each wake from D3 (idle and connected). The faults are an allocation, a message
// buffer, a transfer error, a stall and a lost reply, each at the first, the middle and the last of
// the hits the step makes in a clean run (the hits of a step are few and alike: the three ends
// and the middle keep the suite's time modest under the sanitizers). Every cell ends one of two
// ways: the step fails and the OS is told (the key OID, the power set or the connection fails),
// then a new connection carries traffic; or the step is reported done and the link carries
// traffic. Never success over a dead link; nothing leaked, no finding.
#include <platform/faults.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "chips/kv3301_device.h"
#include "e2e.h"
#include "wlan_service.h"

namespace e2e {
namespace {

struct Network {
  const char* name;
  const char* world;
  const char* passphrase;
  std::vector<UCHAR> wep;
};

const Network kNetworks[] = {
    {"wpa2", R"({ "medium": { "path_loss_db": 60, "noise_stddev_db": 0 }, "access_points": [
       { "ssid": "kvnet", "bssid": "02:00:00:00:05:01", "channel": 6, "security": "wpa2",
         "passphrase": "correct horse battery", "path_loss_db": 60 } ] })",
     "correct horse battery", {}},
    {"wpa", R"({ "medium": { "path_loss_db": 60, "noise_stddev_db": 0 }, "access_points": [
       { "ssid": "kvnet", "bssid": "02:00:00:00:05:02", "channel": 3, "security": "wpa",
         "passphrase": "correct horse battery", "path_loss_db": 60 } ] })",
     "correct horse battery", {}},
    {"wep", R"({ "medium": { "path_loss_db": 60, "noise_stddev_db": 0 }, "access_points": [
       { "ssid": "kvnet", "bssid": "02:00:00:00:05:03", "channel": 11, "security": "wep",
         "wep_keys": ["0102030405"], "path_loss_db": 60 } ] })",
     "", {1, 2, 3, 4, 5}},
};

struct Fault {
  const char* name;
  const char* point;
  const char* key;  // "" any
};
const Fault kFaults[] = {
    {"allocation", "pool.alloc", ""},
    {"message buffer", "pool.alloc", "usbm"},
    {"transfer error", "usb.transfer", ""},
    {"stall", "usb.stall", ""},
    {"lost reply", "usb.reply", ""},
};

// A step of the connect as the service's hook names it, with its occurrence ("eapol reply" #2).
struct StepId {
  std::string name;
  int occurrence;
  bool operator<(const StepId& o) const { return name != o.name ? name < o.name : occurrence < o.occurrence; }
};
std::string Text(const StepId& s) { return s.name + " #" + std::to_string(s.occurrence); }

// Counts the hits of each fault (its point and key) while it lives: a rule that never fires.
class HitCounter {
 public:
  HitCounter() {
    for (const Fault& f : kFaults)
      ids_[f.name] = plat::faults::Add(plat::faults::Rule::NthHit(f.point, ~std::uint64_t{0}, f.key));
  }
  ~HitCounter() {
    for (const auto& [name, id] : ids_) plat::faults::Remove(id);
  }
  HitCounter(const HitCounter&) = delete;
  HitCounter& operator=(const HitCounter&) = delete;
  std::map<std::string, std::uint64_t> Counts() const {
    std::map<std::string, std::uint64_t> c;
    for (const auto& [name, id] : ids_) c[name] = plat::faults::Matched(id);
    return c;
  }

 private:
  std::map<std::string, plat::faults::RuleId> ids_;
};

// Watches the service's steps: counts the hits of each fault inside each (clean run), or arms one
// rule inside the target step only.
class StepWatch {
 public:
  StepWatch(kvhost::WlanService& svc, kvhost::HostAdapter& adapter) : adapter_(adapter) {
    svc.step_hook = [this](const char* step, bool before) { OnStep(step, before); };
  }
  void Aim(const StepId& target, const Fault& fault, std::uint64_t n) {
    target_ = target;
    fault_ = &fault;
    n_ = n;
  }
  std::map<StepId, std::map<std::string, std::uint64_t>> hits;
  std::uint64_t fired = 0;
  // An EAPOL-Key reply whose send completed with a failure: the supplicant knows it did not go.
  bool reply_failed = false;

 private:
  void OnStep(const char* step, bool before) {
    if (!before && std::string(step) == "eapol reply" && adapter_.sent_total() > adapter_.sent_first()) {
      const kvhost::SentFrame& f = adapter_.sent().back();
      if (f.completed && f.status != NDIS_STATUS_SUCCESS) reply_failed = true;
    }
    if (before) {
      current_ = {step, ++seen_[step]};
      if (fault_ == nullptr) counter_ = std::make_unique<HitCounter>();
      else if (!(current_ < target_) && !(target_ < current_))
        rule_ = plat::faults::Add(plat::faults::Rule::NthHit(fault_->point, n_, fault_->key));
      return;
    }
    if (counter_) {
      hits[current_] = counter_->Counts();
      counter_.reset();
    }
    if (rule_ != 0) {
      fired += plat::faults::Fired(rule_);
      plat::faults::Remove(rule_);
      rule_ = 0;
    }
  }
  kvhost::HostAdapter& adapter_;
  std::map<std::string, int> seen_;
  std::unique_ptr<HitCounter> counter_;
  StepId current_, target_;
  const Fault* fault_ = nullptr;
  std::uint64_t n_ = 0;
  plat::faults::RuleId rule_ = 0;
};

// Scan and connect; "" when connected with every key the network needs in place.
std::string Connect(kvhost::WlanService& svc, const Network& net, bool* told) {
  *told = false;
  NDIS_STATUS scan = NDIS_STATUS_FAILURE;
  auto list = svc.Scan({}, &scan);
  if (scan != NDIS_STATUS_SUCCESS) return "scan confirmed with " + std::to_string(scan);
  std::string error;
  auto profile = kvhost::ProfileFor(list, "kvnet", net.passphrase, net.wep, false, &error);
  if (!profile) return "scan: " + error;
  kvhost::ConnectResult c = svc.Connect(*profile);
  const bool rsn = net.wep.empty();
  if (!c.connected) {
    *told = true;
    return "connect: " + c.error;
  }
  if (rsn && !(c.pairwise_key && c.group_key)) {
    *told = true;  // a key request failed
    return "a key was refused";
  }
  return "";
}

std::string Traffic(kvhost::WlanService& svc) {
  kvhost::PingResult p = svc.Ping(4);
  return p.received == p.sent ? "" : "ping " + std::to_string(p.received) + "/" + std::to_string(p.sent);
}

std::vector<std::uint64_t> Positions(std::uint64_t count) {
  std::set<std::uint64_t> s;
  if (count == 0) return {};
  s.insert(1);
  s.insert((count + 1) / 2);
  s.insert(count);
  return {s.begin(), s.end()};
}

class StepFaultMatrix : public ::testing::TestWithParam<std::uint16_t> {
 protected:
  std::string Chip() const { return kvhost::ChipName(GetParam()); }

  // The steps and their hits in a clean connect to the network.
  std::map<StepId, std::map<std::string, std::uint64_t>> CleanSteps(const Network& net) {
    kvhost::Testbed bed(Options(GetParam(), net.world));
    EXPECT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
    kvhost::WlanService svc(bed);
    StepWatch watch(svc, *bed.adapter());
    bool told = false;
    EXPECT_EQ(Connect(svc, net, &told), "") << Chip() << " " << net.name << ": clean connect";
    svc.step_hook = nullptr;
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << Chip() << " " << net.name << ": clean connect";
    return watch.hits;
  }

  // One cell: the fault at the n-th hit of its point inside the step.
  void KeyCell(const Network& net, const StepId& step, const Fault& fault, std::uint64_t n) {
    const std::string what = Chip() + " " + net.name + ": " + fault.name + " at hit " + std::to_string(n) + " of " +
                             Text(step);
    kvhost::Testbed bed(Options(GetParam(), net.world));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
    {
      kvhost::WlanService svc(bed);
      StepWatch watch(svc, *bed.adapter());
      watch.Aim(step, fault, n);
      bool told = false;
      std::string outcome = Connect(svc, net, &told);
      svc.step_hook = nullptr;
      if (outcome.empty() && watch.reply_failed) {
        told = true;
        outcome = "an EAPOL-Key reply failed";
      }
      if (outcome.empty()) {
        outcome = Traffic(svc);
      } else if (told) {
        // Told: the OS gives the connection up and makes a new one, which works.
        svc.Disconnect();
        outcome = Connect(svc, net, &told);
        if (outcome.empty()) outcome = Traffic(svc);
        if (!outcome.empty()) outcome = "after the failure was told: " + outcome;
      }
      EXPECT_EQ(outcome, "") << what;
      svc.Disconnect();
    }
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
    if (HasFailure()) e2e::DumpLog(bed);
  }

  void KeySteps(const Network& net, const std::vector<std::string>& names) {
    const auto steps = CleanSteps(net);
    ASSERT_FALSE(steps.empty()) << Chip() << " " << net.name;
    std::set<std::string> seen;
    for (const auto& [step, counts] : steps) {
      bool wanted = false;
      for (const auto& n : names) wanted = wanted || n == step.name;
      if (!wanted) continue;
      seen.insert(step.name);
      for (const Fault& f : kFaults) {
        for (std::uint64_t n : Positions(counts.at(f.name))) {
          KeyCell(net, step, f, n);
          if (HasFailure()) return;
        }
      }
    }
    EXPECT_EQ(seen.size(), names.size()) << Chip() << " " << net.name << ": a step was never seen";
  }
};

TEST_P(StepFaultMatrix, KeyInstallsOfCcmpAndTkip) {
  KeySteps(kNetworks[0], {"pairwise key", "group key"});
  if (HasFailure()) return;
  KeySteps(kNetworks[1], {"pairwise key", "group key"});
}

TEST_P(StepFaultMatrix, StaticWepKey) { KeySteps(kNetworks[2], {"static key"}); }

TEST_P(StepFaultMatrix, HandshakeFrames) {
  KeySteps(kNetworks[0], {"eapol reply"});
  if (HasFailure()) return;
  KeySteps(kNetworks[1], {"eapol reply"});
}

// A wake from D3, idle and connected: the power set fails (and the OS can still reach a working
// adapter by a reset), or it succeeds and a fresh scan finds the network and a connection carries
// traffic.
TEST_P(StepFaultMatrix, WakeFromD3) {
  const Network& net = kNetworks[0];
  for (bool connected : {false, true}) {
    std::map<std::string, std::uint64_t> counts;
    {
      kvhost::Testbed bed(Options(GetParam(), net.world));
      ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
      kvhost::WlanService svc(bed);
      bool told = false;
      if (connected) {
        ASSERT_EQ(Connect(svc, net, &told), "") << Chip();
      }
      ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS);
      {
        HitCounter counter;
        ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS);
        counts = counter.Counts();
      }
      // Settled as the cells end (a halt inside the station's own reconnection after the wake is
      // not what this matrix is about).
      std::string outcome = Connect(svc, net, &told);
      if (outcome.empty()) outcome = Traffic(svc);
      EXPECT_EQ(outcome, "") << Chip() << (connected ? " connected" : " idle") << ": clean wake";
      svc.Disconnect();
      bed.TearDown();
      EXPECT_EQ(MatrixFindings(bed.findings()), "") << Chip() << (connected ? " connected" : " idle") << ": clean wake";
    }
    for (const Fault& f : kFaults) {
      for (std::uint64_t n : Positions(counts[f.name])) {
        const std::string what = Chip() + (connected ? " connected" : " idle") + ": " + f.name + " at hit " +
                                 std::to_string(n) + " of the wake";
        kvhost::Testbed bed(Options(GetParam(), net.world));
        ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
        {
          kvhost::WlanService svc(bed);
          bool told = false;
          if (connected) {
            ASSERT_EQ(Connect(svc, net, &told), "") << what;
          }
          ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS) << what;
          NDIS_STATUS wake;
          {
            plat::faults::ScopedRule rule(plat::faults::Rule::NthHit(f.point, n, f.key));
            wake = bed.adapter()->SetPower(NdisDeviceStateD0).status;
          }
          if (wake == NDIS_STATUS_SUCCESS) {
            std::string outcome = Connect(svc, net, &told);
            if (outcome.empty()) outcome = Traffic(svc);
            EXPECT_EQ(outcome, "") << what << ": the wake answered success";
            svc.Disconnect();
          }
        }
        bed.TearDown();
        EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
        if (HasFailure()) {
          e2e::DumpLog(bed);
          return;
        }
      }
    }
  }
}

// Connected, D3, D0, then a halt at points of the station's own reconnection after the wake:
// nothing the reconnection made is left behind.
TEST_P(StepFaultMatrix, HaltDuringTheReconnectionAfterAWake) {
  const Network& net = kNetworks[0];
  for (plat::VTime after : {plat::VTime{0}, 1 * plat::kMs, 5 * plat::kMs, 20 * plat::kMs, 50 * plat::kMs,
                            100 * plat::kMs, 300 * plat::kMs, 1 * plat::kSec}) {
    const std::string what = Chip() + ": halt " + std::to_string(after / plat::kMs) + " ms after the wake";
    kvhost::Testbed bed(Options(GetParam(), net.world));
    ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS) << what;
    {
      kvhost::WlanService svc(bed);
      bool told = false;
      ASSERT_EQ(Connect(svc, net, &told), "") << what;
      ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD3).status, NDIS_STATUS_SUCCESS) << what;
      ASSERT_EQ(bed.adapter()->SetPower(NdisDeviceStateD0).status, NDIS_STATUS_SUCCESS) << what;
      bed.RunFor(after);
    }
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
  }
}

// A pairwise key the driver refuses (every message-out transfer of its install fails): the
// service's connect fails and names the refused key, as the OS gives such a connection up; it
// does not report a connection whose traffic the missing key would drop.
TEST_P(StepFaultMatrix, ARefusedKeyFailsTheConnect) {
  const Network& net = kNetworks[0];
  kvhost::Testbed bed(Options(GetParam(), net.world));
  ASSERT_EQ(bed.BringUp(), NDIS_STATUS_SUCCESS);
  {
    kvhost::WlanService svc(bed);
    const std::string msgout = GetParam() == 0x3301 ? "ep01" : "ep02";
    plat::faults::RuleId rule = 0;
    bool done = false;  // the first install only
    svc.step_hook = [&](const char* step, bool before) {
      if (std::string(step) != "pairwise key" || done) return;
      if (before) {
        rule = plat::faults::Add(plat::faults::Rule::EveryHit("usb.transfer", msgout));
      } else {
        plat::faults::Remove(rule);
        done = true;
      }
    };
    std::string error;
    auto profile = kvhost::ProfileFor(svc.Scan(), "kvnet", net.passphrase, {}, false, &error);
    ASSERT_TRUE(profile) << error;
    const kvhost::ConnectResult c = svc.Connect(*profile);
    svc.step_hook = nullptr;
    EXPECT_FALSE(c.pairwise_key) << Chip() << ": the key OID failed";
    EXPECT_FALSE(c.connected) << Chip();
    EXPECT_NE(c.error.find("pairwise key refused"), std::string::npos) << Chip() << ": " << c.error;
    svc.Disconnect();
  }
  bed.TearDown();
  EXPECT_EQ(MatrixFindings(bed.findings()), "") << Chip();
}

// A KV3301 that reports 11b only (modes 0x04, and 0x05 with the automatic bit) lists an 11b/g
// access point with a PHY it supports and joins it at 11b rates.
TEST(ElevenBOnly, Kv3301JoinsAnElevenGNetworkAtElevenBRates) {
  for (std::uint32_t modes : {0x04u, 0x05u}) {
    const std::string what = "modes " + std::to_string(modes);
    kvhost::Testbed bed(Options(0x3301, kNetworks[0].world));
    ASSERT_EQ(bed.Load(), STATUS_SUCCESS);
    static_cast<kvsim::chips::Kv3301Device&>(bed.device()).SetCapability(13, modes);
    bed.Plug();
    ASSERT_EQ(bed.Initialize(), NDIS_STATUS_SUCCESS) << what;
    bed.Restart();
    {
      kvhost::WlanService svc(bed);
      auto phys = bed.adapter()->Query(OID_DOT11_SUPPORTED_PHY_TYPES, 64);
      ASSERT_EQ(phys.status, NDIS_STATUS_SUCCESS) << what;
      ULONG count = 0;
      std::memcpy(&count, phys.data.data(), 4);
      NDIS_STATUS scan = NDIS_STATUS_FAILURE;
      auto list = svc.Scan({}, &scan);
      ASSERT_EQ(scan, NDIS_STATUS_SUCCESS) << what;
      ASSERT_EQ(list.size(), 1u) << what;
      ASSERT_LT(list[0].phy_id, count) << what << ": the BSS list answers a PHY the adapter does not have";
      ULONG type = 0;
      std::memcpy(&type, phys.data.data() + 8 + 4 * list[0].phy_id, 4);
      EXPECT_EQ(type, static_cast<ULONG>(dot11_phy_type_hrdsss)) << what;
      bool told = false;
      EXPECT_EQ(Connect(svc, kNetworks[0], &told), "") << what;
      EXPECT_EQ(Traffic(svc), "") << what;
      svc.Disconnect();
    }
    bed.TearDown();
    EXPECT_EQ(MatrixFindings(bed.findings()), "") << what;
  }
}

INSTANTIATE_TEST_SUITE_P(Chips, StepFaultMatrix, ::testing::ValuesIn(kvhost::kChips), ChipName());

}  // namespace
}  // namespace e2e
