// Fakes of the rate-control and packet-log calls the transmit path makes (see
// fake_tx_neighbours.h: they record into TxN()). The real ones are in driver/rate_control and
// driver/kyr/kyr_pktlog.cpp; binaries over them leave this file out.
#include "fake_tx_neighbours.h"

#include "kyr/kyr_pktlog.h"
#include "kyr/kyr_softc.h"
#include "rate_control/kyr_rate.h"

using kyrfake::TxN;

// ---- rate control ----
void kyr_rate_find_rate(kyr_softc*, kyr_node* an, ULONG, ULONG frameLen, ULONG, ULONG, kyr_txseries* series, ULONG*) {
  TxN().find_rate_calls++;
  if (TxN().find_rate) {
    TxN().find_rate(an, frameLen, series);
    return;
  }
  series[0] = {0, KYR_TX_TRIES, series[0].flags};
}
UCHAR kyr_rate_code_to_index(kyr_softc*, kyr_node*, UCHAR) { return TxN().code_to_index; }
void kyr_rate_tx_complete(kyr_softc*, kyr_node* an, const kyr_desc* ds, ULONG opmode, const kyr_txseries*, ULONG,
                          ULONG) {
  TxN().rate_completions.push_back({an, opmode, ds->ds_us});
}

// ---- packet log ----
void kyr_pktlog_txctl(kyr_softc*, const kyr_log_txinfo* info, const UCHAR* wh, ULONG) {
  TxN().log_txctl.push_back(info->ds);
  TxN().log_txctl_hdr.push_back(wh);
}
void kyr_pktlog_txstatus(kyr_softc*, const kyr_log_txinfo* info, ULONG) { TxN().log_txstatus.push_back(info->ds); }
