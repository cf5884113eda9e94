// libFuzzer target: receive status words and frame bytes from the input through the receive
// tasklet in station, IBSS and network-monitor mode (clang, preset "fuzz"). Input: byte 0 the
// mode, then records of {u32 status 0, u32 status 1, u16 byte count, bytes}. Oracle: the bed's
// expectations (every receive buffer on the list once or up with the 802.11 layer, none leaked at
// the end, node references balanced); under libFuzzer a broken one aborts.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "rx_fixture.h"

namespace {

std::uint32_t Le32(const std::uint8_t* p) { return (std::uint32_t)p[0] | p[1] << 8 | p[2] << 16 | (std::uint32_t)p[3] << 24; }


void RunRecords(const std::uint8_t* data, std::size_t size) {
  static const ULONG modes[] = {IEEE80211_OPMODE_STATION, IEEE80211_OPMODE_IBSS, IEEE80211_OPMODE_MONITOR};
  kyrtest::RxBed b(KYR_HAL_DEVID_KV3302, modes[data[0] % 3]);
  if (b.Init(4) != STATUS_SUCCESS) return;
  b.AddPeer(kyrtest::kApMac).ni.ni_ucastkey.wk_keyix = 5;
  b.sc->state |= KYR_ST_DIVERSITY | KYR_ST_RX_AGGR;
  b.sc->state2 |= KYR_ST2_RXCHAIN_DETECT;
  std::size_t at = 1;
  while (at + 10 <= size) {
    const std::uint32_t r0 = Le32(data + at), r1 = Le32(data + at + 4);
    std::size_t n = (std::size_t)(data[at + 8] | data[at + 9] << 8);
    at += 10;
    if (n > size - at) n = size - at;
    // The chip writes at most the buffer's length; the status words claim what they like.
    kyr_desc* ds = nullptr;
    for (kyr_buf* bf = kyr_bufq_first(&b.sc->rxbuf); bf != nullptr; bf = kyr_bufq_next(bf))
      if ((bf->bf_desc->ds_rxstatus1 & KYR_RXS1_DONE) == 0 && (bf->bf_status & KYR_RXBUF_HELD) == 0) {
        ds = bf->bf_desc;
        break;
      }
    if (ds != nullptr) {
      const std::size_t room = KYR_MF(ds->ds_ctl1, KYR_RXC1_BUF_LEN_M, KYR_RXC1_BUF_LEN_S);
      std::memcpy(ds->ds_vdata, data + at, n < room ? n : room);
      ds->ds_rxstatus0 = r0;
      ds->ds_rxstatus1 = r1 | KYR_RXS1_DONE;
    }
    at += n;
    b.Upcall();
  }
  b.ExpectBuffersAccountedFor();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  RunRecords(data, size);
  // Outside a test (the libFuzzer binary) a failed expectation lands in the ad hoc result.
  if (::testing::UnitTest::GetInstance()->ad_hoc_test_result().Failed()) std::abort();
  return 0;
}
