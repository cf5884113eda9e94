/*
 * Replaces the driver core and the miniport's buffer pool beneath the 802.11 layer under test.
 * Going down, MpWbufAlloc hands out a buffer, and kyr_tx_mgt_send records the frame, then fails
 * it, completes it at once or transmits it over the simulated radio, as BridgeState decides.
 * Coming up, frames heard by the radio or injected through Deliver meet in hand_off, which finds
 * the node and calls the input. One BridgeState holds the radio, the record and the buffer counts;
 * ResetBridge restores its defaults and drops the radio, so AttachBridge has to come after it.
 */
#include "bridge.h"

#include <cstring>

#include <platform/machine.h>

#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_mgmt.h"
#include "net80211/ieee80211_node.h"
#include "winvista/mp_wbuf.h"
#include "fakes/fake_data.h"
#include "fakes/fake_world.h"
#include "world/crypto.h"

namespace n80test {

namespace {

// An internal buffer of the miniport: the frame buffer and its 2,500-byte block.
struct InternalBuffer {
  // Must stay the first member: internal_complete casts the wbuf pointer back to the whole object
  // before deleting it.
  wbuf wb{};
  UCHAR block[MP_INTERNAL_BLOCK_SIZE];
};

void internal_complete(wbuf_t wb) {
  bridge().buffers_out--;
  bridge().free_buffers++;
  delete reinterpret_cast<InternalBuffer*>(wb);
}

// Headers go into the room in front of the data, so the pushes on one buffer may total at most
// MP_INTERNAL_HEADROOM bytes.
PUCHAR internal_push(wbuf_t wb, USHORT n) {
  wb->data -= n;
  wb->len = static_cast<USHORT>(wb->len + n);
  return wb->data;
}

const wbuf_ops kInternalOps = {nullptr, nullptr, internal_complete, nullptr, nullptr, internal_push,
                               nullptr, nullptr, nullptr, nullptr, nullptr};

// The chip encrypts a frame with the Protected bit with the interface's default transmit key
// (shared-key authentication, sequence 3).
std::vector<UCHAR> as_chip_sends(wbuf* wb) {
  std::vector<UCHAR> f(wb->data, wb->data + wb->len);
  if (!(f[1] & IEEE80211_FC1_WEP) || wb->node == nullptr) return f;
  const ieee80211_vap* vap = wb->node->ni_vap;
  const USHORT kid = vap->iv_def_txkey == IEEE80211_KEYIX_NONE ? 0 : vap->iv_def_txkey;
  const ieee80211_key& k = vap->iv_nw_keys[kid];
  sim::crypto::Key key;
  key.cipher = k.wk_keylen == 5 ? sim::crypto::Cipher::Wep40 : sim::crypto::Cipher::Wep104;
  key.material.assign(k.wk_key, k.wk_key + k.wk_keylen);
  key.index = kid;
  // A fixed sequence number keeps the encrypted bytes the same from run to run.
  key.tx_seq = 0x010203;
  return sim::crypto::Encrypt(key, f);
}

// The driver core's receive hand-off: a receive buffer holding exactly the frame (so that a read
// past its end is caught), the node by address 2 (or the BSS node), then the 802.11 input.
void hand_off(ieee80211_ic* ic, const std::vector<UCHAR>& frame, LONG rssi, ULONG rstamp) {
  // Address 2 ends at byte 16 (4 + 6 + 6), and the node lookup needs it.
  if (frame.size() < 16) return;
  wbuf* wb = fake::RxFrame(frame, rssi);
  wb->hw_stamp = rstamp;
  ieee80211_node* ni = ieee80211_find_rxnode(ic, wb->data);
  if (ni != nullptr) {
    ieee80211_input(ni, wb);
    ieee80211_node_release(ni);
  } else {
    ieee80211_input_bss(ic, wb);
  }
}

}  // namespace

BridgeState& bridge() {
  static BridgeState s;
  return s;
}

void ResetBridge() {
  // The radio goes first, while the rest of the old state still exists.
  bridge().radio.reset();
  bridge() = BridgeState{};
}

void AttachBridge(sim::Medium& medium, ieee80211_ic* ic, int channel) {
  BridgeState& b = bridge();
  b.ic = ic;
  b.radio = medium.Attach("driver", sim::MacAddr::From(ic->ic_myaddr));
  b.radio->Tune(channel);
  b.radio->OnReceive([ic](const sim::Bytes& frame, const sim::RxInfo& info) {
    // The receive filter of the chip: frames for us, group frames and beacons.
    if (frame.size() < 10) return;
    const bool group = frame[4] & 1;
    if (!group && std::memcmp(frame.data() + 4, ic->ic_myaddr, 6) != 0) return;
    fake::world().rx_tsf = info.tsf;
    // The RSSI is relative to the noise floor: -55 dBm over -95 dBm gives 40. The stamp keeps the
    // low 32 bits of the TSF.
    hand_off(ic, frame, info.signal_dbm - info.noise_dbm, static_cast<ULONG>(info.tsf));
  });
}

void DetachBridge() { bridge().radio.reset(); }

void Deliver(ieee80211_ic* ic, const std::vector<UCHAR>& frame, LONG rssi, ULONG rstamp) {
  plat::Machine::Current().RunAsDpc("rx", [&] { hand_off(ic, frame, rssi, rstamp); });
}

}  // namespace n80test

