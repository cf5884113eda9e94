// For binaries without the driver core's transmit queue code (kyr_core_tests): the vap's queue
// record initialisation.
#include "kyr/kyr_tx.h"

void kyr_txq_init(kyr_txq* txq, ULONG qnum) {
  *txq = {};
  txq->axq_qnum = qnum;
}
