// Packet log writers the transmit and receive paths call, and the driver-wide ring's set-up.
#pragma once

#include <platform/nt.h>

struct kyr_softc;
struct kyr_desc;

// What a transmit-control or transmit-status record is taken from: the descriptor and the n extra
// words named by the writer's count.
struct kyr_log_txinfo {
  const kyr_desc* ds;
  const ULONG* misc;
};

// Type 0: the frame summary of the 802.11 header and the descriptor's transmit control words.
void kyr_pktlog_txctl(kyr_softc* sc, const kyr_log_txinfo* info, const UCHAR* wh, ULONG n);
// Type 1: the descriptor's transmit status words.
void kyr_pktlog_txstatus(kyr_softc* sc, const kyr_log_txinfo* info, ULONG n);

// No ring yet, ring lock initialised (once, at attach).
void kyr_pktlog_init();
// Frees the ring; the log is not ready until the next start.
void kyr_pktlog_free();
