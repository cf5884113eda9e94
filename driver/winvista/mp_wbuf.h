// Frame buffer: the record every layer uses for a frame in flight, its operations table and kinds.
//
// A wbuf is always embedded in an owner record of the miniport (TX context, internal buffer, receive
// buffer, split receive buffer); the driver core's private area follows it directly in that record.
#pragma once

#include <platform/nt.h>

struct ieee80211_node;
typedef struct _MP_ADAPTER MP_ADAPTER, *PMP_ADAPTER;

struct wbuf;
typedef struct wbuf* wbuf_t;

// Buffer kinds; each selects one static operations table.
enum : ULONG {
  WBUF_KIND_NDIS_SEND = 0,
  WBUF_KIND_INTERNAL = 1,
  WBUF_KIND_BEACON = 2,
  WBUF_KIND_RECV = 3,
  WBUF_KIND_RECV_SPLIT = 4,
  WBUF_KIND_OWN_NBL = 5,
  WBUF_KIND_COUNT = 6,
};

// Flag bits.
#define WBUF_FLAG_GROUP 0x1u      // group-addressed frame
#define WBUF_FLAG_PWRSAVE 0x2u    // power-save null frame
#define WBUF_FLAG_QOS 0x4u        // received as QoS data; TID kept in priority
#define WBUF_FLAG_FASTFRAME 0x8u  // paired with a second frame for a fast frame

// Status bits.
#define WBUF_STATUS_TX_FAILED 0x1u
#define WBUF_STATUS_TX_XRETRY 0x2u
#define WBUF_STATUS_RX_DECRYPT 0x4u
#define WBUF_STATUS_RX_MIC 0x8u
#define WBUF_STATUS_RX_CRC 0x10u

// Headroom of an internal buffer and the size of its block.
#define MP_INTERNAL_HEADROOM 12u
#define MP_INTERNAL_BLOCK_SIZE 2500u

// One table per kind, eleven operations in this order. NULL: the kind lacks the operation.
struct wbuf_ops {
  void (*reset)(wbuf_t wb, USHORT n);
  void (*release)(wbuf_t wb);
  void (*complete)(wbuf_t wb);
  void (*map)(wbuf_t wb);
  void (*unmap)(wbuf_t wb);
  PUCHAR (*push)(wbuf_t wb, USHORT n);
  PUCHAR (*pull)(wbuf_t wb, USHORT n);
  NTSTATUS (*append_trailer)(wbuf_t wb);
  void (*trim)(wbuf_t wb, USHORT n);
  void (*append)(wbuf_t wb, wbuf_t other);
  // NDIS send kind: bytes copied. Receive kind: 0 or STATUS_INVALID_PARAMETER.
  ULONG (*copy_data)(wbuf_t wb, USHORT offset, USHORT length, PVOID dest);
};

struct wbuf {
  wbuf_t next;
  const wbuf_ops* ops;
  PUCHAR begin;
  PUCHAR data;
  ULONG bus_addr;
  USHORT size;
  USHORT len;
  ULONG flags;
  ULONG priority;
  ULONG exemption_action;
  ieee80211_node* node;
  PVOID owner;
  ULONG status;
  ULONG hw_stamp;
  LONG rssi;
  LONG signal;
  ULONG rate;
  wbuf_t stage_next;
  wbuf_t* stage_prev;  // the previous element's stage_next, or the queue head
  ULONG stage_mark;
};

// Private-area sizes that owner records reserve behind their wbuf.
#define MP_TX_PRIVATE_SIZE 64u
#define MP_RX_PRIVATE_SIZE 16u

// The static operations table of a kind, or NULL for an unknown kind.
const wbuf_ops* MpWbufOpsForKind(ULONG kind);

// Allocation and life.
wbuf_t MpWbufAlloc(PMP_ADAPTER adapter, ULONG kind, ULONG size);
void MpWbufBind(wbuf_t wb, ULONG kind, ULONG size, PVOID owner);
void MpWbufClear(wbuf_t wb);
void MpWbufRelease(wbuf_t wb);
void MpWbufFreeRecv(PVOID any1, PVOID any2, wbuf_t wb);
ULONG MpWbufGetStatus(wbuf_t wb);
ULONG MpWbufGetExemptionAction(wbuf_t wb);
void MpWbufSetExemptionAction(wbuf_t wb, ULONG action);
// WMMInfo bits (16..19) of the Ieee8021Q information of the bound NBL; kinds 0 and 5 only.
ULONG MpWbufGetWmmInfo(wbuf_t wb);
// Copies the source NBL's 32-byte extensible-station send context over the destination's; kinds 0 and 5.
void MpWbufCopySendContext(wbuf_t dest, wbuf_t src);

