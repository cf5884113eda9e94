/*
 * Builds frame buffers of four kinds and plays both ends of the data path for them. A buffer is a
 * heap record holding the wbuf and its bytes; the wbuf's owner points back to the record, and its
 * operations table both picks the behaviour and tells the kind. Received frames go from RxFrame
 * through TaskletInput to the indications, which copy the bytes and then release the chain. Sent
 * frames go from TxFrame to kyr_tx_send, which encapsulates, records and completes them. Counters
 * in data() rise on allocation and fall on release, so a buffer released after ResetData takes its
 * counter below zero.
 */
#include "fakes/fake_data.h"

#include <cstring>

#include "bridge.h"

#include "fakes/fake_neighbours.h"
#include "fakes/fake_world.h"
#include "kyr/kyr_ieee80211.h"
#include "kyr/winvista/kyr_hw.h"
#include "net80211/ieee80211_hw.h"
#include "net80211/ieee80211_input.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_output.h"
#include "net80211/ieee80211_proto.h"
#include "net80211/ieee80211_node.h"
#include "net80211/ieee80211_scan.h"
#include "winvista/mp_recv.h"

namespace fake {

namespace {

// Storage of each buffer is exactly as long as it must be, so that AddressSanitizer sees a read
// past the frame.
struct Owner {
  // TxFrame stores 0 to 7 here; own-NBL buffers keep 0.
  ULONG wmm = 0;
  UCHAR send_context[32] = {};
};

struct RecvRecord {
  wbuf wb{};
  std::vector<UCHAR> block;
};
struct SplitRecord {
  wbuf wb{};
  std::vector<UCHAR> block;
};
struct OwnRecord {
  Owner owner;
  wbuf wb{};
  std::vector<UCHAR> block;
};
struct SendRecord {
  Owner owner;
  wbuf wb{};
  std::vector<UCHAR> block;
};

void ResetFrame(wbuf_t wb, USHORT n) {
  wb->data = wb->begin;
  wb->len = n;
  wb->next = nullptr;
  wb->priority = 0;
}
PUCHAR PullFrame(wbuf_t wb, USHORT n) {
  wb->data += n;
  wb->len = (USHORT)(wb->len - n);
  return wb->data;
}
void TrimFrame(wbuf_t wb, USHORT n) { wb->len = (USHORT)(wb->len - n); }
// Walks to the tail first, so other may be appended to a chain of any length; its own next link is
// cut, so only that one buffer joins.
void AppendFrame(wbuf_t wb, wbuf_t other) {
  wbuf_t last = wb;
  while (last->next != nullptr) last = last->next;
  last->next = other;
  other->next = nullptr;
}
// Copies across buffer borders and returns a status, not a count. With buffers of 10 and 20 bytes,
// offset 12 and length 5, the first buffer is skipped whole and bytes 2 to 6 of the second are
// copied.
ULONG CopyChain(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
  PUCHAR out = (PUCHAR)dest;
  ULONG skip = offset;
  while (wb != nullptr && skip >= wb->len && !(skip == wb->len && length == 0)) {
    skip -= wb->len;
    wb = wb->next;
  }
  ULONG left = length;
  while (left > 0) {
    // The chain ended early; what was copied up to here stays in dest.
    if (wb == nullptr) return (ULONG)STATUS_INVALID_PARAMETER;
    ULONG take = wb->len - skip;
    if (take > left) take = left;
    std::memcpy(out, wb->data + skip, take);
    out += take;
    left -= take;
    // Only the first buffer copied from has a remaining offset; later ones are read from their
    // start.
    skip = 0;
    wb = wb->next;
  }
  return STATUS_SUCCESS;
}
void ReleaseRecv(wbuf_t wb) {
  while (wb != nullptr) {
    // The wbuf lives inside the record, so the link must be read before the delete.
    wbuf_t next = wb->next;
    data().rx_out--;
    delete static_cast<RecvRecord*>(wb->owner);
    wb = next;
  }
}
void ReleaseSplit(wbuf_t wb) {
  while (wb != nullptr) {
    wbuf_t next = wb->next;
    data().split_out--;
    delete static_cast<SplitRecord*>(wb->owner);
    wb = next;
  }
}
// Starts an empty frame with n bytes of room in front, which PushFrame can then claim for headers.
void ResetOwn(wbuf_t wb, USHORT n) {
  wb->data = wb->begin + n;
  wb->len = 0;
  wb->next = nullptr;
  wb->priority = 0;
}
PUCHAR PushFrame(wbuf_t wb, USHORT n) {
  // Fails without changing the frame when the room in front is too small: after a reset with 24, a
  // push of 24 works and one more byte gives null.
  if (wb->data - wb->begin < n) return nullptr;
  wb->data -= n;
  wb->len = (USHORT)(wb->len + n);
  return wb->data;
}
void ReleaseOwn(wbuf_t wb) {
  data().own_out--;
  delete static_cast<OwnRecord*>(wb->owner);
}
// Returns the number of bytes copied, unlike CopyChain: a 30-byte frame read at offset 24 for 10
// bytes gives 6, and an offset at or past the end gives 0.
ULONG CopySend(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
  if (offset >= wb->len) return 0;
  ULONG n = wb->len - offset;
  if (n > length) n = length;
  std::memcpy(dest, wb->data + offset, n);
  return n;
}
void CompleteSend(wbuf_t wb) {
  // Bytes and status are saved before the delete frees them. The bytes are those at completion,
  // including any headers pushed in front.
  data().send_completed.push_back({std::vector<UCHAR>(wb->data, wb->data + wb->len), wb->status});
  data().send_out--;
  delete static_cast<SendRecord*>(wb->owner);
}

const wbuf_ops kRecvOps = {ResetFrame, ReleaseRecv, nullptr, nullptr, nullptr, nullptr,
                           PullFrame,  nullptr,     TrimFrame, AppendFrame, CopyChain};
const wbuf_ops kSplitOps = {ResetFrame, ReleaseSplit, nullptr, nullptr, nullptr, nullptr,
                            nullptr,    nullptr,      nullptr, nullptr, nullptr};
// Release and completion are the same act for this kind, while the send kind below can only be
// given back by completion.
const wbuf_ops kOwnOps = {ResetOwn, ReleaseOwn, ReleaseOwn, nullptr, nullptr, PushFrame,
                          nullptr,  nullptr,    nullptr,    nullptr, nullptr};
const wbuf_ops kSendOps = {nullptr, nullptr, CompleteSend, nullptr, nullptr, PushFrame,
                           nullptr, nullptr, nullptr,      nullptr, CopySend};

// The cast of the untyped owner pointer depends on the operations table matching the record type.
// Receive and split buffers have no Owner and give null.
Owner* OwnerOf(wbuf_t wb) {
  if (wb->ops == &kOwnOps) return &static_cast<OwnRecord*>(wb->owner)->owner;
  if (wb->ops == &kSendOps) return &static_cast<SendRecord*>(wb->owner)->owner;
  return nullptr;
}

}  // namespace

DataWorld& data() {
  static DataWorld d;
  return d;
}
void ResetData() { data() = DataWorld{}; }

void SetMappingKey(ieee80211_vap* vap, const UCHAR* mac) {
  ieee80211_ic* ic = vap->iv_ic;
  ieee80211_node* ni = ieee80211_find_node(&ic->ic_sta, mac);
  // Both ways leave one reference to drop, which the release at the end does.
  if (ni == nullptr) ni = ieee80211_ref_node(ieee80211_node_create(&ic->ic_sta, vap, mac));
  // Counted only on the first installation, so setting the same peer twice keeps the count right.
  if (!ni->ni_ucastkey.wk_installed) ic->ic_hw11->UnicastKeyCount++;
  ni->ni_ucastkey.wk_installed = 1;
  ieee80211_node_release(ni);
}

// The flags and the count must be cleared together, since SetMappingKey counts a key only when its
// flag is clear.
void ClearMappingKeys(ieee80211_vap* vap) {
  ieee80211_iterate_nodes(vap->iv_ic, [](void*, ieee80211_node* ni) { ni->ni_ucastkey.wk_installed = 0; }, nullptr);
  vap->iv_ic->ic_hw11->UnicastKeyCount = 0;
}

void SetOnHomeChannel(ieee80211_ic* ic, bool home) { InterlockedExchange(&ic->ic_hw11->Scan.ss_on_home, home ? 1 : 0); }

LONG ScanActivity(ieee80211_ic* ic) { return ic->ic_hw11->Scan.ss_last_activity; }

wbuf* RxFrame(const std::vector<UCHAR>& frame, LONG rssi, ULONG rate, ULONG status) {
  auto* r = new RecvRecord;
  r->block = frame;
  // Gives an empty frame real storage, so its data pointer is not null.
  if (r->block.empty()) r->block.reserve(1);
  r->wb.ops = &kRecvOps;
  r->wb.owner = r;
  // Taken only after the block has its final content, as a vector that grows would move its bytes.
  r->wb.begin = r->block.data();
  r->wb.size = (USHORT)frame.size();
  ResetFrame(&r->wb, (USHORT)frame.size());
  r->wb.rssi = rssi;
  r->wb.rate = rate;
  r->wb.status = status;
  data().rx_out++;
  return &r->wb;
}

wbuf* TxFrame(const std::vector<UCHAR>& frame, ULONG user_priority, ULONG exemption, ULONG headroom) {
  auto* r = new SendRecord;
  // With 12 bytes of headroom and a 100-byte frame the block has 112 bytes, data starts at 12, and
  // pushes of up to 12 bytes in total succeed.
  r->block.assign(headroom, 0);
  r->block.insert(r->block.end(), frame.begin(), frame.end());
  r->owner.wmm = user_priority & 7;
  r->wb.ops = &kSendOps;
  r->wb.owner = r;
  r->wb.begin = r->block.data();
  r->wb.data = r->block.data() + headroom;
  r->wb.len = (USHORT)frame.size();
  r->wb.exemption_action = exemption;
  data().send_out++;
  return &r->wb;
}

std::vector<UCHAR> ChainBytes(const wbuf* wb) {
  std::vector<UCHAR> out;
  for (; wb != nullptr; wb = wb->next) out.insert(out.end(), wb->data, wb->data + wb->len);
  return out;
}

bool IsSplit(const wbuf* wb);

// Split and own-NBL buffers of the miniport (the bridge's allocator hands these kinds here).
wbuf* AllocDataBuffer(ULONG kind, ULONG size) {
  if (kind == WBUF_KIND_RECV_SPLIT) {
    // A refused size does not use up the limit, because the decrement is tested last. A limit of 1
    // lets one allocation through and fails the next. The data pointer is not set here; the reset
    // operation does that.
    if (size == 0 || size > 3852 || data().split_limit-- <= 0) return nullptr;
    auto* r = new SplitRecord;
    r->block.resize(size);
    r->wb.ops = &kSplitOps;
    r->wb.owner = r;
    r->wb.begin = r->block.data();
    r->wb.size = (USHORT)size;
    data().split_out++;
    return &r->wb;
  }
  if (kind == WBUF_KIND_OWN_NBL) {
    // Size 0 is allowed here, unlike for split buffers.
    if (size > 3852 || data().own_nbl_limit-- <= 0) return nullptr;
    auto* r = new OwnRecord;
    r->block.resize(size);
    r->wb.ops = &kOwnOps;
    r->wb.owner = r;
    r->wb.begin = r->block.data();
    r->wb.size = (USHORT)size;
    data().own_out++;
    return &r->wb;
  }
  return nullptr;
}

bool IsSplit(const wbuf* wb) { return wb->ops == &kSplitOps; }

void TaskletInput(ieee80211_ic* ic, wbuf* wb) {
  ieee80211_node* ni = ieee80211_find_rxnode(ic, wb->data);
  if (ni != nullptr) {
    ieee80211_input(ni, wb);
    ieee80211_node_release(ni);
  } else {
    ieee80211_input_bss(ic, wb);
  }
}

}  // namespace fake

