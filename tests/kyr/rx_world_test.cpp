// The receive path fed from the simulated world: beacons of an access point on the medium move
// the beacon average with the signal, monitor frames carry the radio's TSF, and every frame of the real captures, injected in station
// and network-monitor mode with chip-only status values, is survived.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "../world/pcap_frames.h"
#include "rx_fixture.h"
#include "world/access_point.h"
#include "world/medium.h"

namespace {

using kyrfake::RxN;
using kyrtest::RxBed;

// Feeds the driver's receive path and checks what comes out of the top and what stays in the
// peer's averages. Two tests put a radio and an access point on a simulated medium, connect that
// radio to the receive path with Listen, and let machine time run; the third skips the medium and
// hands captured frames to Receive. Delivered frames collect in RxN().delivered over the whole
// run, so counts are compared with an earlier count. Each test ends its run by having the bed
// account for the receive buffers.
TEST(RxWorld, BeaconsMoveTheBeaconAverageWithTheMediumsSignal) {
  RxBed b;
  ASSERT_EQ(b.Init(16), STATUS_SUCCESS);
  sim::Medium medium(*b.machine);
  auto radio = medium.Attach("kyr", sim::MacAddr::From(kyrtest::kOwnMac));
  radio->Tune(6);
  sim::ApConfig cfg;
  sim::AccessPoint ap(medium, cfg);
  kyrtest::Peer& node = b.AddPeer(cfg.bssid.b.data());
  b.rx->Listen(*radio, b.sc.get());

  auto run = [&](plat::VTime t) { b.machine->RunFor(t); };
  auto beacons = [&] {
    int n = 0;
    // 0x80 is the first frame-control byte of an 802.11 beacon (management type, subtype 8). The
    // size test comes first so that an empty frame is not indexed.
    for (const auto& d : RxN().delivered) n += d.bytes.size() >= 1 && d.bytes[0] == 0x80;
    return n;
  };
  run(2 * plat::kSec);
  ASSERT_GT(beacons(), 10);
  const std::uint32_t near = node.an.avgbrssi;
  ASSERT_NE(near, KYR_RSSI_NONE);
  EXPECT_EQ(node.an.avgrssi, near) << "only beacons so far";
  const int before = beacons();
  // The loss is raised relative to its present value, so the step is 20 dB whatever the medium
  // started with.
  medium.SetPathLoss(*radio, ap.radio(), medium.PathLoss(*radio, ap.radio()) + 20);
  run(3 * plat::kSec);
  ASSERT_GT(beacons(), before + 10);
  // The average must fall by more than 15 * 128 = 1920. At 128 units per dB the full step would be
  // 2560, which leaves room for an average that has not quite settled after 3 s.
  EXPECT_LT(node.an.avgbrssi + 15 * 128, near) << "20 dB more path loss lowers the average";
  EXPECT_EQ(b.rx->overruns, 0);
  b.ExpectBuffersAccountedFor();
}

TEST(RxWorld, MonitorFramesCarryTheRadiosTsfAtTheirFirstBit) {
  RxBed b(KYR_HAL_DEVID_KV3302, IEEE80211_OPMODE_MONITOR);
  ASSERT_EQ(b.Init(16), STATUS_SUCCESS);
  sim::Medium medium(*b.machine);
  auto radio = medium.Attach("kyr", sim::MacAddr::From(kyrtest::kOwnMac));
  radio->Tune(6);
  // The low 15 bits start at zero and wrap every 32768 microseconds, about 61 times in the 2 s
  // run, so the upper bits have to be carried correctly across many wraps.
  radio->SetTsf(0x0000'0123'4567'0000ull);  // far beyond the 15 bits a descriptor carries
  sim::ApConfig cfg;
  sim::AccessPoint ap(medium, cfg);
  std::vector<std::uint64_t> heard;
  // The tap notes the TSF of each frame as the radio hears it. Comparing whole vectors later also
  // catches a lost, repeated or reordered frame.
  radio->AddTap([&](const sim::Bytes&, const sim::RxInfo& info) { heard.push_back(info.tsf); });
  b.rx->Listen(*radio, b.sc.get());
  b.machine->RunFor(2 * plat::kSec);

  std::vector<std::uint64_t> indicated;
  for (const auto& d : RxN().delivered) {
    EXPECT_EQ(d.entry, kyrfake::Entry::Monitor);
    indicated.push_back(d.tsf);
  }
  ASSERT_GT(indicated.size(), 10u);
  EXPECT_EQ(indicated, heard) << "each frame: the 64-bit TSF at its first bit, rebuilt from 15 bits";
  b.ExpectBuffersAccountedFor();
}

// The environment variable wins over the directory compiled in under the same name.
std::string CaptureDir() {
  const char* env = std::getenv("KV_SHARED_DIR");
  return std::string(env != nullptr ? env : KV_SHARED_DIR) + "/captures/";
}

TEST(RxWorld, EveryCaptureInjectedWithChipOnlyStatusIsSurvived) {
  if (!std::filesystem::exists(CaptureDir())) GTEST_SKIP() << "no captures";
  // A fixed seed gives the same sequence of draws on each run, so a failure can be repeated.
  std::mt19937 rng(11);
  // Four of the eight entries are zero: about half the frames arrive without an error, and each
  // error kind gets about an eighth.
  const ULONG errors[] = {0, 0, 0, 0, KYR_RXS1_CRC_ERR, KYR_RXS1_PHY_ERR, KYR_RXS1_DECRYPT_ERR, KYR_RXS1_MIC_ERR};
  int files = 0;
  size_t total = 0;
  for (const auto& e : std::filesystem::directory_iterator(CaptureDir())) {
    const std::string ext = e.path().extension().string();
    if (ext != ".pcap" && ext != ".cap" && ext != ".pcapng") continue;
    std::vector<worldtest::CapturedFrame> frames;
    if (!worldtest::ReadFrames(e.path().string(), &frames)) continue;
    files++;
    for (ULONG opmode : {IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_MONITOR}) {
      SCOPED_TRACE(e.path().filename().string() + (opmode == IEEE80211_OPMODE_MONITOR ? " monitor" : " station"));
      // A new bed for each file and mode keeps one capture's leftovers out of the next. The
      // generator runs on, so the two modes see different status values for the same frame.
      RxBed b(KYR_HAL_DEVID_KV3302, opmode);
      ASSERT_EQ(b.Init(8), STATUS_SUCCESS);
      b.AddPeer(kyrtest::kApMac);
      b.sc->state |= KYR_ST_DIVERSITY;
      size_t n = 0;
      for (const auto& c : frames) {
        // At most 3000 frames per file and mode. The check precedes the total, which therefore
        // counts injected frames only, once per mode.
        if (++n > 3000) break;
        total++;
        kyrfake::RxFrame f;
        f.bytes.assign(c.frame.begin(), c.frame.end());
        if (f.bytes.size() > 4000) f.bytes.resize(4000);
        f.fcs = rng() % 2;
        // About one frame in 16 reports a length from 0 to 4095 that has nothing to do with its
        // bytes.
        if (rng() % 16 == 0) f.length = rng() % 4096;
        // Gives -128 to 127. The cast comes before the subtraction because the generator's result
        // is unsigned and 0 - 128 would wrap.
        f.rssi = (int)(rng() % 256) - 128;
        f.rate = (UCHAR)(rng() % 32);
        f.antenna = (UCHAR)(rng() % 16);
        // Gives -1 to 128, so both a negative index and one past 127 turn up.
        f.keyix = (int)(rng() % 130) - 1;
        f.error = errors[rng() % 8];
        f.phyerr = (UCHAR)rng();
        f.more = rng() % 32 == 0;
        ASSERT_EQ(b.Receive(f), STATUS_SUCCESS);
      }
      b.ExpectBuffersAccountedFor();
    }
  }
  EXPECT_GT(files, 10);
  EXPECT_GT(total, 1000u);
  RecordProperty("frames", (int)total);
}

}  // namespace
