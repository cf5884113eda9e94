// Fakes of the services the driver core's receive path calls beside the hardware layer: the
// 802.11 layer's three receive entries, its node lookup by address and node references, its packet
// filter and multicast list, the packet log's receive record, and the
// miniport's receive frame buffers (kind 3: storage of exactly the buffer size, so that
// AddressSanitizer sees any access beyond it; their release operation gives the buffer back
// through kyr_hw_rx_return as the miniport's does). Each records what it was given in RxN().
// The 802.11 layer's entries are in fake_rx_upper.cpp: a binary over the real 802.11 layer links
// only this file's frame buffers (fake_rx_neighbours.cpp).
//
// A frame handed to an entry is copied into the record and then, unless hold_up is set, released
// at once (the 802.11 layer consumes every frame it is given); held frames wait in up until a test
// returns them with ReturnUp().
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include <platform/nt.h>

struct kyr_softc;
struct ieee80211_node;
struct wbuf;

namespace kyrfake {

enum class Entry { Input, Bss, Monitor };

struct RxDelivery {
  Entry entry;
  ieee80211_node* node;        // the node handed to ieee80211_input
  std::vector<UCHAR> bytes;    // the frame as the buffer held it (data, len)
  ULONG status;
  LONG rssi;
  LONG rssi_dbm;
  ULONG rate;
  ULONG hwstamp;
  ULONGLONG tsf;               // ieee80211_input_monitor only
  LONG node_refs;              // the node's references during the call
};

struct RxNeighbours {
  std::vector<RxDelivery> delivered;
  bool hold_up = false;
  std::vector<wbuf*> up;                 // frames held by the fake 802.11 layer
  std::vector<ieee80211_node*> nodes;    // what ieee80211_find_rxnode finds (by address 2)
  int find_calls = 0;
  // Packet filter and multicast list.
  bool allmulti = false;
  bool promisc = false;
  std::vector<std::vector<UCHAR>> mcast;
  // Receive frame buffers.
  int rxbuf_allocs = 0;
  int rxbuf_live = 0;
  int rxbuf_fail_at = 0;  // the Nth allocation from now fails (0 = never)
  kyr_softc* sc = nullptr;  // where released frame buffers go back
  std::function<void()> during_input;  // runs inside every receive entry
  // Runs inside ieee80211_input with the node and the frame, after it was recorded.
  std::function<void(ieee80211_node*, wbuf*)> on_input;
  void Reset() { *this = RxNeighbours(); }
};
RxNeighbours& RxN();

// Gives every held frame back (through its release operation).
void ReturnUp();

// What a fake receive entry does with a frame: recorded, then released or held.
void Deliver(Entry e, ieee80211_node* ni, wbuf* wb, ULONGLONG tsf);

}  // namespace kyrfake