using n80test::bridge;

wbuf_t MpWbufAlloc(PMP_ADAPTER adapter, ULONG kind, ULONG size) {
  (void)adapter;
  if (kind == WBUF_KIND_RECV_SPLIT || kind == WBUF_KIND_OWN_NBL) return fake::AllocDataBuffer(kind, size);
  if (kind != WBUF_KIND_INTERNAL && kind != WBUF_KIND_BEACON) return nullptr;
  if (size > MP_INTERNAL_BLOCK_SIZE - MP_INTERNAL_HEADROOM || bridge().free_buffers == 0) return nullptr;
  auto* ib = new n80test::InternalBuffer;
  std::memset(ib->block, 0xEE, sizeof(ib->block));  // stale bytes of an earlier frame
  ib->wb.ops = &n80test::kInternalOps;
  ib->wb.begin = ib->block;
  ib->wb.data = ib->block + MP_INTERNAL_HEADROOM;
  bridge().free_buffers--;
  bridge().buffers_out++;
  return &ib->wb;
}

NTSTATUS kyr_tx_mgt_send(wbuf* wb) {
  n80test::BridgeState& b = bridge();
  b.sent.push_back({std::vector<UCHAR>(wb->data, wb->data + wb->len), wb->flags, wb->node});
  if (b.on_send) b.on_send(b.sent.back());
  // The failure path completes the buffer too, so the caller must not touch it after an error.
  if (!NT_SUCCESS(b.tx_status)) {
    wb->status |= WBUF_STATUS_TX_FAILED;
    ieee80211_complete_wbuf(wb);
    return b.tx_status;
  }
  if (!b.radio) {
    ieee80211_complete_wbuf(wb);
    return STATUS_SUCCESS;
  }
  sim::TxParams p;
  p.rate = b.tx_rate;
  const UCHAR fc0 = wb->data[0];
  p.stamp_tsf = fc0 == (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_PROBE_RESP) ||
                fc0 == (IEEE80211_FC0_TYPE_MGT | IEEE80211_FC0_SUBTYPE_BEACON);
  b.radio->Transmit(n80test::as_chip_sends(wb), p, [wb](const sim::TxStatus& st) {
    // Excessive retries are reported only for a frame that failed without being dropped.
    if (!st.ok) wb->status |= WBUF_STATUS_TX_FAILED | (st.dropped ? 0 : WBUF_STATUS_TX_XRETRY);
    wb->hw_stamp = static_cast<ULONG>(st.retries);
    ieee80211_complete_wbuf(wb);
  });
  return STATUS_SUCCESS;
}
