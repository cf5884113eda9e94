// Packet log: a driver-wide ring of transmit, receive and rate-control records, its writers and
// its life cycle. The private requests that start and read it are declared in winvista/kyr_hw.h.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstdint>

struct kyr_softc;
struct kyr_desc;
struct kyr_desc_status;
struct kyr_rate_node;

constexpr ULONG KYR_PKTLOG_RING_SIZE = 0x100000;  // 1 MiB
constexpr ULONG KYR_PKTLOG_MAGIC = 7735225;
constexpr ULONG KYR_PKTLOG_VERSION = 10008;
constexpr ULONG KYR_PKTLOG_HDR_SIZE = 12;
constexpr ULONG KYR_PKTLOG_FLAGS_TOP = 0xF0000000u;

// Record types.
enum : USHORT {
  KYR_PKTLOG_TYPE_TXCTL = 0,
  KYR_PKTLOG_TYPE_TXSTATUS = 1,
  KYR_PKTLOG_TYPE_RX = 2,
  KYR_PKTLOG_TYPE_RCFIND = 3,
  KYR_PKTLOG_TYPE_RCUPDATE = 4,
};

// Payload lengths before the extra words.
constexpr USHORT KYR_PKTLOG_TXCTL_LEN = 64;
constexpr USHORT KYR_PKTLOG_TXSTATUS_LEN = 40;
constexpr USHORT KYR_PKTLOG_RX_LEN = 52;
constexpr USHORT KYR_PKTLOG_RCFIND_LEN = 13;
constexpr USHORT KYR_PKTLOG_RCUPDATE_LEN = 145;

// The read header that precedes the records of a read-all.
struct kyr_pktlog_info {
  std::uint32_t magic;    // KYR_PKTLOG_MAGIC
  std::uint32_t version;  // KYR_PKTLOG_VERSION
};

// Record header, little-endian, directly followed by the payload.
#pragma pack(push, 1)
struct kyr_pktlog_hdr {
  std::uint32_t flags;      // 0xF0000000 | MAC version byte << 4 | extra-word count
  std::uint16_t log_type;   // KYR_PKTLOG_TYPE_*
  std::uint16_t size;       // payload bytes
  std::uint32_t timestamp;  // up-time in ms when reserved
};
#pragma pack(pop)
static_assert(sizeof(kyr_pktlog_hdr) == KYR_PKTLOG_HDR_SIZE);

// The driver-wide ring.
struct kyr_pktlog_ring {
  std::uint32_t size;         // KYR_PKTLOG_RING_SIZE
  kyr_pktlog_info info;
  std::int32_t rd_offset;     // oldest unread record, -1 when none
  std::int32_t wr_offset;     // next header, -1 while not ready
  std::uint32_t records_read; // since the last start
  std::uint32_t count;        // written since the last start, less those overwritten unread
  std::uint8_t* buf;          // NULL until the first start
  KSPIN_LOCK lock;            // offsets, counters, the buffer, and each record while it is filled
  KIRQL irql;
  std::int32_t users;         // adapters attached: the ring lives until the last one detaches
};
extern kyr_pktlog_ring kyr_pktlog;

// What a transmit-control or transmit-status record is taken from: the descriptor and the n extra
// words named by the writer's count.
struct kyr_log_txinfo {
  const kyr_desc* ds;
  const ULONG* misc;
};

// What a receive record is taken from: the descriptor, its decoded receive status (NULL: the
// descriptor's own) for the frame length, and the extra words.
struct kyr_log_rxinfo {
  const kyr_desc* ds;
  const kyr_desc_status* rs;
  const ULONG* misc;
};

// What a rate record is taken from: the peer's rate-control state and the report bytes A to G.
struct kyr_log_rcinfo {
  const kyr_rate_node* rn;
  std::uint8_t a, b, c, d, e, f, g;
};

// Type 0: the frame summary of the 802.11 header and the descriptor's transmit control words.
void kyr_pktlog_txctl(kyr_softc* sc, const kyr_log_txinfo* info, const UCHAR* wh, ULONG n);
// Type 1: the descriptor's transmit status words.
void kyr_pktlog_txstatus(kyr_softc* sc, const kyr_log_txinfo* info, ULONG n);
// Type 2: the frame summary (FC 0xFFFF for 24 bytes or less) and the receive status words.
void kyr_pktlog_rx(kyr_softc* sc, const kyr_log_rxinfo* info, const UCHAR* wh, ULONG n);
// Types 3 and 4: a rate choice and a rate update.
void kyr_pktlog_rcfind(kyr_softc* sc, const kyr_log_rcinfo* info, ULONG n);
void kyr_pktlog_rcupdate(kyr_softc* sc, const kyr_log_rcinfo* info, ULONG n);

// One more adapter uses the ring (the first: no ring yet, ring lock initialised).
void kyr_pktlog_init();
// One adapter less; the last frees the ring and the log is not ready until the next start.
void kyr_pktlog_free();
// Allocates the ring when there is none and empties it (caller holds the ring lock).
void kyr_pktlog_reset(kyr_softc* sc);
