// Fakes of A-MPDU aggregation for the transmit tests (see fake_tx_neighbours.h, TxN()).
// Binaries that build the real ones leave this file out.
#include "fake_tx_neighbours.h"

#include <cstdlib>

#include "kyr/kyr_ampdu.h"
#include "kyr/kyr_softc.h"

using kyrfake::TxN;

// ---- A-MPDU (capability 30 only) ----
void kyr_tx_addba_check(kyr_softc*, ieee80211_node*, wbuf*) { TxN().addba_checks++; }
ULONG kyr_tx_addba_complete(kyr_softc*, kyr_node*, ULONG) { return TxN().addba_complete; }
void kyr_tx_send_ampdu(kyr_softc*, kyr_node*, wbuf*, kyr_bufhead*) { std::abort(); }  // no agreement is made
void kyr_txq_schedule(kyr_softc*, kyr_txq*) { TxN().schedules++; }
void kyr_tx_complete_aggr(kyr_softc* sc, kyr_txq*, kyr_buf* bf, kyr_bufhead* head, ULONG ok) {
  TxN().aggr_completions++;
  kyr_tx_complete_buf(sc, bf, head, ok);
}
void kyr_tx_complete_single(kyr_softc* sc, kyr_txq*, kyr_buf* bf, kyr_bufhead* head, ULONG ok) {
  TxN().single_completions++;
  kyr_tx_complete_buf(sc, bf, head, ok);
}
void kyr_txq_drain_tids(kyr_softc*, kyr_txq*) { TxN().drain_tids++; }
