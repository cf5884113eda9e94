// Owner records of frame buffers and the per-NET_BUFFER record of pushed send frames.
#pragma once

#include "winvista/mp_main.h"

#define MP_OWN_BUFFER_SIZE 3852u
#define MP_TRAILER_SIZE 8u
#define MP_SEND_CONTEXT_SIZE 32u
#define MP_TAG_INTERNAL_BLOCK MpPoolTag("KHmt")
#define MP_TAG_FRAGMENTS MpPoolTag("KMsg")

// TX context flag: the frame is with the 802.11 layer and the driver core.
#define MP_TX_HANDED_OVER 0x4u

// Owner of the NDIS send and own-NBL kinds.
struct _MP_TX_CONTEXT {
  LIST_ENTRY Link;
  UCHAR Flags;
  PMP_ADAPTER Adapter;
  PNET_BUFFER_LIST Nbl;
  PDOT11_EXTSTA_SEND_CONTEXT SendContext;
  // Own-NBL kind only.
  UCHAR OwnSendContext[MP_SEND_CONTEXT_SIZE];
  PUCHAR OwnBuffer;
  PMDL OwnMdl;
  ULONG OwnMdlByteOffset;
  ULONG OwnMdlByteCount;
  wbuf Wbuf;
  UCHAR CorePrivate[MP_TX_PRIVATE_SIZE];
};

// Owner of the internal and beacon kinds.
struct _MP_INTERNAL_BUFFER {
  LIST_ENTRY Link;
  PMP_ADAPTER Adapter;
  PUCHAR Data;
  ULONG BlockSize;
  ULONG BusBase;
  wbuf Wbuf;
  UCHAR CorePrivate[MP_TX_PRIVATE_SIZE];
};

// Owner of the receive kind.
typedef struct _MP_RECV_BUFFER {
  PMDL Mdl;
  PNET_BUFFER Nb;
  ULONG MdlByteOffset;
  ULONG MdlByteCount;
  PUCHAR Data;
  ULONG BusBase;
  PMP_ADAPTER Adapter;
  wbuf Wbuf;
  UCHAR CorePrivate[MP_RX_PRIVATE_SIZE];
} MP_RECV_BUFFER, *PMP_RECV_BUFFER;

// Owner of the split receive kind.
typedef struct _MP_RECV_SPLIT_BUFFER {
  PMDL Mdl;
  PNET_BUFFER Nb;
  ULONG MdlByteOffset;
  ULONG MdlByteCount;
  PUCHAR Data;
  PMP_ADAPTER Adapter;
  wbuf Wbuf;
} MP_RECV_SPLIT_BUFFER, *PMP_RECV_SPLIT_BUFFER;

// Kept in a send NET_BUFFER's first miniport-reserved slot while the frame is in the send path.
typedef struct _MP_SEND_NB_RECORD {
  ULONG BytesPushed;
  UCHAR TrailerPresent;
  PUCHAR Trailer;
} MP_SEND_NB_RECORD, *PMP_SEND_NB_RECORD;

// Owner records from their embedded wbuf.
inline PMP_TX_CONTEXT MpTxFromWbuf(wbuf_t wb) { return CONTAINING_RECORD(wb, MP_TX_CONTEXT, Wbuf); }
inline PMP_INTERNAL_BUFFER MpInternalFromWbuf(wbuf_t wb) { return CONTAINING_RECORD(wb, MP_INTERNAL_BUFFER, Wbuf); }
inline PMP_RECV_BUFFER MpRecvFromWbuf(wbuf_t wb) { return CONTAINING_RECORD(wb, MP_RECV_BUFFER, Wbuf); }
inline PMP_RECV_SPLIT_BUFFER MpSplitFromWbuf(wbuf_t wb) { return CONTAINING_RECORD(wb, MP_RECV_SPLIT_BUFFER, Wbuf); }

// The operation bodies of every kind (the tables hold them).
void MpWbufSendComplete(wbuf_t wb);
void MpWbufMapFragments(wbuf_t wb);
PUCHAR MpWbufSendPush(wbuf_t wb, USHORT n);
NTSTATUS MpWbufSendAppendTrailer(wbuf_t wb);
ULONG MpWbufSendCopyData(wbuf_t wb, USHORT offset, USHORT length, PVOID dest);
void MpWbufInternalComplete(wbuf_t wb);
void MpWbufInternalMap(wbuf_t wb);
void MpWbufBeaconMap(wbuf_t wb);
PUCHAR MpWbufInternalPush(wbuf_t wb, USHORT n);
void MpWbufRecvReset(wbuf_t wb, USHORT n);
void MpWbufRecvRelease(wbuf_t wb);
PUCHAR MpWbufRecvPull(wbuf_t wb, USHORT n);
void MpWbufRecvTrim(wbuf_t wb, USHORT n);
void MpWbufRecvAppend(wbuf_t wb, wbuf_t other);
ULONG MpWbufRecvCopyData(wbuf_t wb, USHORT offset, USHORT length, PVOID dest);
void MpWbufSplitRelease(wbuf_t wb);
void MpWbufNblReset(wbuf_t wb, USHORT n);
void MpWbufNblRelease(wbuf_t wb);
void MpWbufNblComplete(wbuf_t wb);
PUCHAR MpWbufNblPush(wbuf_t wb, USHORT n);
