// The fuzz target's input function over mutations of capture frames and of frames of our own:
// flipped bytes, element lengths pushed up, truncation, every op mode.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "../world/pcap_frames.h"
#include "mgmt_fixture.h"
#include "mgmt_fuzz.h"

using namespace n80test;

namespace {

TEST(MgmtFuzz, MutatedFramesAreSurvived) {
  std::vector<Bytes> seeds = {
      BeaconFrame(kAp, kAp, 0x0101, Cat({Ssid("kvnet"), Rates({2, 4}), Ds(1), Elem(5, {0, 1, 0, 0x20}), WmeParam(1),
                                         VendorCaps(0x81), Elem(37, {1, 6, 1}), Elem(40, {1, 1, 1, 0, 1, 0}),
                                         VendorHt(0x33, HtCapBody(0x62, 0x1B, 0, 15)), VendorHt(0x34, HtInfoBody(1, 5))})),
      MgmtFrame(sim::wifi::kAuth, kAp, kAp, Cat({{1, 0, 2, 0, 0, 0}, Elem(16, Bytes(128, 1))})),
      MgmtFrame(sim::wifi::kAssocResp, kAp, kAp, Cat({{1, 0, 0, 0, 1, 0xC0}, Rates({0x82, 0x84}), WmeParam(2)})),
      MgmtFrame(sim::wifi::kAction, kAp, kAp, {3, 0, 1, 0x16, 0x10, 0, 0, 0x40, 0x06}),
      MgmtFrame(sim::wifi::kProbeReq, kPeer, sim::MacAddr::Broadcast(), Cat({Ssid(""), Rates({2})})),
  };
  const char* shared = std::getenv("KV_SHARED_DIR");
  const std::string dir = std::string(shared ? shared : KV_SHARED_DIR) + "/captures/";
  if (std::filesystem::exists(dir))
    for (const char* f : {"n-02.cap", "wpa2-psk-linksys.cap", "wps2.0.pcap", "floatingpoint_exception.pcap"}) {
      std::vector<worldtest::CapturedFrame> frames;
      if (!worldtest::ReadFrames(dir + f, &frames)) continue;
      for (size_t i = 0; i < frames.size() && i < 40; ++i)
        if (frames[i].frame.size() >= 24 && (frames[i].frame[0] & 0x0C) == 0) seeds.push_back(frames[i].frame);
    }
  ResetBridge();
  Radio r;
  ASSERT_EQ(r.Attach(), STATUS_SUCCESS);
  std::mt19937 rng(7);
  int inputs = 0;
  for (const Bytes& seed : seeds) {
    for (int m = 0; m < 40; ++m) {
      Bytes in{static_cast<UCHAR>(rng())};
      in.insert(in.end(), seed.begin(), seed.end());
      switch (m % 4) {
        case 0:  // flip a byte of the body
          if (in.size() > 25) in[25 + rng() % (in.size() - 25)] ^= static_cast<UCHAR>(1 + rng() % 255);
          break;
        case 1:  // an element length byte pushed up (in the walk after the fixed fields or not)
          if (in.size() > 26) in[25 + rng() % (in.size() - 25)] = 0xFF;
          break;
        case 2:  // cut
          in.resize(25 + rng() % (in.size() - 24));
          break;
        default:
          break;
      }
      FuzzMgmtInput(r, in.data(), in.size());
      ++inputs;
    }
  }
  EXPECT_GT(inputs, 100);
}

}  // namespace
