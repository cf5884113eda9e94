/*
 * Builds a small rate-control setup on a simulated machine and turns raw descriptors and log bytes
 * into plain values for tests. The constructor attaches rate control, creates its per-VAP and
 * per-node records and selects a rate table; Assoc then supplies the peer's rates before Find and
 * Complete are used. Those three calls run as DPCs, while Log reads in a passive context.
 */
#include "rate_fixture.h"

#include "winvista/mp_main.h"

namespace ratetest {

namespace {
// SetDefAntenna receives no pointer to the bed and finds it here, so only one bed may exist at a
// time.
RateBed* g_bed = nullptr;
void SetDefAntenna(kyr_softc*, ULONG ant) { g_bed->defant.push_back(ant); }
}  // namespace

RateBed::RateBed(ULONG mode, ULONG chanFlags) {
  machine = std::make_unique<plat::Machine>();
  g_bed = this;
  sc = std::make_unique<kyr_softc>();
  sc->osdev = &osdev;
  hal.ah_magic = KYR_HAL_MAGIC;
  hal.ah_macVersion = 9;
  sc->hal = &hal;
  sc->setdefantenna = SetDefAntenna;
  std::memset(sc->rixmap, 0xFF, sizeof sc->rixmap);
  kyr_pktlog_init();
  kyr_rate_module_init();
  sc->rate = kyr_rate_attach(&hal);
  rv = kyr_rate_create_vap(sc->rate);
  rn = kyr_rate_create_node(rv);
  kyr_rate_node_init(rn);
  an.ratenode = rn;
  Select(mode, chanFlags);
}

// Frees in reverse order of creation: node, VAP, then the attachment they were made from.
RateBed::~RateBed() {
  kyr_rate_free_node(rn);
  kyr_rate_free_vap(rv);
  kyr_rate_detach(sc->rate);
  kyr_pktlog_free();
  g_bed = nullptr;
}

void RateBed::Select(ULONG mode, ULONG chanFlags, LONG fixrix) {
  sc->curmode = mode;
  sc->curchan.channelFlags = chanFlags;
  kyr_rate_select_table(rv, 0, &hal, &sc->curchan, mode, fixrix);
}

ULONG RateBed::Assoc(const std::vector<UCHAR>& rates) {
  ieee80211_rateset rs{};
  rs.rs_nrates = (UCHAR)rates.size();
  for (size_t i = 0; i < rates.size(); i++) rs.rs_rates[i] = rates[i];
  ULONG r = 0;
  Dpc([&] { r = kyr_rate_node_assoc(sc.get(), &an, 1, &rs, 0); });
  return r;
}

std::array<kyr_txseries, 4> RateBed::Find(ULONG len, bool shortPreamble) {
  std::array<kyr_txseries, 4> s{};
  // Non-zero flags on entry show a caller whether the choice changed them.
  for (auto& e : s) e.flags = 0x10;
  Dpc([&] { kyr_rate_find_rate(sc.get(), &an, shortPreamble, len, 13, 1, s.data(), nullptr); });
  return s;
}

void RateBed::Complete(const Completion& c, ULONG opmode) {
  kyr_desc ds{};
  // A final series of 0 leaves the code bare; 1 or more adds the later-series bit.
  ds.ds_us.ts_rate = (UCHAR)(c.code | (c.final_series != 0 ? KYR_TXRATE_LATER_SERIES : 0));
  ds.ds_us.ts_status = c.failed ? KYR_TXERR_XRETRY : 0;
  ds.ds_us.ts_longretry = c.longretry;
  ds.ds_us.ts_rssi = c.rssi;
  ds.ds_us.ts_antenna = c.antenna;
  ds.ds_txstatus1 = KYR_MS(c.final_series, KYR_TXS1_FINAL_SERIES_M, KYR_TXS1_FINAL_SERIES_S);
  for (ULONG s = 0; s < 3; s++) {
    ds.ds_ctl3 |= KYR_MS(c.codes[s], KYR_TXC3_RATE_M(s), KYR_TXC3_RATE_S(s));
    ds.ds_ctl2 |= KYR_MS(c.tries[s], KYR_TXC2_TRIES_M(s), KYR_TXC2_TRIES_S(s));
  }
  Dpc([&] { kyr_rate_tx_complete(sc.get(), &an, &ds, opmode, nullptr, 1, 0); });
}

void RateBed::StartLog() { ASSERT_EQ(kyr_pktlog_start(sc.get()), 0); }

std::vector<Record> RateBed::Log() {
  std::vector<UCHAR> buf(KYR_PKTLOG_RING_SIZE);
  ULONG written = 0, needed = 0;
  NTSTATUS st = -1;
  machine->RunPassive("read", [&] { st = kyr_pktlog_read(sc.get(), buf.data(), (ULONG)buf.size(), &written, &needed); });
  EXPECT_EQ(st, 0);
  std::vector<Record> out;
  // Steps from header to header by header size plus payload size, stopping when no full header
  // remains.
  for (ULONG off = 0; off + KYR_PKTLOG_HDR_SIZE <= written;) {
    kyr_pktlog_hdr h;
    std::memcpy(&h, buf.data() + off, sizeof h);
    Record r{h.flags, h.log_type, h.timestamp, {}};
    r.payload.assign(buf.begin() + off + KYR_PKTLOG_HDR_SIZE, buf.begin() + off + KYR_PKTLOG_HDR_SIZE + h.size);
    out.push_back(std::move(r));
    off += KYR_PKTLOG_HDR_SIZE + h.size;
  }
  return out;
}

}  // namespace ratetest
