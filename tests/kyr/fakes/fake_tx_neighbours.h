// Fakes of the services the driver core's transmit path calls beside the hardware layer: rate
// control, the packet log, fast frames and coalescing, A-MPDU aggregation, the
// 802.11 layer's encapsulation, security header, node references and completion, the station's
// node flag test, and the miniport's owners of frame-buffer kinds the transmit tests do not use.
// Each records what it was given and answers from TxN().
//
// The security header: ieee80211_crypto_encap picks the key as the 802.11 layer does (a group
// destination, or a node whose unicast key is the NONE cipher, takes the vap's default transmit
// key) and inserts cip_header bytes behind the 802.11 header; the templates below carry the
// header, trailer and MIC lengths of WEP, TKIP and CCMP.
#pragma once

#include <functional>
#include <vector>

#include "kyr/kyr_ff.h"
#include "kyr/kyr_tx.h"
#include "kyr_hal/kyr_desc.h"

struct kyr_node;
struct ieee80211_node;
struct ieee80211_ic;
struct wbuf;

struct ieee80211_cipher;

namespace kyrfake {

extern const ieee80211_cipher kCipherWep;
extern const ieee80211_cipher kCipherTkip;
extern const ieee80211_cipher kCipherCcmp;

struct TxNeighbours {
  // Rate control: the series kyr_rate_find_rate writes (default one series {0, 13}).
  std::function<void(kyr_node* an, ULONG frameLen, kyr_txseries* series)> find_rate;
  UCHAR code_to_index = 0;
  struct RateCompletion {
    kyr_node* an;
    ULONG opmode;
    kyr_desc_status ts;
  };
  std::vector<RateCompletion> rate_completions;
  int find_rate_calls = 0;

  // Packet log: the descriptors of the records, in order.
  std::vector<const kyr_desc*> log_txctl;
  std::vector<const UCHAR*> log_txctl_hdr;
  std::vector<const kyr_desc*> log_txstatus;

  // Fast frames and coalescing.
  std::function<wbuf*(wbuf*)> ff_check;  // default: the frame itself
  struct Flush {
    kyr_txq* txq;
    kyr_ff_flush_rule rule;
  };
  std::vector<Flush> ff_flushes;
  std::vector<wbuf*> coalesced;  // frames handed to kyr_tx_coalescing (returned unchanged)

  // A-MPDU.
  ULONG addba_complete = 0;
  int addba_checks = 0;
  int schedules = 0;
  int drain_tids = 0;
  int aggr_completions = 0;    // kyr_tx_complete_aggr
  int single_completions = 0;  // kyr_tx_complete_single (block-ack traffic identifier, no aggregate)

  // 802.11 layer.
  std::function<wbuf*(ieee80211_node*, wbuf*)> encap;  // default: the frame itself
  struct Completed {
    wbuf* wb;
    ULONG status;
    ULONG retries;
  };
  std::vector<Completed> completed;
  std::vector<ULONG> txdrained;
  int crypto_encaps = 0;

  void Reset() { *this = TxNeighbours(); }
};
TxNeighbours& TxN();

}  // namespace kyrfake