using fake::data;

// ---- miniport ----
NDIS_STATUS MpIndicateReceive(PMP_ADAPTER, wbuf_t chain) {
  fake::Indication in;
  // Must come before the release at the end, which frees the chain's storage.
  in.bytes = fake::ChainBytes(chain);
  for (wbuf_t b = chain; b != nullptr; b = b->next) {
    in.buffers++;
    // These fields are overwritten for each buffer, so the last one in the chain decides them,
    // while kind comes from the first.
    in.qos = wbuf_is_qos(b) != 0;
    in.tid = b->priority;
    in.rssi = b->rssi;
    in.rate = b->rate;
  }
  in.kind = fake::IsSplit(chain) ? WBUF_KIND_RECV_SPLIT : WBUF_KIND_RECV;
  data().indications.push_back(in);
  wbuf_release(chain);
  return NDIS_STATUS_SUCCESS;
}

void MpIndicateRawReceive(PMP_ADAPTER, wbuf_t wb, ULONGLONG tstamp) {
  // The fields qos, tid and kind keep their defaults for raw frames.
  fake::Indication in;
  in.bytes = fake::ChainBytes(wb);
  in.raw = true;
  in.tstamp = tstamp;
  in.buffers = 1;
  in.rssi = wb->rssi;
  in.rate = wb->rate;
  data().indications.push_back(in);
  wbuf_release(wb);
}

