/*
 * Builds small 802.11 frames and a bed that runs the transmit path on a fake HAL and a simulated
 * machine. The constructor wires up the adapter, interface, node and rate table; Setup must
 * succeed before anything is sent. A frame then goes from MakeWbuf through a send call onto a
 * queue, Finish writes its descriptor status, and Tasklet reaps it. CompletedStatus reads the
 * outcome from the journal in kyrfake::TxN(). The journals are shared by all beds and reset by the
 * constructor, so two beds alive at once would mix their records.
 */
#include "tx_fixture.h"

#include <set>

#include "kyr/kyr_ieee80211.h"
#include "net80211/ieee80211_node.h"

namespace kyrtest {

namespace {

// Lays out a 24-byte header with the receiver at offset 4, the own address at 10 and the peer at
// 16. Duration and sequence control stay zero.
std::vector<UCHAR> Header(UCHAR fc0, UCHAR fc1, const UCHAR* addr1) {
  std::vector<UCHAR> h(24, 0);
  h[0] = fc0;
  h[1] = fc1;
  std::memcpy(&h[4], addr1, 6);
  std::memcpy(&h[10], kOwnMac, 6);
  std::memcpy(&h[16], kPeerMac, 6);
  return h;
}

// The pattern starts at 0x40 and wraps with the byte: index 192 gives 0.
void AppendBody(std::vector<UCHAR>& v, ULONG body) {
  for (ULONG i = 0; i < body; i++) v.push_back((UCHAR)(0x40 + i));
}

// Upper limit for frames alive at once; beyond it MakeWbuf fails the test.
constexpr int kInternalBuffers = 256;

}  // namespace

// A QoS frame carries four bytes more than a plain one: with a body of 100 it has 24 + 4 + 100 =
// 128 bytes instead of 124.
Frame DataFrame(const UCHAR* addr1, ULONG body, UCHAR fc0, UCHAR fc1) {
  Frame f;
  f.bytes = Header(fc0, fc1, addr1);
  if (fc0 & 0x80) {  // QoS control, then the two pad bytes the 802.11 layer puts in front of the body
    f.bytes.push_back(0);
    f.bytes.push_back(0);
    f.bytes.push_back(0);
    f.bytes.push_back(0);
  }
  AppendBody(f.bytes, body);
  return f;
}

Frame MgmtFrame(UCHAR subtype, const UCHAR* addr1, ULONG body) {
  Frame f;
  f.bytes = Header(subtype, 0, addr1);
  AppendBody(f.bytes, body);
  return f;
}

// len must be at least 10, because the address fills bytes 4 to 9.
Frame CtlFrame(UCHAR subtype, ULONG len) {
  Frame f;
  f.bytes.assign(len, 0);
  f.bytes[0] = (UCHAR)(0x04 | subtype);
  std::memcpy(&f.bytes[4], kPeerMac, 6);
  return f;
}

TxBed::TxBed(USHORT devid, plat::Preempt preempt, std::uint64_t seed) : hal(devid) {
  plat::MachineOptions o;
  o.preempt = preempt;
  o.seed = seed;
  machine = std::make_unique<plat::Machine>(o);
  // The fake HAL was made before the machine; the calls journal starts now.
  hal.ClearCalls();
  kyrfake::Calls().clear();
  kyrfake::K().Reset();
  kyrfake::TxN().Reset();

  sc = std::make_unique<kyr_softc>();
  std::strcpy(sc->name, "kyr0");
  sc->osdev = &osdev;
  sc->hal = hal.ah();
  sc->ic = ic;
  sc->ffdepth = 2;
  KeInitializeSpinLock(&sc->pwr_lock);
  hal.ah()->ah_sc = sc.get();

  mp = std::make_unique<MP_ADAPTER>();
  mp->Core = sc.get();
  KeInitializeSpinLock(&mp->FreeInternalList.Lock);
  InitializeListHead(&mp->FreeInternalList.Head);
  blocks.resize(kInternalBuffers);
  for (int i = 0; i < kInternalBuffers; i++) {
    auto ib = std::make_unique<MP_INTERNAL_BUFFER>();
    blocks[i].assign(MP_INTERNAL_BLOCK_SIZE, 0);
    ib->Adapter = mp.get();
    ib->Data = blocks[i].data();
    ib->BlockSize = MP_INTERNAL_BLOCK_SIZE;
    ib->BusBase = 0;
    MpWbufBind(&ib->Wbuf, WBUF_KIND_INTERNAL, MP_INTERNAL_BLOCK_SIZE, ib.get());
    InsertTailList(&mp->FreeInternalList.Head, &ib->Link);
    // The free list points at the Link inside the object. Moving the unique_ptr leaves the object
    // where it is, so that pointer stays valid.
    pool.push_back(std::move(ib));
  }
  osdev.mp = mp.get();

  sta.Adapter = mp.get();
  sta.Core = sc.get();
  ic->ic_owner = reinterpret_cast<STA_CONTEXT*>(&sta);
  ic->ic_opmode = IEEE80211_OPMODE_STATION;
  std::memcpy(ic->ic_myaddr, kOwnMac, 6);
  ic->ic_tx_chainmask = 1;
  ic->ic_caps = IEEE80211_C_WME;
  ic->ic_flags = IEEE80211_F_WME;
  // Channels 1 and 6 (11g), the first current.
  const USHORT freq[2] = {2412, 2437};
  for (int i = 0; i < 2; i++) {
    ic->ic_channels[i].chan_freq = freq[i];
    ic->ic_channels[i].chan_flags = 0xC0;  // 2.4 GHz OFDM
  }
  ic->ic_nchans = 2;
  ic->ic_curchan = ic->ic_bsschan = &ic->ic_channels[0];
  sc->curchan = {2412, 0xC0, 0, 0, 0, 0};
  vap->iv_ic = ic;
  vap->iv_kyr = &kvap;
  vap->iv_mcast_rate = 1000;
  vap->iv_rtsthreshold = 2346;
  vap->iv_fragthreshold = 2346;
  vap->iv_def_txkey = IEEE80211_KEYIX_NONE;
  kvap.vap = vap;

  ni.ni_ic = ic;
  ni.ni_vap = vap;
  ni.ni_kyr = &an;
  ni.ni_refcnt = 1;  // the test's own reference: completions never free the node
  ni.ni_txpower = 63;
  std::memcpy(ni.ni_macaddr, kPeerMac, 6);
  ni.ni_ucastkey.wk_cipher = &ieee80211_cipher_none;
  ni.ni_ucastkey.wk_keyix = IEEE80211_KEYIX_NONE;
  an.node = &ni;
  // The no-sample marker; the first RSSI sample replaces it instead of being averaged with it.
  an.avgtxrssi = 295;
  vap->iv_bss = &ni;

  rates = kyrfake::RateTable11g();
  kyr_hal_build_rate_map(hal.ah(), &rates);
  for (kyr_rate_table*& t : sc->rates) t = &rates;
  sc->curmode = 3;
  sc->protrix = 1;
  // Indexed by the low five bits of the rate code, and the stored rate goes without its top bit.
  for (ULONG i = 0; i < rates.rateCount; i++) sc->hwmap[rates.info[i].rateCode & 0x1f].ieeerate = rates.info[i].dot11Rate & 0x7f;
  for (kyr_txq*& q : sc->ac2q) q = nullptr;
}

// Frames still queued are drained before the buffers under them are freed. A bed whose Setup
// failed, or that was already cleaned up, skips both steps.
TxBed::~TxBed() {
  if (setup_done) {
    Passive([&] { kyr_tx_drain_all(sc.get()); });
    Cleanup();
  }
  // Cleared while sc still exists, so the HAL is not left with a pointer to a destroyed object.
  hal.ah()->ah_sc = nullptr;
}

NTSTATUS TxBed::Setup(ULONG frames) {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Passive([&] { st = kyr_tx_setup(sc.get(), frames); });
  setup_done = st == STATUS_SUCCESS;
  return st;
}

void TxBed::Cleanup() {
  Passive([&] { kyr_tx_cleanup(sc.get()); });
  setup_done = false;
}

// Takes a pool buffer and a node reference for each frame. The frame must have at least five
// bytes, since the lowest bit of byte 4 decides whether it is marked as group traffic.
wbuf* TxBed::MakeWbuf(const Frame& f) {
  wbuf* wb = MpWbufAlloc(mp.get(), WBUF_KIND_INTERNAL, (ULONG)f.bytes.size());
  EXPECT_NE(wb, nullptr) << "internal buffer pool exhausted";
  if (wb == nullptr) return nullptr;
  std::memcpy(wb->data, f.bytes.data(), f.bytes.size());
  wb->len = (USHORT)f.bytes.size();
  wb->priority = f.priority;
  wb->node = ieee80211_ref_node(&ni);
  if (f.bytes[4] & 1) wbuf_set_group(wb);
  return wb;
}

NTSTATUS TxBed::SendMgt(const Frame& f, wbuf** out) {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  wbuf* wb = MakeWbuf(f);
  if (out) *out = wb;
  Dpc([&] { st = kyr_tx_mgt_send(wb); });
  return st;
}

NTSTATUS TxBed::SendData(const Frame& f, wbuf** out) {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  wbuf* wb = MakeWbuf(f);
  // Stored before the send, because the frame may already be complete when kyr_tx_send returns.
  // From then on the pointer serves only as a key for CompletedStatus.
  if (out) *out = wb;
  Dpc([&] { st = kyr_tx_send(wb); });
  return st;
}

void TxBed::Tasklet() {
  hal.On(&kyr_hal_ops::GetTxIntrQueue, [](kyr_hal*, ULONG*) {});  // every asked-for bit stays set
  Dpc([&] { kyr_tx_tasklet(sc.get()); });
}

// Held buffers are skipped: their frame is already complete, and a new frame could have the same
// address. Returns null when the frame is on no queue.
kyr_buf* TxBed::FirstBufOf(wbuf* wb) const {
  for (ULONG q = 0; q < KYR_NUM_TX_QUEUES; q++) {
    if ((sc->txqsetup & (1u << q)) == 0) continue;
    for (kyr_buf* bf = kyr_bufq_first(&sc->txq[q].axq_q); bf != nullptr; bf = kyr_bufq_next(bf))
      if (bf->bf_mpdu == wb && (bf->bf_status & KYR_BUFSTATUS_HELD) == 0) return bf;
  }
  return nullptr;
}

void TxBed::Finish(wbuf* wb, const kyrfake::TxDone& done) {
  kyr_buf* bf = FirstBufOf(wb);
  ASSERT_NE(bf, nullptr) << "frame not on a queue";
  kyrfake::FinishFrame(bf->bf_desc, done);
}

// Returns -1 for a frame that has not completed, and fails the test if it completed twice.
long TxBed::CompletedStatus(wbuf* wb) const {
  long status = -1;
  int n = 0;
  for (const auto& c : kyrfake::TxN().completed)
    if (c.wb == wb) {
      status = (long)c.status;
      n++;
    }
  EXPECT_LE(n, 1) << "completed more than once";
  return status;
}

size_t TxBed::FreeTxBufs() const {
  size_t n = 0;
  for (kyr_buf* bf = kyr_bufq_first(&sc->txbuf); bf != nullptr; bf = kyr_bufq_next(bf)) n++;
  return n;
}

size_t TxBed::FreeInternal() const {
  size_t n = 0;
  for (LIST_ENTRY* e = mp->FreeInternalList.Head.Flink; e != &mp->FreeInternalList.Head; e = e->Flink) n++;
  return n;
}

// Each buffer must be on exactly one list, the free list or a queue, with held buffers counted on
// their queue. The expected total is one buffer per descriptor in the DMA block, so both a lost
// and a doubly linked buffer show up.
void TxBed::ExpectBuffersAccountedFor() const {
  std::set<const kyr_buf*> seen;
  auto walk = [&](const kyr_bufhead* h, const char* what) {
    for (kyr_buf* bf = kyr_bufq_first(h); bf != nullptr; bf = kyr_bufq_next(bf))
      EXPECT_TRUE(seen.insert(bf).second) << "buffer on two lists (" << what << ")";
  };
  walk(&sc->txbuf, "free list");
  for (ULONG q = 0; q < KYR_NUM_TX_QUEUES; q++)
    if (sc->txqsetup & (1u << q)) walk(&sc->txq[q].axq_q, "queue");
  EXPECT_EQ(seen.size(), sc->txdma.dd_desc_len / sizeof(kyr_desc)) << "a buffer is on no list";
}

}  // namespace kyrtest
