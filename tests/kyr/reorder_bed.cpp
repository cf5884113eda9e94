// The reordering test bed and the fake 802.11 input (see reorder_bed.h).
#include "reorder_bed.h"

#include <map>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_input.h"

namespace kyrtest {

// One list shared by every bed, emptied when a ReorderBed is built. The pointers aim into frames
// the bed owns, so read the list before that bed is destroyed.
std::vector<wbuf*>& Delivered() {
  static std::vector<wbuf*> v;
  return v;
}

// The sequence control field is little-endian with the fragment number in its low four bits: 500
// is stored as bytes 40 1F, and 0x1F40 >> 4 gives 500 back.
std::vector<int> DeliveredSeqs() {
  std::vector<int> v;
  for (wbuf* wb : Delivered()) v.push_back((wb->data[22] | wb->data[23] << 8) >> 4);
  return v;
}

namespace {
// The cast holds because wb is the first member of RxFrame. Releases are counted and nothing is
// freed, so a second release of the same frame shows up as 2.
void Release(wbuf_t wb) { reinterpret_cast<RxFrame*>(wb)->releases++; }
constexpr wbuf_ops kRxOps = {nullptr, Release, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr, nullptr};
}  // namespace

RxFrame::RxFrame(std::vector<UCHAR> b) : bytes(std::move(b)) {
  // The frame buffer points into the heap storage of bytes, so bytes must not be resized and the
  // RxFrame must not be copied afterwards.
  wb.ops = &kRxOps;
  wb.begin = wb.data = bytes.data();
  wb.len = (USHORT)bytes.size();
}

std::vector<UCHAR> QosData(int seq, int tid, bool group) {
  std::vector<UCHAR> h(26 + 8, 0);
  h[0] = 0x88;
  // From the distribution system. The lowest bit of the first address byte marks a group address.
  h[1] = 0x02;
  h[4] = group ? 0x01 : 0x02;
  const USHORT sc = (USHORT)(seq << 4);
  h[22] = (UCHAR)sc;
  h[23] = (UCHAR)(sc >> 8);
  h[24] = (UCHAR)tid;
  return h;
}

std::vector<UCHAR> Bar(int ssn, int tid) {
  std::vector<UCHAR> h(24, 0);
  h[0] = 0x84;
  // The TID sits in the top four bits: TID 1 gives 0x1004.
  const USHORT ctl = (USHORT)(tid << 12 | 0x0004);
  h[16] = (UCHAR)ctl;
  h[17] = (UCHAR)(ctl >> 8);
  const USHORT s = (USHORT)(ssn << 4);
  h[18] = (UCHAR)s;
  h[19] = (UCHAR)(s >> 8);
  return h;
}

ReorderBed::ReorderBed(bool on) {
  Delivered().clear();
  if (on) sc->state |= KYR_ST_RX_AGGR;
  Passive([&] { kyr_rx_node_init(&an); });
}

ReorderBed::~ReorderBed() { Cleanup(); }

void ReorderBed::Cleanup() {
  // A test may clean up early and the destructor calls this again; the flag keeps the node from
  // being cleaned up twice.
  if (!cleaned) Passive([&] { kyr_rx_node_cleanup(&an); });
  cleaned = true;
}

ULONG ReorderBed::Addba(int ssn, int size, int tid, UCHAR token) {
  // Window size from bit 6, TID from bit 2, and 0x02 for immediate block ack: size 64 with TID 2
  // gives 0x100A.
  USHORT param = (USHORT)(size << 6 | tid << 2 | 0x02);
  ULONG r = 0;
  Dpc([&] { r = kyr_addba_request_process(sc.get(), &ni, token, &param, 0, (USHORT)(ssn << 4)); });
  return r;
}

RxFrame* ReorderBed::Make(std::vector<UCHAR> bytes) {
  // Held by pointer so that growing the vector never moves a frame the driver or Delivered() still
  // refers to.
  frames.push_back(std::make_unique<RxFrame>(std::move(bytes)));
  return frames.back().get();
}

int ReorderBed::In(std::vector<UCHAR> bytes) {
  RxFrame* f = Make(std::move(bytes));
  int r = 0;
  Dpc([&] { r = kyr_rx_reorder(sc.get(), &ni, &f->wb); });
  return r;
}

void ReorderBed::Data(const std::vector<int>& seqs) {
  for (int s : seqs) EXPECT_EQ(In(QosData(s)), 8) << "seq " << s;
}

int ReorderBed::Released() const {
  int n = 0;
  for (const auto& f : frames) n += f->releases;
  return n;
}

bool RunReorderSequence(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return true;
  ReorderBed b;
  b.Addba(0, data[0] & 0x7F);
  int base = 0;
  // Each step takes three bytes, the operation and a little-endian argument: 03 F4 01 is a frame
  // with sequence number 500. One or two leftover bytes are ignored.
  for (std::size_t at = 1; at + 3 <= size; at += 3) {
    const std::uint8_t op = data[at];
    const int arg = data[at + 1] | data[at + 2] << 8;
    switch (op & 7) {
      case 0:
      case 1:
      case 2:  // a frame near the last one, of TID 0 or 1
        // From 64 behind base to 191 ahead, wrapped to 12 bits: base 0 with argument 0 gives 4032.
        b.In(QosData((base + (arg & 0xFF) - 64) & 0xFFF, (op >> 3) & 1));
        break;
      case 3:  // a frame anywhere
        base = arg & 0xFFF;
        b.In(QosData(base, (op >> 3) & 1, (op & 0x10) != 0));
        break;
      case 4: {  // a frame cut short
        std::vector<UCHAR> f = QosData((base + (arg & 0x3F)) & 0xFFF);
        // Any length from 0 to the full 34 bytes; a high byte of 35 gives 0, which is skipped.
        f.resize((arg >> 8) % (f.size() + 1));
        if (f.empty()) break;
        b.In(std::move(f));
        break;
      }
      case 5: {  // a BAR, possibly cut short
        std::vector<UCHAR> f = Bar(arg & 0xFFF, (op >> 3) & 1);
        // Ends the BAR after its control field, before the starting sequence number.
        if (op & 0x80) f.resize(18);
        b.In(std::move(f));
        break;
      }
      case 6:
        b.machine->RunFor((arg & 0x7F) * plat::kMs);
        break;
      case 7:  // a new agreement or its end
        if (op & 0x08)
          b.Addba(arg & 0xFFF, (arg >> 12) * 8, (op >> 4) & 1);
        else
          kyr_delba_process(b.sc.get(), &b.ni, (USHORT)(((op >> 4) & 1) << 12), 0);
        break;
    }
  }
  b.Cleanup();
  // Runs past the cleanup so that a timer still pending could hand a frame on again and be caught
  // below.
  b.machine->RunFor(200 * plat::kMs);
  std::map<wbuf*, int> seen;
  for (wbuf* wb : Delivered()) seen[wb]++;
  // A sum of 0 is a lost frame, 2 a frame handed on twice.
  for (const auto& f : b.frames)
    if (seen[&f->wb] + f->releases != 1) return false;
  return true;
}

}  // namespace kyrtest

// Only records the frame and leaves it unreleased, so a delivered frame keeps a release count of
// 0.
int ieee80211_input(ieee80211_node*, wbuf* wb) {
  kyrtest::Delivered().push_back(wb);
  return kyrtest::kInputResult;
}