ULONG MpWbufGetExemptionAction(wbuf_t wb) { return wb->exemption_action; }
void MpWbufSetExemptionAction(wbuf_t wb, ULONG action) { wb->exemption_action = action; }
ULONG MpWbufGetWmmInfo(wbuf_t wb) {
  fake::Owner* o = fake::OwnerOf(wb);
  // Kinds without an Owner report priority 0.
  return o != nullptr ? o->wmm : 0;
}
void MpWbufCopySendContext(wbuf_t dest, wbuf_t src) {
  fake::Owner* d = fake::OwnerOf(dest);
  fake::Owner* s = fake::OwnerOf(src);
  // Does nothing unless both buffers are of the own-NBL or send kind.
  if (d != nullptr && s != nullptr) std::memcpy(d->send_context, s->send_context, sizeof(d->send_context));
}

void ieee80211_release_wbuf(wbuf_t wb) {
  // Read first, because completion may free the wbuf. The node reference is dropped last, so the
  // node outlives the completion.
  ieee80211_node* ni = wb->node;
  wbuf_complete(wb);
  if (ni != nullptr) ieee80211_node_release(ni);
}

// Does not follow the virtual clock; it stays at the value in data() until a test changes it.
ULONGLONG ieee80211_tick_count() { return data().ticks; }

