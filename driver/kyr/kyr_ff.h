// Fast frames and transmit coalescing, at the head of the data transmit path.
#pragma once

#include <platform/nt.h>

struct kyr_softc;
struct kyr_txq;
struct kyr_node;
struct wbuf;

// A flush rule answers non-zero to keep a staged frame (txq, staged wbuf).
typedef ULONG (*kyr_ff_flush_rule)(PVOID txq, PVOID wb);

// The frame buffer to send now (possibly the head of a joined pair), or NULL when it was staged.
wbuf* kyr_ff_check(wbuf* wb);
// 1 when the frame may be staged or joined; *flush asks the caller to flush the queue's stage.
ULONG kyrff_can_aggregate(kyr_softc* sc, wbuf* wb, ULONG* flush);
// Estimated air time in microseconds of the frame and the frame staged for its category.
ULONG kyrff_approx_txtime(kyr_softc* sc, kyr_node* an, wbuf* wb);
// Sends staged frames of the queue, oldest first, until the rule keeps one.
void kyr_ffstageq_flush(kyr_softc* sc, kyr_txq* txq, kyr_ff_flush_rule rule);
// Keeps a staged frame while fewer than 5 frames were queued on its queue since it was staged.
ULONG kyrff_ageflush(PVOID txq, PVOID wb);
// The contiguous copy of the frame, or the frame itself when it cannot be copied.
wbuf* kyr_tx_coalescing(kyr_softc* sc, wbuf* wb);
