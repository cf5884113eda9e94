/*
 * Builds an adapter record by hand over the fake device object and runs the driver's receive code
 * on it, at passive level for set-up and teardown and as a DPC for the receive upcall. A test
 * constructs the bed, calls Init, adds peers if it needs them, then feeds frames through Receive.
 * The fakes keep their state outside the bed, so the constructor resets it. The destructor takes
 * the receive side down and then checks that no frame buffer or node reference is left over.
 */
#include "rx_fixture.h"

#include <set>

#include "kyr/winvista/kyr_hw.h"

namespace kyrtest {

namespace {
constexpr ieee80211_cipher Template(const char* name, ULONG index, ULONG header, ULONG trailer, ULONG mic) {
  ieee80211_cipher c{};
  c.cip_name = name;
  c.cip_index = index;
  c.cip_header = header;
  c.cip_trailer = trailer;
  c.cip_miclen = mic;
  return c;
}
}  // namespace
// The extern declarations in the header give these constants external linkage; without them each
// would be private to this source file.
const ieee80211_cipher kWep = Template("WEP", IEEE80211_CIPHER_WEP, 4, 4, 0);
const ieee80211_cipher kTkip = Template("TKIP", IEEE80211_CIPHER_TKIP, 8, 4, 8);
const ieee80211_cipher kCcmp = Template("AES-CCM", IEEE80211_CIPHER_AES_CCM, 8, 8, 0);
const ieee80211_cipher kNone = Template("NONE", IEEE80211_CIPHER_NONE, 0, 0, 0);

std::vector<UCHAR> FrameFrom(const UCHAR* from, size_t len, UCHAR fc0) {
  std::vector<UCHAR> f(len, 0);
  // A position-dependent filler, so shifted or truncated data shows in a comparison. It wraps at
  // 256: byte 208 is 0 again.
  for (size_t i = 0; i < len; i++) f[i] = (UCHAR)(0x30 + i);
  if (len > 0) f[0] = fc0;
  if (len > 1) f[1] = 0;
  // An address is written only if it fits whole: a 15-byte frame has the first address, and its
  // bytes 10 to 14 keep the filler.
  if (len >= 10) std::memcpy(&f[4], kOwnMac, 6);
  if (len >= 16) std::memcpy(&f[10], from, 6);
  if (len >= 22) std::memcpy(&f[16], from, 6);
  return f;
}

RxBed::RxBed(USHORT devid, ULONG opmode, plat::Preempt preempt, std::uint64_t seed) : hal(devid) {
  plat::MachineOptions o;
  o.preempt = preempt;
  o.seed = seed;
  machine = std::make_unique<plat::Machine>(o);
  hal.ClearCalls();
  // Clears what an earlier bed left behind, before RxHal attaches to the device object.
  kyrfake::Calls().clear();
  kyrfake::K().Reset();
  kyrfake::RxN().Reset();
  rx = std::make_unique<kyrfake::RxHal>(hal);

  sc = std::make_unique<kyr_softc>();
  std::strcpy(sc->name, "kyr0");
  sc->osdev = &osdev;
  sc->hal = hal.ah();
  sc->ic = ic;
  sc->cachelsz = 32;
  sc->keymax = KYR_KEYMAX;
  sc->state = KYR_ST_HW_RADIO | KYR_ST_SW_RADIO;
  sc->setdefantenna = kyr_setdefantenna;
  sc->curmode = 3;
  sc->curchan = {2412, KYR_CHAN_2GHZ | 0x80, 0, 0, 0, 0};
  // Gives each rate index its own value, so a test can tell which one was looked up: index 5 gives
  // 12.
  for (ULONG i = 0; i < 32; i++) sc->hwmap[i].ieeerate = (std::uint8_t)(2 + 2 * i);
  KeInitializeSpinLock(&sc->pwr_lock);
  hal.ah()->ah_sc = sc.get();
  kyrfake::RxN().sc = sc.get();

  sta.Core = sc.get();
  ic->ic_owner = reinterpret_cast<STA_CONTEXT*>(&sta);
  ic->ic_opmode = opmode;
  std::memcpy(ic->ic_myaddr, kOwnMac, 6);
  vap->iv_ic = ic;
  vap->iv_kyr = &kvap;
  kvap.vap = vap;
}

RxBed::~RxBed() {
  if (init_done) {
    // Frames still held by the fake 802.11 layer must come back before the buffers are torn down,
    // or the leak check below would count them.
    kyrfake::RxN().hold_up = false;
    kyrfake::ReturnUp();
    Passive([&] {
      kyr_stoprecv(sc.get());
      kyr_rx_flush(sc.get());
      kyr_rx_cleanup(sc.get());
    });
  }
  if (log_started) kyr_pktlog_free();
  EXPECT_EQ(kyrfake::RxN().rxbuf_live, 0) << "receive frame buffers leaked";
  // Each entry holds a node reference. They are dropped first so that only the table's own
  // reference remains for the check on peers.
  for (ieee80211_node*& n : sc->keynodes)
    if (n != nullptr) {
      ieee80211_node_release(n);
      n = nullptr;
    }
  for (auto& p : peers) EXPECT_EQ(p->ni.ni_refcnt, 1) << "node references do not balance";
  // These pointers aim at peers that are freed with this bed.
  kyrfake::RxN().nodes.clear();
  hal.ah()->ah_sc = nullptr;
}

NTSTATUS RxBed::Init(ULONG count) {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Passive([&] {
    st = kyr_rx_init(sc.get(), count);
    if (st == STATUS_SUCCESS) st = kyr_startrecv(sc.get());
  });
  // Tells the destructor whether there is a receive side to stop.
  init_done = st == STATUS_SUCCESS;
  return st;
}

void RxBed::StartLog() {
  kyr_pktlog_init();
  // Set before the start is checked, so the destructor frees the log even when the assertion below
  // returns early.
  log_started = true;
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Passive([&] { st = kyr_pktlog_start(sc.get()); });
  ASSERT_EQ(st, STATUS_SUCCESS);
}

ULONG RxBed::LogRecords() const { return kyr_pktlog.count; }

Peer& RxBed::AddPeer(const UCHAR* mac) {
  auto p = std::make_unique<Peer>();
  p->ni.ni_ic = ic;
  p->ni.ni_vap = vap;
  p->ni.ni_kyr = &p->an;
  p->ni.ni_refcnt = 1;
  std::memcpy(p->ni.ni_macaddr, mac, 6);
  p->ni.ni_ucastkey.wk_keyix = IEEE80211_KEYIX_NONE;
  p->an.node = &p->ni;
  p->an.avgrssi = p->an.avgbrssi = KYR_RSSI_NONE;
  kyrfake::RxN().nodes.push_back(&p->ni);
  peers.push_back(std::move(p));
  // Peers are held by pointer, so this reference survives later AddPeer calls.
  return *peers.back();
}

NTSTATUS RxBed::Upcall() {
  NTSTATUS st = STATUS_UNSUCCESSFUL;
  Dpc([&] { st = kyr_hw_rx_process(sc.get()); });
  return st;
}

NTSTATUS RxBed::Receive(const kyrfake::RxFrame& f) {
  EXPECT_TRUE(rx->Fill(f)) << "no free receive descriptor";
  return Upcall();
}

size_t RxBed::ListLength() const {
  size_t n = 0;
  for (kyr_buf* bf = kyr_bufq_first(&sc->rxbuf); bf != nullptr; bf = kyr_bufq_next(bf)) n++;
  return n;
}

void RxBed::ExpectBuffersAccountedFor() const {
  std::set<const kyr_buf*> seen;
  for (kyr_buf* bf = kyr_bufq_first(&sc->rxbuf); bf != nullptr; bf = kyr_bufq_next(bf))
    EXPECT_TRUE(seen.insert(bf).second) << "buffer twice on the list";
  for (wbuf* wb : kyrfake::RxN().up) {
    // The pointer to the owning kyr_buf is read from the first bytes directly behind the wbuf.
    kyr_buf* bf = *static_cast<kyr_buf**>(static_cast<void*>(reinterpret_cast<UCHAR*>(wb) + sizeof(wbuf)));
    // A frame up may still be the held buffer on the list.
    if (!(bf->bf_status & KYR_RXBUF_HELD)) {
      EXPECT_TRUE(seen.insert(bf).second) << "buffer up and on the list";
    }
  }
  // Descriptor memory divided by the size of one descriptor gives the number of buffers that must
  // have been seen.
  EXPECT_EQ(seen.size(), sc->rxdma.dd_desc_len / sizeof(kyr_desc)) << "a receive buffer is lost";
}

}  // namespace kyrtest
