// The receive path's neighbours (see fake_rx_neighbours.h).
#include "fake_rx_neighbours.h"

#include <cstdlib>
#include <cstring>

#include "kyr/kyr_beacon.h"
#include "kyr/kyr_softc.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_oids.h"
#include "winvista/mp_wbuf.h"

namespace kyrfake {

// Owns the receive buffers from allocation to free and stands in for the layer that consumes the
// frames. MpWbufAlloc makes a buffer bound to kRecvOps, Deliver records a frame and then releases
// or holds it, and release hands the buffer to kyr_hw_rx_return with RxN().sc, which must
// therefore be set before a frame is released. MpWbufFreeRecv ends the buffer's life.
RxNeighbours& RxN() {
  static RxNeighbours n;
  return n;
}

namespace {

// A receive frame buffer: the record with the driver core's private area behind the wbuf, and
// storage of exactly the asked size.
struct RecvBuffer {
  wbuf wb;
  UCHAR priv[MP_RX_PRIVATE_SIZE];
};

// Undoes earlier Pull calls by going back to the start of the storage; node and status are left
// alone.
void Reset(wbuf_t wb, USHORT n) {
  wb->data = wb->begin;
  wb->len = n;
  wb->next = nullptr;
  wb->priority = 0;
}
void Release(wbuf_t wb) {
  wb->node = nullptr;
  kyr_hw_rx_return(RxN().sc, wb);
}
PUCHAR Pull(wbuf_t wb, USHORT n) {
  wb->data += n;
  wb->len = (USHORT)(wb->len - n);
  return wb->data;
}
void Trim(wbuf_t wb, USHORT n) {
  if (n > wb->len) std::abort();
  wb->len = (USHORT)(wb->len - n);
}
const wbuf_ops kRecvOps = {Reset, Release, nullptr, nullptr, nullptr, nullptr, Pull, nullptr, Trim, nullptr, nullptr};

}  // namespace

void Deliver(Entry e, ieee80211_node* ni, wbuf* wb, ULONGLONG tsf) {
  RxNeighbours& n = RxN();
  if (wb->ops != &kRecvOps) std::abort();
  if ((size_t)(wb->data - wb->begin) + wb->len > wb->size) std::abort();  // claims bytes it does not own
  // The bytes and the reference count are copied before the hooks run, so the record shows the
  // frame as it was handed in.
  RxDelivery d{e, ni, std::vector<UCHAR>(wb->data, wb->data + wb->len), wb->status, wb->rssi, wb->signal,
               wb->rate, wb->hw_stamp, tsf, ni ? ni->ni_refcnt : 0};
  n.delivered.push_back(std::move(d));
  if (n.during_input) n.during_input();
  if (e == Entry::Input && n.on_input) n.on_input(ni, wb);
  if (n.hold_up)
    n.up.push_back(wb);
  else
    wb->ops->release(wb);
}

void ReturnUp() {
  std::vector<wbuf*> up;
  // Emptying the list first means a frame held again during a release joins the new list and does
  // not disturb this loop.
  up.swap(RxN().up);
  for (wbuf* wb : up) wb->ops->release(wb);
}

}  // namespace kyrfake

using kyrfake::RxN;

// ---- the miniport's receive frame buffers ----
wbuf_t MpWbufAlloc(PMP_ADAPTER, ULONG kind, ULONG size) {
  kyrfake::RxNeighbours& n = RxN();
  if (kind != WBUF_KIND_RECV || size == 0 || size > 0xFFFF) return nullptr;
  n.rxbuf_allocs++;
  // A value of 2 lets this call succeed and fails the next; the counter then rests at 0 and later
  // calls succeed.
  if (n.rxbuf_fail_at != 0 && --n.rxbuf_fail_at == 0) return nullptr;
  auto* rb = new kyrfake::RecvBuffer{};
  rb->wb.ops = &kyrfake::kRecvOps;
  rb->wb.begin = static_cast<PUCHAR>(std::malloc(size));
  std::memset(rb->wb.begin, 0xA5, size);
  rb->wb.data = rb->wb.begin;
  rb->wb.size = (USHORT)size;
  rb->wb.bus_addr = 0x10000u + (ULONG)n.rxbuf_allocs * 0x1000u;
  rb->wb.owner = rb;
  n.rxbuf_live++;
  return &rb->wb;
}
void MpWbufRelease(wbuf_t wb) { wb->ops->release(wb); }
void MpWbufFreeRecv(PVOID, PVOID, wbuf_t wb) {
  // The storage is freed through begin, because Pull may have moved data.
  auto* rb = static_cast<kyrfake::RecvBuffer*>(wb->owner);
  std::free(rb->wb.begin);
  delete rb;
  RxN().rxbuf_live--;
}
