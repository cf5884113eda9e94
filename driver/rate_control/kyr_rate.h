// Rate control: the choice of every unicast data frame's rate series and the learning from its
// completion.
#pragma once

#include <platform/nt.h>

struct kyr_softc;
struct kyr_node;
struct kyr_desc;
struct kyr_txseries;

// Fills up to four rate series (rate index, tries) for one frame; tries, flags and extra are
// not used.
void kyr_rate_find_rate(kyr_softc* sc, kyr_node* an, ULONG shortPreamble, ULONG frameLen, ULONG tries,
                        ULONG flags, kyr_txseries* series, ULONG* extra);
// Index of the first row of the interface's current table with that 802.11 rate; 0 when none.
UCHAR kyr_rate_code_to_index(kyr_softc* sc, kyr_node* an, UCHAR rate);
// Learns from one completed data frame; series and the two further values are not used.
void kyr_rate_tx_complete(kyr_softc* sc, kyr_node* an, const kyr_desc* ds, ULONG opmode, const kyr_txseries* series,
                          ULONG a, ULONG b);
