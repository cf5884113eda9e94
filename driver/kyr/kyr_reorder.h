// Receive reordering: the calls node set-up and release make.
#pragma once

#include <platform/ke.h>
#include <platform/nt.h>

#include <cstdint>

#include "kyr/winvista/kyr_osdep.h"

struct kyr_node;
struct kyr_softc;
struct ieee80211_node;
struct wbuf;

#define KYR_RX_TID_SLOTS 128  // receive window slots
#define KYR_RX_WINDOW 64      // receive window in frames

// Receive reorder state of one traffic identifier (16 per node).
struct kyr_arx_tid {
  kyr_node* an;
  std::uint16_t seq_next;   // window start: the sequence number expected next
  std::uint16_t baw_size;
  std::int32_t baw_head;
  std::int32_t baw_tail;
  std::int32_t seq_reset;   // 1 until the first reordered frame sets the window start
  kyr_os_timer timer;       // 40 ms flush
  wbuf* rxbuf[KYR_RX_TID_SLOTS];
  KSPIN_LOCK lock;
  KIRQL lockirql;
  std::uint16_t dialogtoken;
  std::uint16_t statuscode;
  std::uint16_t baparamset;
  std::uint16_t batimeout;
  std::int32_t addba_exchangecomplete;
};

void kyr_rx_node_init(kyr_node* an);
void kyr_rx_node_cleanup(kyr_node* an);
// Receive input of an HT node while reordering is on (instead of ieee80211_input): 8 when it took
// a data frame (held, delivered or dropped), 4 for a BAR, -1 for a bad protocol version, otherwise
// what ieee80211_input returned.
int kyr_rx_reorder(kyr_softc* sc, ieee80211_node* ni, wbuf* wb);
