// Fakes of fast frames and coalescing for the transmit tests (see fake_tx_neighbours.h, TxN()).
// Binaries that build the real ones leave this file out.
#include "fake_tx_neighbours.h"

#include "kyr/kyr_ff.h"

using kyrfake::TxN;

// ---- fast frames and coalescing ----
wbuf* kyr_ff_check(wbuf* wb) { return TxN().ff_check ? TxN().ff_check(wb) : wb; }
void kyr_ffstageq_flush(kyr_softc*, kyr_txq* txq, kyr_ff_flush_rule rule) { TxN().ff_flushes.push_back({txq, rule}); }
ULONG kyrff_ageflush(PVOID, PVOID) { return 1; }
wbuf* kyr_tx_coalescing(kyr_softc*, wbuf* wb) {
  TxN().coalesced.push_back(wb);
  return wb;
}