// Header size of any 802.11 frame, control frames included.
ULONG MpAnyHeaderSize(const UCHAR* hdr);

// Completes the buffer and then gives back the node reference it held.
void ieee80211_release_wbuf(wbuf_t wb);

// Accessors.
inline wbuf_t wbuf_next(wbuf_t wb) { return wb->next; }
inline void wbuf_set_next(wbuf_t wb, wbuf_t next) { wb->next = next; }
inline USHORT wbuf_get_pktlen(wbuf_t wb) { return wb->len; }
inline void wbuf_set_pktlen(wbuf_t wb, USHORT len) { wb->len = len; }
inline SIZE_T wbuf_headroom(wbuf_t wb) { return (SIZE_T)(wb->data - wb->begin); }
inline void wbuf_set_group(wbuf_t wb) { wb->flags |= WBUF_FLAG_GROUP; }
inline int wbuf_is_mcast(wbuf_t wb) { return (wb->flags & WBUF_FLAG_GROUP) ? 1 : 0; }
inline void wbuf_set_pwrsave(wbuf_t wb) { wb->flags |= WBUF_FLAG_PWRSAVE; }
inline int wbuf_is_pwrsave(wbuf_t wb) { return (wb->flags & WBUF_FLAG_PWRSAVE) ? 1 : 0; }
inline void wbuf_set_qos(wbuf_t wb) { wb->flags |= WBUF_FLAG_QOS; }
inline int wbuf_is_qos(wbuf_t wb) { return (wb->flags & WBUF_FLAG_QOS) ? 1 : 0; }
inline int wbuf_is_fastframe(wbuf_t wb) { return (wb->flags & WBUF_FLAG_FASTFRAME) ? 1 : 0; }
inline void wbuf_set_tid(wbuf_t wb, ULONG tid) { wb->priority = tid; }
inline ieee80211_node* wbuf_get_node(wbuf_t wb) { return wb->node; }
inline void wbuf_set_node(wbuf_t wb, ieee80211_node* node) { wb->node = node; }
inline LONG wbuf_get_rssi(wbuf_t wb) { return wb->rssi; }
inline ULONG wbuf_get_rate(wbuf_t wb) { return wb->rate; }
inline void wbuf_set_rate(wbuf_t wb, ULONG rate) { wb->rate = rate; }
inline ULONG wbuf_get_hwstamp(wbuf_t wb) { return wb->hw_stamp; }
inline void wbuf_reset(wbuf_t wb, USHORT n) { wb->ops->reset(wb, n); }
inline PUCHAR wbuf_push(wbuf_t wb, USHORT n) { return wb->ops->push(wb, n); }
inline PUCHAR wbuf_call_push(wbuf_t wb, USHORT n) { return wb->ops->push(wb, n); }
inline PUCHAR wbuf_call_pull(wbuf_t wb, USHORT n) { return wb->ops->pull(wb, n); }
inline PUCHAR wbuf_pull(wbuf_t wb, USHORT n) { return wbuf_call_pull(wb, n); }
inline void wbuf_trim(wbuf_t wb, USHORT n) { wb->ops->trim(wb, n); }
inline void wbuf_append(wbuf_t wb, wbuf_t other) { other->ops->append(wb, other); }
inline void wbuf_call_append(wbuf_t wb, wbuf_t other) { other->ops->append(wb, other); }
inline ULONG wbuf_copy_data(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
  return wb->ops->copy_data(wb, offset, length, dest);
}
inline ULONG wbuf_call_copy_data(wbuf_t wb, USHORT offset, USHORT length, PVOID dest) {
  return wb->ops->copy_data(wb, offset, length, dest);
}
inline void wbuf_complete(wbuf_t wb) { wb->ops->complete(wb); }

// Companions built beside the accessors.
ULONGLONG ieee80211_tick_count();
inline USHORT ieee80211_swap16(USHORT v) { return (USHORT)((v >> 8) | (v << 8)); }
