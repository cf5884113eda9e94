// The 802.11 data path: the A-MSDU split (a 3,800-byte A-MSDU of eight subframes) and data frame
// input of a plain frame, with the miniport's buffers faked.
#include <benchmark/benchmark.h>

#include "data_fixture.h"

namespace {

using namespace n80test;

struct Setup {
  Setup() {
    if (r.Attach() != STATUS_SUCCESS) std::abort();
    std::memcpy(r.vap()->iv_bss->ni_bssid, kBssid, 6);
    r.vap()->iv_state = IEEE80211_STATE_RUN;
    r.ic()->ic_packet_filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
  }
  // The whole loop runs inside one DPC, so entering it is not part of each iteration's cost.
  // perFrame scales the item count, so a split A-MSDU counts as its subframes.
  void Run(benchmark::State& state, const std::vector<UCHAR>& frame, int perFrame) {
    r.machine().RunAsDpc("rx", [&] {
      USHORT seq = 0;
      std::vector<UCHAR> f = frame;
      for (auto _ : state) {
        // A new sequence number each time keeps the frame from being dropped as a duplicate; the
        // fragment number stays 0. For example, 0x123 is stored as 0x30, 0x12.
        f[22] = (UCHAR)(++seq << 4);
        f[23] = (UCHAR)(seq >> 4);
        ieee80211_input_bss(r.ic(), fake::RxFrame(f));
        fake::data().indications.clear();
      }
    });
    state.SetItemsProcessed(state.iterations() * perFrame);
  }
  Radio r;
};

void BM_AmsduSplit(benchmark::State& state) {
  Setup s;
  FrameFields fields;
  fields.qos = 0x80;
  fields.snap = false;
  fields.body = 0;
  std::vector<UCHAR> f = MakeFrame(fields);
  // Each subframe is 14 + 456 = 470 bytes, padded to 472 except the last. Seven padded ones, the
  // last and the 26-byte QoS header make 3,800 bytes.
  for (int i = 0; i < 8; i++) {
    f.insert(f.end(), kOwnMac, kOwnMac + 6);
    f.insert(f.end(), kRemote, kRemote + 6);
    f.push_back(0x01);
    f.push_back(0xC8);  // 456 bytes
    f.insert(f.end(), 456, (UCHAR)i);
    while (i < 7 && f.size() % 4 != 2) f.push_back(0);
  }
  s.Run(state, f, 8);
}
BENCHMARK(BM_AmsduSplit);

void BM_DataInput(benchmark::State& state) {
  Setup s;
  FrameFields fields;
  fields.body = 1460;
  s.Run(state, MakeFrame(fields), 1);
}
BENCHMARK(BM_DataInput);

}  // namespace

BENCHMARK_MAIN();
