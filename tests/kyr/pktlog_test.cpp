// The packet log: its readers' statuses and sizes, every record's bytes, the ring's wrap and
// overwrite rules, and the ring shared by adapters and by writers running during a read.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include <platform/faults.h>
#include <platform/machine.h>

#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "kyr_hal/kyr_desc.h"
#include "rate_control/kyr_rate.h"
#include "winvista/mp_main.h"

namespace {

// Runs the packet log's writers and readers on a simulated machine and checks return codes, sizes,
// record bytes and the ring's offsets. PktlogBed owns the machine and one Adapter; its helpers
// write from DPCs and read from a passive context, and Parse splits what a read returned into
// records. The ring kyr_pktlog is one global shared by the adapters, and kyr_pktlog_init and
// kyr_pktlog_free count its users, so a test must keep the two calls balanced. Logging is switched
// for each adapter by its pktlog field, which a successful start sets.
constexpr ULONG kRing = KYR_PKTLOG_RING_SIZE;

// Reads byte by byte because fields can lie at odd addresses after a 25-byte record. The top byte
// is cast before the shift, since from 0x80 up the result would not fit a signed int.
ULONG U32(const UCHAR* p) { return p[0] | (p[1] << 8) | (p[2] << 16) | ((ULONG)p[3] << 24); }
ULONG U16(const UCHAR* p) { return p[0] | (p[1] << 8); }

struct Rec {
  ULONG flags;
  ULONG type;
  ULONG time;
  std::vector<UCHAR> payload;
};

// Walks the packed records: flags at 0, type at 4, payload length at 6, time at 8. The length
// leaves out the 12-byte header, so after a transmit-status record of length 40 the next one
// starts 52 bytes on.
std::vector<Rec> Parse(const UCHAR* p, ULONG n) {
  std::vector<Rec> out;
  for (ULONG off = 0; off < n;) {
    EXPECT_GE(n - off, KYR_PKTLOG_HDR_SIZE);
    Rec r{U32(p + off), U16(p + off + 4), U32(p + off + 8), {}};
    const ULONG len = U16(p + off + 6);
    EXPECT_LE(off + KYR_PKTLOG_HDR_SIZE + len, n);
    r.payload.assign(p + off + KYR_PKTLOG_HDR_SIZE, p + off + KYR_PKTLOG_HDR_SIZE + len);
    out.push_back(std::move(r));
    off += KYR_PKTLOG_HDR_SIZE + len;
  }
  return out;
}

// One adapter's record with the device header the log reads, on a machine of its own.
struct Adapter {
  kyr_osdev osdev{};
  kyr_hal hal{};
  std::unique_ptr<kyr_softc> sc = std::make_unique<kyr_softc>();
  Adapter() {
    hal.ah_macVersion = 9;
    hal.ops.GetDescInfo = kyr_hal_get_desc_info;
    sc->hal = &hal;
    sc->osdev = &osdev;
    // Counts this adapter in as a user of the global ring. No destructor gives the count back; the
    // bed or the test does so with kyr_pktlog_free.
    kyr_pktlog_init();
  }
};

struct PktlogBed {
  std::unique_ptr<plat::Machine> machine;
  std::unique_ptr<Adapter> a;
  explicit PktlogBed(plat::Preempt preempt = plat::Preempt::Never) {
    plat::MachineOptions o;
    o.preempt = preempt;
    machine = std::make_unique<plat::Machine>(o);
    a = std::make_unique<Adapter>();
  }
  // The adapter and the ring go while the machine still exists, because members are destroyed only
  // after this body has run.
  ~PktlogBed() {
    a.reset();
    kyr_pktlog_free();
  }
  kyr_softc* sc() { return a->sc.get(); }
  void Passive(const std::function<void()>& f) { machine->RunPassive("oid", f); }
  void Dpc(const std::function<void()>& f) { machine->RunAsDpc("writer", f); }
  NTSTATUS Start() {
    NTSTATUS st = -1;
    Passive([&] { st = kyr_pktlog_start(sc()); });
    return st;
  }
  // A read (all: the read-all) into a buffer of len bytes; the records it gave.
  std::vector<Rec> Read(bool all = false, NTSTATUS* status = nullptr, ULONG* written = nullptr) {
    // The 8 spare bytes hold the magic and version that read-all puts in front of the records.
    // With nothing to return it writes no header either, hence the check of w before parsing from
    // offset 8.
    std::vector<UCHAR> buf(kRing + 8, 0xEE);
    ULONG w = 0xFFFF, need = 0xFFFF;
    NTSTATUS st = -1;
    Passive([&] {
      st = all ? kyr_pktlog_read_all(sc(), buf.data(), (ULONG)buf.size(), &w, &need)
               : kyr_pktlog_read(sc(), buf.data(), kRing, &w, &need);
    });
    if (status) *status = st;
    if (written) *written = w;
    EXPECT_EQ(st, 0);
    if (all && w != 0) {
      EXPECT_EQ(U32(buf.data()), KYR_PKTLOG_MAGIC);
      EXPECT_EQ(U32(buf.data() + 4), KYR_PKTLOG_VERSION);
      return Parse(buf.data() + 8, w - 8);
    }
    return Parse(buf.data(), w);
  }
  // A transmit-status record whose first status word carries tag.
  void TxStatus(ULONG tag) {
    kyr_desc ds{};
    ds.ds_txstatus0 = tag;
    kyr_log_txinfo info{&ds, nullptr};
    Dpc([&] { kyr_pktlog_txstatus(sc(), &info, 0); });
  }
  void RcFind(UCHAR a) {
    kyr_rate_node rn{};
    kyr_log_rcinfo info{&rn, a, 0, 0, 0, 0, 0, 0};
    Dpc([&] { kyr_pktlog_rcfind(sc(), &info, 0); });
  }
};

struct ReaderCase {
  const char* name;
  int reader;  // 0 header, 1 read, 2 read-all
  ULONG len;
  NTSTATUS status;
  ULONG needed;  // 0xFFFF: left alone
  ULONG written;
};

// The length is checked before the ring: one byte short gives a length error although no ring
// exists. When the ring is missing, the plain read leaves both outputs at 0xFFFF, while read-all
// sets them to 0.
TEST(Pktlog, ReaderStatusesAndSizesBeforeAnyStart) {
  PktlogBed bed;
  const ReaderCase cases[] = {
      {"header", 0, 8, 0, 0xFFFF, 8},
      {"header one byte short", 0, 7, (NTSTATUS)NDIS_STATUS_INVALID_LENGTH, 8, 0xFFFF},
      {"read without a ring", 1, kRing, STATUS_UNSUCCESSFUL, 0xFFFF, 0xFFFF},
      {"read one byte short", 1, kRing - 1, (NTSTATUS)NDIS_STATUS_INVALID_LENGTH, kRing, 0xFFFF},
      {"read-all without a ring", 2, kRing + 8, STATUS_UNSUCCESSFUL, 0, 0},
      {"read-all one byte short", 2, kRing + 7, (NTSTATUS)NDIS_STATUS_BUFFER_OVERFLOW, kRing + 8, 0},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<UCHAR> buf(kRing + 8, 0xEE);
    ULONG w = 0xFFFF, need = 0xFFFF;
    NTSTATUS st = -1;
    bed.Passive([&] {
      if (c.reader == 0) st = kyr_pktlog_read_header(bed.sc(), buf.data(), c.len, &w, &need);
      if (c.reader == 1) st = kyr_pktlog_read(bed.sc(), buf.data(), c.len, &w, &need);
      if (c.reader == 2) st = kyr_pktlog_read_all(bed.sc(), buf.data(), c.len, &w, &need);
    });
    EXPECT_EQ(st, c.status);
    EXPECT_EQ(need, c.needed);
    EXPECT_EQ(w, c.written);
    if (c.reader == 0 && st == 0) {
      EXPECT_EQ(U32(buf.data()), 7735225u);
      EXPECT_EQ(U32(buf.data() + 4), 10008u);
    }
  }
}

// Turning logging off is a side effect of the header read and the read-all; the plain read leaves
// it on. Records already in the ring survive this, so record 2 can still be read after record 3
// was refused.
TEST(Pktlog, StartThenReadGivesNothingAndWhoStopsLogging) {
  PktlogBed bed;
  ASSERT_EQ(bed.Start(), 0);
  EXPECT_EQ(bed.sc()->pktlog, 1u);
  ULONG w = 1;
  EXPECT_TRUE(bed.Read(false, nullptr, &w).empty());
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(bed.sc()->pktlog, 1u) << "the record reader leaves logging on";
  EXPECT_TRUE(bed.Read(true, nullptr, &w).empty());
  EXPECT_EQ(w, 0u) << "not even the read header";
  EXPECT_EQ(bed.sc()->pktlog, 0u) << "the read-all stops logging";

  // Nothing is written while logging is off.
  bed.TxStatus(1);
  bed.RcFind(1);
  EXPECT_TRUE(bed.Read().empty());

  ASSERT_EQ(bed.Start(), 0);
  bed.TxStatus(2);
  UCHAR hdr[8];
  ULONG hw = 0, hn = 0;
  bed.Passive([&] { kyr_pktlog_read_header(bed.sc(), hdr, sizeof hdr, &hw, &hn); });
  EXPECT_EQ(bed.sc()->pktlog, 0u) << "the header reader stops logging";
  bed.TxStatus(3);
  auto recs = bed.Read();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(U32(recs[0].payload.data()), 2u);
  EXPECT_TRUE(bed.Read().empty()) << "records are read once";
}

// A descriptor whose 32-bit words hold their own index (as 0xD0 + index in the top byte).
kyr_desc PatternDesc() {
  kyr_desc ds;
  auto* w = reinterpret_cast<std::uint32_t*>(&ds);
  for (ULONG i = 0; i < sizeof ds / 4; i++) w[i] = 0xD0000000u | i;
  return ds;
}

// A data frame header: FC, duration, three addresses ending in ..1/..2/..3 and sequence control.
std::array<UCHAR, 32> Header(UCHAR fc1) {
  std::array<UCHAR, 32> h{};
  h[0] = 0x08;
  h[1] = fc1;
  const UCHAR a[3][6] = {{0, 0, 0, 0, 0x11, 0x01}, {0, 0, 0, 0, 0x22, 0x02}, {0, 0, 0, 0, 0x33, 0x03}};
  std::memcpy(&h[4], a[0], 6);
  std::memcpy(&h[10], a[1], 6);
  std::memcpy(&h[16], a[2], 6);
  h[22] = 0x50;
  h[23] = 0x12;
  return h;
}

// Descriptor words carry their own index, so a payload shows which words were copied: 2 to 9 for
// transmit control, 10 to 19 for transmit status, 4 to 12 for receive.
TEST(Pktlog, EveryRecordByteByByte) {
  PktlogBed bed;
  ASSERT_EQ(bed.Start(), 0);
  // Moves the clock on before anything is written, so that the time stamps checked below are not
  // simply zero.
  bed.machine->RunFor(1234 * plat::kMs);
  const ULONG now = MpGetUpTimeMs();
  kyr_desc ds = PatternDesc();
  const ULONG extra[2] = {0xAABBCCDD, 0x11223344};

  // Frame summaries: which address is BSSID, source and destination by To-DS / From-DS.
  struct {
    UCHAR fc1;
    ULONG bssid, src, dst;
  } ds_cases[] = {{0x00, 0x3303, 0x2202, 0x1101}, {0x01, 0x1101, 0x2202, 0x3303},
                  {0x02, 0x2202, 0x3303, 0x1101}, {0x03, 0x3303, 0x2202, 0x1101}};
  for (auto& c : ds_cases) {
    auto h = Header(c.fc1);
    kyr_log_txinfo info{&ds, nullptr};
    bed.Dpc([&] { kyr_pktlog_txctl(bed.sc(), &info, h.data(), 0); });
  }
  kyr_log_txinfo xinfo{&ds, extra};
  auto h0 = Header(0);
  // The last argument is the number of extra words. Two of them add 8 bytes behind the payload and
  // show as 2 in the low four bits of the flags; the status record after it passes 0 and gets
  // none.
  bed.Dpc([&] { kyr_pktlog_txctl(bed.sc(), &xinfo, h0.data(), 2); });
  bed.Dpc([&] { kyr_pktlog_txstatus(bed.sc(), &xinfo, 0); });
  kyr_desc rxd = PatternDesc();
  kyr_desc_status rs{};
  rs.rs_datalen = 100;
  kyr_log_rxinfo rinfo{&rxd, &rs, nullptr};
  auto h1 = Header(1);
  bed.Dpc([&] { kyr_pktlog_rx(bed.sc(), &rinfo, h1.data(), 0); });
  rs.rs_datalen = 24;
  bed.Dpc([&] { kyr_pktlog_rx(bed.sc(), &rinfo, h1.data(), 0); });
  kyr_rate_node rn{};
  for (ULONG i = 0; i < KYR_RATE_NUM_PAIRS; i++) rn.state[i] = {(std::int8_t)(i - 10), (UCHAR)(i + 100)};
  rn.rssi = 31;
  rn.rssi_use = 32;
  rn.rssi2 = 33;
  rn.rssi3 = -34;
  rn.probe_rate = 35;
  rn.ceiling = 36;
  rn.last_adjusted = 37;
  rn.valid_count = 38;
  kyr_log_rcinfo rc{&rn, 0xA1, 0xB2, 0xC3, 0xD4, 0xE5, 0xF6, 0x97};
  bed.Dpc([&] { kyr_pktlog_rcfind(bed.sc(), &rc, 0); });
  bed.Dpc([&] { kyr_pktlog_rcupdate(bed.sc(), &rc, 0); });

  ULONG written = 0;
  auto recs = bed.Read(false, nullptr, &written);
  ASSERT_EQ(recs.size(), 10u);
  // Each ring size is the 12-byte header plus a payload of 64, 40, 52, 13 or 145 bytes. The sum is
  // 304 + 84 + 52 + 128 + 25 + 157 = 750.
  EXPECT_EQ(written, 4 * 76u + 84 + 52 + 2 * 64 + 25 + 157) << "ring sizes 76, 52, 64, 25, 157 (+ 8 for two extra words)";
  for (auto& r : recs) {
    EXPECT_EQ(r.time, now);
    EXPECT_EQ(r.flags & ~0xFu, 0xF0000090u);
  }

  for (int i = 0; i < 4; i++) {
    const auto& p = recs[i].payload;
    SCOPED_TRACE(i);
    EXPECT_EQ(recs[i].type, KYR_PKTLOG_TYPE_TXCTL);
    EXPECT_EQ(recs[i].flags, 0xF0000090u);
    ASSERT_EQ(p.size(), 64u);
    EXPECT_EQ(U16(&p[0]), 0x0008u | (ds_cases[i].fc1 << 8));
    EXPECT_EQ(U16(&p[2]), 0x1250u);
    // An address is cut to its last two bytes, the fifth being the high one, so the third address
    // becomes 0x3303. With both DS bits set the choice is the same as with neither.
    EXPECT_EQ(U16(&p[4]), ds_cases[i].bssid);
    EXPECT_EQ(U16(&p[6]), ds_cases[i].src);
    EXPECT_EQ(U16(&p[8]), ds_cases[i].dst);
    EXPECT_EQ(U16(&p[10]), 0u) << "not written: still the zeroed ring";
    for (ULONG w = 0; w < 8; w++) EXPECT_EQ(U32(&p[12 + 4 * w]), 0xD0000000u | (2 + w)) << "word " << 2 + w;
    for (ULONG b = 44; b < 64; b++) EXPECT_EQ(p[b], 0) << "room after the eighth word is not written";
  }
  {
    const auto& r = recs[4];
    EXPECT_EQ(r.flags, 0xF0000092u);
    ASSERT_EQ(r.payload.size(), 72u);
    EXPECT_EQ(U32(&r.payload[64]), extra[0]);
    EXPECT_EQ(U32(&r.payload[68]), extra[1]);
  }
  {
    const auto& r = recs[5];
    EXPECT_EQ(r.type, KYR_PKTLOG_TYPE_TXSTATUS);
    ASSERT_EQ(r.payload.size(), 40u);
    for (ULONG w = 0; w < 10; w++) EXPECT_EQ(U32(&r.payload[4 * w]), 0xD0000000u | (10 + w)) << "word " << 10 + w;
  }
  for (int i = 6; i < 8; i++) {
    const auto& p = recs[i].payload;
    EXPECT_EQ(recs[i].type, KYR_PKTLOG_TYPE_RX);
    ASSERT_EQ(p.size(), 52u);
    if (i == 6) {
      EXPECT_EQ(U16(&p[0]), 0x0108u);
      EXPECT_EQ(U16(&p[4]), 0x1101u);
    } else {
      EXPECT_EQ(U16(&p[0]), 0xFFFFu) << "a frame of 24 bytes or less";
      for (int b = 2; b < 10; b++) EXPECT_EQ(p[b], 0);
    }
    for (ULONG w = 0; w < 9; w++) EXPECT_EQ(U32(&p[12 + 4 * w]), 0xD0000000u | (4 + w)) << "word " << 4 + w;
    EXPECT_EQ(U32(&p[48]), 0u);
  }
  {
    const auto& p = recs[8].payload;
    EXPECT_EQ(recs[8].type, KYR_PKTLOG_TYPE_RCFIND);
    // rssi_use (32), ceiling (36) and last_adjusted (37) are absent here; the update record below
    // carries them.
    const std::vector<UCHAR> want = {0xA1, 0xB2, 31, 33, (UCHAR)-34, 0xC3, 35, 0xD4, 0xE5, 0xF6, 38, 0, 0};
    EXPECT_EQ(p, want);
  }
  {
    const auto& p = recs[9].payload;
    EXPECT_EQ(recs[9].type, KYR_PKTLOG_TYPE_RCUPDATE);
    ASSERT_EQ(p.size(), 145u);
    const std::vector<UCHAR> head = {0xC3, 0xD4, 0x97, 0xE5, 0xF6, 31, 32, 33, (UCHAR)-34, 35, 36, 0xB2, 0xA1, 37, 0, 0, 0};
    EXPECT_EQ(std::vector<UCHAR>(p.begin(), p.begin() + 17), head);
    // The 64 pairs are stored as two arrays, not interleaved: 17 head bytes, 64 first fields, 64
    // second fields, 145 in all. The first field of entry 0 is -10, stored as 246.
    for (ULONG i = 0; i < 64; i++) {
      EXPECT_EQ(p[17 + i], (UCHAR)(i - 10));
      EXPECT_EQ(p[81 + i], i + 100);
    }
  }
}

// 20,162 transmit-status records of 52 bytes leave 152 bytes: a rate-update record's header fits,
// its 145-byte payload goes to offset 0 and overwrites the three oldest records.
TEST(Pktlog, PayloadThatDoesNotFitWrapsToTheStartAndReadsContiguous) {
  PktlogBed bed;
  ASSERT_EQ(bed.Start(), 0);
  bed.Dpc([&] {
    kyr_desc ds{};
    kyr_log_txinfo info{&ds, nullptr};
    for (ULONG i = 0; i < 20162; i++) {
      ds.ds_txstatus0 = i;
      kyr_pktlog_txstatus(bed.sc(), &info, 0);
    }
  });
  ASSERT_EQ(kyr_pktlog.wr_offset, (std::int32_t)(kRing - 152));
  kyr_rate_node rn{};
  for (ULONG i = 0; i < 64; i++) rn.state[i].per = (UCHAR)i;
  kyr_log_rcinfo rc{&rn, 1, 2, 3, 4, 5, 6, 7};
  bed.Dpc([&] { kyr_pktlog_rcupdate(bed.sc(), &rc, 0); });
  EXPECT_EQ(kyr_pktlog.wr_offset, 145);
  EXPECT_EQ(kyr_pktlog.rd_offset, 156);
  EXPECT_EQ(U16(kyr_pktlog.buf + kRing - 152 + 4), KYR_PKTLOG_TYPE_RCUPDATE) << "the header stays at the end";

  auto recs = bed.Read();
  ASSERT_EQ(recs.size(), 20160u);
  EXPECT_EQ(U32(recs[0].payload.data()), 3u) << "records 0 to 2 were overwritten";
  EXPECT_EQ(U32(recs[20158].payload.data()), 20161u);
  // The reader joins the header at the end of the ring with the payload at its start, so the
  // caller gets one whole record.
  const auto& last = recs.back();
  EXPECT_EQ(last.type, KYR_PKTLOG_TYPE_RCUPDATE);
  ASSERT_EQ(last.payload.size(), 145u);
  EXPECT_EQ(last.payload[0], 3);
  for (ULONG i = 0; i < 64; i++) EXPECT_EQ(last.payload[81 + i], i);
}

// 20,148 records of 52 bytes and 35 of 25 end 5 bytes short of the end: the next header goes to 0.
TEST(Pktlog, UnderTwelveBytesLeftPutsTheNextHeaderAtZero) {
  PktlogBed bed;
  ASSERT_EQ(bed.Start(), 0);
  bed.Dpc([&] {
    kyr_desc ds{};
    kyr_log_txinfo info{&ds, nullptr};
    for (ULONG i = 0; i < 20148; i++) {
      ds.ds_txstatus0 = i;
      kyr_pktlog_txstatus(bed.sc(), &info, 0);
    }
    kyr_rate_node rn{};
    kyr_log_rcinfo rc{&rn, 9, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < 35; i++) kyr_pktlog_rcfind(bed.sc(), &rc, 0);
  });
  EXPECT_EQ(kyr_pktlog.wr_offset, 0);
  bed.RcFind(0x77);
  EXPECT_EQ(kyr_pktlog.wr_offset, 25);
  EXPECT_EQ(kyr_pktlog.rd_offset, 52) << "the oldest record gave way to the header";
  auto recs = bed.Read();
  ASSERT_EQ(recs.size(), 20148u + 35);
  EXPECT_EQ(U32(recs[0].payload.data()), 1u);
  EXPECT_EQ(recs.back().payload[0], 0x77);
}

// Several times the ring's size of records, read once: the newest survive, in order, and the
// count of records equals what a reader gets.
TEST(Pktlog, OverfillKeepsTheNewestRecords) {
  PktlogBed bed;
  ASSERT_EQ(bed.Start(), 0);
  const ULONG total = 3 * kRing / 60;
  bed.Dpc([&] {
    kyr_desc ds{};
    kyr_log_txinfo info{&ds, nullptr};
    kyr_rate_node rn{};
    for (ULONG i = 0; i < total; i++) {
      if (i % 3 == 2) {
        rn.valid_count = (UCHAR)i;
        kyr_log_rcinfo rc{&rn, (UCHAR)(i >> 8), 0, 0, 0, 0, 0, 0};
        kyr_pktlog_rcfind(bed.sc(), &rc, 0);
      } else {
        ds.ds_txstatus0 = i;
        kyr_pktlog_txstatus(bed.sc(), &info, 0);
      }
    }
  });
  const ULONG count = kyr_pktlog.count;
  ULONG written = 0;
  auto recs = bed.Read(false, nullptr, &written);
  EXPECT_EQ(recs.size(), count);
  EXPECT_LE(written, kRing);
  EXPECT_GT(written, kRing - 200);
  // Consecutive and ending with the last record written.
  for (size_t k = 0; k < recs.size(); k++) {
    // Counts back from the newest: the last record read must be number total - 1 and the ones
    // before it must descend without a gap, so a lost or swapped record fails.
    const ULONG i = total - (ULONG)recs.size() + (ULONG)k;
    if (i % 3 == 2) {
      ASSERT_EQ(recs[k].type, KYR_PKTLOG_TYPE_RCFIND) << k;
      ASSERT_EQ(recs[k].payload[10], (UCHAR)i) << k;
    } else {
      ASSERT_EQ(recs[k].type, KYR_PKTLOG_TYPE_TXSTATUS) << k;
      ASSERT_EQ(U32(recs[k].payload.data()), i) << k;
    }
  }
  // Records written after a full read follow on from there.
  bed.TxStatus(0xABC);
  recs = bed.Read();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(U32(recs[0].payload.data()), 0xABCu);
}

// A write offset of -1 marks the absent ring. A failed start leaves logging off, while a writer
// that finds logging on tries the allocation itself, so the first record after the fault is lifted
// is the first one kept.
TEST(Pktlog, RingAllocationFailureKeepsLoggingOffAndWritersRetry) {
  PktlogBed bed;
  auto rule = plat::faults::Add(plat::faults::Rule::EveryHit("pool.alloc", "KyrH"));
  EXPECT_EQ(bed.Start(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(bed.sc()->pktlog, 0u);
  EXPECT_EQ(kyr_pktlog.wr_offset, -1);
  bed.sc()->pktlog = 1;  // logging on, no ring: the record is dropped
  bed.TxStatus(1);
  EXPECT_EQ(kyr_pktlog.buf, nullptr);
  plat::faults::Remove(rule);
  bed.TxStatus(2);  // the writer makes the ring itself
  ASSERT_NE(kyr_pktlog.buf, nullptr);
  auto recs = bed.Read();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(U32(recs[0].payload.data()), 2u);
}

// The ring is the driver's: one adapter's detach leaves it to the other, which keeps logging; the
// last detach frees it.
TEST(Pktlog, OneOfTwoAdaptersDetachesWhileTheOtherLogs) {
  PktlogBed bed;
  auto other = std::make_unique<Adapter>();
  ASSERT_EQ(bed.Start(), 0);
  other->sc->pktlog = 1;
  bed.Dpc([&] {
    kyr_desc ds{};
    ds.ds_txstatus0 = 7;
    kyr_log_txinfo info{&ds, nullptr};
    kyr_pktlog_txstatus(other->sc.get(), &info, 0);
  });
  kyr_pktlog_free();  // the first adapter's detach
  EXPECT_NE(kyr_pktlog.buf, nullptr);
  // Destroys the first adapter's record; from here the bed's reads and writes go through the
  // second one.
  bed.a = std::move(other);  // reads go through the adapter that stays
  bed.TxStatus(8);
  auto recs = bed.Read();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(U32(recs[1].payload.data()), 8u);
  kyr_pktlog_free();
  EXPECT_EQ(kyr_pktlog.buf, nullptr) << "the last detach frees the ring";
  EXPECT_EQ(kyr_pktlog.wr_offset, -1);
  // Two adapters were counted in and two frees have used that up, but the bed's destructor will
  // call free once more; this call balances it.
  kyr_pktlog_init();  // the bed's own detach
}

// A reader at PASSIVE_LEVEL with logging still on while writers run in between: it never writes
// past the length it was given and returns whole records only.
TEST(Pktlog, WritersPreemptingAReaderNeverOverrunItsBuffer) {
  PktlogBed bed(plat::Preempt::Always);
  ASSERT_EQ(bed.Start(), 0);
  // 20000 * 52 = 1040000 bytes leave 8576 free, so the writers soon wrap and overwrite the oldest
  // records.
  for (ULONG i = 0; i < 20000; i++) bed.TxStatus(i);  // nearly full
  bool stop = false;
  bed.machine->Spawn("writers", [&] {
    kyr_desc ds{};
    kyr_log_txinfo info{&ds, nullptr};
    kyr_rate_node rn{};
    kyr_log_rcinfo rc{&rn, 0, 0, 0, 0, 0, 0, 0};
    for (ULONG i = 0;; i++) {
      if (stop) break;  // set by the reader's context
      ds.ds_txstatus0 = i;
      kyr_pktlog_txstatus(bed.sc(), &info, 0);
      kyr_pktlog_rcupdate(bed.sc(), &rc, 0);
      if (i % 64 == 63) {
        LARGE_INTEGER d;
        d.QuadPart = -1 * plat::kMs;
        KeDelayExecutionThread(KernelMode, FALSE, &d);
      }
    }
  });
  constexpr ULONG kGuard = 4096;
  std::vector<UCHAR> buf(kRing + kGuard);
  ULONG reads = 0;
  bed.Passive([&] {
    for (int round = 0; round < 6; round++) {
      std::memset(buf.data(), 0xEE, buf.size());
      ULONG w = 0, need = 0;
      ASSERT_EQ(kyr_pktlog_read(bed.sc(), buf.data(), kRing, &w, &need), 0);
      ASSERT_LE(w, kRing);
      for (ULONG g = kRing; g < buf.size(); g++) ASSERT_EQ(buf[g], 0xEE) << "written past the buffer";
      for (auto& r : Parse(buf.data(), w)) {
        ASSERT_TRUE(r.type == KYR_PKTLOG_TYPE_TXSTATUS || r.type == KYR_PKTLOG_TYPE_RCUPDATE);
        ASSERT_EQ(r.payload.size(), r.type == KYR_PKTLOG_TYPE_TXSTATUS ? 40u : 145u);
      }
      reads += w != 0;
      LARGE_INTEGER d;
      d.QuadPart = -10 * plat::kMs;
      KeDelayExecutionThread(KernelMode, FALSE, &d);
    }
    // Lets the writer thread leave its loop; the Run that follows lets it end before the locals it
    // refers to go away.
    stop = true;
  });
  bed.machine->Run();
  EXPECT_GT(reads, 0u);
}

}  // namespace