// ---- driver core ----
NTSTATUS kyr_tx_send(wbuf* wb) {
  wbuf* out = ieee80211_encap(wbuf_get_node(wb), wb);
  if (out == nullptr) return STATUS_UNSUCCESSFUL;
  // Recorded before the outcome is chosen, so frames that fail are listed too. The node pointer is
  // stored without a reference and is good for comparing only.
  data().data_sent.push_back({fake::ChainBytes(out), out->priority, out->flags, out->node});
  // The frame is completed as failed and the failure is also returned, so the caller must not
  // complete it again. This setting wins over hold_data, which wins over on_air.
  if (!NT_SUCCESS(data().tx_send_status)) {
    out->status |= WBUF_STATUS_TX_FAILED;
    ieee80211_complete_wbuf(out);
    return data().tx_send_status;
  }
  if (data().hold_data) {
    // The frame and its node reference stay outstanding until the test completes it.
    data().held.push_back(out);
    return STATUS_SUCCESS;
  }
  if (data().on_air && n80test::bridge().radio) {
    sim::TxParams p;
    p.rate = 22;
    // The medium gets a copy of the bytes, but the callback keeps the raw pointer, so the frame
    // must stay alive until the medium reports its fate.
    n80test::bridge().radio->Transmit(fake::ChainBytes(out), p, [out](const sim::TxStatus& st) {
      if (!st.ok) out->status |= WBUF_STATUS_TX_FAILED;
      out->hw_stamp = static_cast<ULONG>(st.retries);
      ieee80211_complete_wbuf(out);
    });
    return STATUS_SUCCESS;
  }
  // Completes before returning, so the caller sees the completion's effects inside its own send
  // call.
  out->status |= data().tx_status;
  out->hw_stamp = data().tx_retries;
  ieee80211_complete_wbuf(out);
  return STATUS_SUCCESS;
}

void kyr_led_traffic(ieee80211_ic*, ULONG bytes) { data().led_bytes.push_back(bytes); }

// ---- scan engine ----

// ---- key requests ----

// ---- power save ----
// Weak here and in the other fake files: net80211_pwrsave_tests links the real power save.
[[gnu::weak]] BOOLEAN ieee80211_pwrsave_sleep_pending(ieee80211_vap*) { return data().sleep_pending; }
[[gnu::weak]] void ieee80211_pwrsave_wakeup(ieee80211_vap*, ULONG reason) {
  data().wakeups.push_back(reason);
  // Also put in the timed event log, where its order against scan events can be checked.
  fake::Log("ps wakeup " + std::to_string(reason));
}
[[gnu::weak]] void ieee80211_pwrsave_txq_drained(ieee80211_ic*) { data().txq_drained++; }
[[gnu::weak]] void ieee80211_pwrsave_null_complete(ieee80211_vap*, ULONG status) { data().null_completes.push_back(status); }
[[gnu::weak]] void ieee80211_pwrsave_resleep(ieee80211_vap*) { data().resleeps++; }
ULONG MpWbufGetStatus(wbuf_t wb) { return wb->status; }
