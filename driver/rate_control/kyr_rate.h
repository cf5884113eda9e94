// Rate control: the choice of every unicast data frame's rate series and the learning from its
// completion.
#pragma once

#include <platform/nt.h>

struct kyr_softc;
struct kyr_node;
struct kyr_desc;
struct kyr_txseries;
struct kyr_hal;
struct kyr_hal_channel;
struct ieee80211_rateset;

struct kyr_rate_softc;
struct kyr_rate_vap;
struct kyr_rate_node;

// Fills up to four rate series (rate index, tries) for one frame; tries, flags and extra are
// not used.
void kyr_rate_find_rate(kyr_softc* sc, kyr_node* an, ULONG shortPreamble, ULONG frameLen, ULONG tries,
                        ULONG flags, kyr_txseries* series, ULONG* extra);
// Index of the first row of the interface's current table with that 802.11 rate; 0 when none.
UCHAR kyr_rate_code_to_index(kyr_softc* sc, kyr_node* an, UCHAR rate);
// Learns from one completed data frame; series and the two further values are not used.
void kyr_rate_tx_complete(kyr_softc* sc, kyr_node* an, const kyr_desc* ds, ULONG opmode, const kyr_txseries* series,
                          ULONG a, ULONG b);

// Prints the module's banner and builds the code map of every table; 0.
ULONG kyr_rate_module_init();
kyr_rate_softc* kyr_rate_attach(kyr_hal* ah);
void kyr_rate_detach(kyr_rate_softc* rs);
kyr_rate_vap* kyr_rate_create_vap(kyr_rate_softc* rs);
void kyr_rate_free_vap(kyr_rate_vap* rv);
kyr_rate_node* kyr_rate_create_node(kyr_rate_vap* rv);
void kyr_rate_free_node(kyr_rate_node* rn);
// Starts the node's threshold-decay time; returns it.
ULONG kyr_rate_node_init(kyr_rate_node* rn);
// The interface's current table for the mode; fixrix -1 or the configured rate's index.
void kyr_rate_select_table(kyr_rate_vap* rv, ULONG state, kyr_hal* ah, const kyr_hal_channel* chan, ULONG mode,
                           LONG fixrix);
// The peer's usable rates (when is_new); returns the initial rate index. flags are not used.
ULONG kyr_rate_node_assoc(kyr_softc* sc, kyr_node* an, ULONG is_new, const ieee80211_rateset* rs, ULONG flags);
